#!/bin/sh
# make_certs.sh DIR: two test CAs and three server certificates, made fresh
# for one test run:
#   ca_a.pem, ca_b.pem              the CAs (only A is trusted by the tests)
#   a_localhost.{pem,key}           "localhost" and 127.0.0.1, signed by A
#   b_localhost.{pem,key}           the same names, signed by B
#   a_other.{pem,key}               "other.test", signed by A
set -eu
d=$1
cd "$d"
ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
for ca in a b; do
  openssl req -x509 $ec -days 2 -subj "/CN=Korvane Test CA $ca" \
    -keyout ca_$ca.key -out ca_$ca.pem 2>/dev/null
done
leaf() { # leaf NAME CA SAN
  printf 'basicConstraints=CA:FALSE\nsubjectAltName=%s\n' "$3" > $1.ext
  openssl req -new $ec -subj "/CN=$1" -keyout $1.key -out $1.csr 2>/dev/null
  openssl x509 -req -in $1.csr -CA ca_$2.pem -CAkey ca_$2.key -CAcreateserial \
    -days 2 -extfile $1.ext -out $1.pem 2>/dev/null
}
leaf a_localhost a "DNS:localhost,IP:127.0.0.1"
leaf b_localhost b "DNS:localhost,IP:127.0.0.1"
leaf a_other a "DNS:other.test"
