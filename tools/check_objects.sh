#!/bin/sh
# Fails when src/Makevars and the .cpp files under src/ disagree.
set -eu
cd "$(dirname "$0")/.."
listed=$(grep -oE '[a-z_/]+\.o' src/Makevars | sed 's/\.o$/.cpp/' | sort)
present=$(cd src && find . -name '*.cpp' | sed 's|^\./||' | sort)
if [ "$listed" != "$present" ]; then
  echo "src/Makevars OBJECTS and src/**/*.cpp differ:" >&2
  # one line per file, "-" listed only, "+" present only
  { echo "$listed" | sed 's/^/- /'; echo "$present" | sed 's/^/+ /'; } |
    sort -k2 | uniq -u -f1 >&2
  exit 1
fi
