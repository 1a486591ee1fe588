#!/usr/bin/env bash
# Stops the servers that start.sh left under DIR.
set -u
dir=${1:?usage: stop.sh DIR}
stop_pid_file() {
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
stop_pid_file "$dir/influxdb/pid"
stop_pid_file "$dir/mariadb/pid"
exit 0
