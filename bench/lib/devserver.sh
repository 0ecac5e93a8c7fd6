# Sourced by benchmark scripts: the reference server as `make run` starts it
# (`serve` with its defaults, data folder on disk).
# start_server DATA LOG: serves DATA on a free loopback port, its log in LOG;
# sets `server_pid` and `base` (its address). Uses `bin` and `work`.
start_server() {
  "$bin/velquin-devserver" serve --data "$1" --listen 127.0.0.1:0 >"$work/address" 2>"$2" &
  server_pid=$!
  for _ in $(seq 100); do [[ -s $work/address ]] && break; sleep 0.1; done
  base=$(head -n 1 "$work/address")
}
