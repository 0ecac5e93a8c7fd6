# The stand-in for the service and the storage API (`upload_driver sink`),
# for the upload memory scripts (sourced). Uses `driver` and `work`, which
# the script sets; `start_sink [--no-direct]` sets `sink_url` and `sink_pid`
# (the sink's standard input is a FIFO kept open on descriptor 3 by the
# script), `stop_sink` closes it and waits for the sink to end.

start_sink() {
  rm -f "$work/sink.in" && mkfifo "$work/sink.in"
  "$driver" sink "$@" <"$work/sink.in" >"$work/sink.out" 2>>"$work/sink.err" &
  sink_pid=$!
  exec 3>"$work/sink.in"
  for _ in $(seq 100); do
    grep -q '^port ' "$work/sink.out" 2>/dev/null && break
    sleep 0.1
  done
  sink_url="http://127.0.0.1:$(sed -n 's/^port //p' "$work/sink.out")"
}

stop_sink() {
  exec 3>&-
  wait "$sink_pid" || true
  sink_pid=
}
