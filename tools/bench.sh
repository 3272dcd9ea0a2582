#!/bin/sh
# Runs every benchmark program built from bench/*.cpp; usage: tools/bench.sh BUILD_DIR
set -e
build=${1:-build}
here=$(dirname "$0")
status=0
for src in "$here"/../bench/*.cpp; do
  name=$(basename "$src" .cpp)
  prog="$build/$name"
  if [ ! -x "$prog" ]; then
    echo "bench: $prog was not built" >&2
    status=1
    continue
  fi
  echo "== $name"
  "$prog" || status=1
done
exit $status
