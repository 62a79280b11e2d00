#!/usr/bin/env bash
# Makes the end-to-end test CA and a "localhost" server certificate, and
# trusts the CA system-wide so that Wine prefixes created afterwards accept it.
#
#   scripts/test-ca.sh [DIR]          create (if missing) and trust; prints DIR
#   scripts/test-ca.sh --untrust [DIR] remove this CA from the system store
#
# DIR defaults to $ULVENOR_E2E_CA_DIR, else build/e2e-ca in the repository.
# DIR ends up holding ca.crt, ca.key, server.crt, server.key.
# Idempotent: an existing, valid set is reused and trusting twice is a no-op.
# The CA may only sign for localhost (name constraints), so a leaked test key
# cannot be used to impersonate other hosts on the machine that trusts it.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
action=trust
if [ "${1:-}" = "--untrust" ]; then action=untrust; shift; fi
dir="${1:-${ULVENOR_E2E_CA_DIR:-$here/build/e2e-ca}}"
store=/usr/local/share/ca-certificates
bundle=/etc/ssl/certs/ca-certificates.crt
lock=/tmp/ulvenor-e2e-ca.lock

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo -n "$@"; fi
}

store_name() {
  local fp
  fp="$(openssl x509 -in "$dir/ca.crt" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f')"
  echo "$store/ulvenor-e2e-${fp:0:16}.crt"
}

refresh_store() {
  # update-ca-certificates rewrites one shared bundle; serialise concurrent runs.
  ( flock 9; as_root update-ca-certificates >/dev/null 2>&1 ) 9>"$lock"
}

if [ "$action" = untrust ]; then
  [ -f "$dir/ca.crt" ] || exit 0
  target="$(store_name)"
  if [ -f "$target" ]; then as_root rm -f "$target"; refresh_store; fi
  exit 0
fi

set_is_valid() {
  [ -f "$dir/ca.crt" ] && [ -f "$dir/ca.key" ] && [ -f "$dir/server.crt" ] && [ -f "$dir/server.key" ] &&
    openssl x509 -in "$dir/ca.crt" -noout -checkend 604800 >/dev/null 2>&1 &&
    openssl x509 -in "$dir/server.crt" -noout -checkend 604800 >/dev/null 2>&1 &&
    openssl verify -CAfile "$dir/ca.crt" "$dir/server.crt" >/dev/null 2>&1
}

make_set() {
  local work
  mkdir -p "$dir"
  work="$(mktemp -d "$dir/.new.XXXXXX")"
  chmod 700 "$work"
  cat >"$work/ca.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Ulvenor end-to-end test CA
[ca_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
nameConstraints = critical, permitted;DNS:localhost, permitted;IP:127.0.0.0/255.0.0.0, permitted;IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
authorityKeyIdentifier = keyid
subjectKeyIdentifier = hash
EOF
  openssl req -x509 -new -newkey rsa:2048 -nodes -sha256 -days 3650 \
    -config "$work/ca.cnf" -extensions ca_ext \
    -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null
  openssl req -new -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
  openssl x509 -req -in "$work/server.csr" -sha256 -days 825 \
    -CA "$work/ca.crt" -CAkey "$work/ca.key" -set_serial "0x$(openssl rand -hex 12)" \
    -extfile "$work/ca.cnf" -extensions server_ext -out "$work/server.crt" 2>/dev/null
  chmod 600 "$work/ca.key" "$work/server.key"
  chmod 644 "$work/ca.crt" "$work/server.crt"
  for f in ca.key ca.crt server.key server.crt; do mv -f "$work/$f" "$dir/$f"; done
  rm -rf "$work"
}

is_trusted() {
  [ -f "$(store_name)" ] && openssl verify -CAfile "$bundle" "$dir/server.crt" >/dev/null 2>&1
}

(
  # Two runs sharing DIR must not both generate a set.
  flock 8
  set_is_valid || make_set
) 8>"$lock.gen"

if ! is_trusted; then
  as_root install -m 644 "$dir/ca.crt" "$(store_name)"
  refresh_store
  is_trusted || { echo "test-ca: CA in $dir is still not trusted by $bundle" >&2; exit 1; }
fi
echo "$dir"
