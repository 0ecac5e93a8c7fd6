#!/usr/bin/env bash
# The account's catalogue, as `velquin-backup --list` builds it (the head of
# every container read and opened), beside `restic ls latest` on the same
# tree in a repository behind `rclone serve restic`, each figure interleaved
# with the noise check (bench/lib/interleave.sh):
#   from nothing  CATALOGUE_FILES (default 10,000) files of 1-4 KiB, no
#                 cache on either side, on loopback and at 20 ms each way
#                 through `delay_proxy` (DELAYS); targets at most 3 s and
#                 10 s;
#   from cache    the same list opened again with the cache the first
#                 opened left (restic's cache kept too); target at most
#                 0.3 s.
# Then the agent's peak memory (`/usr/bin/time -v`) listing a catalogue of
# BIG_CATALOGUE_FILES (default 100,000) files of 200 B-2 KiB, from nothing
# and from the cache (no target; 0 leaves it out). Everything lives under a
# temporary folder that is removed.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BUILD:-build-bench}/bin
files=${CATALOGUE_FILES:-10000}
big_files=${BIG_CATALOGUE_FILES:-100000}
runs=${RUNS:-3}
delays=${DELAYS:-0 20}
for tool in restic rclone; do
  command -v $tool >/dev/null || { echo "catalogue.sh needs $tool (scripts/install-deps --bench)" >&2; exit 1; }
done
work=$(mktemp -d "${BENCH_TMP:-/tmp}/vq-catalogue-bench.XXXXXX")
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
export RESTIC_PASSWORD=catalogue-bench RESTIC_CACHE_DIR="$work/restic-cache"
catalogue_cache="$XDG_CACHE_HOME/velquin-stoweld"

source bench/lib/agent-config.sh
source bench/lib/devserver.sh
source bench/lib/interleave.sh
source bench/lib/peak-memory.sh
source bench/lib/peers.sh
source bench/lib/small-tree.sh

agent() { VELQUIN_BACKUP_SERVER=$1 VELQUIN_PIXELDRAIN_URL=$1 "$bin/velquin-backup" "${@:2}"; }
ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
# backed_up DIR N [MIN MAX]: a tree of N files in DIR, backed up once by the
# agent into a fresh account and by restic into a fresh repository; sets
# `server_base`, `token` and `repo_port`.
backed_up() {
  small_tree "$1" "$2" 1000 "${3:-1024}" "${4:-4096}"
  start_server "$1.data" "$1.log"
  pids+=("$server_pid")
  server_base=$base
  token=$("$bin/velquin-devserver" add-device --data "$1.data" --name bench)
  "$bin/velquin-devserver" account --data "$1.data" --premium yes --quota $((1 << 42)) >/dev/null
  write_config "$server_base" "$token" "$1"
  agent "$server_base" --sync-once >/dev/null
  rest_server "$1.repo"
  repo_port=$port
  restic -r "$repo_url" init >/dev/null
  restic -r "$repo_url" backup -q "$1" >/dev/null
}

backed_up "$work/tree" "$files"
listed=$(agent "$server_base" --list | wc -l)
echo "the catalogue lists $listed lines for $files files"
rows=()
# row TEXT: a line of the table, shown at once (a take cut short keeps it).
row() { rows+=("$1"); echo "$1"; }
for delay in $delays; do
  proxied "${server_base##*:}" "$delay"
  server_url=$url
  proxied "$repo_port" "$delay"
  repo=rest:$url/
  write_config "$server_url" "$token" "$work/tree"
  echo "== from nothing, $delay ms each way"
  interleave "nothing$delay" "$runs" \
    "rm -rf '$catalogue_cache'" \
    "agent '$server_url' --list" \
    "rm -rf '$RESTIC_CACHE_DIR'" \
    "restic -r '$repo' ls latest"
  target=$([[ $delay == 0 ]] && echo "≤ 3 s" || echo "≤ 10 s at 20 ms")
  row "| from nothing, $delay ms each way | $median_a s | $median_b s | $(ratio "$median_a" "$median_b") × | $target | $verdict |"
  echo "== from the cache, $delay ms each way"
  interleave "cache$delay" "$runs" \
    ":" \
    "agent '$server_url' --list" \
    ":" \
    "restic -r '$repo' ls latest"
  row "| from the cache, $delay ms each way | $median_a s | $median_b s | $(ratio "$median_a" "$median_b") × | ≤ 0.3 s | $verdict |"
done

if ((big_files > 0)); then
  echo "== peak memory, a catalogue of $big_files files"
  backed_up "$work/big" "$big_files" 200 2048
  limit_kb=$((1 << 30))  # no target: the figure is written down
  rm -rf "$catalogue_cache"
  /usr/bin/time -v env VELQUIN_BACKUP_SERVER="$server_base" "$bin/velquin-backup" --list \
    >"$work/big.list" 2>"$work/big.time"
  report "--list from nothing" "$work/big.time"
  /usr/bin/time -v env VELQUIN_BACKUP_SERVER="$server_base" "$bin/velquin-backup" --list \
    >/dev/null 2>"$work/big-cached.time"
  report "--list from the cache" "$work/big-cached.time"
  echo "$(wc -l <"$work/big.list") lines listed"
fi

echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| Catalogue of $files files of 1–4 KiB | agent \`--list\` | \`restic ls latest\` | ratio | target | noise check |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
