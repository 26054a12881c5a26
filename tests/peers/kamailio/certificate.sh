#!/usr/bin/env bash
# usage: kamailio/certificate.sh FOLDER
# Makes the registrar's self-signed certificate (its own authority) and key in FOLDER, once per run.
set -u
dir=$1
[ -s "$dir/cert.pem" ] && [ -s "$dir/key.pem" ] && exit 0
openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" >"$dir/openssl.log" 2>&1 ||
  { echo "kamailio/certificate.sh: openssl failed, see $dir/openssl.log" >&2; exit 1; }
