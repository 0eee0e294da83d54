#!/bin/sh
# Builds the benchmarks in build/bench (-O2) and runs them, then the R-level
# benchmarks of the installed package. Prints, in order:
#   kernels: every Google Benchmark case named "<case> | <variant>", from all
#            programs, in one table: each variant's median time and its ratio
#            to the case's "reference" variant (a plain loop);
#   programs whose benchmarks are not named so, with their own report;
#   memory:  peak resident memory of long runs against their traces
#            (bench/memory.R);
#   floor and growth: the library against a plain C++ loop of its joint move,
#            and cost per data row from 10^3 to 10^6 rows (bench/floor.R).
# The R benchmarks use the tessel installed in TESSEL_LIB (or R's library):
#   TESSEL_LIB=/path/to/lib sh tools/setup.sh && TESSEL_LIB=/path/to/lib sh bench/run.sh
# Extra arguments go to every benchmark program, e.g.
#   sh bench/run.sh --benchmark_filter=normal
# BENCH_SKIP_R=1 runs the C++ programs only.
# bench/stress.R then checks memory and time per run over many runs.
set -eu
cd "$(dirname "$0")/.."

cmake -S bench -B build/bench -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
cmake --build build/bench -j"$(nproc)" >/dev/null

echo "cores: $(nproc)"
csv=build/bench/kernels.csv
: >"$csv"
for program in build/bench/bench_*; do
  [ -x "$program" ] || continue
  if ! "$program" --benchmark_list_tests "$@" 2>/dev/null | grep -q ' | '; then
    echo "== $(basename "$program")"
    "$program" "$@"
    continue
  fi
  "$program" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving=true --benchmark_format=csv "$@" \
    2>/dev/null >>"$csv"
done

echo "== kernels: median CPU time of 5 repetitions; ratio to the plain loop (reference)"
printf "%-48s %-12s %12s %8s\n" "case" "variant" "median ns" "ratio"
awk -F, '
  function unit(u) { return u == "us" ? 1e3 : u == "ms" ? 1e6 : u == "s" ? 1e9 : 1 }
  $1 ~ /_median"?$/ {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
    split(name, part, / \| /)
    key = part[1]; variant = part[2]
    if (!(key in seen)) { seen[key] = 1; keys[++ncase] = key }
    if (!((key, variant) in ns)) vars[key] = vars[key] " " variant
    ns[key, variant] = $4 * unit($5)  # CPU time: the machine is shared
  }
  END {
    for (c = 1; c <= ncase; c++) {
      key = keys[c]; n = split(vars[key], v, " ")
      ref = ns[key, "reference"]
      for (i = 1; i <= n; i++) {
        t = ns[key, v[i]]
        printf "%s|%d|%-48s %-12s %12.1f %8s\n", key, (v[i] != "reference"), key,
          v[i], t, (ref > 0 ? sprintf("%.3f", t / ref) : "-")
      }
    }
  }' "$csv" | sort -t'|' -k1,1 -k2,2n | cut -d'|' -f3

[ "${BENCH_SKIP_R:-}" = "1" ] && exit 0
if [ -n "${TESSEL_LIB:-}" ]; then
  R_LIBS="$TESSEL_LIB${R_LIBS:+:$R_LIBS}"
  export R_LIBS
fi
echo "== memory"
Rscript bench/memory.R
Rscript bench/floor.R
echo "== stress (bench/stress.R)"
Rscript bench/stress.R
