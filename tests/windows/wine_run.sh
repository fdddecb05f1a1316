#!/bin/sh
# Runs one Wine test command with a time limit, and once more if it timed out.
# A Wine process occasionally stalls at start-up (no CPU, waiting on the wineserver); a second
# start gets through, while a real failure (non-zero exit) is reported at once.
limit=${QUINTAREL_WINE_LIMIT:-240}
timeout -k 10 "$limit" "$@"
rc=$?
if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
  echo "wine_run: no result within ${limit} s; starting it again" >&2
  timeout -k 10 "$limit" "$@"
  rc=$?
fi
exit "$rc"
