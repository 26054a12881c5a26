#!/usr/bin/env bash
# Runs end-to-end test files with the system's name server at 127.0.0.1:53, where the tests start slow_dns.py
# as they need it: usage own_dns.sh PROGRAM TEST-FILE... Inside the rig's namespace (root): a private mount
# namespace gives the system that resolv.conf.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${OWN_DNS_INNER:-}" ]; then
  export OWN_DNS_INNER=1
  exec unshare --mount --propagation private bash "$0" "$@"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'nameserver 127.0.0.1\noptions timeout:2 attempts:2\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
bash "$here/run.sh" "$@"
