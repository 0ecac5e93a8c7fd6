#!/usr/bin/env bash
# Whole-process figures of a restore from the reference server on loopback,
# started as `make run` starts it (data folder on disk):
#   1. time to restore 1 GiB in 1,000 incompressible files of 1 MiB into an
#      empty folder vs `restic restore` of the same tree from a local
#      repository, medians of interleaved runs with the machine's speed
#      checked around them (target: at most half restic's time);
#   2. the restoring process's peak resident memory (target: under 32 MiB).
# The agent's side is the resident agent (`velquin-backup`, paired in a home
# of its own) asked over its control API to restore, as the page asks it,
# timed from the request until the agent reports the restore finished; its
# peak memory is that of the whole agent process over all the runs. The tree
# is backed up first by the real agent (`velquin-backup --sync-once`). FILES
# and RUNS shrink the run for a quick look. Everything lives under a
# temporary folder that is removed.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BUILD:-build-bench}/bin
files=${FILES:-1000}
runs=${RUNS:-5}
limit_kb=$((32 * 1024))
for tool in restic; do
  command -v $tool >/dev/null || { echo "restore.sh needs $tool (scripts/install-deps --bench)" >&2; exit 1; }
done
for prog in velquin-backup velquin-devserver keycheck; do
  [[ -x $bin/$prog ]] || { echo "no $bin/$prog: build it first (make bench)" >&2; exit 1; }
done
work=$(mktemp -d "${BENCH_TMP:-/tmp}/vq-restore-bench.XXXXXX")
server_pid="" time_pid=""
cleanup() {
  if [[ -n $time_pid ]]; then
    agent=$(pgrep -P "$time_pid" || true)
    [[ -n $agent ]] && kill "$agent" 2>/dev/null
  fi
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
unset DBUS_SESSION_BUS_ADDRESS  # the key stays plain: no keyring in the way
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$XDG_CONFIG_HOME/velquin-stoweld"
source bench/lib/peak-memory.sh
source bench/lib/devserver.sh
source bench/lib/agent-config.sh
source bench/lib/backed-up-tree.sh
source bench/lib/interleave.sh

echo "== restore of $files files of 1 MiB"
back_up_tree "$files"

# The resident agent, on a free port; a stand-in browser first on PATH
# reads the private page the window is opened on and records the control
# address it leads to (with its token) instead of opening it.
mkdir -p "$work/path"
printf '#!/bin/sh\nsed -n "s/.*url=\\([^\\"]*\\)\\".*/\\1/p" "${1#--app=file://}" >"%s"\n' \
  "$work/window" >"$work/path/microsoft-edge"
chmod +x "$work/path/microsoft-edge"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
PATH="$work/path:$PATH" DISPLAY=:99 VELQUIN_BACKUP_PORT="$port" \
  /usr/bin/time -v -o "$work/mem.time" "$bin/velquin-backup" 2>"$work/agent.err" &
time_pid=$!
for _ in $(seq 100); do [[ -s $work/window ]] && break; sleep 0.1; done
[[ -s $work/window ]] || { echo "the agent opened no window" >&2; cat "$work/agent.err" >&2; exit 1; }
window=$(head -n 1 "$work/window")
VQ_CONTROL_URL=${window%%/?k=*}
VQ_CONTROL_TOKEN=${window##*k=}
export VQ_CONTROL_URL VQ_CONTROL_TOKEN

out="$work/out"
mkdir -p "$out"
# The restored tree is the backed-up one.
python3 bench/lib/restore-command.py "$out"
diff -r "$tree" "$out"/*/tree >/dev/null || { echo "restored tree differs" >&2; exit 1; }

interleave restore "$runs" \
  "rm -rf $out && mkdir -p $out" "python3 bench/lib/restore-command.py $out" \
  "rm -rf $out" "restic -q -r $work/repo restore latest --target $out"
kill -TERM "$(pgrep -P "$time_pid")"
wait "$time_pid" || true
time_pid=""
python3 -c "a,r=$median_a,$median_b; print(f'agent {a:.3f} s, restic {r:.3f} s, ratio {a/r:.2f} (target <= 0.5)')"
echo "  $verdict"
report "peak memory of the agent over all restores" "$work/mem.time"
exit $status
