#!/usr/bin/env bash
# Whole-process peak memory of the vqs tool on a 2 GiB file (/usr/bin/time -v):
# encrypt into a file (through its temporary file), then encrypt piped into
# decrypt. Each must stay under 16 MiB of resident memory whatever the size.
# The input is a sparse file under /tmp (the cipher's work does not depend on
# the bytes); everything is deleted at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
vqs=${BENCH_BUILD:-build-bench}/bin/vqs
if [[ ! -x $vqs ]]; then
  echo "no $vqs: build it first (make bench)" >&2
  exit 1
fi
limit_kb=$((16 * 1024))
work=$(mktemp -d /tmp/vqs-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

"$vqs" new-key >"$work/key"
truncate -s 2G "$work/in.bin"

source bench/lib/peak-memory.sh

/usr/bin/time -v "$vqs" encrypt --key-file "$work/key" "$work/in.bin" "$work/out.vqs" \
  2>"$work/enc-file.time"
report "vqs encrypt 2 GiB -> file" "$work/enc-file.time"
rm -f "$work/out.vqs"

/usr/bin/time -v "$vqs" encrypt --key-file "$work/key" "$work/in.bin" - 2>"$work/enc.time" |
  /usr/bin/time -v "$vqs" decrypt --key-file "$work/key" - - 2>"$work/dec.time" >/dev/null
report "vqs encrypt 2 GiB -> pipe" "$work/enc.time"
report "vqs decrypt 2 GiB pipe -> /dev/null" "$work/dec.time"
exit $status
