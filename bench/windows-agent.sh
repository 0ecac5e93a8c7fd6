#!/usr/bin/env bash
# velquin-backup.exe under Wine against the Linux agent, on the same tree of
# FILES (default 1,000) incompressible files of 1 MiB, against the reference
# server as `make run` starts it (data folder on disk):
#   1. `--restore` of the backed-up tree into an empty folder;
#   2. the first pass (`--sync-once`) of that tree, the stored containers
#      removed before each run.
# Interleaved, medians of RUNS (default 5), the machine's speed checked
# around them. Needs build-bench (make bench) and build-windows
# (make build-windows). The Windows agent's roaming folder in the Wine
# prefix is pointed at a folder of the run and put back at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BUILD:-build-bench}/bin
windows_build=${WINDOWS_BUILD:-build-windows}
exe=$windows_build/bin/velquin-backup.exe
files=${FILES:-1000}
runs=${RUNS:-5}
for prog in "$bin/velquin-backup" "$bin/velquin-devserver" "$bin/keycheck" "$exe"; do
  [[ -x $prog ]] || { echo "no $prog: make bench build-windows first" >&2; exit 1; }
done
work=$(mktemp -d "${BENCH_TMP:-/tmp}/vq-windows-agent.XXXXXX")
scripts/wine-run --start "$windows_build"
users="$windows_build/wineprefix/drive_c/users"
profile=$(find "$users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -n 1)
roaming="$profile/AppData/Roaming"
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  if [[ -L $roaming ]]; then rm "$roaming"; fi
  if [[ -d $roaming.bench-saved ]]; then mv "$roaming.bench-saved" "$roaming"; fi
  scripts/wine-run --stop "$windows_build" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
unset DBUS_SESSION_BUS_ADDRESS  # the key stays plain: no keyring in the way
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$XDG_CONFIG_HOME/velquin-stoweld" "$work/windows/velquin-stoweld"
mv "$roaming" "$roaming.bench-saved"
ln -s "$work/windows" "$roaming"
source bench/lib/devserver.sh
source bench/lib/agent-config.sh
source bench/lib/backed-up-tree.sh
source bench/lib/interleave.sh
linux_cfg="$XDG_CONFIG_HOME/velquin-stoweld/config.json"
windows_cfg="$work/windows/velquin-stoweld/config.json"
winpath() { local p="Z:$1"; echo "${p//\//\\}"; }

echo "== $files files of 1 MiB: the Linux agent and velquin-backup.exe under Wine"
back_up_tree "$files"
# Both agents start from a configuration without stamps, each paired as a
# computer of its own; the Windows one names the tree by its Windows path.
linux_token=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["device_token"])' \
  "$linux_cfg")
write_config "$base" "$linux_token" "$tree"
cp "$linux_cfg" "$work/linux.cfg"
windows_token=$("$bin/velquin-devserver" add-device --data "$work/server" --name windows)
python3 - "$linux_cfg" "$work/windows.cfg" "$windows_token" "$(winpath "$tree")" <<'PY'
import json, sys
src, dst, token, folder = sys.argv[1:]
cfg = json.load(open(src))
cfg["device_token"] = token
cfg["folders"][0]["path"] = folder
json.dump(cfg, open(dst, "w"), indent=2)
PY
cp "$work/windows.cfg" "$windows_cfg"

out="$work/out"
interleave restore "$runs" \
  "rm -rf $out && mkdir -p $out" "$bin/velquin-backup --restore $out" \
  "rm -rf $out && mkdir -p $out" "scripts/wine-run $exe --restore '$(winpath "$out")'"
restored=$(find "$out" -type d -name tree | head -n 1)
diff -r "$tree" "$restored" >/dev/null || { echo "the restored tree differs" >&2; exit 1; }
python3 -c "l,w,n=$median_a,$median_b,$files; print(f'restore: Linux {l:.2f} s ({n/l:.0f} MiB/s), Windows under Wine {w:.2f} s ({n/w:.0f} MiB/s), {w/l:.2f} x the Linux time')"
echo "  $verdict"
rm -rf "$out"

interleave first "$runs" \
  "cp $work/linux.cfg $linux_cfg && rm -f $work/server/blobs/*" "$bin/velquin-backup --sync-once" \
  "cp $work/windows.cfg $windows_cfg && rm -f $work/server/blobs/*" "scripts/wine-run $exe --sync-once"
python3 -c "l,w,n=$median_a,$median_b,$files; print(f'first pass: Linux {l:.2f} s ({n/l:.0f} MiB/s), Windows under Wine {w:.2f} s ({n/w:.0f} MiB/s), {w/l:.2f} x the Linux time')"
echo "  $verdict"
