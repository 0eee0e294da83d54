#!/bin/sh
# Installs what the side-by-side benchmarks (bench/compare.sh) need beyond
# the tests, as root: Stan's R interface and MCMCpack, large enough
# to keep out of the test set-up (JAGS and rjags come with it), then the
# package.
set -eu
cd "$(dirname "$0")/.."
TESSEL_EXTRA_PACKAGES="r-cran-rstan r-cran-mcmcpack" sh tools/setup.sh
