#!/bin/sh
# Installs what tessel needs on a Debian machine (as root), then the package.
set -eu
cd "$(dirname "$0")/.."

packages="r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-bh libboost-dev \
  r-cran-rcppprogress r-cran-coda r-cran-testthat r-cran-knitr r-cran-rmarkdown \
  pandoc jags r-cran-rjags cmake g++ make googletest libgtest-dev \
  libbenchmark-dev libarmadillo-dev r-cran-posterior r-cran-future \
  r-cran-future.apply r-cran-parallelly r-cran-loo r-cran-bayesplot \
  r-cran-codetools r-cran-nlme r-cran-lme4 r-cran-mass libasan8 libubsan1 \
  zlib1g-dev ${TESSEL_EXTRA_PACKAGES:-}"

missing=""
for p in $packages; do
  case $p in
  *[!a-z0-9.+-]*)
    echo "not a Debian package name: $p" >&2
    exit 1
    ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "tessel needs these Debian packages:$missing (run this script as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi

# TESSEL_LIB installs into a private library (development side by side).
lib_flag=""
if [ -n "${TESSEL_LIB:-}" ]; then
  mkdir -p "$TESSEL_LIB"
  lib_flag="--library=$TESSEL_LIB"
fi
# shellcheck disable=SC2086
MAKEFLAGS="-j$(nproc)" R CMD INSTALL --preclean --no-test-load $lib_flag . >/dev/null 2>build-install.log ||
  { cat build-install.log >&2; exit 1; }
rm -f build-install.log
