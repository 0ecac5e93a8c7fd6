#!/usr/bin/env bash
# The bandwidth limit, through the real agent and the reference server on
# loopback:
#  1. a first pass of THROTTLE_MIB (default 64) MiB in files of 1 MiB (up to
#     four streaming at once, sharing one budget) at a limit of
#     THROTTLE_RATE_MIB (default 4) MiB/s,
#     median of RUNS (default 3): target 16 s +/- 15 %; beside it the same
#     pass without a limit and both passes' peak resident memory (the limit
#     must not change it);
#  2. the resident agent uploading at 1 MiB/s, its limit raised to 8 MiB/s
#     through the page's command: how long until the stored bytes grow at
#     more than three times the old rate over half a second (target: within
#     a second; the window's own lag is part of the figure), and the rates
#     before and after.
# The machine's speed is checked before and after (bench/lib/interleave.sh);
# run it under `flock -x -w 600 /tmp/velquin-quiet.lock` on a shared machine.
# Everything lives under a temporary folder that is removed.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BUILD:-build-bench}/bin
for prog in velquin-backup velquin-devserver keycheck; do
  [[ -x $bin/$prog ]] || { echo "no $bin/$prog: build it first (make bench)" >&2; exit 1; }
done
mib=${THROTTLE_MIB:-64}
runs=${RUNS:-3}
work=$(mktemp -d "${BENCH_TMP:-/tmp}/vq-throttle-bench.XXXXXX")
data="$work/server"
server_pid="" agent_pid=""
cleanup() {
  for pid in $agent_pid $server_pid; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
unset DBUS_SESSION_BUS_ADDRESS  # the key stays plain: no keyring in the way
# No system bus: a metered connection of this machine holds nothing back.
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-system-bus"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_STATE_HOME="$work/home/.local/state"
export XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$XDG_CONFIG_HOME/velquin-stoweld"
export VQ_KEY=$(head -c 32 /dev/urandom | base64)
export KEY=$VQ_KEY  # keycheck reads the one, write_config the other
cfgfile="$XDG_CONFIG_HOME/velquin-stoweld/config.json"

source bench/lib/agent-config.sh
source bench/lib/devserver.sh
source bench/lib/interleave.sh
source bench/lib/peak-memory.sh

tree="$work/tree"
mkdir -p "$tree"
for ((i = 0; i < mib; i++)); do head -c 1048576 /dev/urandom >"$tree/part$i.bin"; done

start_server "$data" "$work/server.log"
token=$("$bin/velquin-devserver" add-device --data "$data" --name bench)
"$bin/velquin-devserver" account --data "$data" --premium yes --quota $((1 << 42)) \
  --key-check "$("$bin/keycheck")" --key-device bench >/dev/null
export VELQUIN_PIXELDRAIN_URL="$base" VELQUIN_BACKUP_SERVER="$base"

# limited_config LIMIT: a fresh configuration (nothing uploaded yet) with
# that upload limit in bytes per second (0: none).
limited_config() {
  write_config "$base" "$token" "$tree"
  python3 - "$cfgfile" "$1" <<'PY'
import json, sys
path, limit = sys.argv[1], int(sys.argv[2])
cfg = json.load(open(path))
if limit:
    cfg["upload_limit"] = limit
json.dump(cfg, open(path, "w"), indent=2)
PY
}
# pass NAME LIMIT: one timed pass; appends its seconds to $work/NAME and its
# peak RSS (KiB) to $work/NAME.kb.
pass() {
  limited_config "$2"
  rm -f "$data"/blobs/*
  /usr/bin/time -v "$bin/velquin-backup" --sync-once >/dev/null 2>"$work/$1.time"
  python3 -c "
import sys, re
t = open(sys.argv[1]).read()
h, m, s = ([0, 0] + re.search(r'Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)', t).group(1).split(':'))[-3:]
print(int(h) * 3600 + int(m) * 60 + float(s))" "$work/$1.time" >>"$work/$1"
  peak "$work/$1.time" >>"$work/$1.kb"
}
median() { python3 -c "import statistics, sys; print(statistics.median(float(l) for l in open(sys.argv[1])))" "$1"; }

speed_before=$(machine_speed)
rate_mib=${THROTTLE_RATE_MIB:-4}
echo "== $mib MiB in files of 1 MiB at $rate_mib MiB/s, median of $runs"
pass unlimited 0
for ((r = 0; r < runs; r++)); do pass limited $((rate_mib << 20)); done
pass unlimited 0
python3 - "$(median "$work/limited")" "$(median "$work/unlimited")" "$mib" "$rate_mib" \
  "$(sort -n "$work/limited.kb" | tail -n 1)" "$(sort -n "$work/unlimited.kb" | tail -n 1)" <<'PY'
import sys
limited, unlimited, mib, rate, kb_l, kb_u = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
expected = mib / rate
off = (limited - expected) / expected * 100
print(f"limited {limited:.2f} s (expected {expected:.1f} s, {off:+.1f} %, target +/- 15 %); without a limit {unlimited:.2f} s")
print(f"peak RSS limited {kb_l / 1024:.1f} MiB, without a limit {kb_u / 1024:.1f} MiB")
PY

echo "== the limit raised from 1 to 8 MiB/s while the resident agent uploads"
limited_config $((1 << 20))
rm -f "$data"/blobs/*
fake="$work/fake-bin"
mkdir -p "$fake"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s/windows.txt"\n' "$work" >"$fake/microsoft-edge"
chmod +x "$fake/microsoft-edge"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
PATH="$fake:$PATH" DISPLAY=:99 VELQUIN_BACKUP_PORT=$port "$bin/velquin-backup" 2>"$work/agent.log" &
agent_pid=$!
for _ in $(seq 100); do [[ -s $work/windows.txt ]] && break; sleep 0.1; done
python3 - "$work/windows.txt" "$data" <<'PY'
import json, os, sys, time, urllib.request, re
url = open(sys.argv[1]).readline().strip()
m = re.search(r"--app=(http://[^/]+)/\?k=(\w+)", url)
if not m:
    # A redirect page: its address is in the page.
    page = url.split("--app=file://", 1)[1]
    m = re.search(r'url=(http://[^/"]+)/\?k=(\w+)', open(page).read())
base, token = m.group(1), m.group(2)
data = sys.argv[2]
def stored():
    n = 0
    for root, _, files in os.walk(data):
        for f in files:
            if root.endswith(("blobs", "tmp")):
                try:
                    n += os.path.getsize(os.path.join(root, f))
                except OSError:
                    pass
    return n
def rate(seconds):
    # The slope of a least-squares line through samples every 50 ms: the
    # server writes in pieces of 512 KiB per upload, a staircase whose
    # steps two readings alone would miss or catch by chance.
    points, end = [], time.monotonic() + seconds
    while time.monotonic() < end:
        points.append((time.monotonic(), stored()))
        time.sleep(0.05)
    n = len(points)
    mt = sum(p[0] for p in points) / n
    mb = sum(p[1] for p in points) / n
    slope = sum((t - mt) * (b - mb) for t, b in points) / sum((t - mt) ** 2 for t, _ in points)
    return slope / 1048576
deadline = time.monotonic() + 30
while stored() == 0:
    if time.monotonic() > deadline:
        sys.exit("the resident agent uploaded nothing in 30 s")
    time.sleep(0.05)
time.sleep(1)
before = rate(4)
req = urllib.request.Request(base + "/api/transfers", data=json.dumps({"upload_limit": 8 << 20}).encode(),
                             headers={"X-VQ-Token": token, "Content-Type": "application/json"}, method="POST")
samples = [(time.monotonic(), stored())]
urllib.request.urlopen(req).read()
changed = time.monotonic()
took = None
while time.monotonic() - changed < 5:
    time.sleep(0.05)
    samples.append((time.monotonic(), stored()))
    # The rate over the last half second, from samples after the change (the
    # server writes in pieces of 512 KiB: a shorter window sees one piece as
    # a burst).
    recent = [s for s in samples if s[0] >= samples[-1][0] - 0.5]
    if took is None and recent[0][0] >= changed and recent[-1][0] > recent[0][0]:
        r = (recent[-1][1] - recent[0][1]) / (recent[-1][0] - recent[0][0]) / 1048576
        if r > 3 * before:
            took = recent[-1][0] - changed
            break
after = rate(2)
print(f"rate before {before:.2f} MiB/s, after {after:.2f} MiB/s; faster after "
      + (f"{took:.2f} s (target < 1 s)" if took is not None else "more than 5 s (target < 1 s)"))
PY
kill "$agent_pid" && wait "$agent_pid" 2>/dev/null || true
agent_pid=""
speed_after=$(machine_speed)
d=$(drift "$speed_before" "$speed_after")
if ((d > ${NOISE_LIMIT:-10})); then verdict="noisy (machine speed moved $d %)"; else verdict="steady (machine speed moved $d %)"; fi
echo "  $verdict"
