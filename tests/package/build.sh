#!/bin/sh
# Builds the two Debian packages once for the test run, with debian/rules as
# `make package` does, but packing the programs of the build tree under test
# (VELQUIN_PREBUILT) instead of building them again. Works on a copy of
# debian/, so the source tree is left as it was.
#   build.sh SOURCE_DIR BUILD_DIR OUT_DIR
set -eu
src=$1 build=$2 out=$3
rm -rf "$out"
mkdir -p "$out/src" "$out/dist"
cp -R "$src/debian" "$out/src/debian"
cd "$out/src"
# A clean copy of debian/ only: the pre-clean has nothing to remove.
VELQUIN_PREBUILT=$build DIST=$out/dist dpkg-buildpackage -b -us -uc --no-pre-clean \
  --buildinfo-option=-u"$out/dist" --changes-option=-u"$out/dist" \
  --buildinfo-file="$out/dist/packages.buildinfo" --changes-file="$out/dist/packages.changes" \
  >"$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
ls "$out"/dist/*.deb
