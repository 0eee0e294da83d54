#!/bin/sh
# Installs what the side-by-side benchmarks (bench/compare.sh) need beyond
# the tests, as root: Stan's R interface, MCMCpack, rstanarm and brms, large enough
# to keep out of the test set-up (JAGS and rjags come with it), then the
# package.
set -eu
cd "$(dirname "$0")/.."
TESSEL_EXTRA_PACKAGES="r-cran-rstan r-cran-mcmcpack r-cran-rstanarm r-cran-brms" sh tools/setup.sh
