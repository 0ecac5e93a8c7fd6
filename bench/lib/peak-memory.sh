# Reading `/usr/bin/time -v` reports, for the whole-process memory scripts
# (sourced). `report` compares with `limit_kb`, which the script sets, and
# sets `status` to 1 when a run goes over it.

peak() { sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$1"; }
wall() { sed -n 's/^\s*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$1"; }

status=0
# report WHAT TIME_REPORT_FILE
report() {
  local what=$1 file=$2 kb
  kb=$(peak "$file")
  local verdict=ok
  if ((kb >= limit_kb)); then
    verdict="OVER the $((limit_kb / 1024)) MiB limit"
    status=1
  fi
  awk -v w="$what" -v kb="$kb" -v t="$(wall "$file")" -v v="$verdict" \
    'BEGIN { printf "%-36s peak RSS %6d KiB (%.1f MiB), wall %s  %s\n", w, kb, kb / 1024, t, v }'
}
