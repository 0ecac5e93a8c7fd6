# Sourced by benchmark scripts: a figure and its reference taken side by side,
# on a machine whose speed is checked before and after. Uses `work`.
#
# machine_speed: SHA-256 on one core for a second (`openssl speed`), in MB/s.
# syscall_speed: rounds per second of loopback requests and small-file
#   writes (`syscall_probe` of the benchmark build, in $work; 0 when a build
#   has none). On a virtual machine this wanders apart from the CPU's speed,
#   and small-file figures follow it.
#
# interleave NAME RUNS PREPARE_A COMMAND_A PREPARE_B COMMAND_B: one warm-up
#   of each command, then RUNS rounds that alternate the order (A B, B A, ...),
#   so that a slow spell of the machine falls on both sides. Each PREPARE runs
#   untimed right before its command; commands run in this shell (`eval`)
#   with their output dropped, and a failing one ends the script with its
#   errors. Sets `median_a` and `median_b` (seconds), and `verdict`: "steady"
#   when neither speed moved by more than NOISE_LIMIT percent (default 10)
#   from before to after, otherwise the figure is taken again, up to
#   NOISE_RETRIES more times (default 2), and the last take is marked "noisy".
machine_speed() {
  openssl speed -seconds 1 -bytes 16384 sha256 2>/dev/null | awk '/^sha256/{printf "%d", $NF / 1000}'
}
syscall_speed() {
  local probe=${bin:-build-bench/bin}/syscall_probe
  if [[ -x $probe ]]; then "$probe" "$work"; else echo 0; fi
}
# drift BEFORE AFTER: how far a speed moved, in percent (0 when unknown).
drift() {
  python3 -c "import sys; b, a = map(float, sys.argv[1:]); print(round(abs(a - b) / b * 100) if b else 0)" "$1" "$2"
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
    local before after calls_before calls_after
    before=$(machine_speed)
    calls_before=$(syscall_speed)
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
    calls_after=$(syscall_speed)
    median_a=$(median_file "$work/$name.a")
    median_b=$(median_file "$work/$name.b")
    local cpu calls speeds
    cpu=$(drift "$before" "$after")
    calls=$(drift "$calls_before" "$calls_after")
    speeds="machine speed ${before} → ${after} MB/s, system calls ${calls_before} → ${calls_after} rounds/s"
    if ((cpu <= limit && calls <= limit)); then
      verdict="steady (${speeds})"
      return
    fi
    verdict="noisy: moved ${cpu} % / ${calls} % (${speeds})"
    # An `if`: a bare test would end the function with its failure, and the
    # script with it, when the last take is noisy.
    if ((take < retries)); then echo "  $name: $verdict; taken again" >&2; fi
  done
}

median_file() {
  python3 -c 'import statistics, sys; print("%.3f" % statistics.median(float(l) for l in open(sys.argv[1])))' "$1"
}
