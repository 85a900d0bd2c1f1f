#!/bin/sh
# Installs, runs, removes and purges a voxtrel-server .deb in a throw-away
# copy of this machine's root (an overlay in a mount, network and process
# namespace of its own), so nothing of the real system changes:
#   - installing creates the user, hands it its folders and enables the unit;
#   - the server runs as that user with the unit's command line;
#   - an upgrade keeps the owner and modes an administrator gave server.ini
#     and bad_names.txt (the package sets them on the first install only);
#   - the desktop package installs beside it and goes again cleanly;
#   - removing keeps the configuration, the database and the log;
#   - purging deletes them.
# Usage: deb_lifecycle_test.sh <deb> [<desktop deb>]. Skips (status 77) where the namespaces
# or the overlay cannot be made (no root, a restricted container).
set -u
deb=$(readlink -f "$1")
[ -f "$deb" ] || { echo "FAIL: no package at $1"; exit 1; }
desktop=
if [ -n "${2:-}" ]; then
  desktop=$(readlink -f "$2")
  [ -f "$desktop" ] || { echo "FAIL: no package at $2"; exit 1; }
fi

if [ -z "${VX_IN_SANDBOX:-}" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
  VX_IN_SANDBOX=$scratch unshare -m -n -p --fork sh "$0" "$deb" $desktop
  exit $?
fi

scratch=$VX_IN_SANDBOX
root=$scratch/root
if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$root" 2>/dev/null ||
   ! mount -t proc proc "$root/proc" 2>/dev/null ||
   ! mount --rbind /dev "$root/dev" 2>/dev/null; then
  echo "SKIP: cannot make an overlay root here (needs root and mount namespaces)"
  exit 77
fi
ip link set lo up
cp "$deb" "$root/tmp/package.deb"
rm -f "$root/tmp/desktop.deb"
[ -z "$desktop" ] || cp "$desktop" "$root/tmp/desktop.deb"

cat >"$root/tmp/lifecycle.sh" <<'INNER'
set -u
fail() { echo "FAIL: $*"; exit 1; }
owner() { stat -c '%U %a' "$1"; }

dpkg -i /tmp/package.deb >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out; fail "dpkg -i"; }
getent passwd voxtrel-server >/dev/null || fail "no user voxtrel-server"
[ "$(owner /etc/voxtrel-server)" = "voxtrel-server 750" ] || fail "/etc/voxtrel-server: $(owner /etc/voxtrel-server)"
[ "$(owner /etc/voxtrel-server/server.ini)" = "voxtrel-server 600" ] || fail "server.ini: $(owner /etc/voxtrel-server/server.ini)"
for d in /var/lib/voxtrel-server /var/log/voxtrel-server; do
  [ "$(owner $d)" = "voxtrel-server 750" ] || fail "$d: $(owner $d)"
done
[ -L /etc/systemd/system/multi-user.target.wants/voxtrel-server.service ] || fail "the service is not enabled"

unit=/lib/systemd/system/voxtrel-server.service
cd "$(sed -n 's/^WorkingDirectory=//p' $unit)" || fail "no working directory"
# shellcheck disable=SC2046  # the unit's arguments hold no blanks
setpriv --reuid=voxtrel-server --regid=voxtrel-server --init-groups \
  $(sed -n 's/^ExecStart=//p' $unit) >/tmp/stdout 2>&1 &
pid=$!
i=0
until grep -q "Server init finished" /var/log/voxtrel-server/server.log 2>/dev/null; do
  i=$((i + 1))
  [ $i -lt 600 ] && kill -0 $pid 2>/dev/null || { cat /tmp/stdout; fail "no \"Server init finished\""; }
  sleep 0.1
done
kill -TERM $pid
wait $pid || fail "exit status $? after SIGTERM"
grep -q "admin account info: username: admin password: " /tmp/stdout || fail "no password on stdout"
[ -s /var/lib/voxtrel-server/server.dbs ] || fail "no database"
cd /

# The administrator's own choice of owner and modes survives an upgrade
# (the same package again: configure with the previous version).
chown root:voxtrel-server /etc/voxtrel-server/server.ini
chmod 0640 /etc/voxtrel-server/server.ini
chmod 0644 /etc/voxtrel-server/bad_names.txt
dpkg -i /tmp/package.deb >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out; fail "dpkg -i (upgrade)"; }
[ "$(stat -c '%U:%G %a' /etc/voxtrel-server/server.ini)" = "root:voxtrel-server 640" ] ||
  fail "the upgrade changed server.ini to $(stat -c '%U:%G %a' /etc/voxtrel-server/server.ini)"
[ "$(owner /etc/voxtrel-server/bad_names.txt)" = "voxtrel-server 644" ] ||
  fail "the upgrade changed bad_names.txt to $(owner /etc/voxtrel-server/bad_names.txt)"

# The desktop front end: beside the service, its own files only.
if [ -f /tmp/desktop.deb ]; then
  dpkg -i /tmp/desktop.deb >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out; fail "dpkg -i (desktop)"; }
  [ -x /usr/lib/voxtrel-server/voxtrel-server ] && [ -x /usr/bin/voxtrel-server-desktop ] || fail "no desktop front end"
  /usr/lib/voxtrel-server/voxtrel-server -version | grep -q "^Version Voxtrel v" || fail "the desktop binary does not run"
  dpkg -P voxtrel-server-desktop >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out; fail "dpkg -P (desktop)"; }
  [ ! -e /usr/bin/voxtrel-server-desktop ] && [ -x /usr/sbin/voxtrel-server ] || fail "the desktop purge took the wrong files"
fi

dpkg -r voxtrel-server >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out; fail "dpkg -r"; }
[ ! -e /usr/sbin/voxtrel-server ] && [ ! -e $unit ] || fail "the removal left the program"
for f in /var/lib/voxtrel-server/server.dbs /var/log/voxtrel-server/server.log /etc/voxtrel-server/server.ini; do
  [ -e $f ] || fail "the removal deleted $f"
done

dpkg -P voxtrel-server >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out; fail "dpkg -P"; }
for d in /var/lib/voxtrel-server /var/log/voxtrel-server /etc/voxtrel-server /etc/logrotate.d/voxtrel-server; do
  [ ! -e $d ] || fail "the purge left $d"
done
echo "ok"
INNER
chroot "$root" sh /tmp/lifecycle.sh
