#!/usr/bin/env bash
# Runs a Windows program on a desktop with a taskbar: Xvfb, and a Wine
# virtual desktop in a prefix of its own (the shared test prefix runs
# without a display).
#
#   tray_display.sh BUILD_DIR PROGRAM.exe [ARGS...]
#   tray_display.sh BUILD_DIR --screenshots OUT_DIR AGENT.exe TRAY-POKE.exe
#
# The second form starts the agent and saves the desktop with the tray's
# tooltip, with its menu, with a balloon and with a failure notice, as PNG
# files in OUT_DIR.
# Exits 77 (skipped) where Xvfb is missing.
set -euo pipefail
build="$(cd "$1" && pwd)"
shift
command -v Xvfb >/dev/null || { echo "Xvfb is not installed" >&2; exit 77; }

export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEPREFIX="$build/wineprefix-display"
here="$(cd "$(dirname "$0")" && pwd)"

# A free display number.
display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
  display=$((display + 1))
done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  wineserver -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=":$display"
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

exec 9>"$WINEPREFIX.lock"
flock 9
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
  # Every program in one virtual desktop with a taskbar and its
  # notification area.
  wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d shell /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v shell /d 800x600 /f >/dev/null 2>&1
  wineserver -w
fi

# The agents started here take a free control port, never the default one
# (which a user's own agent may hold).
VELQUIN_BACKUP_PORT="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
export VELQUIN_BACKUP_PORT

# The desktop as a PNG file.
shot() {
  xwd -root -silent >"$1.xwd"
  python3 "$here/tools/xwd-to-png.py" "$1.xwd" "$1" 0 0 800 600
  rm -f "$1.xwd"
}

if [ "${1:-}" = "--screenshots" ]; then
  out="$(cd "$2" && pwd)" agent="$3" poke="$4"
  wine "$agent" --background >/dev/null 2>&1 &
  sleep 8
  wine "$poke" tooltip && sleep 3 && shot "$out/windows-tray-tooltip.png"
  wine "$poke" menu && sleep 2 && shot "$out/windows-tray-menu.png"
  wine "$poke" close
  wine "$poke" balloon "Velquin" "Downloaded report.pdf - saved in Downloads\\Velquin" &
  balloon=$!
  sleep 3 && shot "$out/windows-balloon.png"
  wait "$balloon"
  wine "$poke" balloon "Velquin" "1 file couldn't be backed up — see Recent backups" &
  balloon=$!
  sleep 3 && shot "$out/windows-failure-notice.png"
  wait "$balloon"
  exit 0
fi


wine "$@"
