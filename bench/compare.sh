#!/bin/sh
# Side-by-side efficiency against JAGS and Stan (see bench/compare/run.R):
#   sh bench/compare.sh [model ...] [--quick]
# Installs the peers from Debian's packages when missing (as root). rstan
# compiles against Boost under BH's include directory, which Debian's
# r-cran-bh does not ship: it is pointed at the system's Boost here.
set -eu
cd "$(dirname "$0")/.."
sh tools/setup.sh
for p in jags r-cran-rjags r-cran-rstan; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p"
  fi
done
bh=$(Rscript -e 'cat(system.file(package = "BH"))')
if [ -n "$bh" ] && [ ! -e "$bh/include/boost" ]; then
  mkdir -p "$bh/include"
  ln -s /usr/include/boost "$bh/include/boost"
fi
if [ -n "${TESSEL_LIB:-}" ]; then
  R_LIBS="$TESSEL_LIB${R_LIBS:+:$R_LIBS}"
  export R_LIBS
fi
Rscript bench/compare/run.R "$@"
