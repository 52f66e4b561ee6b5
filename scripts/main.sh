#!/bin/sh
# The main job: installs what is missing, builds, and runs the tiv tool over
# the bundled samples (every writable format, thumbnails, a contact sheet)
# into out/.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sh scripts/setup.sh
sh scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -x scripts/samples.sh ]; then
  exec sh scripts/samples.sh build out
fi
echo "built: build/libtiv.so, build/libtiv.a"
