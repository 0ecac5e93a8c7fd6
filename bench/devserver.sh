#!/usr/bin/env bash
# A first backup of many small files by the real agent (`velquin-backup
# --sync-once`) to the reference server as `make run` starts it: `serve`
# with its defaults (every answered change durable), its data folder on
# disk. Prints the wall time of the pass and the time per file, and what the
# server's requests cost (from its log).
#
# FILES (default 2000) files of 1 to 4 KiB in folders of 500; RUNS (default
# 3) passes, each to a fresh server with an empty data folder (the median is
# printed). Everything lives under a temporary folder that is removed.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BUILD:-build-bench}/bin
files=${FILES:-2000}
runs=${RUNS:-3}
work=$(mktemp -d "${BENCH_TMP:-/tmp}/vq-devserver-bench.XXXXXX")
server_pid=""
stop_server() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT
unset DBUS_SESSION_BUS_ADDRESS  # the key stays plain: no keyring in the way
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$XDG_CONFIG_HOME/velquin-stoweld"
export KEY=$(head -c 32 /dev/urandom | base64)
source bench/lib/agent-config.sh
source bench/lib/devserver.sh

tree="$work/tree"
python3 - "$tree" "$files" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
for i in range(n):
    d = os.path.join(root, "d%02d" % (i // 500))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d" % i), "wb") as f:
        f.write(rng.randbytes(rng.randint(1024, 4096)))
PY

times=()
for run in $(seq "$runs"); do
  data="$work/server-$run"
  start_server "$data" "$work/server-$run.log"
  token=$("$bin/velquin-devserver" add-device --data "$data" --name bench)
  write_config "$base" "$token" "$tree"
  start=$(date +%s.%N)
  VELQUIN_BACKUP_SERVER="$base" VELQUIN_PIXELDRAIN_URL="$base" \
    "$bin/velquin-backup" --sync-once >"$work/agent-$run.log" 2>&1
  end=$(date +%s.%N)
  stored=$("$bin/velquin-devserver" show --data "$data" |
    python3 -c 'import json,sys; print(sum(f["kind"] == "stoweld" for f in json.load(sys.stdin)["files"]))')
  stop_server
  requests=$(grep -c ' /api/' "$work/server-$run.log" || true)
  t=$(python3 -c "print(f'{$end - $start:.3f}')")
  echo "run $run: $t s for $stored of $files files stored, $requests requests answered"
  [[ $stored -eq $files ]] || { echo "not every file was stored; see the agent's log:" >&2; tail "$work/agent-$run.log" >&2; exit 1; }
  times+=("$t")
  rm -rf "$data"
done
python3 - "$files" "${times[@]}" <<'PY'
import statistics, sys
n = int(sys.argv[1]); t = statistics.median(map(float, sys.argv[2:]))
print(f"median {t:.2f} s: {1000 * t / n:.2f} ms per file")
PY
