# Sourced by benchmark scripts: restic's REST server and the delaying proxy.
# Uses `bin`, `work` and the array `pids` (whose processes the script ends).
#
# free_port: a free loopback port.
# rest_server DIR: `rclone serve restic` on DIR; sets `port` and `repo_url`
#   ("rest:http://127.0.0.1:PORT/").
# proxied PORT DELAY: sets `url` to the address that reaches 127.0.0.1:PORT
#   with DELAY ms each way (the port itself at 0 ms). Not in a subshell, so
#   that the proxy is ended with the others.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
rest_server() {
  port=$(free_port)
  mkdir -p "$1"
  rclone serve restic --addr "127.0.0.1:$port" "$1" >"$work/rclone.$port.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
  repo_url="rest:http://127.0.0.1:$port/"
}
proxied() {
  url="http://127.0.0.1:$1"
  [[ $2 == 0 ]] && return
  local out="$work/proxy.$1.$2"
  "$bin/delay_proxy" "$1" "$2" >"$out" &
  pids+=($!)
  for _ in $(seq 100); do [[ -s $out ]] && break; sleep 0.05; done
  url=$(head -n 1 "$out")
}
