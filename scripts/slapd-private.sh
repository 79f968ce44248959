#!/usr/bin/env bash
# Starts or stops a private OpenLDAP slapd for the directory sign-in tests
# and benchmarks:
#   slapd-private.sh start DIR   its own config, mdb database, CA and server
#                                certificate under DIR; plain LDAP (with
#                                StartTLS) and LDAPS on 127.0.0.1 and free
#                                ports only; the memberof and ppolicy
#                                overlays (a default policy with lockout);
#                                the base entry and ou=people, ou=groups
#   slapd-private.sh stop DIR    stops the server started in DIR and removes
#                                what start made there
# start writes DIR/port (ldap://), DIR/tls_port (ldaps://), DIR/ca.pem,
# DIR/base_dn, DIR/admin_dn, DIR/admin_password and keeps slapd's
# statistics log (every search filter) in DIR/slapd.log. Load entries with
#   ldapadd -x -H ldap://127.0.0.1:$(cat DIR/port) -D "$(cat DIR/admin_dn)" \
#     -w "$(cat DIR/admin_password)" -f FILE
# No system service, configuration or database is used or touched. slapd
# runs unprivileged: as the invoking user, or, when that is root, as the
# user "tavmo-ldap" (made by this script when missing, without a home or a
# shell). When slapd cannot be started, start writes the reason to
# DIR/skip and exits 0: callers skip with that reason.
set -uo pipefail

peer_name=slapd-private
. "$(dirname "$0")/private-peer.sh"

peer_stop() {
  peer_stop_pid "$dir/slapd.pid"
  rm -rf "$dir/db" "$dir/run"
  rm -f "$dir/port" "$dir/tls_port" "$dir/slapd.conf" "$dir/slapd.log" "$dir/ca.pem" "$dir/ca.key" "$dir/ca.srl" \
    "$dir/server.pem" "$dir/server.key" "$dir/server.csr" "$dir/server.ext" "$dir/base_dn" "$dir/admin_dn" \
    "$dir/admin_password" "$dir/base.ldif"
}

# slapd serves no folder: the command line is "start DIR" or "stop DIR".
peer_dir_main "$@"

slapd=$(peer_program slapd)
[ -z "$slapd" ] && skip "slapd not installed (scripts/deps.sh installs it)"
command -v ldapadd >/dev/null || skip "ldapadd not installed (ldap-utils; scripts/deps.sh installs it)"
command -v openssl >/dev/null || skip "openssl not installed"
modules=/usr/lib/ldap
[ -e "$modules/back_mdb.so" ] || skip "slapd's mdb backend module is not in $modules"
schema=/etc/ldap/schema
[ -e "$schema/inetorgperson.schema" ] || skip "the LDAP schema files are not in $schema"

# slapd drops to the account itself (-u, -g) once its ports are bound.
peer_unprivileged tavmo-ldap
run_as=()
[ "$(id -u)" -eq 0 ] && run_as=(-u "$user" -g "$(id -gn "$user")")

base="dc=t,dc=test"
admin="cn=admin,$base"
password=$(openssl rand -hex 12)

# A CA of its own and a server certificate for localhost and 127.0.0.1.
peer_test_certs "$dir" "tavmo test directory CA" server.key server.pem

mkdir -p "$dir/db" "$dir/run"
chmod 755 "$dir"
chmod 600 "$dir/server.key"
if [ "$(id -u)" -eq 0 ]; then
  chown -R "$user" "$dir/db" "$dir/run" "$dir/server.key"
fi
hash=$("${slapd%/slapd}/slappasswd" -s "$password" 2>/dev/null || slappasswd -s "$password" 2>/dev/null)
[ -z "$hash" ] && skip "slappasswd could not hash the administrator password"

write_conf() {
  cat >"$dir/slapd.conf" <<CONF
include $schema/core.schema
include $schema/cosine.schema
include $schema/inetorgperson.schema
include $schema/nis.schema
modulepath $modules
moduleload back_mdb
moduleload memberof
moduleload ppolicy
pidfile $dir/run/slapd.pid
argsfile $dir/run/slapd.args
TLSCACertificateFile $dir/ca.pem
TLSCertificateFile $dir/server.pem
TLSCertificateKeyFile $dir/server.key
TLSProtocolMin 3.3
loglevel stats
sizelimit 50000

database mdb
maxsize 268435456
suffix "$base"
rootdn "$admin"
rootpw $hash
directory $dir/db
index objectClass eq
index mail eq,pres
index uid eq
index member eq
access to attrs=userPassword by anonymous auth by self write by * none
access to * by * read

overlay memberof
memberof-group-oc groupOfNames
memberof-member-ad member
memberof-memberof-ad memberOf
memberof-refint TRUE

overlay ppolicy
ppolicy_default "cn=default,ou=policies,$base"
ppolicy_use_lockout
CONF
}

started=""
for _ in 1 2 3 4 5; do
  port=$(peer_free_port)
  tls_port=$((port + 1))
  ss -Hltn "sport = :$tls_port" 2>/dev/null | grep -q . && continue
  write_conf
  [ "$(id -u)" -eq 0 ] && chown "$user" "$dir/slapd.conf"
  # -d keeps slapd in the foreground, its statistics log on standard error.
  "$slapd" -d stats -f "$dir/slapd.conf" "${run_as[@]}" \
    -h "ldap://127.0.0.1:$port/ ldaps://127.0.0.1:$tls_port/" >"$dir/slapd.log" 2>&1 &
  echo $! >"$dir/slapd.pid"
  peer_wait_port "$port" "$(cat "$dir/slapd.pid")" && started=yes && break
  cp "$dir/slapd.log" "$dir/slapd.failed.log" 2>/dev/null
  stop
  mkdir -p "$dir/db" "$dir/run"
  [ "$(id -u)" -eq 0 ] && chown -R "$user" "$dir/db" "$dir/run"
done
[ -z "$started" ] && skip "slapd did not start; see $dir/slapd.failed.log"

cat >"$dir/base.ldif" <<LDIF
dn: $base
objectClass: dcObject
objectClass: organization
o: tavmo test
dc: t

dn: ou=people,$base
objectClass: organizationalUnit
ou: people

dn: ou=groups,$base
objectClass: organizationalUnit
ou: groups

dn: ou=policies,$base
objectClass: organizationalUnit
ou: policies

dn: cn=default,ou=policies,$base
objectClass: device
objectClass: pwdPolicy
cn: default
pwdAttribute: userPassword
pwdLockout: TRUE
pwdMaxFailure: 0
LDIF
if ! ldapadd -x -H "ldap://127.0.0.1:$port" -D "$admin" -w "$password" -f "$dir/base.ldif" >/dev/null 2>&1; then
  stop
  skip "slapd started but the base entries could not be added"
fi
rm -f "$dir/base.ldif"
echo "$port" >"$dir/port"
echo "$tls_port" >"$dir/tls_port"
echo "$base" >"$dir/base_dn"
echo "$admin" >"$dir/admin_dn"
echo "$password" >"$dir/admin_password"
echo "slapd-private: $base on ldap://127.0.0.1:$port and ldaps://127.0.0.1:$tls_port as $user" >&2
