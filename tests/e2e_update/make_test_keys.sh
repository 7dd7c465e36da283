#!/usr/bin/env bash
# Makes the test build's update keys once: a minisign key pair without password (the public
# key also as base64 of its file, the form of the pubkey setting) and a CA with a certificate
# for 127.0.0.1 and localhost signed by it.   make_test_keys.sh <folder>
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
rm -f update.pub update.key update.pub.b64 ca.key ca.pem server.key server.csr server.pem
minisign -G -W -f -p update.pub -s update.key >/dev/null
base64 -w0 update.pub >update.pub.b64
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
  -out ca.pem -days 3650 -subj "/CN=QEL update test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
  -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
  -days 3650 -extfile server.ext 2>/dev/null
rm -f server.csr server.ext ca.srl
