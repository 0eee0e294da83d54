#!/bin/sh
# Fails when src/Makevars and the .cpp files under src/ disagree.
set -eu
cd "$(dirname "$0")/.."
listed=$(grep -oE '[a-z_/]+\.o' src/Makevars | sed 's/\.o$/.cpp/' | sort)
present=$(cd src && find . -name '*.cpp' | sed 's|^\./||' | sort)
if [ "$listed" != "$present" ]; then
  echo "src/Makevars OBJECTS and src/**/*.cpp differ:" >&2
  echo "$listed" > /tmp/tessel-listed.$$; echo "$present" > /tmp/tessel-present.$$
  diff /tmp/tessel-listed.$$ /tmp/tessel-present.$$ >&2 || true
  rm -f /tmp/tessel-listed.$$ /tmp/tessel-present.$$
  exit 1
fi
