#!/usr/bin/env bash
# Whole-process figures of `velquin-backup --verify` (every backup of the
# account downloaded and opened with the key, nothing written) against the
# reference server on loopback, started as `make run` starts it:
#   1. time to check 1 GiB in 1,000 incompressible files of 1 MiB vs
#      `restic check --read-data` of the same tree in a local repository,
#      medians of interleaved runs with the machine's speed checked around
#      them;
#   2. the checking process's peak resident memory (target: under 32 MiB,
#      and flat whatever the sizes).
# The tree is backed up first by the real agent (`velquin-backup
# --sync-once`). FILES and RUNS shrink the run for a quick look. Everything
# lives under a temporary folder that is removed.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BUILD:-build-bench}/bin
files=${FILES:-1000}
runs=${RUNS:-5}
limit_kb=$((32 * 1024))
for tool in restic; do
  command -v $tool >/dev/null || { echo "verify.sh needs $tool (scripts/install-deps --bench)" >&2; exit 1; }
done
for prog in velquin-backup velquin-devserver keycheck; do
  [[ -x $bin/$prog ]] || { echo "no $bin/$prog: build it first (make bench)" >&2; exit 1; }
done
work=$(mktemp -d "${BENCH_TMP:-/tmp}/vq-verify-bench.XXXXXX")
server_pid=""
cleanup() {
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

echo "== verify of $files files of 1 MiB"
back_up_tree "$files"

# Every backup opens, and the summary says so.
"$bin/velquin-backup" --verify >"$work/verify.out"
grep -q "^verify complete — $((10#$files)) of $((10#$files)) backup(s) open, 0 damaged, 0 missing$" \
  "$work/verify.out" || { tail -n 3 "$work/verify.out" >&2; exit 1; }

interleave verify "$runs" ":" "$bin/velquin-backup --verify" \
  ":" "restic -q -r $work/repo check --read-data"
/usr/bin/time -v -o "$work/mem.time" "$bin/velquin-backup" --verify >/dev/null
/usr/bin/time -v -o "$work/restic-mem.time" restic -q -r "$work/repo" check --read-data >/dev/null

python3 -c "a,r=$median_a,$median_b; print(f'agent --verify {a:.3f} s, restic check --read-data {r:.3f} s, ratio {a/r:.2f}')"
echo "  $verdict"
report "peak memory of velquin-backup --verify" "$work/mem.time"
limit_kb=$((1 << 30)) report "peak memory of restic check --read-data" "$work/restic-mem.time"
exit $status
