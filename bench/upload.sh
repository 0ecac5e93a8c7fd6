#!/usr/bin/env bash
# Whole-process peak memory of one backup upload of a 1 GiB file
# (/usr/bin/time -v), both ways: straight to the storage API, and through
# the server as a streamed multipart form. The container is produced while
# it is sent, so each must stay under 24 MiB of resident memory whatever the
# size. The sink that stands in for the service and the storage runs in a
# process of its own and streams every body away. The input is a sparse file
# under /tmp; everything is deleted at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
driver=${BENCH_BUILD:-build-bench}/bin/upload_driver
if [[ ! -x $driver ]]; then
  echo "no $driver: build it first (make bench)" >&2
  exit 1
fi
limit_kb=$((24 * 1024))
work=$(mktemp -d /tmp/upload-bench.XXXXXX)
sink_pid=
cleanup() {
  if [[ -n $sink_pid ]]; then kill "$sink_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
truncate -s 1G "$work/in.bin"

source bench/lib/peak-memory.sh
source bench/lib/sink.sh

start_sink
/usr/bin/time -v "$driver" upload "$sink_url" "$work/in.bin" 2>"$work/direct.time"
stop_sink
report "upload 1 GiB, direct to storage" "$work/direct.time"

start_sink --no-direct
/usr/bin/time -v "$driver" upload "$sink_url" "$work/in.bin" 2>"$work/server.time"
stop_sink
report "upload 1 GiB, through the server" "$work/server.time"
sed 's/^/  /' "$work/sink.err"
exit $status
