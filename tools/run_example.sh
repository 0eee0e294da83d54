#!/bin/sh
# Sets up tessel and runs the example model.
set -eu
cd "$(dirname "$0")/.."
sh tools/setup.sh
Rscript examples/regression.R
