#!/bin/sh
# Runs a command on a private session bus with a GNOME keyring of its own,
# created in a throwaway home and unlocked with a throwaway password. The
# password is handed on as VQ_KEYRING_PASSWORD so a test can unlock the
# keyring again after locking it.
set -eu

work=$(mktemp -d "${TMPDIR:-/tmp}/vq-keyring-XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT INT TERM

mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
HOME="$work/home"
XDG_DATA_HOME="$work/home/.local/share"
XDG_CONFIG_HOME="$work/home/.config"
XDG_RUNTIME_DIR="$work/run"
VQ_KEYRING_PASSWORD="vq-test-keyring"
export HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_RUNTIME_DIR VQ_KEYRING_PASSWORD
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL

# The bus also listens where a user session's bus lives, so a program
# started without DBUS_SESSION_BUS_ADDRESS (as by cron) can find it there.
cat >"$work/bus.conf" <<EOF
<busconfig>
  <include>/usr/share/dbus-1/session.conf</include>
  <listen>unix:path=$XDG_RUNTIME_DIR/bus</listen>
</busconfig>
EOF

status=0
dbus-run-session --config-file="$work/bus.conf" -- sh -c '
  printf %s "$VQ_KEYRING_PASSWORD" |
    gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
  # The daemon claims its bus name as it starts; wait for that (up to 10 s)
  # so the first request does not start a second daemon through activation.
  tries=0
  until gdbus call --session --dest org.freedesktop.DBus \
      --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner \
      org.freedesktop.secrets 2>/dev/null | grep -q true; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { echo "gnome-keyring-daemon did not start" >&2; exit 1; }
    sleep 0.1
  done
  exec "$@"
' run-with-keyring "$@" || status=$?
exit "$status"
