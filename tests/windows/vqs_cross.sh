#!/usr/bin/env bash
# Containers made by the Linux vqs open with vqs.exe under Wine and the other
# way round, byte for byte, for an empty file, one just past a frame and a
# 64 MiB one.
#   vqs_cross.sh LINUX_VQS WINDOWS_VQS_EXE
# Exits 77 (skipped) when the Linux build is not there.
set -euo pipefail
linux_vqs=$1 windows_vqs=$2
[[ -x $linux_vqs ]] || { echo "no Linux vqs at $linux_vqs: build it first (make build)"; exit 77; }
wine_run="$(dirname "$0")/../../scripts/wine-run"
work=$(mktemp -d "${TMPDIR:-/tmp}/vqs-cross.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Wine sees this machine's root as drive Z:.
win() { echo "Z:$1"; }

"$linux_vqs" new-key >"$work/key"
head -c 0 /dev/urandom >"$work/empty"
head -c $((1048576 + 1)) /dev/urandom >"$work/frame-plus-one"
head -c $((64 << 20)) /dev/urandom >"$work/large"
for name in empty frame-plus-one large; do
  in="$work/$name"
  "$linux_vqs" encrypt --key-file "$work/key" "$in" "$in.linux.vqs"
  "$wine_run" "$windows_vqs" decrypt --key-file "$(win "$work/key")" "$(win "$in.linux.vqs")" \
    "$(win "$in.from-linux")" >/dev/null
  cmp "$in" "$in.from-linux" || { echo "$name: vqs.exe opened the Linux container differently"; exit 1; }

  "$wine_run" "$windows_vqs" encrypt --key-file "$(win "$work/key")" "$(win "$in")" \
    "$(win "$in.windows.vqs")"
  "$linux_vqs" decrypt --key-file "$work/key" "$in.windows.vqs" "$in.from-windows" >/dev/null
  cmp "$in" "$in.from-windows" || { echo "$name: vqs opened the Windows container differently"; exit 1; }
  echo "$name: both ways byte for byte"
done
# --help and --version answer on standard output with exit status 0.
help=$("$wine_run" "$windows_vqs" --help)
[[ $help == *"  vqs new-key"* ]] || { echo "vqs.exe --help: no usage: $help"; exit 1; }
version=$("$wine_run" "$windows_vqs" --version)
[[ $version == "vqs "* ]] || { echo "vqs.exe --version: $version"; exit 1; }
echo "--help and --version answer"
