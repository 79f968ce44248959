#!/bin/sh
# Builds a stand-in office engine package for the office engine child:
# engine.zip (the converter stand-in as x2t-server.wasm, the layout
# stand-in as layout-host.wasm, and layout/worker.js) and the interface
# bundle ui.zip (the editor scripts web/sdkjs/<kind>/app.js and web/fonts/),
# from the stand-ins built in BUILD (default: the source tree's build/).
# Writes DIR/cfg.json, the child configuration for
# TAVMO_OFFICE_ENGINE_CONFIG, with their SHA-256 digests, the cache folder
# DIR/cache and the work folder DIR/work.
#
#   tests/officeengine/make_standin_package.sh DIR [BUILD] [--no-layout]
#
# --no-layout leaves layout/ out of engine.zip (a broken package); X2T_MODULE
# names another converter module (the benches' synthetic one).
set -eu
if [ $# -lt 1 ]; then
  echo "usage: $0 DIR [BUILD] [--no-layout]" >&2
  exit 2
fi
dir=$1
build=${2:-$(cd "$(dirname "$0")/../.." && pwd)/build}
layout=yes
[ "${3:-}" = "--no-layout" ] && layout=no
guests=$build/tests/officeengine/guests
for m in x2t_dyncall layout_standin; do
  if [ ! -f "$guests/$m.wasm" ]; then
    echo "$0: $guests/$m.wasm is missing: build the office guests first" >&2
    exit 1
  fi
done
mkdir -p "$dir/work" "$dir/cache"
chmod 700 "$dir/work" "$dir/cache"
dir=$(cd "$dir" && pwd)

python3 - "$dir" "$guests" "$layout" "${X2T_MODULE:-$guests/x2t_dyncall.wasm}" <<'PY'
import sys, zipfile
dir, guests, layout, x2t = sys.argv[1:]
def put(z, name, data):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = 0o644 << 16
    z.writestr(info, data)
with zipfile.ZipFile(dir + "/engine.zip", "w") as z:
    put(z, "x2t-server.wasm", open(x2t, "rb").read())
    put(z, "layout-host.wasm", open(guests + "/layout_standin.wasm", "rb").read())
    if layout == "yes":
        put(z, "layout/worker.js", "stand-in layout script 1\n// lays documents out for the office engine's tests\n")
with zipfile.ZipFile(dir + "/ui.zip", "w") as z:
    for kind in ("word", "cell", "slide"):
        put(z, "web/sdkjs/%s/app.js" % kind, "// the %s editor's scripts (stand-in)\n" % kind)
    put(z, "web/fonts/standin-serif.ttf", "a stand-in font file\n")
    put(z, "web/fonts/standin-sans.ttf", "another stand-in font file\n")
    put(z, "web/index.html", "<!doctype html><title>editor</title>\n")
PY

engine_sha=$(sha256sum "$dir/engine.zip" | cut -d' ' -f1)
package_sha=$(sha256sum "$dir/ui.zip" | cut -d' ' -f1)
printf '{"engine":"%s","engine_sha256":"%s","package":"%s","package_sha256":"%s","editor_dir":"web","cache":"%s","work":"%s","max_mb":1024}\n' \
  "$dir/engine.zip" "$engine_sha" "$dir/ui.zip" "$package_sha" "$dir/cache" "$dir/work" > "$dir/cfg.json"
