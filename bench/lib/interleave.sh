# Sourced by benchmark scripts: a figure and its reference taken side by side,
# on a machine whose speed is checked before and after. Uses `work`.
#
# machine_speed: SHA-256 on one core for a second (`openssl speed`), in MB/s.
#
# interleave NAME RUNS PREPARE_A COMMAND_A PREPARE_B COMMAND_B: one warm-up
#   of each command, then RUNS rounds that alternate the order (A B, B A, ...),
#   so that a slow spell of the machine falls on both sides. Each PREPARE runs
#   untimed right before its command; commands run in this shell (`eval`)
#   with their output dropped, and a failing one ends the script with its
#   errors. Sets `median_a` and `median_b` (seconds), and `verdict`: "steady"
#   when the machine's speed moved by at most NOISE_LIMIT percent (default 10)
#   from before to after, otherwise the figure is taken again, up to
#   NOISE_RETRIES more times (default 2), and the last take is marked "noisy".
machine_speed() {
  openssl speed -seconds 1 -bytes 16384 sha256 2>/dev/null | awk '/^sha256/{printf "%d", $NF / 1000}'
}

# timed_run LABEL PREPARE COMMAND: appends the command's seconds to $work/LABEL.
timed_run() {
  eval "$2" >/dev/null 2>"$work/interleave.err" || { cat "$work/interleave.err" >&2; exit 1; }
  local start=$EPOCHREALTIME
  eval "$3" >/dev/null 2>"$work/interleave.err" || { cat "$work/interleave.err" >&2; exit 1; }
  local end=$EPOCHREALTIME
  python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$start" "$end" >>"$work/$1"
}

interleave() {
  local name=$1 runs=$2 take
  local limit=${NOISE_LIMIT:-10} retries=${NOISE_RETRIES:-2}
  for ((take = 0; take <= retries; take++)); do
    rm -f "$work/$name.a" "$work/$name.b"
    local before after
    before=$(machine_speed)
    timed_run "$name.warm" "$3" "$4"
    timed_run "$name.warm" "$5" "$6"
    for ((round = 0; round < runs; round++)); do
      if ((round % 2 == 0)); then
        timed_run "$name.a" "$3" "$4"
        timed_run "$name.b" "$5" "$6"
      else
        timed_run "$name.b" "$5" "$6"
        timed_run "$name.a" "$3" "$4"
      fi
    done
    after=$(machine_speed)
    median_a=$(median_file "$work/$name.a")
    median_b=$(median_file "$work/$name.b")
    local drift
    drift=$(python3 -c "import sys; b, a = map(float, sys.argv[1:]); print(round(abs(a - b) / b * 100))" \
      "$before" "$after")
    if ((drift <= limit)); then
      verdict="steady (machine speed ${before} → ${after} MB/s)"
      return
    fi
    verdict="noisy: machine speed moved ${drift} % (${before} → ${after} MB/s)"
    ((take < retries)) && echo "  $name: $verdict; taken again" >&2
  done
}

median_file() {
  python3 -c 'import statistics, sys; print("%.3f" % statistics.median(float(l) for l in open(sys.argv[1])))' "$1"
}
