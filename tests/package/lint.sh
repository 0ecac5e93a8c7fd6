#!/bin/sh
# The packages as each ecosystem's tools see them: lintian, the desktop entry
# (desktop-file-validate), the AppStream metadata (appstreamcli; --no-net, as
# the test machines reach no screenshot host) and the man pages (mandoc's
# lint and groff's warnings, as `man -l` would render them). Fails on an
# error or a warning of any of them.
# Every mode the programs take is named in their man page.
#   lint.sh SOURCE_DIR OUT_DIR   (the folder build.sh filled)
set -eu
src=$1 out=$2
status=0
fail() { echo "FAIL: $*"; status=1; }

if ! notes=$(lintian --fail-on error,warning --tag-display-limit 0 "$out"/dist/packages.changes 2>&1); then
  fail "lintian reports an error or a warning"
fi
echo "$notes" | grep -v 'running with root privileges' || true

root=$out/unpacked
rm -rf "$root"
for deb in "$out"/dist/*.deb; do dpkg-deb -x "$deb" "$root"; done

desktop=$root/usr/share/applications/com.velquin.Backup.desktop
[ -f "$desktop" ] || fail "no desktop entry in /usr/share/applications"
report=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate: $report"

metainfo=$root/usr/share/metainfo/com.velquin.Backup.metainfo.xml
appstreamcli validate --explain --no-net "$metainfo" || fail "appstreamcli validate"

for size in 16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256; do
  [ -s "$root/usr/share/icons/hicolor/$size/apps/com.velquin.Backup.png" ] || fail "no $size icon"
done
[ -s "$root/usr/share/icons/hicolor/scalable/apps/com.velquin.Backup.svg" ] || fail "no scalable icon"

for page in velquin-backup vqs velquin-devserver; do
  file=$root/usr/share/man/man1/$page.1.gz
  [ -f "$file" ] || { fail "no man page $page(1)"; continue; }
  lint=$(zcat "$file" | mandoc -T lint -W warning 2>&1) || fail "mandoc: $lint"
  [ -z "$lint" ] || fail "mandoc: $lint"
  warn=$(zcat "$file" | LC_ALL=C.UTF-8 groff -ww -z -man -Tutf8 2>&1)
  [ -z "$warn" ] || fail "groff: $page: $warn"
done
# The modes as the entry points read them, each in its page.
modes() { zcat "$root/usr/share/man/man1/$1.1.gz" | sed 's/\\-/-/g'; }
for mode in $(sed -n 's/.*mode == "\(--[a-z-]*\)".*/\1/p' "$src/agent/main.cpp"); do
  modes velquin-backup | grep -q -- "$mode" || fail "velquin-backup(1) does not describe $mode"
done
for command in $(sed -n 's/^ *"  vqs \([a-z-]*\).*/\1/p' "$src/tools/vqs/main.cpp"); do
  modes vqs | grep -q -- "$command" || fail "vqs(1) does not describe $command"
done
exit $status
