#!/usr/bin/env bash
# Times natjoin on documents of few rows and many attributes or relations,
# where the work must grow with the number of names and relations alone.
#
#   bench/wide_benchmarks.sh [--quick] [--timeout S] [DATA_DIR]
#
# Builds natjoin and make_document (Release, in build-bench), writes each
# shape and size into DATA_DIR (a fresh temporary folder when none is given;
# documents already there from the same arguments are reused) and runs
#   /usr/bin/time -v natjoin INPUT OUTPUT
# once per document, printing the wall time and the peak resident memory,
# and checking the number of result rows against the generator's. The shapes
# (make_document --help): wide (two relations sharing n attributes, a row
# each), long_row (a ragged row of n values), disjoint (n relations of one
# row, no shared name) and same_name (n relations of one row on one
# attribute). --quick runs the smaller sizes only. NATJOIN=PATH in the
# environment times that binary instead of building one. A run over
# --timeout seconds (default 120) is stopped and reported as such.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"
quick=0
timeout_seconds=120
data_dir=""

while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --timeout) timeout_seconds=$2; shift ;;
    -h|--help) sed -n '2,18p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) data_dir=$1 ;;
  esac
  shift
done

source "$root/bench/gnu_time.sh"
source "$root/bench/build_tools.sh"

if [ -z "$data_dir" ]; then
  data_dir=$(mktemp -d /tmp/natjoin-wide.XXXXXX)
fi
mkdir -p "$data_dir/out"

if [ "$quick" = 1 ]; then
  sizes=("wide 10000 20000 40000" "long_row 80000" "disjoint 80000" "same_name 100000")
else
  sizes=("wide 10000 20000 40000 80000 120000" "long_row 80000 320000"
    "disjoint 80000 240000 1000000" "same_name 1000000")
fi

echo "natjoin wide documents: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs"
echo "git $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$root" diff --quiet 2>/dev/null || echo ' (with uncommitted changes)'), binary $natjoin, data in $data_dir"
echo
echo "| shape | n | input MB | result rows | wall s | peak RSS MB |"
echo "|---|---|---|---|---|---|"
for entry in "${sizes[@]}"; do
  read -r shape counts <<<"$entry"
  for n in $counts; do
    doc="$data_dir/${shape}_$n.txt"
    if [ ! -f "$doc" ] || [ ! -f "$doc.expect" ]; then
      "$generator" "$shape" "$doc" --rows "$n" >"$doc.expect"
    fi
    want=$(awk '$1 == "expected_rows" { print $2 }' "$doc.expect")
    output="$data_dir/out/${shape}_$n.out"
    log="$data_dir/out/${shape}_$n.time"
    rm -f "$output"
    status=0
    /usr/bin/time -v -o "$log" timeout "$timeout_seconds" "$natjoin" "$doc" "$output" || status=$?
    size=$(stat -c %s "$doc")
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, t, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + t[i]; print s }' "$log")
    rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$log")
    if [ "$status" = 124 ]; then
      rows="over ${timeout_seconds} s"
    elif [ "$status" != 0 ]; then
      rows="exit status $status"
    else
      rows=$(($(tail -c +"$((size + 1))" "$output" | wc -l) - 3))
      [ "$rows" = "$want" ] && rows="$rows ok" || rows="$rows WRONG (want $want)"
    fi
    awk -v s="$shape" -v n="$n" -v b="$size" -v r="$rows" -v w="$wall" -v m="$rss" 'BEGIN {
      printf "| %s | %d | %.1f | %s | %.2f | %.1f |\n", s, n, b / 1048576, r, w, m / 1024 }'
    rm -f "$output"
  done
done
