#!/bin/sh
# systemd-analyze verify accepts the installed unit without a complaint.
# Verify wants the executable of ExecStart= to exist, so a copy of the unit
# points it at the one in the scratch root; the manual page named in
# Documentation= is looked up there too.
set -u
root=$1
unit=$root/lib/systemd/system/voxtrel-server.service
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze is not installed (package systemd; make test installs it)"
  exit 77
fi
[ -f "$unit" ] || { echo "FAIL: no unit at $unit"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=/|ExecStart=$root/|" "$unit" >"$dir/voxtrel-server.service"
man=no
command -v man >/dev/null 2>&1 && man=yes
# Verify exits 0 on keys it ignores (a misspelt one, a wrong value), so any
# word from it counts as a failure.
MANPATH=$root/usr/share/man systemd-analyze verify --man=$man "$dir/voxtrel-server.service" >"$dir/out" 2>&1
rc=$?
if [ $rc -ne 0 ] || [ -s "$dir/out" ]; then
  cat "$dir/out"
  echo "FAIL: systemd-analyze verify rejects or complains about the unit (status $rc)"
  exit 1
fi
echo "ok"
