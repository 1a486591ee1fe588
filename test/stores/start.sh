#!/usr/bin/env bash
# Starts a private MariaDB and a private InfluxDB for tests or the local
# gateway: data, sockets and logs under DIR, ports picked free on 127.0.0.1.
# Nothing touches a system-wide instance. Writes DIR/env (KEY=value lines)
# that test/support/test_stores.cpp and script/server read. server.sh stops
# and starts either server again.
#
#   start.sh DIR
set -euo pipefail
trap 'echo "start.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR
dir=${1:?usage: start.sh DIR}
here=$(cd "$(dirname "$0")" && pwd)
"$here/stop.sh" "$dir" >/dev/null 2>&1 || true
rm -rf "$dir"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

user=zorian
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')

# MariaDB
mdb="$dir/mariadb"
mkdir -p "$mdb"
mariadb_port=$(free_port)
echo "$mariadb_port" >"$mdb/port"
# A temporary directory of its own: installs running side by side in /tmp
# remove each other's temporary tables.
mkdir -p "$mdb/tmp"
mariadb-install-db --no-defaults --user="$(id -un)" --datadir="$mdb/data" --tmpdir="$mdb/tmp" \
  --auth-root-authentication-method=socket >"$mdb/install.log" 2>&1 || {
  cat "$mdb/install.log" >&2
  exit 1
}
"$here/server.sh" "$dir" mariadb start
mariadb --no-defaults -uroot --socket="$mdb/sock" <<SQL
CREATE USER '$user'@'localhost' IDENTIFIED BY '$password';
CREATE USER '$user'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'localhost' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$user'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL

# InfluxDB 1.x with authentication on, so credentials are really checked.
ifx="$dir/influxdb"
mkdir -p "$ifx"
influx_port=$(free_port)
influx_rpc=$(free_port)
echo "$influx_port" >"$ifx/port"
cat >"$ifx/influxdb.conf" <<CONF
reporting-disabled = true
bind-address = "127.0.0.1:$influx_rpc"
[meta]
  dir = "$ifx/meta"
[data]
  dir = "$ifx/data"
  wal-dir = "$ifx/wal"
  query-log-enabled = false
  index-version = "inmem"
[http]
  enabled = true
  bind-address = "127.0.0.1:$influx_port"
  auth-enabled = true
  log-enabled = false
[monitor]
  store-enabled = false
[continuous_queries]
  enabled = false
[subscriber]
  enabled = false
CONF
"$here/server.sh" "$dir" influxdb start
# The first user may be created without credentials; it must be an admin.
curl -sf -XPOST "http://127.0.0.1:$influx_port/query" \
  --data-urlencode "q=CREATE USER \"$user\" WITH PASSWORD '$password' WITH ALL PRIVILEGES" >/dev/null

umask 077
cat >"$dir/env" <<ENV
MARIADB_HOST=127.0.0.1
MARIADB_PORT=$mariadb_port
MARIADB_SOCKET=$mdb/sock
MARIADB_USER=$user
MARIADB_PASSWORD=$password
INFLUX_URL=http://127.0.0.1:$influx_port
INFLUX_USER=$user
INFLUX_PASSWORD=$password
ENV
echo "stores up: MariaDB 127.0.0.1:$mariadb_port, InfluxDB 127.0.0.1:$influx_port ($dir)"
