#!/usr/bin/env bash
# fold.sh PERF_DATA SECONDS OUT_DIR [NAME [stacks]]: the texts record.sh
# keeps, from a perf.data recorded with call graphs:
#   OUT_DIR/NAME.report.txt  self time by symbol, then inclusive time
#                            (not with "stacks")
#   OUT_DIR/NAME.folded.txt  folded stacks, outermost frame first, one
#                            "frame;frame;... count" line per stack
# NAME is sqlite-e2e unless given.
set -euo pipefail
data=$1 seconds=$2 out=$3 name=${4:-sqlite-e2e} only=${5:-}
[ "$only" = stacks ] || {
  echo "# perf report --stdio of qoro-server (SQLite) under bench-e2e-client, $seconds s"
  echo "# self time"
  perf report -i "$data" --stdio --no-children --sort dso,symbol -g none --percent-limit 0.5 \
    2>/dev/null | grep -v '^$' | grep -v '^#'
  echo
  echo "# inclusive time (children) and self time"
  perf report -i "$data" --stdio --children --sort symbol -g none --percent-limit 2 \
    2>/dev/null | grep -v '^$' | grep -v '^#'
} | sed 's/  *$//' | cut -c1-200 >"$out/$name.report.txt"

# perf script: a header line per sample ("comm pid ... event:"), then one
# line per frame, innermost first ("\taddress symbol+offset (object)"), then
# an empty line.
perf script -i "$data" 2>/dev/null | awk '
  function flush() {
    if (n > 0) {
      stack = comm
      for (i = n; i >= 1; i--) stack = stack ";" frames[i]
      count[stack]++
    }
    n = 0
  }
  /^[^ \t]/ { flush(); comm = $1; next }
  /^[ \t]*$/ { flush(); next }
  {
    sym = $0
    sub(/^[ \t]*[0-9a-f]+ /, "", sym)
    sub(/ \([^()]*\)$/, "", sym)
    sub(/\+0x[0-9a-f]+$/, "", sym)
    frames[++n] = sym
  }
  END { flush(); for (s in count) print count[s] "\t" s " " count[s] }' | sort -nr | cut -f2- \
  >"$out/$name.folded.txt"
