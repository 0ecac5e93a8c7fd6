#!/usr/bin/env bash
# Whole-process peak memory of the resident agent (/usr/bin/time -v) while
# the website bridge takes a 1 GiB upload: the request body is streamed into
# the storage upload as it arrives, so the agent must stay under 32 MiB of
# resident memory whatever the size. The sink of bench/upload.sh stands in
# for the service and the storage API in a process of its own; curl plays
# the website, streaming the file from disk. The input is a sparse file
# under /tmp; everything is deleted at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BUILD:-build-bench}/bin
for exe in upload_driver velquin-backup; do
  if [[ ! -x $bin/$exe ]]; then
    echo "no $bin/$exe: build it first (make bench)" >&2
    exit 1
  fi
done
limit_kb=$((32 * 1024))
origin=http://127.0.0.1:9
work=$(mktemp -d /tmp/bridge-bench.XXXXXX)
sink_pid= time_pid=
cleanup() {
  if [[ -n $time_pid ]]; then
    agent=$(pgrep -P "$time_pid" || true)
    if [[ -n $agent ]]; then kill "$agent" 2>/dev/null || true; fi
  fi
  if [[ -n $sink_pid ]]; then kill "$sink_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
truncate -s 1G "$work/in.bin"

driver=$bin/upload_driver
source bench/lib/peak-memory.sh
source bench/lib/sink.sh
start_sink

# A paired agent in a home of its own, on a free port, without a window.
home=$work/home
mkdir -p "$home/.config/velquin-stoweld"
printf '{"server_url":"%s","device_token":"bench-device-token"}\n' "$sink_url" \
  >"$home/.config/velquin-stoweld/config.json"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" \
  VELQUIN_BACKUP_PORT="$port" VELQUIN_BACKUP_SERVER="$origin" VELQUIN_PIXELDRAIN_URL="$sink_url" \
  /usr/bin/time -v -o "$work/agent.time" "$bin/velquin-backup" --background \
  2>"$work/agent.err" &
time_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/api/ping" >/dev/null && break
  sleep 0.1
done

start=$(date +%s.%N)
code=$(curl -s -o "$work/answer" -w '%{http_code}' -X POST -T "$work/in.bin" \
  -H "Origin: $origin" -H 'X-VQ-Upload-Token: bench-token' -H 'X-VQ-Filename: in.bin' \
  -H 'Content-Type: application/octet-stream' -H 'Expect:' "http://127.0.0.1:$port/api/direct-upload")
end=$(date +%s.%N)
kill -TERM "$(pgrep -P "$time_pid")"
wait "$time_pid" || true
time_pid=
stop_sink

if [[ $code != 201 ]]; then
  echo "the bridge answered $code: $(cat "$work/answer")" >&2
  status=1
fi
report "bridge upload 1 GiB (agent)" "$work/agent.time"
awk -v s="$start" -v e="$end" 'BEGIN { printf "  upload took %.1f s\n", e - s }'
sed 's/^/  /' "$work/sink.err"
exit $status
