#!/usr/bin/env bash
# A first backup of many small files by the real agent (`velquin-backup
# --sync-once`) to the reference server as `make run` starts it: `serve`
# with its defaults (every answered change durable), its data folder on
# disk. Prints the wall time of the pass and the time per file, and what the
# server's requests cost (from its log).
#
# FILES (default 2000) files of 1 to 4 KiB in folders of 500; RUNS (default
# 3) passes, each to a fresh server with an empty data folder (the median is
# printed).
#
# Then 300 such uploads (a pass of a folder of 300 files) into an account
# that already holds FILLED_FILES (default 10,000) files, beside the same
# into an empty account, interleaved (bench/lib/interleave.sh; each run adds
# its 300 to that server): the ratio of the medians should stay within 1.5.
# Everything lives under a temporary folder that is removed.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BUILD:-build-bench}/bin
files=${FILES:-2000}
runs=${RUNS:-3}
work=$(mktemp -d "${BENCH_TMP:-/tmp}/vq-devserver-bench.XXXXXX")
server_pid="" filled_pid="" empty_pid=""
stop_server() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap 'stop_server; kill $filled_pid $empty_pid 2>/dev/null; rm -rf "$work"' EXIT
unset DBUS_SESSION_BUS_ADDRESS  # the key stays plain: no keyring in the way
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$XDG_CONFIG_HOME/velquin-stoweld"
export KEY=$(head -c 32 /dev/urandom | base64)
source bench/lib/agent-config.sh
source bench/lib/devserver.sh
source bench/lib/interleave.sh
source bench/lib/small-tree.sh

tree="$work/tree"
small_tree "$tree" "$files" 500

# stored_files DATA: how many backed-up files the server of DATA lists.
stored_files() {
  "$bin/velquin-devserver" show --data "$1" |
    python3 -c 'import json,sys; print(sum(f["kind"] == "stoweld" for f in json.load(sys.stdin)["files"]))'
}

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
  stored=$(stored_files "$data")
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

filled_files=${FILLED_FILES:-10000}
cfgfile="$XDG_CONFIG_HOME/velquin-stoweld/config.json"
few="$work/few"
small_tree "$few" 300 500
# server_for NAME: a server with a paired device whose configuration (for
# the 300 files) is kept in $work/NAME.cfg; sets NAME_pid and NAME_base.
server_for() {
  start_server "$work/$1" "$work/$1.log"
  printf -v "$1_pid" %s "$server_pid"
  printf -v "$1_base" %s "$base"
  server_pid=""
  local token
  token=$("$bin/velquin-devserver" add-device --data "$work/$1" --name bench)
  write_config "$base" "$token" "$few"
  cp "$cfgfile" "$work/$1.cfg"
  echo "$token" >"$work/$1.token"
}
server_for filled
server_for empty
rm -rf "$tree"
small_tree "$tree" "$filled_files" 500
write_config "$filled_base" "$(cat "$work/filled.token")" "$tree"
VELQUIN_PIXELDRAIN_URL="$filled_base" "$bin/velquin-backup" --sync-once >"$work/fill.log" 2>&1
[[ $(stored_files "$work/filled") -eq $filled_files ]] ||
  { echo "the account was not filled; see the agent's log:" >&2; tail "$work/fill.log" >&2; exit 1; }
echo "== 300 uploads into an account holding $filled_files files, beside an empty one"
interleave filled "$runs" \
  "cp $work/filled.cfg $cfgfile" "VELQUIN_PIXELDRAIN_URL=$filled_base $bin/velquin-backup --sync-once" \
  "cp $work/empty.cfg $cfgfile" "VELQUIN_PIXELDRAIN_URL=$empty_base $bin/velquin-backup --sync-once"
python3 -c "f,e=$median_a,$median_b; print(f'into the filled account {f:.3f} s, into an empty one {e:.3f} s, ratio {f/e:.2f} (target <= 1.5)')"
echo "  $verdict"
