#!/usr/bin/env bash
# At scale on loopback: SCALE_FILES (default 100,000) files of 200 B-2 KiB,
# the agent against the reference server beside restic against
# `rclone serve restic`, each figure interleaved with the noise check
# (bench/lib/interleave.sh). PARTS (default "first restore unchanged memory")
# chooses among:
#   first      `--sync-once` into a fresh server and account, against
#              `restic backup` into a fresh repository (cache removed);
#              target at most 3 x restic. Then the CPU of each side over one
#              more such pass: where the time goes.
#   restore    `--restore DIR` of an account holding one backup of the tree,
#              against `restic restore latest`; target at most 2 x restic.
#   unchanged  `--sync-once` with every file stamped, against `restic backup`
#              of the unchanged tree (its earlier snapshot the parent); the
#              agent's figure should stay as it was (0.26 s against 2.6 s).
#   memory     peak memory (`/usr/bin/time -v`) of a first backup of
#              SMALL_PASS_FILES (default 10,000) files of 1-4 KiB (target at
#              most 64 MiB) and of the restore of the whole tree (at most
#              32 MiB).
# Everything lives under a temporary folder that is removed.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BUILD:-build-bench}/bin
files=${SCALE_FILES:-100000}
small_files=${SMALL_PASS_FILES:-10000}
runs=${RUNS:-3}
parts=" ${PARTS:-first restore unchanged memory} "
for tool in restic rclone; do
  command -v $tool >/dev/null || { echo "scale.sh needs $tool (scripts/install-deps --bench)" >&2; exit 1; }
done
work=$(mktemp -d "${BENCH_TMP:-/tmp}/vq-scale-bench.XXXXXX")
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
export RESTIC_PASSWORD=scale-bench RESTIC_CACHE_DIR="$work/restic-cache"

source bench/lib/agent-config.sh
source bench/lib/devserver.sh
source bench/lib/interleave.sh
source bench/lib/peers.sh
source bench/lib/peak-memory.sh
source bench/lib/small-tree.sh

# account DATA: a reference server on DATA with a premium account and one
# device; sets `server_pid`, `base` and `token`.
account() {
  start_server "$1" "$1.log"
  pids+=("$server_pid")
  token=$("$bin/velquin-devserver" add-device --data "$1" --name bench)
  "$bin/velquin-devserver" account --data "$1" --premium yes --quota $((1 << 42)) >/dev/null
}
# fresh_account: ends the previous first-backup server and starts another
# on an empty folder, the agent paired with it and nothing stamped.
fresh_n=0
fresh_account() {
  if ((fresh_n > 0)); then
    kill "$fresh_pid" && wait "$fresh_pid" 2>/dev/null || true
    rm -rf "$work/first$fresh_n" "$work/first$fresh_n.log"
  fi
  fresh_n=$((fresh_n + 1))
  account "$work/first$fresh_n"
  fresh_pid=$server_pid
  write_config "$base" "$token" "$1"
  rm -rf "$XDG_STATE_HOME"
}
# cpu_of PID: user + system seconds the process has used.
cpu_of() {
  python3 -c 'import os, sys; f = open(f"/proc/{sys.argv[1]}/stat").read().rsplit(")", 1)[1].split(); print((int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK"))' "$1"
}
agent() { VELQUIN_BACKUP_SERVER=$base VELQUIN_PIXELDRAIN_URL=$base "$bin/velquin-backup" "$@"; }
ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }

echo "== $files files of 200 B-2 KiB"
small_tree "$work/tree" "$files" 1000 200 2048
rows=()
# row TEXT: a line of the table, shown at once (a take cut short keeps it).
row() { rows+=("$1"); echo "$1"; }

if [[ $parts == *" first "* ]]; then
  echo "== first backup"
  repo_n=0
  rest_server "$work/repos"
  backup_repos=$repo_url
  interleave first "$runs" \
    "fresh_account '$work/tree'" \
    "agent --sync-once" \
    "repo_n=\$((repo_n + 1)); rm -rf '$RESTIC_CACHE_DIR'; restic -r '${backup_repos}'r\$repo_n/ init" \
    "restic -r '${backup_repos}'r\$repo_n/ backup -q '$work/tree'"
  row "| first backup | $median_a s | $median_b s | $(ratio "$median_a" "$median_b") × | ≤ 3 × | $verdict |"
  # Where the time goes: one more pass, the CPU of each process.
  fresh_account "$work/tree"
  server_before=$(cpu_of "$fresh_pid")
  /usr/bin/time -f '%e %U %S' -o "$work/first.cpu" env VELQUIN_BACKUP_SERVER="$base" \
    VELQUIN_PIXELDRAIN_URL="$base" "$bin/velquin-backup" --sync-once >/dev/null 2>&1
  server_cpu=$(python3 -c "print('%.2f' % ($(cpu_of "$fresh_pid") - $server_before))")
  read -r wall_s user_s sys_s <"$work/first.cpu"
  requests=$(grep -c ' 20[01]$' "$work/first$fresh_n.log" || true)
  echo "one more first backup: wall $wall_s s; agent CPU user $user_s s + system $sys_s s;" \
    "reference server CPU $server_cpu s; $requests requests answered 200/201 ($(python3 -c "print('%.2f' % ($requests / $files))") a file)"
fi

# One account and one repository holding a backup of the tree, for the restore
# and the unchanged pass.
if [[ $parts == *" restore "* || $parts == *" unchanged "* || $parts == *" memory "* ]]; then
  account "$work/held"
  held_base=$base held_token=$token
  write_config "$held_base" "$held_token" "$work/tree"
  agent --sync-once >/dev/null
  rest_server "$work/heldrepo"
  held_repo=$repo_url
  restic -r "$held_repo" init >/dev/null
  restic -r "$held_repo" backup -q "$work/tree" >/dev/null
fi

if [[ $parts == *" restore "* ]]; then
  echo "== restore"
  interleave restore "$runs" \
    "base='$held_base'; write_config \$base '$held_token' '$work/tree'; rm -rf '$work/out' '$XDG_CACHE_HOME'" \
    "agent --restore '$work/out'" \
    "rm -rf '$work/rout' '$RESTIC_CACHE_DIR'" \
    "restic -r '$held_repo' restore latest --target '$work/rout'"
  restored=$(find "$work/out" -type f | wc -l)
  [[ $restored == "$files" ]] || { echo "the agent restored $restored files, not $files" >&2; exit 1; }
  row "| restore | $median_a s | $median_b s | $(ratio "$median_a" "$median_b") × | ≤ 2 × | $verdict |"
fi

if [[ $parts == *" unchanged "* ]]; then
  echo "== unchanged pass"
  interleave unchanged "$runs" \
    "base='$held_base'; write_config \$base '$held_token' '$work/tree' stamps" \
    "agent --sync-once" \
    ":" \
    "restic -r '$held_repo' backup -q '$work/tree'"
  row "| unchanged pass | $median_a s | $median_b s | $(ratio "$median_a" "$median_b") × | as before (0.26 s vs 2.6 s) | $verdict |"
fi

if [[ $parts == *" memory "* ]]; then
  echo "== peak memory"
  limit_kb=$((64 * 1024))
  small_tree "$work/small" "$small_files"
  fresh_account "$work/small"
  /usr/bin/time -v env VELQUIN_BACKUP_SERVER="$base" VELQUIN_PIXELDRAIN_URL="$base" \
    "$bin/velquin-backup" --sync-once >/dev/null 2>"$work/small.time"
  report "first backup of $small_files files" "$work/small.time"
  limit_kb=$((32 * 1024))
  write_config "$held_base" "$held_token" "$work/tree"
  rm -rf "$work/out" "$XDG_CACHE_HOME"
  /usr/bin/time -v env VELQUIN_BACKUP_SERVER="$held_base" VELQUIN_PIXELDRAIN_URL="$held_base" \
    "$bin/velquin-backup" --restore "$work/out" >/dev/null 2>"$work/restore.time"
  report "restore of $files files" "$work/restore.time"
fi

echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
if ((${#rows[@]})); then
  echo "| Figure ($files files of 200 B–2 KiB, loopback) | agent | restic | ratio | target | noise check |"
  echo "|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
fi
exit "$status"
