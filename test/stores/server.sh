#!/usr/bin/env bash
# Starts or stops one server of the private stores that start.sh set up
# under DIR, on the data, port and accounts it made, so that a test can take
# a server away and bring it back. "start" returns once the server answers.
#
#   server.sh DIR mariadb|influxdb start|stop
set -euo pipefail
usage="usage: server.sh DIR mariadb|influxdb start|stop"
dir=${1:?$usage}
server=${2:?$usage}
action=${3:?$usage}
[ -d "$dir" ] || exit 0
dir=$(cd "$dir" && pwd)

wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...
  local limit=$1 what=$2; shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then
      echo "server.sh: $what did not come up within ${limit}s" >&2
      return 1
    fi
    sleep 0.1
  done
}

stop_pid_file() {  # SIGTERM, then SIGKILL after 10 s
  local f=$1
  [ -f "$f" ] || return 0
  local pid
  pid=$(cat "$f" 2>/dev/null) || return 0
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

case "$server/$action" in
  mariadb/start)
    mdb="$dir/mariadb"
    mkdir -p "$mdb/tmp"
    mariadbd --no-defaults --user="$(id -un)" --datadir="$mdb/data" --tmpdir="$mdb/tmp" --socket="$mdb/sock" \
      --port="$(cat "$mdb/port")" --bind-address=127.0.0.1 --pid-file="$mdb/pid" \
      --log-error="$mdb/err.log" --skip-name-resolve --max-connections=500 \
      --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=2 \
      --default-time-zone=+00:00 >/dev/null 2>&1 &
    wait_for 30 "mariadbd" mariadb --no-defaults -uroot --socket="$mdb/sock" -e 'SELECT 1'
    ;;
  influxdb/start)
    ifx="$dir/influxdb"
    influxd -config "$ifx/influxdb.conf" >>"$ifx/influxd.log" 2>&1 &
    echo $! >"$ifx/pid"
    wait_for 30 "influxd" curl -sf "http://127.0.0.1:$(cat "$ifx/port")/ping"
    ;;
  mariadb/stop | influxdb/stop)
    stop_pid_file "$dir/$server/pid"
    ;;
  *)
    echo "$usage" >&2
    exit 2
    ;;
esac
