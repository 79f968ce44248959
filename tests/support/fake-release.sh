#!/bin/sh
# A stand-in for a release build in the self-update tests: it answers
# --version as a release does and otherwise exits 0. The tests pack it as
# "tavmo" with the version line rewritten.
version=0.2.0
if [ "$1" = "--version" ]; then
  echo "tavmo version $version (test)"
fi
exit 0
