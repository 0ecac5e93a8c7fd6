#!/usr/bin/env bash
# vqs.exe under Wine against the Linux vqs: `vqs encrypt` of one file of
# SIZE_MIB (default 256) incompressible MiB into a container on disk,
# interleaved, medians of RUNS (default 5), the machine's speed checked
# around them. Needs build/bin/vqs and build-windows/bin/vqs.exe
# (make build build-windows).
set -euo pipefail
cd "$(dirname "$0")/.."
linux_vqs=${LINUX_BUILD:-build}/bin/vqs
windows_vqs=${WINDOWS_BUILD:-build-windows}/bin/vqs.exe
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-256}
for prog in "$linux_vqs" "$windows_vqs"; do
  [[ -x $prog ]] || { echo "no $prog: make build build-windows first" >&2; exit 1; }
done
work=$(mktemp -d "${BENCH_TMP:-/tmp}/vq-vqs-windows.XXXXXX")
trap 'scripts/wine-run --stop "$(dirname "$windows_vqs")/.." >/dev/null 2>&1; rm -rf "$work"' EXIT
source bench/lib/interleave.sh
"$linux_vqs" new-key >"$work/key"
head -c $((size_mib << 20)) /dev/urandom >"$work/in"
scripts/wine-run --start "$(dirname "$windows_vqs")/.."
echo "== vqs encrypt of ${size_mib} MiB: Linux vqs and vqs.exe under Wine"
interleave vqs "$runs" \
  "rm -f $work/out.vqs" "$linux_vqs encrypt --key-file $work/key $work/in $work/out.vqs" \
  "rm -f $work/out.vqs" "scripts/wine-run $windows_vqs encrypt --key-file Z:$work/key Z:$work/in Z:$work/out.vqs"
python3 -c "l,w,m=$median_a,$median_b,$size_mib; print(f'Linux vqs {l:.3f} s ({m/l:.0f} MiB/s), vqs.exe {w:.3f} s ({m/w:.0f} MiB/s): {l/w:.2f} of the Linux speed (target >= 0.5)')"
echo "  $verdict"
