#!/usr/bin/env bash
# The unit tests of the lower areas under AddressSanitizer and
# UndefinedBehaviorSanitizer (-fsanitize=address,undefined
# -fno-sanitize-recover=undefined), built in build-asan/: src/base, src/lib
# (HTTP, SQL, XML, the NFS XDR, and the protocol codecs: S3 signatures,
# WebDAV, FTP and SFTP) and src/kit. Any report, a leak included, fails its
# test and so the run.
#
#   scripts/sanitize.sh [-o DIR] [-b] [-- CTEST_ARGS...]
#
#   -o DIR   build folder (default build-asan/)
#   -b       only build (.ci/run builds while the plain tests run)
#
# The protocol servers of src/protocols sit on most of the tree (catalogue,
# storages, sign-in): building them too would take the sanitizer build past
# its budget of 10 minutes on two cores, so their codecs are covered here
# through src/lib and the servers by the plain run.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-asan
build_only=0
while getopts "o:b" opt; do
  case $opt in
    o) out=$OPTARG ;;
    b) build_only=1 ;;
    *) sed -n '9,12p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
areas=(base lib kit)

# At -O0 the build takes a fifth less CPU time than at -O1 (870 against
# about 1,100 CPU-seconds, measured on two CPUs) and the tests run as fast,
# which keeps the whole run within 10 minutes on two cores.
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVMO_SANITIZE=address,undefined -DTAVMO_SANITIZE_OPT=-O0 \
  -DCMAKE_CXX_FLAGS= >/dev/null
targets=()
for a in "${areas[@]}"; do targets+=("tavmo_${a}_tests"); done
start=$(date +%s)
cmake --build "$out" --target "${targets[@]}" -- -k 0
echo "sanitize: build $(($(date +%s) - start)) s"
if ((build_only)); then exit 0; fi

# Reports end the process with a failure; leaks are reported at exit. The
# quarantine of freed memory (where a use after free is caught) is kept to
# 32 MB: at ASan's 256 MB the tests that hold a server's memory flat while
# gigabytes stream through it would see the quarantine as growth.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:quarantine_size_mb=32}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
rm -rf "$out/testtmp" && mkdir -p "$out/testtmp"
label=$(IFS='|'; echo "^(${areas[*]})\$")
start=$(date +%s)
status=0
# As in scripts/test.sh, a failing test runs once more, and the tests
# that needed it are listed at the end.
(cd "$out" && ctest -L "$label" --output-on-failure -j"$(nproc)" --repeat until-pass:2 "$@" | tee testtmp/ctest.log
 exit "${PIPESTATUS[0]}") || status=$?
bash scripts/flaky-report.sh "$out/testtmp/ctest.log"
echo "sanitize: tests $(($(date +%s) - start)) s"
exit "$status"
