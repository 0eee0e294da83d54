#!/bin/sh
# Builds tessel and the C++ tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs the C++ tests and the testthat suite
# under them. Any report fails (exit status 1), also one from a child R
# process: every report is written to a log under build/sanitize/logs.
#
#   sh tools/run_sanitized.sh
#
# The package goes into a private library (build/sanitize/lib), so the
# normal installation is untouched. R itself is not instrumented: it runs
# with the sanitizer runtimes preloaded, and leak detection is off for it
# (R frees little at exit by design); the C++ tests check leaks.
set -eu
cd "$(dirname "$0")/.."

out="$PWD/build/sanitize"
logs="$out/logs"
rm -rf "$logs" "$out/lib"
mkdir -p "$logs" "$out/lib"

asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
for lib in "$asan" "$ubsan"; do
  if [ ! -e "$lib" ]; then
    echo "sanitizer runtime not found ($lib); see tools/setup.sh" >&2
    exit 1
  fi
done

# The test discovery at build time runs the test binary too.
LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp:print_suppressions=0"
export LSAN_OPTIONS

flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"

# C++ tests, leaks included.
cmake -S tests/cpp -B "$out/cpp" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  >/dev/null
cmake --build "$out/cpp" -j"$(nproc)" >/dev/null
(cd "$out/cpp" &&
  ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:log_path=$logs/cpp" \
  UBSAN_OPTIONS="print_stacktrace=1:log_path=$logs/cpp" \
  ctest --output-on-failure) || {
  cat "$logs"/cpp* 2>/dev/null >&2 || true
  exit 1
}

# The package, through a private Makevars.
cat > "$out/Makevars" <<EOF
CFLAGS = $flags
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
EOF
R_MAKEVARS_USER="$out/Makevars" MAKEFLAGS="-j$(nproc)" \
  R CMD INSTALL --preclean --no-test-load --library="$out/lib" . \
  >"$out/install.log" 2>&1 || { cat "$out/install.log" >&2; exit 1; }
# The in-tree objects are sanitized now; the next normal build must redo them.
find src \( -name "*.o" -o -name "*.so" \) -delete

R_LIBS="$out/lib${R_LIBS:+:$R_LIBS}"
export R_LIBS
LD_PRELOAD="$asan $ubsan"
# Tests ask for vectors larger than memory on purpose: R must see its
# allocation fail, as it does without the sanitizer.
ASAN_OPTIONS="detect_leaks=0:detect_stack_use_after_return=1:allocator_may_return_null=1:log_path=$logs/r"
UBSAN_OPTIONS="print_stacktrace=1:log_path=$logs/r"
export LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS
status=0
Rscript -e 'res <- as.data.frame(testthat::test_dir("tests/testthat", package = "tessel", load_package = "installed", reporter = "summary", stop_on_failure = TRUE))' ||
  status=1
# TESSEL_FUZZ holds the fuzz driver's arguments, to run it here too.
if [ -n "${TESSEL_FUZZ:-}" ]; then
  # shellcheck disable=SC2086
  Rscript tests/fuzz/fuzz.R $TESSEL_FUZZ || status=1
fi
unset LD_PRELOAD

# A refused oversized allocation is the behaviour asked for above, noted as
# a warning; any other line is a report.
for log in "$logs"/*; do
  [ -e "$log" ] || continue
  if grep -v -q "WARNING: AddressSanitizer failed to allocate" "$log"; then
    echo "sanitizer reports:" >&2
    cat "$log" >&2
    status=1
  fi
done
exit $status
