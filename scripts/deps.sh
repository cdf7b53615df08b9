#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
set -euo pipefail
packages=(build-essential cmake pkg-config qt6-base-dev libftdi1-dev libgtest-dev libgmock-dev
          libsqlite3-dev sqlite3 libpq-dev postgresql nettle-dev nlohmann-json3-dev
          libbenchmark-dev clang libclang-rt-14-dev xvfb xauth umockdev libumockdev-dev time
          help2man imagemagick desktop-file-utils lintian file dpkg-dev
          systemd openssl man-db groff-base # verify of the sync units, the TLS test's CA, man --warnings
          xdg-utils # the default help browser, /usr/bin/xdg-open
          chromium zlib1g-dev # report's page drawn headless, and the test that reads the picture
          iproute2 # the name-lookup test's own network namespace
          python3 python3-pytest python3-jsonschema # the Python package and its tests
          libtomlplusplus-dev # recipes
          xdotool openbox # the station window driven under Xvfb
          python3-setuptools python3-venv python3-pip python3-build python3-mypy) # its build, install and types
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
