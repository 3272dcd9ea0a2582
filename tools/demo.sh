#!/bin/sh
# make demo: a sample setup made afresh under BUILD/demo, the filter run on it,
# and what is left afterwards.
set -eu
BUILD=${1:-build}
BIN=$(cd "$BUILD" && pwd)
DEMO="$BIN/demo"

rm -rf "$DEMO"
"$BIN/make_demo" create "$DEMO"

echo "== The sample in $DEMO"
echo "-- squish.cfg"
tr -d '\r' < "$DEMO/squish.cfg"
echo "-- twits.lst"
tr -d '\r' < "$DEMO/twits.lst"
echo "-- messages"
"$BIN/make_demo" list "$DEMO"

echo
echo "== Running: cd $DEMO && SQUISH=$DEMO $BIN/brackwen twits.lst"
status=0
(cd "$DEMO" && SQUISH="$DEMO" "$BIN/brackwen" twits.lst) || status=$?
echo "(exit code $status)"

echo
echo "== What remains"
"$BIN/make_demo" list "$DEMO"
echo "-- squish.log"
cat "$DEMO/squish.log"
if [ -x "$BIN/msgbase" ]; then
  echo "-- msgbase check of each area"
  for area in chat general lounge; do
    printf '%s: ' "$area"
    "$BIN/msgbase" check "$DEMO/$area" || status=$?
  done
fi
exit "$status"
