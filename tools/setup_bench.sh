#!/bin/sh
# Installs what the side-by-side benchmarks (bench/compare.sh) need beyond
# tools/setup.sh, as root: Stan's R interface, large enough to keep out of
# the test set-up. JAGS and rjags come with tools/setup.sh.
set -eu
cd "$(dirname "$0")/.."
sh tools/setup.sh

packages="r-cran-rstan"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "the benchmarks need these Debian packages:$missing (run this script as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi
