#!/bin/sh
# The installed server, started with the systemd unit's own command line (every
# absolute path moved into the scratch root the fixture installed into), comes
# up, puts the first-start passwords on stdout at once, writes only where the
# unit lets it write, survives a log rotation with the shipped logrotate
# snippet, and shuts down cleanly on SIGTERM.
set -u
root=$1
unit=$root/lib/systemd/system/voxtrel-server.service
fail() { echo "FAIL: $*"; exit 1; }
[ -f "$unit" ] || fail "no unit at $unit"

execstart=$(sed -n 's/^ExecStart=//p' "$unit")
workdir=$(sed -n 's/^WorkingDirectory=//p' "$unit")
logrotate_conf=$root/etc/logrotate.d/voxtrel-server
[ -n "$execstart" ] && [ -n "$workdir" ] || fail "unit lacks ExecStart= or WorkingDirectory="
# "/usr/sbin/x -ini=/etc/a" becomes "$root/usr/sbin/x -ini=$root/etc/a".
cmdline=$(printf '%s\n' "$execstart" | sed "s|^/|$root/|; s|=/|=$root/|g")
for arg in $cmdline; do
  case "$arg" in -*=*) ;; *) continue ;; esac
  path=${arg#*=}
  [ -e "$path" ] || [ -e "$(dirname "$path")" ] || fail "$arg: neither the file nor its folder is installed"
done
state=$root$workdir
log=$root$(sed -n "s|.* -log=\([^ ]*\).*|\1|p" "$unit")
logdir=$(dirname "$log")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cp "$root/etc/voxtrel-server/server.ini" "$out/server.ini.shipped"
cp "$root/etc/voxtrel-server/bad_names.txt" "$out/bad_names.txt.shipped"
touch "$out/marker"
sleep 1  # file times have a resolution of whole seconds on some file systems

cd "$state" || fail "no working directory $state"
# shellcheck disable=SC2086  # the unit's arguments hold no blanks
$cmdline >"$out/stdout" 2>"$out/stderr" &
pid=$!

waitfor() {  # waitfor <file> <text> <seconds>
  i=0
  while [ $i -lt $(($3 * 10)) ]; do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 $pid 2>/dev/null || return 1
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}
waitfor "$log" "Server init finished" 120 || { cat "$log" "$out/stderr"; kill -9 $pid 2>/dev/null; fail "no \"Server init finished\""; }

# Still running: the passwords are on stdout already, as the journal gets them.
for name in admin superadmin; do
  grep -Eq "^$name account info: username: $name password: [a-z0-9]{6}\$" "$out/stdout" ||
    { cat "$out/stdout"; kill -9 $pid; fail "the $name password is not on stdout while the server runs"; }
done

rotated=no
if command -v logrotate >/dev/null 2>&1; then
  # The shipped snippet, less "su" (the service user need not exist here).
  sed "s|/var/log/voxtrel-server|$logdir|; /^[[:space:]]*su /d" "$logrotate_conf" >"$out/logrotate.conf"
  logrotate --force --state "$out/logrotate.state" "$out/logrotate.conf" || { kill -9 $pid; fail "logrotate failed"; }
  [ -f "$log.1" ] && grep -q "Server init finished" "$log.1" || { kill -9 $pid; fail "the rotated log lacks the start"; }
  rotated=yes
else
  echo "logrotate is not installed: the rotation is not checked"
fi

kill -TERM $pid
wait $pid
rc=$?
[ $rc -eq 0 ] || { cat "$log" "$out/stderr"; fail "exit status $rc after SIGTERM"; }
grep -q "Server shutdown finished" "$log" || fail "no \"Server shutdown finished\""
if [ $rotated = yes ]; then
  # The server kept appending to the emptied file: its lines start at the
  # top, with no hole of zero bytes where the old content was.
  [ "$(tr -d '\000' <"$log" | wc -c)" -eq "$(wc -c <"$log")" ] || fail "zero bytes in the log after the rotation"
  grep -q "Server init finished" "$log" && fail "the log was not emptied by the rotation"
fi

# The database, the whitelist's folder and the log are where the unit says.
[ -s "$state/server.dbs" ] || fail "no database in $state"
# The shipped configuration already holds every key the server writes, so a
# first start leaves it as it is (a conffile dpkg would otherwise see changed).
cmp "$out/server.ini.shipped" "$root/etc/voxtrel-server/server.ini" ||
  { diff "$out/server.ini.shipped" "$root/etc/voxtrel-server/server.ini"; fail "the first start changed server.ini"; }
cmp -s "$out/bad_names.txt.shipped" "$root/etc/voxtrel-server/bad_names.txt" || fail "the first start changed bad_names.txt"
# Nothing was written outside the folders the unit opens for writing.
written=$(find "$root" -newer "$out/marker" ! -type d | grep -v -e "^$state/" -e "^$logdir/" -e "^$root/etc/voxtrel-server/")
[ -z "$written" ] || fail "written outside the state, log and configuration folders: $written"
stray=$(find "$root/etc/voxtrel-server" -newer "$out/marker" ! -type d)
[ -z "$stray" ] || fail "new files in the configuration folder: $stray"
echo "ok"
