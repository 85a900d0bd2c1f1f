#!/bin/sh
# The installed desktop launcher, as the desktop entry runs it, starts the
# installed server for a user without any write access to the installation:
# the settings, database, log and lists land in the user's own folder
# ($XDG_DATA_HOME/voxtrel-server, else ~/.local/share/voxtrel-server), the
# scripts and pages come from the installation, and SIGTERM ends it cleanly.
# No display is given, so -desktop falls back to the console (and says so);
# the shell itself is tested elsewhere. The service in sbin is the headless
# build, which links no desktop library.
set -u
root=$1
launcher=$root/usr/bin/voxtrel-server-desktop
entry=$root/usr/share/applications/org.voxtrel.Server.desktop
fail() { echo "FAIL: $*"; exit 1; }
[ -x "$launcher" ] || fail "no executable launcher at $launcher"
if objdump -p "$root/usr/sbin/voxtrel-server" | grep -qiE 'NEEDED.*(gtk|appindicator|libX11)'; then
  fail "the installed service links desktop libraries"
fi
grep -qx 'Exec=voxtrel-server-desktop' "$entry" || fail "the desktop entry does not run the launcher"

scratch=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -9 $pid 2>/dev/null; rm -rf "$scratch"' EXIT
# Nothing of the installation may change.
touch "$scratch/marker"
sleep 1  # file times have a resolution of whole seconds on some file systems

# run <expected state folder> [VAR=value ...]: one start and stop.
run() {
  state=$1
  shift
  mkdir -p "$scratch/home"
  (cd / && exec env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME HOME="$scratch/home" "$@" \
    "$launcher" -nopwdialog >"$scratch/stdout" 2>"$scratch/stderr") &
  pid=$!
  i=0
  until grep -q "Server init finished" "$state/server.log" 2>/dev/null; do
    i=$((i + 1))
    if [ $i -ge 1200 ] || ! kill -0 $pid 2>/dev/null; then
      cat "$scratch/stdout" "$scratch/stderr" "$state/server.log" 2>/dev/null
      fail "no \"Server init finished\" in $state/server.log"
    fi
    sleep 0.1
  done
  kill -TERM $pid
  wait $pid
  rc=$?
  pid=
  [ $rc -eq 0 ] || { cat "$scratch/stderr"; fail "exit status $rc after SIGTERM"; }
  # The launcher runs the server that has the shell (the desktop package's),
  # not the headless service: only the shell looks for a display.
  grep -q "no desktop display could be opened; running on the console" "$scratch/stderr" ||
    { cat "$scratch/stderr"; fail "the launcher did not run the server with its desktop front end"; }
  for f in server.ini server.dbs server.log bad_names.txt whitelist.txt; do
    [ -f "$state/$f" ] || fail "no $f in $state"
  done
  [ "$(stat -c %a "$state")" = 700 ] || fail "$state is open to others: $(stat -c %a "$state")"
  grep -q "^admin account info: username: admin password: " "$scratch/stdout" || fail "no first-start passwords"
}

home_state=$scratch/home/.local/share/voxtrel-server
run "$home_state"
run "$scratch/xdg/voxtrel-server" XDG_DATA_HOME="$scratch/xdg"
[ "$(grep -c "Server init finished" "$home_state/server.log")" -eq 1 ] ||
  fail "with XDG_DATA_HOME set the server still used $home_state"

# Other tests use the rest of the scratch root; the installed programs and
# data are under usr/.
written=$(find "$root/usr" -newer "$scratch/marker")
[ -z "$written" ] || fail "written into the installation: $written"
echo "ok"
