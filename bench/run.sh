#!/bin/sh
# Builds the benchmarks in build/bench (-O2) and runs them, printing for each
# case the time of every variant relative to the case's "reference" variant.
#
# A benchmark is named "<case> | <variant>"; one variant per case is called
# "reference". A program whose benchmarks are not named so runs as it is and
# prints its own report. Extra arguments go to every benchmark program, e.g.
#   sh bench/run.sh --benchmark_filter=normal
# Then bench/stress.R runs against the installed package (TESSEL_LIB as for
# the tests).
set -eu
cd "$(dirname "$0")/.."

cmake -S bench -B build/bench -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
cmake --build build/bench -j"$(nproc)" >/dev/null

for program in build/bench/bench_*; do
  [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  if ! "$program" --benchmark_list_tests "$@" 2>/dev/null | grep -q ' | '; then
    "$program" "$@"
    continue
  fi
  printf "%-44s %-12s %12s %8s\n" "case" "variant" "median ns" "ratio"
  "$program" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving=true --benchmark_format=csv "$@" \
    2>/dev/null |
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
            printf "%s|%d|%-44s %-12s %12.1f %8s\n", key, (v[i] != "reference"), key,
              v[i], t, (ref > 0 ? sprintf("%.3f", t / ref) : "-")
          }
        }
      }' | sort -t'|' -k1,1 -k2,2n | cut -d'|' -f3
done

# Stress in R: memory and time per run over many runs and one long run.
if [ -n "${TESSEL_LIB:-}" ]; then
  R_LIBS="$TESSEL_LIB${R_LIBS:+:$R_LIBS}"
  export R_LIBS
fi
echo "== stress (bench/stress.R)"
Rscript bench/stress.R
