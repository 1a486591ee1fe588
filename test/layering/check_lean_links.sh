#!/bin/sh
# Fails when the program named needs MariaDB, libcurl or OpenSSL's libcrypto
# at run time. Each of them costs megabytes of resident memory on the board,
# and the lean daemons link none of them.
set -eu
program=$1
libraries=$(ldd "$program") || { echo "ldd failed on $program"; exit 2; }
found=$(printf '%s\n' "$libraries" | grep -oE 'lib(mariadb|curl|crypto)[^ ]*\.so[^ ]*' | sort -u || true)
if [ -n "$found" ]; then
  for library in $found; do
    echo "$program links $library"
  done
  exit 1
fi
