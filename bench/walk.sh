#!/usr/bin/env bash
# The cost of leave-out rules to the backup pass's folder walk: the walk of
# N files (default 100,000; 100 folders of 1,000 under 10 top folders) with
# 20 rules of the kinds people write (names, endings, anchored folders,
# "**", classes), none of which matches the tree, against the same walk
# without rules (target: at most 1.2 times as long). Both walk the same
# entries (checked), read nothing and upload nothing (`walk_driver`). The
# two run interleaved, the machine's speed checked around them
# (bench/lib/interleave.sh); the tree is warm in the cache.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BUILD:-build-bench}/bin
files=${WALK_FILES:-100000}
runs=${RUNS:-9}
driver=$bin/walk_driver
if [[ ! -x $driver ]]; then
  echo "no $driver: build it first (make bench)" >&2
  exit 1
fi
work=$(mktemp -d "${BENCH_TMP:-/tmp}/vq-walk-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
source bench/lib/interleave.sh

python3 - "$work/tree" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "part%d" % (i // 10000), "module%02d" % (i // 1000 % 10))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    open(os.path.join(d, "file%05d.dat" % i), "wb").close()
PY

rules=(node_modules/ .cache/ /build/ /dist/ target/ '*.o' '*.tmp' '*.vdi' '*.vmdk' '*.qcow2'
       '*.vhd' '.Trash*/' '**/cache/' '*.iso' '*~' '.#*' /tmp/ __pycache__/ '*.py[co]'
       'logs/**/*.log')
plain=$("$driver" "$work/tree")
ruled=$("$driver" "$work/tree" "${rules[@]}")
if [[ $plain != "$files files, 0 left out, 0 failures" || $ruled != "$plain" ]]; then
  echo "the walks differ: '$plain' and '$ruled'" >&2
  exit 1
fi

interleave walk "$runs" true "\"$driver\" \"$work/tree\"" true "\"$driver\" \"$work/tree\" ${rules[*]@Q}"
ratio=$(python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) / float(sys.argv[1])))" "$median_a" "$median_b")
echo "walk of $files files: ${median_a} s without rules, ${median_b} s with ${#rules[@]} rules: ${ratio} × (target ≤ 1.2 ×); $verdict"
