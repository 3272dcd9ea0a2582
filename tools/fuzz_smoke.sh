#!/bin/sh
# Runs every fuzz target for a few seconds from a copy of its corpus and
# regression cases: fuzz_smoke.sh BUILD_DIR SECONDS. Fails on the first finding.
set -eu
build=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for t in squish msgdir readers msgbase_args jam fidoconfig; do
  mkdir -p "$work/$t"
  cp "$root/fuzz/corpus/$t/"* "$work/$t/"
  [ -d "$root/fuzz/regress/$t" ] && cp "$root/fuzz/regress/$t/"* "$work/$t/" 2>/dev/null || true
  echo "fuzz_$t: $seconds s"
  "$build/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=25 \
    -artifact_prefix="$work/" "$work/$t" 2>"$work/$t.log" || {
    tail -n 40 "$work/$t.log"
    ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* 2>/dev/null || true
    exit 1
  }
  grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$t.log" || tail -n 2 "$work/$t.log"
done
