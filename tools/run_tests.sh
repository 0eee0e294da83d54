#!/bin/sh
# Sets up tessel and runs every test: the C++ engine tests, then the R tests.
set -eu
cd "$(dirname "$0")/.."
sh tools/setup.sh
sh tools/check_objects.sh

cmake -S tests/cpp -B build/cpp -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpp -j"$(nproc)" >/dev/null
(cd build/cpp && ctest --output-on-failure)

if [ -n "${TESSEL_LIB:-}" ]; then
  R_LIBS="$TESSEL_LIB${R_LIBS:+:$R_LIBS}"
  export R_LIBS
fi
Rscript -e 'res <- as.data.frame(testthat::test_dir("tests/testthat", package = "tessel", load_package = "installed", reporter = "summary", stop_on_failure = TRUE))'
