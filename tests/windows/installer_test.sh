#!/bin/bash
# The installer under Wine, as a Windows user meets it: Setup /S installs
# per user; the uninstall entry holds every field; the installed agent
# starts and --version prints the version; the uninstaller /S stops the
# running agent and removes the program, its Run value, shortcuts and Send
# To entries but keeps the configuration; /S /PURGE removes that too.
# Wine delivers taskkill's close request only to a program with a display:
# the test runs on an Xvfb display of its own, in a prefix of its own.
#   installer_test.sh BUILD_DIR SETUP_EXE VERSION
set -euo pipefail
build=$1 setup=$2 version=$3
command -v Xvfb >/dev/null || { echo "skipped: Xvfb is not installed"; exit 77; }
export WINEPREFIX=$build/wineprefix-installer WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Xvfb picks a free display itself and names it, so no other test's display
# is taken.
exec 7< <(Xvfb -displayfd 1 -screen 0 800x600x24 -nolisten tcp 2>/dev/null)
xvfb=$!
read -r -t 10 display <&7 || fail "Xvfb did not start"
export DISPLAY=":$display"
exec 8>"$WINEPREFIX.lock"
flock 8
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velquin Backup'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

# A value of the uninstall entry, or nothing when it is missing.
value() {
  wine reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$1 *REG_[A-Z_]* *//p"
}
unix() { wine winepath -u "$1" 2>/dev/null | tr -d '\r'; }
folder() { unix "$(wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r')"; }
appdata=$(folder APPDATA)
localappdata=$(folder LOCALAPPDATA)
settings=$appdata/velquin-stoweld
programs="$appdata/Microsoft/Windows/Start Menu/Programs"
sendto=$appdata/Microsoft/Windows/SendTo
desktop=$(unix "$(wine cmd /c echo "%USERPROFILE%\\Desktop" 2>/dev/null | tr -d '\r')")
saved=$(mktemp -d)
agent_pid=""
cleanup() {
  [ -z "$agent_pid" ] || kill "$agent_pid" 2>/dev/null || true
  wine reg delete "$key" /f >/dev/null 2>&1 || true
  wine reg delete "$run_key" /v "Velquin Backup" /f >/dev/null 2>&1 || true
  rm -rf "$localappdata/Programs/Velquin Backup" "$settings" "$localappdata/velquin-stoweld"
  [ ! -e "$saved/velquin-stoweld" ] || mv "$saved/velquin-stoweld" "$settings"
  rm -rf "$saved"
  wineserver -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
# The prefix's own settings are set aside and put back.
[ ! -e "$settings" ] || mv "$settings" "$saved/velquin-stoweld"
trap cleanup EXIT

# Waits for the uninstaller, which runs on from a copy of itself, to finish.
wait_uninstalled() {
  for _ in $(seq 150); do
    [ -z "$(value DisplayName)" ] && [ ! -e "$install" ] && return 0
    sleep 0.2
  done
  fail "the uninstaller did not finish: $(ls "$install" 2>&1) $(value DisplayName) agent: $(curl -s -o /dev/null -w "%{http_code}" "http://127.0.0.1:$port/")"
}

install_it() {
  wine "$setup" /S || fail "Setup /S exited with $?"
  install=$(unix "$(value InstallLocation)")
  [ -n "$install" ] || fail "no uninstall entry after Setup /S"
}

install_it
[ "$install" = "$localappdata/Programs/Velquin Backup" ] || fail "installed into $install"
for f in velquin-backup.exe vqs.exe velquin.ico uninstall.exe; do
  [ -f "$install/$f" ] || fail "no $f in the install folder"
done
[ -f "$programs/Velquin Backup.lnk" ] || fail "no Start-menu entry"
[ "$(value DisplayName)" = "Velquin Backup" ] || fail "DisplayName '$(value DisplayName)'"
[ "$(value DisplayVersion)" = "$version" ] || fail "DisplayVersion '$(value DisplayVersion)'"
[ "$(value Publisher)" = "Velquin" ] || fail "Publisher '$(value Publisher)'"
[ "$(unix "$(value DisplayIcon)")" = "$install/velquin.ico" ] || fail "DisplayIcon '$(value DisplayIcon)'"
uninstaller=$(wine winepath -w "$install/uninstall.exe" 2>/dev/null | tr -d '\r')
[ "$(value UninstallString)" = "\"$uninstaller\"" ] || fail "UninstallString '$(value UninstallString)'"
[ "$(value QuietUninstallString)" = "\"$uninstaller\" /S" ] ||
  fail "QuietUninstallString '$(value QuietUninstallString)'"
size=$(( $(value EstimatedSize) ))
[ "$size" -gt 100 ] || fail "EstimatedSize $size KiB"

got=$(wine "$install/velquin-backup.exe" --version | tr -d '\r')
[ "$got" = "velquin-backup $version" ] || fail "--version printed '$got'"

# The installed agent starts (paired, so --background opens no window),
# points the Run value that an earlier private copy wrote at itself and
# makes no private copy; what it and the user set up is there to be removed.
mkdir -p "$settings"
printf '{"server_url": "http://127.0.0.1:9", "device_token": "t", "username": "demo"}\n' \
  >"$settings/config.json"
private=$(wine winepath -w "$settings/bin/Velquin-Backup.exe" 2>/dev/null | tr -d '\r')
wine reg add "$run_key" /v "Velquin Backup" /t REG_SZ /d "\"$private\" --background" /f >/dev/null
installed=$(wine winepath -w "$install/velquin-backup.exe" 2>/dev/null | tr -d '\r')
run_value() { wine reg query "$run_key" /v "Velquin Backup" 2>/dev/null | tr -d '\r' | sed -n 's/^ *Velquin Backup *REG_SZ *//p'; }
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
VELQUIN_BACKUP_PORT=$port wine "$install/velquin-backup.exe" --background >/dev/null 2>&1 &
agent_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
curl -s -o /dev/null "http://127.0.0.1:$port/" || fail "the installed agent does not answer on its port"
for _ in $(seq 50); do [ "$(run_value)" = "\"$installed\" --background" ] && break; sleep 0.1; done
[ "$(run_value)" = "\"$installed\" --background" ] || fail "the Run value is '$(run_value)'"
[ ! -e "$settings/bin" ] || fail "the installed agent made a private copy"
mkdir -p "$desktop" "$sendto"
cp "$programs/Velquin Backup.lnk" "$desktop/Velquin Backup.lnk"
cp "$programs/Velquin Backup.lnk" "$sendto/Send to Velquin.lnk"
cp "$programs/Velquin Backup.lnk" "$sendto/Send to Velquin and copy a link.lnk"

wine "$install/uninstall.exe" /S
wait_uninstalled
for _ in $(seq 50); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$agent_pid" 2>/dev/null || fail "the uninstaller left the agent running"
agent_pid=""
! wine reg query "$run_key" /v "Velquin Backup" >/dev/null 2>&1 || fail "the Run value is left"
for f in "$programs/Velquin Backup.lnk" "$desktop/Velquin Backup.lnk" "$sendto/Send to Velquin.lnk" \
         "$sendto/Send to Velquin and copy a link.lnk"; do
  [ ! -e "$f" ] || fail "$f is left"
done
[ -f "$settings/config.json" ] || fail "the uninstaller removed the configuration"

install_it
wine "$install/uninstall.exe" /S /PURGE
wait_uninstalled
[ ! -e "$settings" ] || fail "/PURGE left the settings"
echo "installed, started, uninstalled keeping the settings, and with /PURGE without them"
