#!/usr/bin/env bash
# Whole-process figures of the backup engine, each against its reference
# measured in the same run of this script:
#   incremental  a pass (`velquin-backup --sync-once`) over N unchanged files
#                (default 100,000) vs `find DIR -type f -printf '%s %T@\n'`
#                on the same warm tree (target: at most 1.5 times as long);
#   first        a first pass of 1 GiB in 1,000 incompressible files of 1 MiB
#                to the reference server as `make run` starts it (data folder
#                on disk) vs `restic backup` of the same tree into a local
#                repository (target: at most half restic's time);
#   small        a first pass of 10,000 files of 1-4 KiB to that server vs
#                `restic backup` (target: at most five times restic's time);
#   latency      2,000 such files through `delay_proxy`, which holds each
#                direction for 10 ms: files per second of this agent and of
#                the one-at-a-time agent of BASELINE_REV (built once into
#                $BENCH_BUILD/baseline-REV);
#   memory       the agent's peak memory while backing up one 4 GiB file
#                (target: at most 24 MiB).
# Each figure and its reference run interleaved, the machine's speed checked
# around them (bench/lib/interleave.sh). Sizes shrink with INCREMENTAL_FILES,
# FIRST_PASS_FILES, SMALL_FILES, LATENCY_FILES, BIG_FILE_GIB for a quick look;
# PARTS picks the figures. Everything lives under a temporary folder that is
# removed.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BUILD:-build-bench}/bin
incremental_files=${INCREMENTAL_FILES:-100000}
first_files=${FIRST_PASS_FILES:-1000}
small_files=${SMALL_FILES:-10000}
latency_files=${LATENCY_FILES:-2000}
big_gib=${BIG_FILE_GIB:-4}
runs=${RUNS:-5}
delay_ms=${DELAY_MS:-10}
baseline_rev=${BASELINE_REV:-406d17e}
parts=" ${PARTS:-incremental first small latency memory} "
for tool in hyperfine restic; do
  command -v $tool >/dev/null || { echo "sync.sh needs $tool (scripts/install-deps --bench)" >&2; exit 1; }
done
work=$(mktemp -d "${BENCH_TMP:-/tmp}/vq-sync-bench.XXXXXX")
data="$work/server"
server_pid="" proxy_pid=""
cleanup() {
  # A server ended here answers 143: no failure of the run.
  for pid in $server_pid $proxy_pid; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
unset DBUS_SESSION_BUS_ADDRESS  # the key stays plain: no keyring in the way
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$XDG_CONFIG_HOME/velquin-stoweld"
key=$(head -c 32 /dev/urandom | base64)

source bench/lib/agent-config.sh
export KEY=$key

source bench/lib/peak-memory.sh
source bench/lib/devserver.sh
source bench/lib/interleave.sh
source bench/lib/small-tree.sh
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
interleave inc "$runs" \
  "cp $work/stamped.json $XDG_CONFIG_HOME/velquin-stoweld/config.json" "$bin/velquin-backup --sync-once" \
  ":" "find $tree -type f -printf '%s %T@\\n'"
python3 -c "a,f=$median_a,$median_b; print(f'agent {a:.3f} s, find {f:.3f} s, ratio {a/f:.2f} (target <= 1.5)')"
echo "  $verdict"
rm -rf "$tree"
fi
[[ $parts == *" first "* || $parts == *" small "* || $parts == *" latency "* || $parts == *" memory "* ]] || exit 0

start_server "$data" "$work/server.log"
token=$("$bin/velquin-devserver" add-device --data "$data" --name bench)
"$bin/velquin-devserver" account --data "$data" --premium yes --quota $((1 << 42)) >/dev/null
export VELQUIN_PIXELDRAIN_URL="$base"
cfgfile="$XDG_CONFIG_HOME/velquin-stoweld/config.json"
export RESTIC_PASSWORD=bench
ratio() { python3 -c "a,r=$1,$2; print(f'agent {a:.3f} s, restic {r:.3f} s, ratio {a/r:.2f} (target <= $3)')"; }

# first_pass NAME TREE TARGET: a first pass of TREE (a fresh configuration
# and no stored blobs before each run) interleaved with `restic backup` into a
# fresh local repository; prints both medians, their ratio and the verdict.
first_pass() {
  local name=$1 tree=$2 logged
  logged=$(wc -l <"$work/server.log")
  write_config "$base" "$token" "$tree"
  cp "$cfgfile" "$work/$name.cfg"
  interleave "$name" "$runs" \
    "cp $work/$name.cfg $cfgfile && rm -f $data/blobs/*" "$bin/velquin-backup --sync-once" \
    "rm -rf $work/repo && restic init -q -r $work/repo" "restic -q -r $work/repo backup $tree"
  ratio "$median_a" "$median_b" "$3"
  echo "  $verdict"
  # The figure is the direct way's: a pass that fell back to uploads through
  # the server measured something else. The server's log holds every
  # figure's requests; only this one's count.
  local fallbacks
  fallbacks=$(tail -n +$((logged + 1)) "$work/server.log" | grep -c "POST /api/stoweld/upload " || true)
  ((fallbacks == 0)) || echo "  NOT THE DIRECT WAY: $fallbacks uploads went through the server"
}

if [[ $parts == *" first "* ]]; then
  echo "== first pass of $first_files files of 1 MiB"
  first="$work/first"
  mkdir -p "$first"
  for i in $(seq -w 1 "$first_files"); do head -c 1048576 /dev/urandom >"$first/file$i"; done
  first_pass first "$first" 0.5
  rm -rf "$first" "$work/repo"
fi

if [[ $parts == *" small "* ]]; then
  echo "== first pass of $small_files files of 1-4 KiB"
  small="$work/small"
  small_tree "$small" "$small_files"
  first_pass small "$small" 5
  rm -rf "$small" "$work/repo"
fi

if [[ $parts == *" latency "* ]]; then
  echo "== first pass of $latency_files files of 1-4 KiB, ${delay_ms} ms each way"
  small="$work/far-tree"
  small_tree "$small" "$latency_files"
  baseline="${BENCH_BUILD:-build-bench}/baseline-$baseline_rev"
  if [[ ! -x $baseline/bin/velquin-backup ]]; then
    echo "building the one-at-a-time agent of $baseline_rev into $baseline"
    mkdir -p "$baseline/src"
    git archive "$baseline_rev" | tar -x -C "$baseline/src"
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    cmake -S "$baseline/src" -B "$baseline" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DBUILD_TESTING=OFF "${launcher[@]}" >/dev/null
    cmake --build "$baseline" --target velquin-backup >/dev/null
  fi
  "$bin/delay_proxy" "${base##*:}" "$delay_ms" >"$work/proxy" &
  proxy_pid=$!
  for _ in $(seq 100); do [[ -s $work/proxy ]] && break; sleep 0.1; done
  far=$(head -n 1 "$work/proxy")
  write_config "$far" "$token" "$small"
  cp "$cfgfile" "$work/far.cfg"
  hyperfine --runs 1 --export-json "$work/far.json" \
    --prepare "cp $work/far.cfg $cfgfile && rm -f $data/blobs/*" \
    "VELQUIN_PIXELDRAIN_URL=$far $bin/velquin-backup --sync-once" \
    "VELQUIN_PIXELDRAIN_URL=$far $baseline/bin/velquin-backup --sync-once" >/dev/null 2>"$work/far.err" ||
    { cat "$work/far.err"; exit 1; }
  python3 -c "n,a,b=$latency_files,$(median_of "$work/far.json" 0),$(median_of "$work/far.json" 1); print(f'this agent {n/a:.1f} files/s ({a:.1f} s), one at a time {n/b:.1f} files/s ({b:.1f} s): {b/a:.2f} x')"
fi
[[ $parts == *" memory "* ]] || exit 0

echo "== peak memory backing up one ${big_gib} GiB file"
big="$work/big"
mkdir -p "$big"
truncate -s "${big_gib}G" "$big/one.bin"
write_config "$base" "$token" "$big"
/usr/bin/time -v "$bin/velquin-backup" --sync-once >/dev/null 2>"$work/big.time"
kb=$(peak "$work/big.time")
echo "peak ${kb} KiB ($((kb / 1024)) MiB), wall $(wall "$work/big.time") (target <= 24 MiB)"
