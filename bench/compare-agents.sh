#!/usr/bin/env bash
# Two agent builds side by side on the first pass of small files:
#   bench/compare-agents.sh OLD_AGENT NEW_AGENT
# Each run gets a fresh reference server (this checkout's build-bench, data
# folder on disk, as `make run` starts it), so no run inherits the records of
# another; runs alternate old, new, new, old ... over ROUNDS rounds (default
# 5) on one tree of SMALL_FILES files of 1-4 KiB (default 10,000). Prints per
# run the agent's wall, user and system seconds and the server's CPU seconds,
# then the medians; `openssl speed` before and after shows whether the
# machine's speed moved meanwhile.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -eq 2 ]] || { echo "usage: $0 OLD_AGENT NEW_AGENT" >&2; exit 2; }
old=$(realpath "$1") new=$(realpath "$2")
bin=${BENCH_BUILD:-build-bench}/bin
rounds=${ROUNDS:-5}
small_files=${SMALL_FILES:-10000}
work=$(mktemp -d "${BENCH_TMP:-/tmp}/vq-compare.XXXXXX")
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
unset DBUS_SESSION_BUS_ADDRESS  # the key stays plain: no keyring in the way
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$XDG_CONFIG_HOME/velquin-stoweld"
KEY=$(head -c 32 /dev/urandom | base64)
export KEY
source bench/lib/agent-config.sh
source bench/lib/devserver.sh
source bench/lib/small-tree.sh

small_tree "$work/small" "$small_files"

# first_pass LABEL AGENT: one first pass against a fresh server; appends
# "LABEL wall user sys server_cpu" to $work/runs.
first_pass() {
  local data="$work/data"
  rm -rf "$data" "$work/address"
  start_server "$data" "$work/server.log"
  local token
  token=$("$bin/velquin-devserver" add-device --data "$data" --name bench)
  "$bin/velquin-devserver" account --data "$data" --premium yes --quota $((1 << 42)) >/dev/null
  export VELQUIN_PIXELDRAIN_URL="$base"
  write_config "$base" "$token" "$work/small"
  rm -f "$XDG_CONFIG_HOME/velquin-stoweld/config.stamps"
  /usr/bin/time -o "$work/time" -f "%e %U %S" "$2" --sync-once >/dev/null 2>"$work/agent.err" ||
    { cat "$work/agent.err"; exit 1; }
  local server_cpu
  server_cpu=$(python3 -c 'import os,sys; t=open(f"/proc/{sys.argv[1]}/stat").read().rsplit(")",1)[1].split(); print("%.2f" % ((int(t[11])+int(t[12]))/os.sysconf("SC_CLK_TCK")))' "$server_pid")
  kill "$server_pid" && wait "$server_pid" 2>/dev/null || true
  server_pid=""
  echo "$1 $(cat "$work/time") $server_cpu" | tee -a "$work/runs"
}

speed() { openssl speed -seconds 1 -bytes 16384 sha256 2>/dev/null | awk '/^sha256/{print $NF}'; }
echo "== first pass of $small_files files of 1-4 KiB; sha256 speed before: $(speed)"
echo "agent wall_s user_s sys_s server_cpu_s"
for r in $(seq "$rounds"); do
  if ((r % 2)); then first_pass old "$old"; first_pass new "$new"
  else first_pass new "$new"; first_pass old "$old"; fi
done
echo "== sha256 speed after: $(speed)"
python3 - "$work/runs" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    label, *figs = line.split()
    runs.setdefault(label, []).append([float(x) for x in figs])
for label in ("old", "new"):
    cols = list(zip(*runs[label]))
    print(f"{label} medians: wall {statistics.median(cols[0]):.2f} s, user {statistics.median(cols[1]):.2f} s, "
          f"sys {statistics.median(cols[2]):.2f} s, server CPU {statistics.median(cols[3]):.2f} s")
PY
