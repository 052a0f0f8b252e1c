#!/usr/bin/env bash
# Installs every package the build and the tests need, skipping what is present.
# Idempotent; safe to run on every build. Needs root (or sudo) for apt-get.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ clang ccache pkg-config
  unixodbc unixodbc-dev odbcinst zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libssl-dev openssl ca-certificates
  freetds-bin tdsodbc python3-pyodbc libdbd-odbc-perl
  openssh-server openssh-client iproute2
  squid tinyproxy
  locales
  dpkg-dev lintian
  qt6-base-dev fonts-dejavu-core
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
