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
velmora_services_action=${1:-start}
velmora_services_state=${VELMORA_SERVICES_DIR:-/tmp/velmora-test-services}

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

# Starts and stops of several test runs on one machine take turns.
velmora_services_lock() {
  mkdir -p "$velmora_services_state"
  exec {velmora_services_lock_fd}>"$velmora_services_state/.lock"
  flock "$velmora_services_lock_fd"
}
velmora_services_unlock() {
  flock -u "$velmora_services_lock_fd"
  exec {velmora_services_lock_fd}>&-
}

case "$velmora_services_action" in
  start)
    velmora_services_lock
    velmora_ftp_start || echo "test-services: the FTP/SFTP peers did not start; their tests will fail" >&2
    velmora_services_unlock
    export VELMORA_TEST_SERVICES=started
    ;;
  stop)
    velmora_services_lock
    velmora_ftp_stop
    velmora_services_unlock
    ;;
  *) echo "usage: test-services.sh start|stop" >&2; return 2 2>/dev/null || exit 2 ;;
esac
