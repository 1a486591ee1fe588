#!/bin/sh
# Stops what start.sh DIR started.
dir=${1:?usage: stop.sh DIR}
for f in "$dir/fake-nm.pid" "$dir/dbus.pid"; do
  if [ -s "$f" ]; then
    kill "$(head -n1 "$f")" 2>/dev/null || true
    rm -f "$f"
  fi
done
rm -f "$dir/system_bus_socket"
