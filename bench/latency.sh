#!/usr/bin/env bash
# A first backup and a restore of LATENCY_TABLE_FILES (default 1,000) files
# of 1-4 KiB over a delayed link: `delay_proxy` holds each byte 0, 5 and 20 ms
# (DELAYS) each way in front of the reference server and, beside it, in
# front of `rclone serve restic` for restic. Each figure is interleaved with
# restic's (bench/lib/interleave.sh, with its noise check); the table ends
# with the ratio agent / restic. Targets at 20 ms each way: first backup at
# most 3 x restic, restore at most 2 x restic. Each restore starts as on a
# new computer: no catalogue cache, as restic's cache is removed too. Everything lives under a
# temporary folder that is removed.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BUILD:-build-bench}/bin
files=${LATENCY_TABLE_FILES:-1000}
runs=${RUNS:-3}
delays=${DELAYS:-0 5 20}
for tool in restic rclone; do
  command -v $tool >/dev/null || { echo "latency.sh needs $tool (scripts/install-deps --bench)" >&2; exit 1; }
done
work=$(mktemp -d "${BENCH_TMP:-/tmp}/vq-latency-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
unset DBUS_SESSION_BUS_ADDRESS  # the key stays plain: no keyring in the way
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_STATE_HOME="$work/home/.local/state"
export XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$XDG_CONFIG_HOME/velquin-stoweld"
export KEY=$(head -c 32 /dev/urandom | base64)
export RESTIC_PASSWORD=latency-bench RESTIC_CACHE_DIR="$work/restic-cache"

source bench/lib/agent-config.sh
source bench/lib/devserver.sh
source bench/lib/interleave.sh
source bench/lib/peers.sh
source bench/lib/small-tree.sh

agent() { VELQUIN_BACKUP_SERVER=$1 VELQUIN_PIXELDRAIN_URL=$1 "$bin/velquin-backup" "${@:2}"; }

small_tree "$work/tree" "$files"

# Backups go to one server and repository, made afresh for every run; the
# restores read a second pair that holds exactly one backup of the tree.
start_server "$work/data" "$work/server.log"
pids+=("$server_pid")
backup_base=$base
token=$("$bin/velquin-devserver" add-device --data "$work/data" --name bench)
"$bin/velquin-devserver" account --data "$work/data" --premium yes --quota $((1 << 42)) >/dev/null
start_server "$work/data2" "$work/server2.log"
pids+=("$server_pid")
restore_base=$base
token2=$("$bin/velquin-devserver" add-device --data "$work/data2" --name bench)
"$bin/velquin-devserver" account --data "$work/data2" --premium yes --quota $((1 << 42)) >/dev/null
write_config "$restore_base" "$token2" "$work/tree"
agent "$restore_base" --sync-once >/dev/null
rest_server "$work/repo"
backup_repo_port=$port
rest_server "$work/repo2"
restore_repo_port=$port
restic -r "rest:http://127.0.0.1:$restore_repo_port/" init >/dev/null
restic -r "rest:http://127.0.0.1:$restore_repo_port/" backup -q "$work/tree" >/dev/null

# A new repository for each first backup, below the backup server's folder.
repo_n=0
rows=()
# row TEXT: a line of the table, shown at once (a take cut short keeps it).
row() { rows+=("$1"); echo "$1"; }
for delay in $delays; do
  proxied "${backup_base##*:}" "$delay"
  server_url=$url
  proxied "${restore_base##*:}" "$delay"
  restore_url=$url
  proxied "$backup_repo_port" "$delay"
  backup_repo=rest:$url/
  proxied "$restore_repo_port" "$delay"
  restore_repo=rest:$url/
  echo "== first backup, $delay ms each way"
  interleave "backup$delay" "$runs" \
    "write_config '$server_url' '$token' '$work/tree'; rm -rf '$XDG_STATE_HOME'" \
    "agent '$server_url' --sync-once" \
    "repo_n=\$((repo_n + 1)); rm -rf '$RESTIC_CACHE_DIR'; restic -r '${backup_repo}'r\$repo_n/ init" \
    "restic -r '${backup_repo}'r\$repo_n/ backup -q '$work/tree'"
  row "| first backup, $delay ms each way | $median_a s | $median_b s | $(python3 -c "print('%.2f' % ($median_a / $median_b))") × | $verdict |"
  echo "== restore, $delay ms each way"
  interleave "restore$delay" "$runs" \
    "write_config '$restore_url' '$token2' '$work/tree'; rm -rf '$work/out' '$XDG_CACHE_HOME'" \
    "agent '$restore_url' --restore '$work/out'" \
    "rm -rf '$work/rout' '$RESTIC_CACHE_DIR'" \
    "restic -r '$restore_repo' restore latest --target '$work/rout'"
  restored=$(find "$work/out" -type f | wc -l)
  [[ $restored == "$files" ]] || { echo "the agent restored $restored files, not $files" >&2; exit 1; }
  row "| restore, $delay ms each way | $median_a s | $median_b s | $(python3 -c "print('%.2f' % ($median_a / $median_b))") × | $verdict |"
done

echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| Figure ($files files of 1–4 KiB) | agent | restic | ratio | noise check |"
echo "|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
