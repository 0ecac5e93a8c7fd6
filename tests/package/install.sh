#!/bin/bash
# The packages on the machine the test runs on, as an administrator and a
# user meet them: dpkg -i of both; `velquin-backup --version`; a backup pass
# of a user made for the test against the packaged reference server, run as
# its own system user; an upgrade to the same packages repacked with a
# higher version, which keeps the user's configuration and the server's
# state; a purge that leaves nothing of either package behind. Needs root
# (skipped otherwise) and no running systemd; one run at a time per machine.
#   install.sh OUT_DIR VERSION   (the folder build.sh filled)
set -euo pipefail
out=$1 version=$2
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "installing packages needs root"

exec 9>/tmp/velquin-package-install.lock
flock 9
for p in velquin-backup velquin-devserver; do
  if dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'ok installed'; then
    skip "$p is installed on this machine already; the test would replace it"
  fi
done

work=$(mktemp -d /tmp/velquin-package-test.XXXXXX)
chmod 0755 "$work"
user=vqpkg$$
server_pid=""
agent_pid=""
cleanup() {
  [ -z "$agent_pid" ] || kill "$agent_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  dpkg --purge velquin-backup velquin-devserver >/dev/null 2>&1 || true
  if id "$user" >/dev/null 2>&1; then userdel -r "$user" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
backup_deb=$(ls "$out"/dist/velquin-backup_*.deb)
server_deb=$(ls "$out"/dist/velquin-devserver_*.deb)

# Installing.
dpkg -i "$backup_deb" "$server_deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
getent passwd velquin-devserver >/dev/null || fail "no system user velquin-devserver"
[ "$(stat -c %U /var/lib/velquin-devserver)" = velquin-devserver ] || fail "state folder not the server's"
[ -f /lib/systemd/system/velquin-devserver.service ] || fail "no service unit"
[ ! -e /etc/systemd/system/multi-user.target.wants/velquin-devserver.service ] ||
  fail "the service is enabled at installation"
got=$(velquin-backup --version)
[ "$got" = "velquin-backup $version" ] || fail "--version printed '$got'"

# The packaged server, as its own user, on a free port.
runuser -u velquin-devserver -- velquin-devserver serve --data /var/lib/velquin-devserver \
  --listen 127.0.0.1:0 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do grep -q '^http://' "$work/server.out" && break; sleep 0.05; done
server=$(grep -m1 '^http://' "$work/server.out") || fail "the server did not start: $(cat "$work/server.err")"
code=$(runuser -u velquin-devserver -- velquin-devserver add-device --data /var/lib/velquin-devserver \
  --name laptop)

# A user of the computer, paired with a folder to back up.
home=$work/home
useradd --create-home --home-dir "$home" --shell /bin/sh "$user"
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
as_user() {
  runuser -u "$user" -- env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    VELQUIN_BACKUP_PORT="$(free_port)" \
    "$@"
}
as_user mkdir -p "$home/Documents/photos" "$home/.config/velquin-stoweld"
as_user sh -c 'echo "remember the milk" >"$HOME/Documents/notes.txt"; head -c 100000 /dev/urandom >"$HOME/Documents/photos/a.bin"'
key=$(head -c 32 /dev/urandom | base64)
never=0001-01-01T00:00:00Z
as_user sh -c 'umask 077; cat >"$HOME/.config/velquin-stoweld/config.json"' <<JSON
{
  "server_url": "$server",
  "device_token": "$code",
  "username": "demo",
  "master_key": "$key",
  "key_confirmed": true,
  "folders": [{"path": "$home/Documents", "interval_days": 2, "last_sync_at": "$never",
               "first_at": "$never", "retry_at": "$never"}]
}
JSON
summary=$(as_user velquin-backup --sync-once 2>"$work/sync.err") || fail "--sync-once: $(cat "$work/sync.err")"
[ "$summary" = "sync complete — 2 file(s) uploaded, 0 failed" ] || fail "--sync-once printed '$summary'"
[ ! -e "$home/.config/velquin-stoweld/bin" ] || fail "a private copy was made"

# The resident agent of the package points an autostart entry that an
# earlier private copy wrote at the packaged program, without a copy.
as_user mkdir -p "$home/.config/autostart"
autostart=$home/.config/autostart/velquin-backup.desktop
as_user sh -c 'cat >"$1"' - "$autostart" <<ENTRY
[Desktop Entry]
Type=Application
Name=Velquin Backup
Exec="$home/.config/velquin-stoweld/bin/Velquin-Backup" --background
X-GNOME-Autostart-enabled=true
ENTRY
setpriv --reuid="$user" --regid="$user" --init-groups env -i HOME="$home" PATH=/usr/bin:/bin \
  LANG=C.UTF-8 VELQUIN_BACKUP_PORT="$(free_port)" \
  velquin-backup --background >"$work/agent.out" 2>&1 &
agent_pid=$!
for _ in $(seq 100); do grep -q '^Exec="/usr/bin/velquin-backup" --background$' "$autostart" && break; sleep 0.1; done
grep -q '^Exec="/usr/bin/velquin-backup" --background$' "$autostart" ||
  fail "the autostart entry does not start the packaged program: $(cat "$autostart") $(cat "$work/agent.out")"
grep -q '^TryExec=/usr/bin/velquin-backup$' "$autostart" || fail "the autostart entry has no TryExec"
kill "$agent_pid"; wait "$agent_pid" || true; agent_pid=""
[ ! -e "$home/.config/velquin-stoweld/bin" ] || fail "the resident agent made a private copy"
config=$(cat "$home/.config/velquin-stoweld/config.json")
devices=$(runuser -u velquin-devserver -- velquin-devserver show --data /var/lib/velquin-devserver)

# Upgrading to the same packages repacked with a higher version.
newer=$version+repack1
for deb in "$backup_deb" "$server_deb"; do
  name=$(dpkg-deb -f "$deb" Package)
  dpkg-deb -R "$deb" "$work/$name"
  sed -i "s/^Version: .*/Version: $newer/" "$work/$name/DEBIAN/control"
  dpkg-deb -b "$work/$name" "$work/${name}_$newer.deb" >/dev/null
done
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
dpkg -i "$work"/*_"$newer".deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "the upgrade"; }
for p in velquin-backup velquin-devserver; do
  [ "$(dpkg-query -W -f='${Version}' "$p")" = "$newer" ] || fail "$p was not upgraded"
done
[ "$(cat "$home/.config/velquin-stoweld/config.json")" = "$config" ] || fail "the upgrade changed the configuration"
[ "$(runuser -u velquin-devserver -- velquin-devserver show --data /var/lib/velquin-devserver)" = "$devices" ] ||
  fail "the upgrade lost the server's state"

# Purging: nothing of either package is left.
files=$(dpkg-query -L velquin-backup velquin-devserver | sort -u)
dpkg --purge velquin-backup velquin-devserver >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "the purge"; }
for p in velquin-backup velquin-devserver; do
  ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'ok installed\|config-files' || fail "$p is still known to dpkg"
done
while read -r f; do
  [ -d "$f" ] || [ ! -e "$f" ] || fail "$f is left after the purge"
done <<<"$files"
[ ! -e /var/lib/velquin-devserver ] || fail "the server's state is left after the purge"
! getent passwd velquin-devserver >/dev/null || fail "the system user is left after the purge"
! getent group velquin-devserver >/dev/null || fail "the system group is left after the purge"
! ls /var/lib/systemd/deb-systemd-helper-*/velquin-devserver* >/dev/null 2>&1 ||
  fail "the service's systemd state is left after the purge"
echo "installed, used, upgraded and purged"
