#!/bin/sh
# Installs what the build, the tests and the peers need (Debian, as root),
# skipping what is already there.
set -e
PKGS="build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
libpng-dev libjpeg62-turbo-dev libtiff-dev zlib1g-dev
imagemagick python3 python3-pil libtiff-tools giflib-tools netpbm ghostscript
libjpeg-turbo-progs pngcheck libimage-exiftool-perl binutils python3-psd-tools
libcairo2-dev libfontconfig-dev libfreetype-dev fonts-dejavu-core
libraw-dev libraw-bin libgsf-1-dev python3-olefile
libpixman-1-dev libexiv2-dev nlohmann-json3-dev libvips-tools
python3-venv python3-numpy python3-pytest python3-setuptools"
if [ "$TIV_BENCH_DEPS" = 1 ]; then
  PKGS="$PKGS libfreeimage-dev libstb-dev libgif-dev libspng-dev libimagequant-dev libmagickwand-dev libpixman-1-dev librsvg2-dev libwmf-dev"
fi
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "setup: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing
fi
