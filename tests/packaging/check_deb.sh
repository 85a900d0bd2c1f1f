#!/bin/sh
# Checks the two built packages: voxtrel-server (the headless service) and
# voxtrel-server-desktop (the desktop front end). For each: the layout
# (dpkg-deb --contents), the control data (conffiles, maintainer scripts,
# dependencies, the unit's command line) and that lintian reports no errors;
# the service must not depend on any desktop library.
# Usage: check_deb.sh <server deb> <desktop deb>
set -u
deb=$1
desktop=${2:-}
fail() { echo "FAIL: $*"; exit 1; }
[ -f "$deb" ] || fail "no package at $deb"
[ -f "$desktop" ] || fail "no desktop package at $desktop"

contents=$(dpkg-deb --contents "$deb" | awk '{print $1, $NF}')
has() {  # has <mode prefix> <path>: the package holds <path> with that mode
  printf '%s\n' "$contents" | grep -qx -e "$1[^ ]* \\.$2" || fail "the package lacks $2 ($1...)"
}
lacks() {  # lacks <path>: the package does not hold <path>
  if printf '%s\n' "$contents" | grep -q -e " \\.$1\$"; then fail "the package holds $1"; fi
}
has -rwxr-xr-x /usr/sbin/voxtrel-server
has -rw-r--r-- /usr/share/voxtrel-server/sqlite_sql/read_servers.sql
has -rw-r--r-- /usr/share/voxtrel-server/mysql_sql/read_servers.sql
has -rw-r--r-- /usr/share/voxtrel-server/httpdocs/login.html
has -rw-r--r-- /usr/share/voxtrel-server/tcpquerydocs/help.txt
has -rw-r--r-- /etc/voxtrel-server/server.ini
has -rw-r--r-- /etc/voxtrel-server/bad_names.txt
has -rw-r--r-- /etc/logrotate.d/voxtrel-server
has -rw-r--r-- /lib/systemd/system/voxtrel-server.service
has -rw-r--r-- /usr/share/man/man8/voxtrel-server.8.gz
lacks /usr/bin/voxtrel-server-desktop
lacks /usr/share/applications/org.voxtrel.Server.desktop
lacks /usr/lib/voxtrel-server/voxtrel-server
has -rw-r--r-- /usr/share/doc/voxtrel-server/copyright
has -rw-r--r-- /usr/share/doc/voxtrel-server/changelog.gz
has d /var/lib/voxtrel-server/
has d /var/log/voxtrel-server/
# Every script and page of the source tree is in the package.
src=$(cd "$(dirname "$0")/../.." && pwd)
for dir in sql/sqlite_sql sql/mysql_sql httpdocs tcpquerydocs; do
  for f in $(cd "$src/$dir" && find . -type f); do
    has - "/usr/share/voxtrel-server/$(basename "$dir")/${f#./}"
  done
done
# No database, log or build file slipped in.
stray=$(printf '%s\n' "$contents" | grep -E '\.(dbs|log)$|CMake|\.o$') && fail "unexpected files: $stray"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
dpkg-deb --control "$deb" "$dir/control"
[ -f "$dir/control/conffiles" ] || fail "no conffiles"
for f in /etc/voxtrel-server/server.ini /etc/voxtrel-server/bad_names.txt /etc/logrotate.d/voxtrel-server; do
  grep -qx "$f" "$dir/control/conffiles" || fail "$f is not a conffile"
done
for s in postinst prerm postrm; do
  [ -x "$dir/control/$s" ] || fail "no executable $s"
  sh -n "$dir/control/$s" || fail "$s does not parse"
done
grep -q "adduser" "$dir/control/control" || fail "no dependency on adduser"
grep -q "^Depends:.*libc6" "$dir/control/control" || fail "no library dependencies"

# The service pulls no desktop library onto a headless machine, neither as a
# dependency nor as a library its binary loads.
if grep -E '^(Depends|Pre-Depends|Recommends):' "$dir/control/control" | grep -qiE 'gtk|appindicator|libx11|gdk|glib'; then
  fail "the service depends on desktop libraries: $(grep '^Depends:' "$dir/control/control")"
fi
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$dir" ./lib/systemd/system/voxtrel-server.service ./etc/voxtrel-server/server.ini \
  ./usr/sbin/voxtrel-server
needed=$(objdump -p "$dir/usr/sbin/voxtrel-server" | awk '/NEEDED/ {print $2}')
if printf '%s\n' "$needed" | grep -qiE 'gtk|appindicator|libX11|gdk'; then
  fail "the service binary loads desktop libraries: $needed"
fi

# ---- the desktop front end ----
mkdir "$dir/desktop"
dpkg-deb --control "$desktop" "$dir/desktop/control"
dpkg-deb --fsys-tarfile "$desktop" | tar -x -C "$dir/desktop"
dcontents=$(dpkg-deb --contents "$desktop" | awk '{print $1, $NF}')
dhas() {
  printf '%s\n' "$dcontents" | grep -qx -e "$1[^ ]* \\.$2" || fail "the desktop package lacks $2 ($1...)"
}
dhas -rwxr-xr-x /usr/lib/voxtrel-server/voxtrel-server
dhas -rwxr-xr-x /usr/bin/voxtrel-server-desktop
dhas -rw-r--r-- /usr/share/applications/org.voxtrel.Server.desktop
dhas -rw-r--r-- /usr/share/icons/hicolor/scalable/apps/org.voxtrel.Server.svg
dhas -rw-r--r-- /usr/share/man/man1/voxtrel-server-desktop.1.gz
dhas -rw-r--r-- /usr/share/doc/voxtrel-server-desktop/copyright
dhas -rw-r--r-- /usr/share/doc/voxtrel-server-desktop/changelog.gz
# Nothing of the service is in it twice: files of both packages would clash.
stray=$(printf '%s\n' "$dcontents" | grep -E ' \./(etc|var|lib/systemd)/|/sbin/|/share/voxtrel-server/') &&
  fail "the desktop package holds files of the service: $stray"
grep -qE '^Depends:.*voxtrel-server \(= ' "$dir/desktop/control/control" || fail "the desktop package does not need the same service version"
grep -qE '^Depends:.*libgtk-3' "$dir/desktop/control/control" || fail "the desktop package does not depend on GTK"
for s in postinst prerm postrm conffiles; do
  [ ! -e "$dir/desktop/control/$s" ] || fail "the desktop package has a $s"
done
cp -r "$dir/desktop/usr" "$dir/"
# The desktop entry runs the launcher, which runs the packaged server.
grep -qx 'Exec=voxtrel-server-desktop' "$dir/usr/share/applications/org.voxtrel.Server.desktop" ||
  fail "the desktop entry does not run the launcher"
sh -n "$dir/usr/bin/voxtrel-server-desktop" || fail "the launcher does not parse"
grep -q '^ExecStart=/usr/sbin/voxtrel-server .*-sql=/usr/share/voxtrel-server/sqlite_sql/ ' \
  "$dir/lib/systemd/system/voxtrel-server.service" || fail "the unit's command line does not name the packaged paths"
# The package is built with libsystemd: the unit waits for the ready notice.
grep -qx 'Type=notify' "$dir/lib/systemd/system/voxtrel-server.service" || fail "the unit is not Type=notify"
grep -q 'sqldir=/usr/share/voxtrel-server/mysql_sql/' "$dir/etc/voxtrel-server/server.ini" ||
  fail "server.ini does not name the packaged MySQL scripts"

if command -v lintian >/dev/null 2>&1; then
  # --fail-on error: warnings are reported but do not fail the check.
  for p in "$deb" "$desktop"; do
    lintian --fail-on error "$p" >"$dir/lintian" 2>&1
    rc=$?
    cat "$dir/lintian"
    [ $rc -eq 0 ] || fail "lintian reports errors for $p"
  done
else
  echo "lintian is not installed: the packages are not linted"
fi
echo "ok: $deb $desktop"
