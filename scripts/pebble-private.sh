#!/usr/bin/env bash
# Starts or stops a private ACME test authority (pebble, with
# pebble-challtestsrv as its DNS server answering 127.0.0.1 for every name)
# for the tests and benchmarks of the server's own certificates:
#   pebble-private.sh start DIR   on 127.0.0.1 and free ports; writes
#                                 DIR/directory (the ACME directory URL),
#                                 DIR/ca.pem (the CA of the directory's own
#                                 HTTPS certificate, made here with openssl:
#                                 trust it through SSL_CERT_FILE),
#                                 DIR/root.pem (the root that signs issued
#                                 certificates), DIR/http_port and
#                                 DIR/tls_port (where the authority
#                                 validates http-01 and tls-alpn-01
#                                 challenges: the server under test listens
#                                 there) and DIR/pebble.log
#   pebble-private.sh stop DIR    stops what start started in DIR
# PEBBLE_HTTP_PORT and PEBBLE_TLS_PORT choose the challenge ports (free ones
# otherwise). Nonces are never rejected on purpose unless
# PEBBLE_WFE_NONCEREJECT says otherwise. Both programs run as the invoking
# user or, for root, as "tavmo-acme". When pebble cannot start, start writes
# the reason to DIR/skip and exits 0: callers skip with that reason.
set -uo pipefail

peer_name=pebble-private
. "$(dirname "$0")/private-peer.sh"

peer_stop() {
  peer_stop_pid "$dir/pebble.pid"
  peer_stop_pid "$dir/dns.pid"
  rm -f "$dir/directory" "$dir/ca.pem" "$dir/ca.key" "$dir/ca.srl" "$dir/cert.pem" "$dir/key.pem" "$dir/csr.pem" \
    "$dir/ext.cnf" "$dir/root.pem" "$dir/http_port" "$dir/tls_port" "$dir/pebble.json" "$dir/pebble.log" \
    "$dir/dns.log"
}

peer_dir_main "$@"

pebble=$(peer_program pebble)
dns=$(peer_program pebble-challtestsrv)
[ -z "$pebble" ] && skip "pebble not installed (scripts/deps.sh installs it)"
[ -z "$dns" ] && skip "pebble-challtestsrv not installed (scripts/deps.sh installs pebble)"
command -v openssl >/dev/null || skip "openssl not installed"
command -v curl >/dev/null || skip "curl not installed"

peer_unprivileged tavmo-acme
chmod 755 "$dir"

# The directory's HTTPS certificate, from a CA of its own.
peer_test_certs "$dir" "tavmo test ACME CA" key.pem cert.pem
[ "$(id -u)" -eq 0 ] && chown "$user" "$dir/key.pem"

# The server under test binds the challenge ports again at each of its
# starts: they are taken below the kernel's range of ports for outgoing
# connections, which no client socket of a parallel test can hold.
steady_port() {
  local low port
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$low" -gt 12000 ] 2>/dev/null || low=32768
  for _ in $(seq 1 50); do
    port=$((10000 + RANDOM % (low - 10000)))
    if ! ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then
      echo "$port"
      return
    fi
  done
  peer_free_port
}
http_port=${PEBBLE_HTTP_PORT:-$(steady_port)}
tls_port=${PEBBLE_TLS_PORT:-$(steady_port)}
while [ "$tls_port" = "$http_port" ]; do tls_port=$(steady_port); done

up=""
for _ in 1 2 3 4 5; do
  dns_port=$(peer_free_port)
  dns_mgmt=$(peer_free_port)
  "${as[@]}" "$dns" -dns01 "127.0.0.1:$dns_port" -defaultIPv4 127.0.0.1 -defaultIPv6 "" -http01 "" -https01 "" \
    -tlsalpn01 "" -management "127.0.0.1:$dns_mgmt" >"$dir/dns.log" 2>&1 &
  echo $! >"$dir/dns.pid"
  peer_wait_port "$dns_mgmt" "$(cat "$dir/dns.pid")" || {
    peer_stop_pid "$dir/dns.pid"
    continue
  }
  port=$(peer_free_port)
  mgmt=$(peer_free_port)
  cat >"$dir/pebble.json" <<JSON
{"pebble": {"listenAddress": "127.0.0.1:$port", "managementListenAddress": "127.0.0.1:$mgmt",
  "certificate": "$dir/cert.pem", "privateKey": "$dir/key.pem", "httpPort": $http_port, "tlsPort": $tls_port,
  "ocspResponderURL": "", "externalAccountBindingRequired": false}}
JSON
  PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=${PEBBLE_WFE_NONCEREJECT:-0} \
    "${as[@]}" "$pebble" -config "$dir/pebble.json" -dnsserver "127.0.0.1:$dns_port" >"$dir/pebble.log" 2>&1 &
  echo $! >"$dir/pebble.pid"
  if peer_wait_port "$port" "$(cat "$dir/pebble.pid")" && peer_wait_port "$mgmt" "$(cat "$dir/pebble.pid")"; then
    up=yes
    break
  fi
  peer_stop_pid "$dir/pebble.pid"
  peer_stop_pid "$dir/dns.pid"
done
if [ -z "$up" ]; then
  tail -5 "$dir/pebble.log" >&2 2>/dev/null
  skip "pebble did not start; see $dir/pebble.log"
fi
curl -sf --cacert "$dir/ca.pem" "https://127.0.0.1:$mgmt/roots/0" -o "$dir/root.pem" ||
  skip "pebble's management interface gave no root certificate"
echo "https://127.0.0.1:$port/dir" >"$dir/directory"
echo "$http_port" >"$dir/http_port"
echo "$tls_port" >"$dir/tls_port"
echo "pebble-private: ACME directory https://127.0.0.1:$port/dir, challenges on ports $http_port and $tls_port" >&2
