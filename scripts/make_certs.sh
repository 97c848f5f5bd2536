#!/usr/bin/env bash
# Makes a throwaway CA and a server certificate in DIR: ca.pem, server.pem,
# server.key. Usage: make_certs.sh DIR [CA_NAME [NAMES [DAYS]]]
# NAMES is the certificate's subjectAltName list, by default
# "DNS:localhost,IP:127.0.0.1"; DAYS how long both stay valid, by default 2.
set -euo pipefail
dir=$1
ca_name=${2:-demo-ca}
names=${3:-DNS:localhost,IP:127.0.0.1}
days=${4:-2}
cat >"$dir/openssl.cnf" <<CNF
[req]
distinguished_name = dn
prompt = no
[dn]
CN = demo
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $names
CNF
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 -config "$dir/openssl.cnf" -extensions ca "${ec[@]}" \
  -keyout "$dir/ca.key" -out "$dir/ca.pem" -days "$days" -subj "/CN=$ca_name" 2>/dev/null
openssl req -new -config "$dir/openssl.cnf" "${ec[@]}" \
  -keyout "$dir/server.key" -out "$dir/server.csr" -subj /CN=localhost 2>/dev/null
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
  -CAcreateserial -out "$dir/server.pem" -days "$days" -extfile "$dir/openssl.cnf" \
  -extensions server 2>/dev/null
