#!/usr/bin/env bash
# Installs every Debian package the runner needs and builds the release preset.
# Safe to run again: apt only installs what is missing, the build is incremental.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates tzdata
  nlohmann-json3-dev libfmt-dev libssl-dev libre2-dev libicu-dev
  libhowardhinnant-date-dev libasio-dev
  libpq-dev libmariadb-dev unixodbc-dev libsqlite3-dev libssh2-1-dev zlib1g-dev
  libzip-dev libcurl4-openssl-dev libcpp-httplib-dev libmosquitto-dev libldap2-dev
  libxlsxwriter-dev libfreexl-dev libmimalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mawk time
  python3-openpyxl
  chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cd "$here"
cmake --preset release >/dev/null
cmake --build --preset release
