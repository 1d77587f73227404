#!/usr/bin/env bash
# Starts (or stops) the peers the integration tests talk to, all on loopback, and
# exports their addresses. Sourced by scripts/test.sh so the exports reach ctest; it never
# exits on success and can be run again while the peers are up (they are kept).
#
# File transfer (FTP, FTPS, SFTP): one vsftpd serving plain FTP and explicit FTPS on one port
# (a protected data connection must resume the control connection's TLS session, as servers
# commonly require) and one OpenSSH sshd with the internal SFTP server, both for one local test user whose home
# is the directory they serve. Exports:
#   VELMORA_FTP_HOST, VELMORA_FTP_PORT, VELMORA_FTPS_PORT (the same port), VELMORA_SFTP_PORT,
#   VELMORA_FTP_USER, VELMORA_FTP_PASSWORD, VELMORA_FTP_ROOT (the served directory, absolute
#   paths on both servers), VELMORA_TEST_CA_FILE (CA of the FTPS certificate, issued for
#   "localhost" only), VELMORA_SSH_KNOWN_HOSTS_LINE (the sshd host key as a known_hosts line for
#   [127.0.0.1]:port), VELMORA_SFTP_KEY_FILE (a private key the user may log in with) and
#   VELMORA_SFTP_KEY_PASSPHRASE_FILE (another one, encrypted with the user's password).
#
# Databases: a private PostgreSQL 15 cluster and a private MariaDB 10.11 instance, each with
# its own data folder under the state folder, listening on 127.0.0.1 only, with TLS on (a
# certificate for "localhost" only, from a throw-away CA) and one password user owning one
# database. Exports:
#   VELMORA_PG_HOST, VELMORA_PG_PORT, VELMORA_PG_USER, VELMORA_PG_PASSWORD, VELMORA_PG_DATABASE,
#   VELMORA_MYSQL_HOST, VELMORA_MYSQL_PORT, VELMORA_MYSQL_USER, VELMORA_MYSQL_PASSWORD,
#   VELMORA_MYSQL_DATABASE, VELMORA_DB_CA_FILE (the CA of both server certificates).
# The ports default to 39032 (PostgreSQL) and 39033 (MariaDB); VELMORA_PG_PORT_WANTED and
# VELMORA_MYSQL_PORT_WANTED move them, and a port another program holds moves to the next free one.
#
# ODBC: unixODBC with the Debian PostgreSQL and SQLite drivers, registered in a private
# odbcinst.ini under the state folder (the system one is left alone). Exports ODBCSYSINI (the
# folder the driver manager reads odbcinst.ini and odbc.ini from), VELMORA_ODBC_PG_DRIVER and
# VELMORA_ODBC_SQLITE_DRIVER (the names registered there), VELMORA_ODBC_PG_DRIVER_PATH (the
# library itself, for connection strings that name it directly) and VELMORA_ODBC_MISSING_DRIVER
# (a name registered with a library that does not exist). The PostgreSQL driver is reached with
# the VELMORA_PG_* values above.
#
# Directory: a private slapd (mdb database and slapd.conf under the state folder) on 127.0.0.1,
# one port for ldap:// (StartTLS offered) and one for ldaps://, with a certificate from the
# database CA for "localhost" and the machine's name (not for 127.0.0.1). The tree dc=velmora,dc=test holds a service account, users
# user01..user30 (password pw-userNN; user01 has a three-valued description and a binary
# jpegPhoto), the same uid "dup" under two branches, and the group cn=staff,ou=groups (members
# user01 and user02, their memberOf kept by the overlay). Exports VELMORA_LDAP_HOST,
# VELMORA_LDAP_PORT, VELMORA_LDAPS_PORT, VELMORA_LDAP_BASE_DN, VELMORA_LDAP_SERVICE_DN,
# VELMORA_LDAP_SERVICE_PASSWORD and VELMORA_LDAP_CA_FILE. Ports default to 39389 and 39636
# (VELMORA_LDAP_PORT_WANTED, VELMORA_LDAPS_PORT_WANTED move them).
#
# Kafka REST proxy: our own small peer on 127.0.0.1 (see velmora_kafka_rest_start). Exports
# VELMORA_KAFKA_REST_URL.
# Message broker: a private ActiveMQ broker (the Debian package, run straight from its jar with
# a configuration folder of ours under the state folder and a small heap), listening for STOMP
# on 127.0.0.1 only, with authentication on for one test user and nothing stored on disk.
# Exports VELMORA_STOMP_HOST, VELMORA_STOMP_PORT, VELMORA_STOMP_USER, VELMORA_STOMP_PASSWORD.
# The port defaults to 39613 (VELMORA_STOMP_PORT_WANTED moves it).
velmora_services_action=${1:-start}
velmora_services_state=${VELMORA_SERVICES_DIR:-/tmp/velmora-test-services}
velmora_services_self=$(realpath "${BASH_SOURCE[0]}")
velmora_services_scripts=$(dirname "$velmora_services_self")

velmora_services_install() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
    { apt-get update >/dev/null 2>&1 &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1; }
}

velmora_services_kill_pidfile() {
  local file=$1 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file" 2>/dev/null || true)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$file"
}

velmora_services_alive() {
  local pid
  pid=$(cat "$1" 2>/dev/null || true)
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

velmora_services_wait_port() {
  local port=$1
  for _ in $(seq 1 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The peers' sessions get a larger share of the processor than a session's default. On a machine
# of few cores (or a run pinned to them) the peers share the cores with the tests and the builds,
# and a peer left runnable behind processes that never block (compilers, a busy suite) was seen
# waiting tens of seconds before it ran, so that the tests talking to it hung. Raising a share
# takes root; elsewhere the shares stay as they are.
velmora_services_favour() {
  local file pid
  for file in "$velmora_services_state"/*/*.pid "$velmora_services_state"/*/data/postmaster.pid; do
    [ -f "$file" ] || continue
    pid=$(head -n 1 "$file" 2>/dev/null || true)
    { [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; } || continue
    echo -10 2>/dev/null >"/proc/$pid/autogroup" || true
  done
}

velmora_ftp_stop() {
  velmora_services_kill_pidfile "$velmora_services_state/ftp/vsftpd.pid"
  velmora_services_kill_pidfile "$velmora_services_state/ftp/sshd.pid"
}

velmora_ftp_start() {
  local dir="$velmora_services_state/ftp"
  # Ports, the state folder (VELMORA_SERVICES_DIR) and the test user can be moved so that a
  # second set of peers runs beside the usual one; its own user keeps the first set's login
  # folder where it is.
  local user=${VELMORA_FTP_USER_WANTED:-velmoraftp} password=velmora-ftp-pass
  local ftp_port=${VELMORA_FTP_PORT_WANTED:-39021} sftp_port=${VELMORA_SFTP_PORT_WANTED:-39022}
  local pasv_min=${VELMORA_FTP_PASV_MIN_WANTED:-39100}
  # Peers already running from an earlier start are kept, with the same exports, so that a
  # second start (another test run) does not pull them from under tests in progress. Peers
  # started by an older version of this script, without TLS session reuse required, are not.
  if velmora_services_alive "$dir/vsftpd.pid" && velmora_services_alive "$dir/sshd.pid" && [ -f "$dir/exports.sh" ] &&
    grep -qx 'require_ssl_reuse=YES' "$dir/vsftpd.conf" 2>/dev/null; then
    # shellcheck disable=SC1091
    source "$dir/exports.sh"
    if (exec 3<>"/dev/tcp/127.0.0.1/$VELMORA_FTP_PORT") 2>/dev/null &&
      (exec 3<>"/dev/tcp/127.0.0.1/$VELMORA_SFTP_PORT") 2>/dev/null; then
      return 0
    fi
  fi
  velmora_services_install vsftpd openssh-server openssl || { echo "cannot install vsftpd/openssh-server" >&2; return 1; }
  velmora_ftp_stop
  rm -rf "$dir"
  mkdir -p "$dir/root" "$dir/ssh" "$dir/empty"
  chmod 0755 "$dir" "$dir/empty"

  # The test user: a login shell (PAM checks /etc/shells) and a password both servers accept.
  if ! id "$user" >/dev/null 2>&1; then
    useradd -M -d "$dir/root" -s /bin/bash "$user" || return 1
  fi
  usermod -d "$dir/root" "$user" >/dev/null 2>&1 || true
  echo "$user:$password" | chpasswd || return 1
  chown "$user:" "$dir/root"
  chmod 0755 "$dir/root"

  # A throw-away CA and a server certificate for "localhost" only, so a connection by IP
  # address shows the host-name check failing.
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=velmora test CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" >/dev/null 2>&1 || return 1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.csr" >/dev/null 2>&1 || return 1
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 30 -extfile "$dir/server.ext" -out "$dir/server.pem" >/dev/null 2>&1 || return 1
  chmod 0600 "$dir/server.key" "$dir/ca.key"

  cat >"$dir/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$ftp_port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
chroot_local_user=NO
pam_service_name=vsftpd
secure_chroot_dir=$dir/empty
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
pasv_enable=YES
pasv_min_port=$pasv_min
pasv_max_port=$((pasv_min + 99))
pasv_address=127.0.0.1
ssl_enable=YES
allow_anon_ssl=NO
force_local_logins_ssl=NO
force_local_data_ssl=NO
# The usual server default: a protected data connection must resume the control connection's
# TLS session.
require_ssl_reuse=YES
ssl_tlsv1=NO
ssl_sslv2=NO
ssl_sslv3=NO
rsa_cert_file=$dir/server.pem
rsa_private_key_file=$dir/server.key
xferlog_enable=NO
vsftpd_log_file=$dir/vsftpd.log
EOF
  (setsid /usr/sbin/vsftpd "$dir/vsftpd.conf" >"$dir/vsftpd.out" 2>&1 </dev/null & echo $! >"$dir/vsftpd.pid")

  rm -f "$dir"/ssh/host_ed25519* "$dir"/ssh/client_*
  ssh-keygen -q -t ed25519 -N '' -f "$dir/ssh/host_ed25519" </dev/null || return 1
  ssh-keygen -q -t ed25519 -N '' -C velmora-test -f "$dir/ssh/client_ed25519" </dev/null || return 1
  ssh-keygen -q -t ed25519 -N "$password" -C velmora-test-passphrase -f "$dir/ssh/client_passphrase" </dev/null || return 1
  cat "$dir/ssh/client_ed25519.pub" "$dir/ssh/client_passphrase.pub" >"$dir/ssh/authorized_keys"
  chmod 0644 "$dir/ssh/authorized_keys"
  mkdir -p /run/sshd && chmod 0755 /run/sshd
  cat >"$dir/ssh/sshd_config" <<EOF
Port $sftp_port
ListenAddress 127.0.0.1
HostKey $dir/ssh/host_ed25519
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/ssh/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication yes
PubkeyAuthentication yes
KbdInteractiveAuthentication no
PermitRootLogin no
AllowUsers $user
Subsystem sftp internal-sftp
EOF
  /usr/sbin/sshd -f "$dir/ssh/sshd_config" -E "$dir/sshd.log" || return 1

  velmora_services_wait_port "$ftp_port" || { echo "vsftpd did not start: $(cat "$dir/vsftpd.out")" >&2; return 1; }
  velmora_services_wait_port "$sftp_port" || { echo "sshd did not start: $(cat "$dir/sshd.log")" >&2; return 1; }

  export VELMORA_FTP_HOST=127.0.0.1
  export VELMORA_FTP_PORT=$ftp_port
  export VELMORA_FTPS_PORT=$ftp_port
  export VELMORA_SFTP_PORT=$sftp_port
  export VELMORA_FTP_USER=$user
  export VELMORA_FTP_PASSWORD=$password
  export VELMORA_FTP_ROOT=$dir/root
  export VELMORA_TEST_CA_FILE=$dir/ca.pem
  VELMORA_SSH_KNOWN_HOSTS_LINE="[127.0.0.1]:$sftp_port $(cut -d' ' -f1,2 "$dir/ssh/host_ed25519.pub")"
  export VELMORA_SSH_KNOWN_HOSTS_LINE
  export VELMORA_SFTP_KEY_FILE=$dir/ssh/client_ed25519
  export VELMORA_SFTP_KEY_PASSPHRASE_FILE=$dir/ssh/client_passphrase
  export -p | grep -E '^declare -x VELMORA_(FTP|FTPS|SFTP|TEST_CA|SSH)_' | sed 's/^declare -x /export /' >"$dir/exports.sh"
}

# The first port from $1 upwards that nothing listens on (at most 50 tried).
velmora_services_free_port() {
  local port=$1 end=$(($1 + 50))
  while [ "$port" -lt "$end" ]; do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
    port=$((port + 1))
  done
  return 1
}

# A throw-away CA and one server certificate for "localhost" only (so a connection by IP
# address shows the host-name check failing), shared by both database servers.
velmora_db_tls() {
  local dir=$1
  mkdir -p "$dir"
  [ -f "$dir/server.pem" ] && [ -f "$dir/ca.pem" ] && return 0
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=velmora db test CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" >/dev/null 2>&1 || return 1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.csr" >/dev/null 2>&1 || return 1
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 30 -extfile "$dir/server.ext" -out "$dir/server.pem" >/dev/null 2>&1 || return 1
  chmod 0600 "$dir/ca.key" "$dir/server.key"
  chmod 0644 "$dir/ca.pem" "$dir/server.pem"
}

velmora_pg_bin=/usr/lib/postgresql/15/bin

velmora_pg_stop() {
  local dir="$velmora_services_state/pg"
  if [ -f "$dir/data/postmaster.pid" ]; then
    runuser -u postgres -- "$velmora_pg_bin/pg_ctl" -D "$dir/data" -m immediate -w -t 20 stop >/dev/null 2>&1 || true
  fi
}

velmora_pg_start() {
  local dir="$velmora_services_state/pg"
  local user=velmora password=velmora-db-pass database=velmora_test database2=velmora_test2 port
  # A cluster already running from an earlier start is kept, with the same exports.
  if [ -f "$dir/exports.sh" ] && [ -f "$dir/data/postmaster.pid" ] &&
    runuser -u postgres -- "$velmora_pg_bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    # shellcheck disable=SC1091
    source "$dir/exports.sh"
    (exec 3<>"/dev/tcp/127.0.0.1/$VELMORA_PG_PORT") 2>/dev/null && return 0
  fi
  velmora_services_install postgresql-15 postgresql-client-15 openssl || { echo "cannot install postgresql" >&2; return 1; }
  velmora_pg_stop
  rm -rf "$dir"
  mkdir -p "$dir"
  velmora_db_tls "$velmora_services_state/db-tls" || return 1
  port=$(velmora_services_free_port "${VELMORA_PG_PORT_WANTED:-39032}") || { echo "no free port for PostgreSQL" >&2; return 1; }
  # The server takes its key only when the key is its own and nobody else may read it.
  cp "$velmora_services_state/db-tls/server.pem" "$velmora_services_state/db-tls/server.key" "$dir/"
  printf '%s\n' "$password" >"$dir/pwfile"
  chown -R postgres: "$dir"
  chmod 0700 "$dir"
  chmod 0600 "$dir/server.key" "$dir/pwfile"
  runuser -u postgres -- "$velmora_pg_bin/initdb" -D "$dir/data" -U postgres --auth-local=trust \
    --auth-host=scram-sha-256 --pwfile="$dir/pwfile" -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
    { echo "initdb failed: $(tail -5 "$dir/initdb.log")" >&2; return 1; }
  rm -f "$dir/pwfile"
  # A session time zone other than UTC, so a reading that depended on it would show.
  {
    echo "listen_addresses = '127.0.0.1'"
    echo "port = $port"
    echo "unix_socket_directories = '$dir'"
    echo "ssl = on"
    echo "ssl_cert_file = '$dir/server.pem'"
    echo "ssl_key_file = '$dir/server.key'"
    echo "fsync = off"
    echo "synchronous_commit = off"
    echo "full_page_writes = off"
    echo "timezone = 'Europe/Rome'"
    # Two-phase commit across databases is only possible with prepared transactions enabled.
    echo "max_prepared_transactions = 20"
  } >>"$dir/data/postgresql.conf"
  runuser -u postgres -- "$velmora_pg_bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 start >/dev/null 2>&1 ||
    { echo "PostgreSQL did not start: $(tail -5 "$dir/server.log")" >&2; return 1; }
  runuser -u postgres -- "$velmora_pg_bin/psql" -h "$dir" -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 -q \
    -c "CREATE ROLE $user LOGIN PASSWORD '$password'" -c "CREATE DATABASE $database OWNER $user" \
    -c "CREATE DATABASE $database2 OWNER $user" >"$dir/setup.log" 2>&1 ||
    { echo "PostgreSQL set-up failed: $(cat "$dir/setup.log")" >&2; return 1; }

  export VELMORA_PG_HOST=127.0.0.1
  export VELMORA_PG_PORT=$port
  export VELMORA_PG_USER=$user
  export VELMORA_PG_PASSWORD=$password
  export VELMORA_PG_DATABASE=$database
  # A second database on the same server, for transactions that span two resources.
  export VELMORA_PG_DATABASE2=$database2
  export VELMORA_DB_CA_FILE=$velmora_services_state/db-tls/ca.pem
  export -p | grep -E '^declare -x VELMORA_(PG_|DB_CA)' | sed 's/^declare -x /export /' >"$dir/exports.sh"
}

velmora_mysql_stop() {
  velmora_services_kill_pidfile "$velmora_services_state/mysql/mariadbd.pid"
}

velmora_mysql_start() {
  local dir="$velmora_services_state/mysql"
  local user=velmora password=velmora-db-pass database=velmora_test port
  if velmora_services_alive "$dir/mariadbd.pid" && [ -f "$dir/exports.sh" ]; then
    # shellcheck disable=SC1091
    source "$dir/exports.sh"
    (exec 3<>"/dev/tcp/127.0.0.1/$VELMORA_MYSQL_PORT") 2>/dev/null && return 0
  fi
  velmora_services_install mariadb-server mariadb-client openssl || { echo "cannot install mariadb-server" >&2; return 1; }
  velmora_mysql_stop
  rm -rf "$dir"
  mkdir -p "$dir/data"
  velmora_db_tls "$velmora_services_state/db-tls" || return 1
  port=$(velmora_services_free_port "${VELMORA_MYSQL_PORT_WANTED:-39033}") || { echo "no free port for MariaDB" >&2; return 1; }
  cp "$velmora_services_state/db-tls/server.pem" "$velmora_services_state/db-tls/server.key" \
    "$velmora_services_state/db-tls/ca.pem" "$dir/"
  chown -R mysql: "$dir"
  chmod 0700 "$dir"
  chmod 0600 "$dir/server.key"
  mariadb-install-db --no-defaults --user=mysql --datadir="$dir/data" --auth-root-authentication-method=socket \
    --skip-test-db >"$dir/install.log" 2>&1 || { echo "mariadb-install-db failed: $(tail -5 "$dir/install.log")" >&2; return 1; }
  (setsid /usr/sbin/mariadbd --no-defaults --user=mysql --datadir="$dir/data" --socket="$dir/mysqld.sock" \
    --port="$port" --bind-address=127.0.0.1 --pid-file="$dir/mariadbd.pid" --skip-name-resolve \
    --ssl-cert="$dir/server.pem" --ssl-key="$dir/server.key" --ssl-ca="$dir/ca.pem" \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
    --innodb-flush-log-at-trx-commit=0 --log-error="$dir/server.log" >"$dir/mariadbd.out" 2>&1 </dev/null &)
  velmora_services_wait_port "$port" || velmora_services_wait_port "$port" ||
    { echo "MariaDB did not start: $(tail -5 "$dir/server.log")" >&2; return 1; }
  mariadb --no-defaults -S "$dir/mysqld.sock" -u root -e \
    "CREATE USER '$user'@'%' IDENTIFIED BY '$password'; CREATE DATABASE $database CHARACTER SET utf8mb4;
     GRANT ALL ON $database.* TO '$user'@'%';" >"$dir/setup.log" 2>&1 ||
    { echo "MariaDB set-up failed: $(cat "$dir/setup.log")" >&2; return 1; }

  export VELMORA_MYSQL_HOST=127.0.0.1
  export VELMORA_MYSQL_PORT=$port
  export VELMORA_MYSQL_USER=$user
  export VELMORA_MYSQL_PASSWORD=$password
  export VELMORA_MYSQL_DATABASE=$database
  export VELMORA_DB_CA_FILE=$velmora_services_state/db-tls/ca.pem
  export -p | grep -E '^declare -x VELMORA_(MYSQL_|DB_CA)' | sed 's/^declare -x /export /' >"$dir/exports.sh"
}

velmora_odbc_start() {
  local dir="$velmora_services_state/odbc" libdir
  velmora_services_install unixodbc odbc-postgresql libsqliteodbc || { echo "cannot install the ODBC drivers" >&2; return 1; }
  libdir=$(dirname "$(dpkg -L odbc-postgresql | grep -m1 '/psqlodbcw\.so$')")
  [ -f "$libdir/psqlodbcw.so" ] && [ -f "$libdir/libsqlite3odbc.so" ] ||
    { echo "an ODBC driver library is missing from $libdir" >&2; return 1; }
  mkdir -p "$dir"
  # Replaced whole, so that a test reading it meanwhile never sees half of it.
  cat >"$dir/odbcinst.ini.new" <<EOF
[velmora-postgresql]
Description=PostgreSQL Unicode (velmora tests)
Driver=$libdir/psqlodbcw.so

[velmora-sqlite3]
Description=SQLite 3 (velmora tests)
Driver=$libdir/libsqlite3odbc.so

[velmora-missing-library]
Description=A driver whose library is not installed (velmora tests)
Driver=$dir/no-such-driver.so
EOF
  mv -f "$dir/odbcinst.ini.new" "$dir/odbcinst.ini"
  [ -f "$dir/odbc.ini" ] || : >"$dir/odbc.ini"
  export ODBCSYSINI=$dir
  export VELMORA_ODBC_PG_DRIVER=velmora-postgresql
  export VELMORA_ODBC_SQLITE_DRIVER=velmora-sqlite3
  export VELMORA_ODBC_MISSING_DRIVER=velmora-missing-library
  export VELMORA_ODBC_PG_DRIVER_PATH=$libdir/psqlodbcw.so
  export -p | grep -E '^declare -x (ODBCSYSINI|VELMORA_ODBC_)' | sed 's/^declare -x /export /' >"$dir/exports.sh"
}

# SMTP: a small server of ours (scripts/smtp-test-server.py, on python3-aiosmtpd) with three
# listeners on 127.0.0.1 — plain, STARTTLS required, and TLS from the first byte — using the
# database test CA's certificate for "localhost" only; LOGIN/PLAIN for one test user. Each
# message received is stored as one JSON file (envelope, whether logged in, the bytes received
# in base64) in the mail folder. Exports VELMORA_SMTP_HOST, VELMORA_SMTP_PORT (plain),
# VELMORA_SMTP_STARTTLS_PORT, VELMORA_SMTP_TLS_PORT, VELMORA_SMTP_USER, VELMORA_SMTP_PASSWORD,
# VELMORA_SMTP_MAILDIR, VELMORA_SMTP_CA_FILE.
velmora_smtp_stop() {
  velmora_services_kill_pidfile "$velmora_services_state/smtp/server.pid"
}

velmora_smtp_start() {
  local dir="$velmora_services_state/smtp" user=velmoramail password=velmora-mail-pass
  local here=$velmora_services_scripts plain starttls tls
  # A server started from an older copy of the script lacks what newer tests ask of it.
  if velmora_services_alive "$dir/server.pid" && [ -f "$dir/exports.sh" ] &&
    cmp -s "$here/smtp-test-server.py" "$dir/server.py"; then
    # shellcheck disable=SC1091
    source "$dir/exports.sh"
    (exec 3<>"/dev/tcp/127.0.0.1/$VELMORA_SMTP_PORT") 2>/dev/null &&
      (exec 3<>"/dev/tcp/127.0.0.1/$VELMORA_SMTP_TLS_PORT") 2>/dev/null && return 0
  fi
  velmora_services_install python3-aiosmtpd openssl || { echo "cannot install python3-aiosmtpd" >&2; return 1; }
  velmora_smtp_stop
  rm -rf "$dir"
  mkdir -p "$dir/mail"
  chmod 0755 "$dir" "$dir/mail"
  velmora_db_tls "$velmora_services_state/db-tls" || return 1
  cp "$velmora_services_state/db-tls/server.pem" "$velmora_services_state/db-tls/server.key" "$dir/"
  chmod 0600 "$dir/server.key"
  # The server runs from its own copy, so that it does not hang on the checkout that started it.
  cp "$here/smtp-test-server.py" "$dir/server.py"
  plain=$(velmora_services_free_port "${VELMORA_SMTP_PORT_WANTED:-39025}") || return 1
  starttls=$(velmora_services_free_port $((plain + 1))) || return 1
  tls=$(velmora_services_free_port $((starttls + 1))) || return 1
  (setsid /usr/bin/python3 "$dir/server.py" --plain-port "$plain" --starttls-port "$starttls" --tls-port "$tls" \
    --cert "$dir/server.pem" --key "$dir/server.key" --maildir "$dir/mail" --user "$user" --password "$password" \
    >"$dir/server.log" 2>&1 </dev/null & echo $! >"$dir/server.pid")
  velmora_services_wait_port "$plain" && velmora_services_wait_port "$tls" ||
    { echo "the SMTP server did not start: $(tail -5 "$dir/server.log")" >&2; return 1; }

  export VELMORA_SMTP_HOST=localhost
  export VELMORA_SMTP_PORT=$plain
  export VELMORA_SMTP_STARTTLS_PORT=$starttls
  export VELMORA_SMTP_TLS_PORT=$tls
  export VELMORA_SMTP_USER=$user
  export VELMORA_SMTP_PASSWORD=$password
  export VELMORA_SMTP_MAILDIR=$dir/mail
  export VELMORA_SMTP_CA_FILE=$velmora_services_state/db-tls/ca.pem
  export -p | grep -E '^declare -x VELMORA_SMTP_' | sed 's/^declare -x /export /' >"$dir/exports.sh"
}

velmora_ldap_stop() {
  velmora_services_kill_pidfile "$velmora_services_state/ldap/slapd.pid"
}

velmora_ldap_start() {
  local dir="$velmora_services_state/ldap"
  local base=dc=velmora,dc=test admin_pw=velmora-ldap-admin service_pw=velmora-ldap-service port sport n
  if velmora_services_alive "$dir/slapd.pid" && [ -f "$dir/exports.sh" ]; then
    # shellcheck disable=SC1091
    source "$dir/exports.sh"
    (exec 3<>"/dev/tcp/127.0.0.1/$VELMORA_LDAP_PORT") 2>/dev/null && return 0
  fi
  velmora_services_install slapd ldap-utils openssl || { echo "cannot install slapd" >&2; return 1; }
  velmora_ldap_stop
  rm -rf "$dir"
  mkdir -p "$dir/data"
  chmod 0700 "$dir"
  velmora_db_tls "$velmora_services_state/db-tls" || return 1
  # The client library checks a "localhost" URL against the machine's own name, so the
  # directory's certificate (from the same CA) names both; an IP address stays unnamed, which
  # shows the host-name check failing.
  local tls="$velmora_services_state/db-tls"
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$dir/server.key" -out "$dir/server.csr" \
    >/dev/null 2>&1 || return 1
  printf 'subjectAltName=DNS:localhost,DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    "$(hostname -f 2>/dev/null || hostname)" >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAserial "$dir/ca.srl" \
    -CAcreateserial -days 30 -extfile "$dir/server.ext" -out "$dir/server.pem" >/dev/null 2>&1 || return 1
  chmod 0600 "$dir/server.key"
  port=$(velmora_services_free_port "${VELMORA_LDAP_PORT_WANTED:-39389}") || { echo "no free port for slapd" >&2; return 1; }
  sport=$(velmora_services_free_port "${VELMORA_LDAPS_PORT_WANTED:-39636}") || { echo "no free port for slapd" >&2; return 1; }
  cat >"$dir/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
modulepath /usr/lib/ldap
moduleload back_mdb
moduleload memberof
pidfile $dir/slapd.pid
TLSCACertificateFile $velmora_services_state/db-tls/ca.pem
TLSCertificateFile $dir/server.pem
TLSCertificateKeyFile $dir/server.key
sizelimit 1000
database mdb
maxsize 67108864
suffix "$base"
rootdn "cn=admin,$base"
rootpw $admin_pw
directory $dir/data
overlay memberof
access to attrs=userPassword by anonymous auth by * none
access to * by * read
CONF
  (setsid /usr/sbin/slapd -f "$dir/slapd.conf" -h "ldap://127.0.0.1:$port/ ldaps://127.0.0.1:$sport/" \
    >"$dir/slapd.out" 2>&1 </dev/null &)
  velmora_services_wait_port "$port" || { echo "slapd did not start: $(tail -5 "$dir/slapd.out")" >&2; return 1; }
  {
    printf 'dn: %s\nobjectClass: dcObject\nobjectClass: organization\no: velmora\ndc: velmora\n\n' "$base"
    for n in people contractors groups services; do
      printf 'dn: ou=%s,%s\nobjectClass: organizationalUnit\nou: %s\n\n' "$n" "$base" "$n"
    done
    printf 'dn: cn=service,ou=services,%s\nobjectClass: inetOrgPerson\ncn: service\nsn: service\nuserPassword: %s\n\n' \
      "$base" "$service_pw"
    for n in $(seq -w 1 30); do
      printf 'dn: uid=user%s,ou=people,%s\nobjectClass: inetOrgPerson\nuid: user%s\ncn: User %s\nsn: U%s\nmail: user%s@velmora.test\nuserPassword: pw-user%s\n' \
        "$n" "$base" "$n" "$n" "$n" "$n" "$n"
      # A multi-valued text attribute and a value that is not UTF-8.
      [ "$n" = 01 ] && printf 'description: a\ndescription: b\ndescription: c\njpegPhoto:: /9j/4AAQ//8=\n'
      printf '\n'
    done
    printf 'dn: uid=dup,ou=people,%s\nobjectClass: inetOrgPerson\nuid: dup\ncn: dup1\nsn: d\nuserPassword: pw-dup\n\n' "$base"
    printf 'dn: uid=dup,ou=contractors,%s\nobjectClass: inetOrgPerson\nuid: dup\ncn: dup2\nsn: d\nuserPassword: pw-dup\n\n' "$base"
    printf 'dn: cn=staff,ou=groups,%s\nobjectClass: groupOfNames\ncn: staff\nmember: uid=user01,ou=people,%s\nmember: uid=user02,ou=people,%s\n\n' \
      "$base" "$base" "$base"
  } >"$dir/seed.ldif"
  ldapadd -x -H "ldap://127.0.0.1:$port" -D "cn=admin,$base" -w "$admin_pw" -f "$dir/seed.ldif" >"$dir/seed.log" 2>&1 ||
    { echo "slapd seeding failed: $(tail -5 "$dir/seed.log")" >&2; return 1; }

  export VELMORA_LDAP_HOST=127.0.0.1
  export VELMORA_LDAP_PORT=$port
  export VELMORA_LDAPS_PORT=$sport
  export VELMORA_LDAP_BASE_DN=$base
  export VELMORA_LDAP_SERVICE_DN=cn=service,ou=services,$base
  export VELMORA_LDAP_SERVICE_PASSWORD=$service_pw
  export VELMORA_LDAP_CA_FILE=$velmora_services_state/db-tls/ca.pem
  export -p | grep -E '^declare -x VELMORA_LDAPS?_' | sed 's/^declare -x /export /' >"$dir/exports.sh"
}

# MQTT: a private mosquitto on 127.0.0.1 with a plain listener and a TLS listener (the
# database test CA's certificate for "localhost" only), both requiring the one test user of its
# password file. Exports VELMORA_MQTT_HOST, VELMORA_MQTT_PORT, VELMORA_MQTT_TLS_PORT,
# VELMORA_MQTT_USER, VELMORA_MQTT_PASSWORD and VELMORA_MQTT_CA_FILE. Ports default to 39883 and
# 39884 (VELMORA_MQTT_PORT_WANTED, VELMORA_MQTT_TLS_PORT_WANTED move them).
velmora_mqtt_stop() {
  velmora_services_kill_pidfile "$velmora_services_state/mqtt/mosquitto.pid"
}

velmora_mqtt_start() {
  local dir="$velmora_services_state/mqtt" user=velmoramqtt password=velmora-mqtt-pass port tport
  if velmora_services_alive "$dir/mosquitto.pid" && [ -f "$dir/exports.sh" ]; then
    # shellcheck disable=SC1091
    source "$dir/exports.sh"
    (exec 3<>"/dev/tcp/127.0.0.1/$VELMORA_MQTT_PORT") 2>/dev/null &&
      (exec 3<>"/dev/tcp/127.0.0.1/$VELMORA_MQTT_TLS_PORT") 2>/dev/null && return 0
  fi
  velmora_services_install mosquitto openssl || { echo "cannot install mosquitto" >&2; return 1; }
  velmora_mqtt_stop
  rm -rf "$dir"
  mkdir -p "$dir"
  velmora_db_tls "$velmora_services_state/db-tls" || return 1
  cp "$velmora_services_state/db-tls/server.pem" "$velmora_services_state/db-tls/server.key" \
    "$velmora_services_state/db-tls/ca.pem" "$dir/"
  : >"$dir/passwd"
  mosquitto_passwd -b "$dir/passwd" "$user" "$password" || { echo "mosquitto_passwd failed" >&2; return 1; }
  port=$(velmora_services_free_port "${VELMORA_MQTT_PORT_WANTED:-39883}") || { echo "no free port for mosquitto" >&2; return 1; }
  tport=$(velmora_services_free_port "${VELMORA_MQTT_TLS_PORT_WANTED:-$((port + 1))}") ||
    { echo "no free port for mosquitto" >&2; return 1; }
  [ "$tport" = "$port" ] && { tport=$(velmora_services_free_port $((port + 1))) || return 1; }
  cat >"$dir/mosquitto.conf" <<CONF
persistence false
log_dest file $dir/mosquitto.log
allow_anonymous false
password_file $dir/passwd
listener $port 127.0.0.1
listener $tport 127.0.0.1
cafile $dir/ca.pem
certfile $dir/server.pem
keyfile $dir/server.key
CONF
  # Started as root, the broker drops to its own user, which must read its files.
  if id mosquitto >/dev/null 2>&1; then chown -R mosquitto "$dir"; fi
  chmod 0700 "$dir"
  chmod 0600 "$dir/server.key" "$dir/passwd"
  (setsid /usr/sbin/mosquitto -c "$dir/mosquitto.conf" >"$dir/mosquitto.out" 2>&1 </dev/null &
    echo $! >"$dir/mosquitto.pid")
  velmora_services_wait_port "$port" && velmora_services_wait_port "$tport" ||
    { echo "mosquitto did not start: $(tail -5 "$dir/mosquitto.out" "$dir/mosquitto.log" 2>/dev/null)" >&2; return 1; }

  export VELMORA_MQTT_HOST=127.0.0.1
  export VELMORA_MQTT_PORT=$port
  export VELMORA_MQTT_TLS_PORT=$tport
  export VELMORA_MQTT_USER=$user
  export VELMORA_MQTT_PASSWORD=$password
  export VELMORA_MQTT_CA_FILE=$velmora_services_state/db-tls/ca.pem
  export -p | grep -E '^declare -x VELMORA_MQTT_' | sed 's/^declare -x /export /' >"$dir/exports.sh"
}

# Kafka REST proxy: a small peer of ours (scripts/kafka-rest-test-server.py, Python standard
# library only) on 127.0.0.1 with the v2 endpoints the Kafka kinds use over in-memory topics,
# consumer groups and instances, plus /_test/ routes the tests read and steer. Exports
# VELMORA_KAFKA_REST_URL (no trailing slash). The port defaults to 39082
# (VELMORA_KAFKA_REST_PORT_WANTED moves it).
velmora_kafka_rest_stop() {
  velmora_services_kill_pidfile "$velmora_services_state/kafka-rest/server.pid"
}

velmora_kafka_rest_start() {
  local dir="$velmora_services_state/kafka-rest" here=$velmora_services_scripts port
  if velmora_services_alive "$dir/server.pid" && [ -f "$dir/exports.sh" ]; then
    # shellcheck disable=SC1091
    source "$dir/exports.sh"
    (exec 3<>"/dev/tcp/127.0.0.1/${VELMORA_KAFKA_REST_URL##*:}") 2>/dev/null && return 0
  fi
  velmora_services_install python3 || { echo "cannot install python3" >&2; return 1; }
  velmora_kafka_rest_stop
  rm -rf "$dir"
  mkdir -p "$dir"
  # The server runs from its own copy, so that it does not hang on the checkout that started it.
  cp "$here/kafka-rest-test-server.py" "$dir/server.py"
  port=$(velmora_services_free_port "${VELMORA_KAFKA_REST_PORT_WANTED:-39082}") || return 1
  (setsid /usr/bin/python3 "$dir/server.py" --port "$port" >"$dir/server.log" 2>&1 </dev/null & echo $! >"$dir/server.pid")
  velmora_services_wait_port "$port" ||
    { echo "the Kafka REST proxy peer did not start: $(tail -5 "$dir/server.log")" >&2; return 1; }

  export VELMORA_KAFKA_REST_URL=http://127.0.0.1:$port
  export -p | grep -E '^declare -x VELMORA_KAFKA_REST_' | sed 's/^declare -x /export /' >"$dir/exports.sh"
}

velmora_stomp_stop() {
  velmora_services_kill_pidfile "$velmora_services_state/stomp/broker.pid"
}

velmora_stomp_start() {
  local dir="$velmora_services_state/stomp" user=velmoramq password=velmora-mq-pass port
  if velmora_services_alive "$dir/broker.pid" && [ -f "$dir/exports.sh" ]; then
    # shellcheck disable=SC1091
    source "$dir/exports.sh"
    (exec 3<>"/dev/tcp/127.0.0.1/$VELMORA_STOMP_PORT") 2>/dev/null && return 0
  fi
  velmora_services_install activemq || { echo "cannot install activemq" >&2; return 1; }
  velmora_stomp_stop
  rm -rf "$dir"
  mkdir -p "$dir/conf" "$dir/data"
  chmod 0700 "$dir"
  port=$(velmora_services_free_port "${VELMORA_STOMP_PORT_WANTED:-39613}") || { echo "no free port for ActiveMQ" >&2; return 1; }
  cp /etc/activemq/instances-available/main/log4j2.properties "$dir/conf/"
  cat >"$dir/conf/activemq.xml" <<CONF
<beans xmlns="http://www.springframework.org/schema/beans" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
  xsi:schemaLocation="http://www.springframework.org/schema/beans http://www.springframework.org/schema/beans/spring-beans.xsd
  http://activemq.apache.org/schema/core http://activemq.apache.org/schema/core/activemq-core.xsd">
  <broker xmlns="http://activemq.apache.org/schema/core" brokerName="velmora-test" useJmx="false" persistent="false"
          dataDirectory="$dir/data">
    <plugins>
      <simpleAuthenticationPlugin anonymousAccessAllowed="false">
        <users><authenticationUser username="$user" password="$password" groups="users"/></users>
      </simpleAuthenticationPlugin>
    </plugins>
    <systemUsage><systemUsage>
      <memoryUsage><memoryUsage limit="64 mb"/></memoryUsage>
      <tempUsage><tempUsage limit="256 mb"/></tempUsage>
      <storeUsage><storeUsage limit="256 mb"/></storeUsage>
    </systemUsage></systemUsage>
    <transportConnectors>
      <transportConnector name="stomp" uri="stomp://127.0.0.1:$port"/>
    </transportConnectors>
  </broker>
</beans>
CONF
  (setsid java -Xms32m -Xmx256m --add-opens java.base/java.lang=ALL-UNNAMED --add-opens java.base/java.util=ALL-UNNAMED \
    --add-opens java.base/java.net=ALL-UNNAMED -Dactivemq.classpath="$dir/conf:" -Dactivemq.home=/usr/share/activemq \
    -Dactivemq.base="$dir" -Dactivemq.conf="$dir/conf" -Dactivemq.data="$dir/data" \
    -jar /usr/share/activemq/bin/activemq.jar start "xbean:file:$dir/conf/activemq.xml" \
    >"$dir/broker.log" 2>&1 </dev/null & echo $! >"$dir/broker.pid")
  # The JVM takes a while to come up on a busy machine.
  local i
  for i in $(seq 1 12); do
    velmora_services_wait_port "$port" && break
    velmora_services_alive "$dir/broker.pid" || break
  done
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null ||
    { echo "ActiveMQ did not start: $(tail -5 "$dir/broker.log")" >&2; return 1; }

  export VELMORA_STOMP_HOST=127.0.0.1
  export VELMORA_STOMP_PORT=$port
  export VELMORA_STOMP_USER=$user
  export VELMORA_STOMP_PASSWORD=$password
  export -p | grep -E '^declare -x VELMORA_STOMP_' | sed 's/^declare -x /export /' >"$dir/exports.sh"
}

# Starts and stops of several test runs on one machine take turns. The lock is held by a flock
# process around a child shell that does the work, never by the shell that sources this script:
# the daemons started here would inherit a descriptor of that shell and keep the lock after a
# start that died half way, and the stop in the caller's exit trap would then wait forever.
velmora_services_locked() {
  mkdir -p "$velmora_services_state"
  flock -o "$velmora_services_state/.lock" bash "$velmora_services_self" "$1"
}

case "$velmora_services_action" in
  start)
    velmora_services_locked start-locked ||
      echo "test-services: starting the peers stopped half way; the tests of those not started will fail" >&2
    # Each peer that started left its exports beside its state; one that did not has none.
    for velmora_services_exports in "$velmora_services_state"/*/exports.sh; do
      # shellcheck disable=SC1090
      [ -f "$velmora_services_exports" ] && source "$velmora_services_exports"
    done
    unset velmora_services_exports
    export VELMORA_TEST_SERVICES=started
    ;;
  stop) velmora_services_locked stop-locked ;;
  start-locked)
    set -euo pipefail
    velmora_ftp_start || echo "test-services: the FTP/SFTP peers did not start; their tests will fail" >&2
    velmora_pg_start || echo "test-services: PostgreSQL did not start; its tests will fail" >&2
    velmora_mysql_start || echo "test-services: MariaDB did not start; its tests will fail" >&2
    velmora_odbc_start || echo "test-services: the ODBC drivers are not set up; their tests will fail" >&2
    velmora_smtp_start || echo "test-services: the SMTP server did not start; the mail tests will fail" >&2
    velmora_ldap_start || echo "test-services: slapd did not start; its tests will fail" >&2
    velmora_mqtt_start || echo "test-services: mosquitto did not start; the MQTT tests will fail" >&2
    velmora_kafka_rest_start || echo "test-services: the Kafka REST proxy peer did not start; the Kafka tests will fail" >&2
    velmora_stomp_start || echo "test-services: ActiveMQ did not start; the STOMP tests will fail" >&2
    velmora_services_favour
    ;;
  stop-locked)
    velmora_ftp_stop
    velmora_pg_stop
    velmora_mysql_stop
    velmora_smtp_stop
    velmora_ldap_stop
    velmora_mqtt_stop
    velmora_kafka_rest_stop
    velmora_stomp_stop
    ;;
  *) echo "usage: test-services.sh start|stop" >&2; return 2 2>/dev/null || exit 2 ;;
esac
