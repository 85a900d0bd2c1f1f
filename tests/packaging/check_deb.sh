#!/bin/sh
# Checks a built voxtrel-server .deb: the layout (dpkg-deb --contents), the
# control data (conffiles, maintainer scripts, dependencies, the unit's
# command line) and that lintian reports no errors. Usage: check_deb.sh <deb>
set -u
deb=$1
fail() { echo "FAIL: $*"; exit 1; }
[ -f "$deb" ] || fail "no package at $deb"

contents=$(dpkg-deb --contents "$deb" | awk '{print $1, $NF}')
has() {  # has <mode prefix> <path>: the package holds <path> with that mode
  printf '%s\n' "$contents" | grep -qx -e "$1[^ ]* \\.$2" || fail "the package lacks $2 ($1...)"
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
has -rwxr-xr-x /usr/bin/voxtrel-server-desktop
has -rw-r--r-- /usr/share/applications/org.voxtrel.Server.desktop
has -rw-r--r-- /usr/share/icons/hicolor/scalable/apps/org.voxtrel.Server.svg
has -rw-r--r-- /usr/share/man/man1/voxtrel-server-desktop.1.gz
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

dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$dir" ./lib/systemd/system/voxtrel-server.service ./etc/voxtrel-server/server.ini \
  ./usr/share/applications/org.voxtrel.Server.desktop ./usr/bin/voxtrel-server-desktop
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
  lintian --fail-on error "$deb" >"$dir/lintian" 2>&1
  rc=$?
  cat "$dir/lintian"
  [ $rc -eq 0 ] || fail "lintian reports errors"
else
  echo "lintian is not installed: the package is not linted"
fi
echo "ok: $deb"
