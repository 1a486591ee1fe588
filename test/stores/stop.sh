#!/usr/bin/env bash
# Stops the servers that start.sh left under DIR.
set -u
dir=${1:?usage: stop.sh DIR}
here=$(cd "$(dirname "$0")" && pwd)
"$here/server.sh" "$dir" influxdb stop
"$here/server.sh" "$dir" mariadb stop
exit 0
