#!/usr/bin/env bash
# Whole-process figures of the backup engine, each against its reference:
#   1. an incremental pass (`velquin-backup --sync-once`) over N unchanged
#      files (default 100,000) vs `find DIR -type f -printf '%s %T@\n'` on the
#      same warm tree (target: at most 1.5 times as long);
#   2. a first pass of 1 GiB in 1,000 incompressible files to the reference
#      server on loopback vs `restic backup` of the same tree into a local
#      repository (target: at most half restic's time), medians of several runs;
#   3. the agent's peak memory while backing up one 4 GiB file (target: under
#      32 MiB).
# Sizes shrink with INCREMENTAL_FILES, FIRST_PASS_FILES, BIG_FILE_GIB for a
# quick look; PARTS picks the figures ("incremental first memory"). Everything lives under a temporary folder that is removed.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BUILD:-build-bench}/bin
incremental_files=${INCREMENTAL_FILES:-100000}
first_files=${FIRST_PASS_FILES:-1000}
big_gib=${BIG_FILE_GIB:-4}
runs=${RUNS:-5}
parts=" ${PARTS:-incremental first memory} "
for tool in hyperfine restic; do
  command -v $tool >/dev/null || { echo "sync.sh needs $tool (scripts/install-deps --bench)" >&2; exit 1; }
done
work=$(mktemp -d "${BENCH_TMP:-/tmp}/vq-sync-bench.XXXXXX")
# The reference server stands in for a remote one: its blobs go to memory
# (tmpfs) when the machine has it, so that the page-cache cost of storing
# them on this machine's disk is not counted against the client. Between runs
# the blobs of the previous run are deleted, which keeps that memory bounded.
server_parent=/dev/shm
[[ -d $server_parent && -w $server_parent ]] || server_parent=$work
data=$(mktemp -d "$server_parent/vq-sync-server.XXXXXX")
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work" "$data"
}
trap cleanup EXIT
unset DBUS_SESSION_BUS_ADDRESS  # the key stays plain: no keyring in the way
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$XDG_CONFIG_HOME/velquin-stoweld"
key=$(head -c 32 /dev/urandom | base64)

source bench/lib/agent-config.sh
export KEY=$key

source bench/lib/peak-memory.sh
median_of() { python3 -c 'import json,sys; print("%.3f" % json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"])' "$@"; }

if [[ $parts == *" incremental "* ]]; then
echo "== incremental pass over $incremental_files unchanged files"
tree="$work/tree"
python3 - "$tree" "$incremental_files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
per_dir = 1000
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // per_dir))
    if i % per_dir == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d" % i), "w") as f:
        f.write("x" * (i % 97))
PY
# An address that refuses at once: the pass pings once and goes on.
write_config "http://127.0.0.1:9" "bench" "$tree" stamps
cp "$XDG_CONFIG_HOME/velquin-stoweld/config.json" "$work/stamped.json"
hyperfine -N --warmup 2 --runs "$runs" --export-json "$work/inc.json" \
  --prepare "cp $work/stamped.json $XDG_CONFIG_HOME/velquin-stoweld/config.json" \
  "$bin/velquin-backup --sync-once" \
  "find $tree -type f -printf '%s %T@\n'" >/dev/null 2>"$work/inc.err" || { cat "$work/inc.err"; exit 1; }
agent=$(median_of "$work/inc.json" 0)
find_s=$(median_of "$work/inc.json" 1)
python3 -c "a,f=$agent,$find_s; print(f'agent {a:.3f} s, find {f:.3f} s, ratio {a/f:.2f} (target <= 1.5)')"
rm -rf "$tree"
fi
[[ $parts == *" first "* || $parts == *" memory "* ]] || exit 0

"$bin/velquin-devserver" serve --data "$data" --listen 127.0.0.1:0 --flush no >"$work/address" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/address ]] && break; sleep 0.1; done
base=$(head -n 1 "$work/address")
token=$("$bin/velquin-devserver" add-device --data "$data" --name bench)
"$bin/velquin-devserver" account --data "$data" --premium yes --quota $((1 << 42)) >/dev/null
export VELQUIN_PIXELDRAIN_URL="$base"
if [[ $parts == *" first "* ]]; then
echo "== first pass of $first_files files of 1 MiB"
first="$work/first"
mkdir -p "$first"
for i in $(seq -w 1 "$first_files"); do head -c 1048576 /dev/urandom >"$first/file$i"; done
cfgfile="$XDG_CONFIG_HOME/velquin-stoweld/config.json"
write_config "$base" "$token" "$first"
cp "$cfgfile" "$work/first.cfg"
hyperfine --warmup 1 --runs "$runs" --export-json "$work/first.json" \
  --prepare "cp $work/first.cfg $cfgfile && rm -f $data/blobs/*" \
  "$bin/velquin-backup --sync-once" >/dev/null 2>"$work/first.err" || { cat "$work/first.err"; exit 1; }
export RESTIC_PASSWORD=bench
hyperfine --warmup 1 --runs "$runs" --export-json "$work/restic.json" \
  --prepare "rm -rf $work/repo && restic init -q -r $work/repo" \
  "restic -q -r $work/repo backup $first" >/dev/null 2>"$work/restic.err" || { cat "$work/restic.err"; exit 1; }
agent=$(median_of "$work/first.json" 0)
restic_s=$(median_of "$work/restic.json" 0)
python3 -c "a,r=$agent,$restic_s; print(f'agent {a:.3f} s, restic {r:.3f} s, ratio {a/r:.2f} (target <= 0.5)')"
rm -rf "$first" "$work/repo"
fi
[[ $parts == *" memory "* ]] || exit 0

echo "== peak memory backing up one ${big_gib} GiB file"
big="$work/big"
mkdir -p "$big"
truncate -s "${big_gib}G" "$big/one.bin"
write_config "$base" "$token" "$big"
/usr/bin/time -v "$bin/velquin-backup" --sync-once >/dev/null 2>"$work/big.time"
kb=$(peak "$work/big.time")
echo "peak ${kb} KiB ($((kb / 1024)) MiB), wall $(wall "$work/big.time") (target < 32 MiB)"
