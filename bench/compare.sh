#!/bin/sh
# Side-by-side efficiency against JAGS and Stan (see bench/compare/run.R):
#   sh bench/compare.sh [model ...] [--quick]
# Installs the peers from Debian's packages when missing (as root, through
# tools/setup_bench.sh).
set -eu
cd "$(dirname "$0")/.."
sh tools/setup_bench.sh
if [ -n "${TESSEL_LIB:-}" ]; then
  R_LIBS="$TESSEL_LIB${R_LIBS:+:$R_LIBS}"
  export R_LIBS
fi
Rscript bench/compare/run.R "$@"
