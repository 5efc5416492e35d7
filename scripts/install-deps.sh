#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Tolvane
# needs. Packages already present are skipped, so a second run is quick.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  # libraries
  libcurl4-openssl-dev libssl-dev zlib1g-dev libminizip-dev libdeflate-dev
  libsystemd-dev
  # manual pages, the Debian packages and their check
  help2man debhelper dh-python dpkg-dev fakeroot lintian
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  # yarrowby status --json
  nlohmann-json3-dev
  clang libclang-rt-14-dev
  # the SFTP transport (ssh), and real peers for the network tests
  # (sshd, ssh-agent); libssh only for bench_sftp's comparison
  openssh-server openssh-client python3 python3-pyftpdlib python3-aiosmtpd libssh-dev
  openssl
  # the Python module's type hints checked
  python3-mypy
  # foreign zip tools the archive tests check against
  zip unzip libarchive-tools perl
  # the operator window and its tests
  qt6-base-dev xvfb xauth imagemagick fonts-dejavu-core
  # the user unit's tests: a systemd user manager and journald of a test
  # account (setpriv, nsenter and useradd come with util-linux and passwd)
  systemd util-linux passwd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
