#!/bin/sh
# Runs testthat files under valgrind's leak checker against the installed
# tessel and fails if any block is definitely lost with a frame of tessel's
# shared library on its allocation stack (R's own allocations at exit are
# not counted). Slow (30x to 50x): by default the files that drive failure
# paths.
#
#   sh tools/run_valgrind.sh [test-file ...]
set -eu
cd "$(dirname "$0")/.."
if ! command -v valgrind >/dev/null 2>&1; then
  echo "valgrind is not installed (apt-get install valgrind)" >&2
  exit 1
fi
if [ "$#" -eq 0 ]; then
  set -- test-reliability.R test-r-deterministic.R test-entry-points.R \
    test-interrupt.R
fi
out="$PWD/build/valgrind"
mkdir -p "$out"
status=0
for file in "$@"; do
  name=$(basename "$file" .R)
  rm -f "$out/$name".*.log
  # Children too: the failure-path tests run R in child processes.
  R -d "valgrind --leak-check=full --show-leak-kinds=definite --num-callers=30 --trace-children=yes --log-file=$out/$name.%p.log" \
    --vanilla --slave -e "invisible(testthat::test_file('tests/testthat/$(basename "$file")', package = 'tessel', load_package = 'installed', reporter = 'summary'))" \
    >"$out/$name.out" 2>&1 || status=1
  # A loss record runs from its "definitely lost" line to the next blank
  # line; it counts when tessel's library is on its stack.
  lost=$(awk '/definitely lost in loss record/ { rec = 1; hit = 0; next }
    rec && /tessel\.so/ { hit = 1 }
    rec && /^==[0-9]+== *$/ { if (hit) n++; rec = 0 }
    END { print n + 0 }' "$out/$name".*.log)
  processes=$(grep -l 'definitely lost:\|All heap blocks were freed' "$out/$name".*.log | wc -l)
  bytes=$(grep -ho 'definitely lost: [0-9,]* bytes' "$out/$name".*.log |
    tr -d , | awk '{ s += $3 } END { print s + 0 }')
  echo "valgrind: $file: $processes R processes, $bytes bytes definitely lost in all, $lost record(s) through tessel"
  if [ "$lost" -ne 0 ]; then
    status=1
  fi
done
exit "$status"
