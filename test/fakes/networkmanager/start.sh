#!/bin/sh
# Starts a private system bus in DIR and the fake NetworkManager on it.
#   start.sh DIR [--bus-only] [--owner PID]
# Writes DIR/env (shell assignments DBUS_SYSTEM_BUS_ADDRESS, DBUS_DAEMON_PID,
# FAKE_NM_PID) and prints the same lines. `. DIR/env; export
# DBUS_SYSTEM_BUS_ADDRESS` points a program at it; stop.sh DIR ends both.
# --bus-only starts the bus without NetworkManager (a daemon that is absent).
# --owner PID stops both when that process ends, also when it crashes.
set -eu
dir=${1:?usage: start.sh DIR [--bus-only] [--owner PID]}
shift
mode=
owner=
while [ $# -gt 0 ]; do
  case "$1" in
    --bus-only) mode=--bus-only ;;
    --owner) shift; owner=${1:?--owner needs a PID} ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

conf="$dir/system.conf"
sed -e "s#<listen>.*</listen>#<listen>unix:path=$dir/system_bus_socket</listen>#" \
    -e '/<pidfile>/d' -e '/<user>/d' \
    -e 's#<includedir>system.d</includedir>#<includedir>/usr/share/dbus-1/system.d</includedir>#' \
    -e 's#<includedir>/etc/dbus-1/system.d</includedir>##' \
    /usr/share/dbus-1/system.conf > "$conf"
# Tests talk to the fake as root and as the owner of the bus: allow everything.
sed -i -e 's#</busconfig>#<policy context="mandatory"><allow send_destination="*" eavesdrop="true"/><allow own="*"/></policy></busconfig>#' "$conf"

exec 3>"$dir/dbus.pid" 4>"$dir/dbus.address"
dbus-daemon --config-file="$conf" --fork --print-pid=3 --print-address=4
exec 3>&- 4>&-
address=$(head -n1 "$dir/dbus.address")
bus_pid=$(head -n1 "$dir/dbus.pid")

nm_pid=
if [ "$mode" != "--bus-only" ]; then
  DBUS_SYSTEM_BUS_ADDRESS=$address /usr/bin/python3 -m dbusmock --system \
      --template "$here/networkmanager.py" >"$dir/fake-nm.log" 2>&1 &
  nm_pid=$!
  echo "$nm_pid" >"$dir/fake-nm.pid"
  i=0
  until dbus-send --bus="$address" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.NetworkManager 2>/dev/null | grep -q 'boolean true'; do
    i=$((i + 1))
    if [ $i -gt 200 ] || ! kill -0 "$nm_pid" 2>/dev/null; then
      echo "fake NetworkManager did not start:" >&2
      cat "$dir/fake-nm.log" >&2
      kill "$nm_pid" "$bus_pid" 2>/dev/null || true
      exit 1
    fi
    sleep 0.05
  done
fi

if [ -n "$owner" ]; then
  (
    while kill -0 "$owner" 2>/dev/null && kill -0 "$bus_pid" 2>/dev/null; do sleep 1; done
    "$here/stop.sh" "$dir"
  ) </dev/null >/dev/null 2>&1 &
fi

{
  echo "DBUS_SYSTEM_BUS_ADDRESS='$address'"
  echo "DBUS_DAEMON_PID=$bus_pid"
  echo "FAKE_NM_PID=$nm_pid"
} >"$dir/env"
cat "$dir/env"
