#!/usr/bin/env bash
# The page's time to show the first folder of a catalogue of FILES backups
# (default 100,000): the real agent backs them up to the reference server,
# then Chromium clicks "Choose what to restore…" and waits for the first row
# of the tree, once with the catalogue read from nothing and RUNS times
# (default 5) opened again from its cache (bench/lib/restore-sheet.js). The
# timed part holds the quiet lock exclusively (QUIET_LOCK, default
# /tmp/velquin-quiet.lock; waiting at most 600 s), with the machine's speed
# taken before and after it (bench/lib/interleave.sh): "steady" or "noisy".
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BUILD:-build-bench}/bin
work=$(mktemp -d "${BENCH_TMP:-/tmp}/vq-sheet-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
source bench/lib/interleave.sh

lock=${QUIET_LOCK:-/tmp/velquin-quiet.lock}
# Inside the lock: the speeds before, a line to say the lock is had, then
# (once the driver lets go) the speeds after.
inner="source bench/lib/interleave.sh; work=$work; bin=$bin
machine_speed >$work/before; syscall_speed >>$work/before; echo locked; cat >/dev/null
machine_speed >$work/after; syscall_speed >>$work/after"
export LOCK_COMMAND="flock -x -w 600 $lock bash -c '$inner'"
result=$(VQ_BIN_DIR=$bin node bench/lib/restore-sheet.js)
if [[ -s $work/before ]]; then
  mapfile -t before <"$work/before"
  mapfile -t after <"$work/after"
else  # the lock was not had: the speeds are taken now, beside whatever runs
  before=("$(machine_speed)" "$(syscall_speed)")
  after=("$(machine_speed)" "$(syscall_speed)")
fi
before[1]=${before[1]:-0} after[1]=${after[1]:-0}
limit=${NOISE_LIMIT:-10}
verdict=steady
if (($(drift "${before[0]}" "${after[0]}") > limit || $(drift "${before[1]}" "${after[1]}") > limit)); then
  verdict=noisy
fi
[[ -s $work/before ]] || verdict="$verdict, taken under load (the quiet lock was not had within 600 s)"
echo "$result" | python3 -c '
import json, sys
r = json.load(sys.stdin)
print("first folder of {:,} backups: {:.2f} s read from nothing, {:.3f} s opened again (median of {} ms); "
      "lock waited {:.0f} s".format(r["files"], r["from_nothing_ms"] / 1000, r["again_median_ms"] / 1000,
                                    r["again_ms"], r["lock_waited_ms"] / 1000))'
echo "SHA-256 ${before[0]} -> ${after[0]} MB/s, system calls ${before[1]} -> ${after[1]} rounds/s: $verdict"
