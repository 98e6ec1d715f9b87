#!/bin/sh
# Installs the Debian packages it is given (the Makefile passes the demo's
# list to `make demo` and the whole list, tests and benchmarks included, to
# the other targets). As root it runs apt-get (update first); otherwise it
# prints the exact command to run and fails.
set -eu
missing=""
for p in "$@"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed'; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; run as root:" >&2
  echo "apt-get update && apt-get install -y$missing" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update </dev/null
apt-get install -y --no-install-recommends $missing </dev/null
