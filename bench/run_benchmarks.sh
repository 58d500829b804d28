#!/usr/bin/env bash
# Times natjoin on the benchmark shapes against the I/O floor, side by side in
# one run, and prints one table.
#
#   bench/run_benchmarks.sh [--quick] [--runs N] [--timeout S] [--slow S] [DATA_DIR]
#
# Builds natjoin and make_document (Release, in build-bench), writes each shape
# into DATA_DIR (a fresh temporary folder when none is given; documents already
# there from the same generator arguments are reused), then for each shape runs
# alternately:
#   natjoin INPUT OUTPUT                   (OUTPUT in DATA_DIR, the same disk)
#   cat INPUT RESULT_BYTES > OUTPUT        (the I/O floor: the same bytes out)
# where RESULT_BYTES are the bytes natjoin writes after the input. Each run
# starts without an output file. It reports the median wall time over --runs
# runs (default 5), the peak resident memory (GNU time's %M), natjoin's time
# over the floor's, and peak memory over input plus output bytes; it checks
# that the result has as many rows as the generator says it must.
# NATJOIN=PATH in the environment times that binary instead of building one.
# A natjoin run over --timeout seconds (default 600) is stopped and reported;
# a shape whose first natjoin run takes over --slow seconds (default 60) is
# timed by that one run alone, marked "(1 run)".
# The scan shape is measured as `natjoin scan.txt /dev/null` against
# `cat scan.txt > /dev/null`, and growth as the key join at N and 2N rows.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"
runs=5
quick=0
timeout_seconds=600
slow_seconds=60
data_dir=""

while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --runs) runs=$2; shift ;;
    --timeout) timeout_seconds=$2; shift ;;
    --slow) slow_seconds=$2; shift ;;
    -h|--help) sed -n '2,20p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) data_dir=$1 ;;
  esac
  shift
done

source "$root/bench/gnu_time.sh"
source "$root/bench/build_tools.sh"

if [ -z "$data_dir" ]; then
  data_dir=$(mktemp -d /tmp/natjoin-bench.XXXXXX)
fi
mkdir -p "$data_dir/out"
out_dir="$data_dir/out"

# Shape name, generator shape and arguments.
if [ "$quick" = 1 ]; then
  key_rows=100000
  shapes=(
    "key|key --rows 100000"
    "key_2x|key --rows 200000"
    "many|many --rows 20000"
    "chain|chain --rows 100000"
    "selective|selective --rows 10000"
    "product|product --rows 300"
    "ragged|ragged --rows 100000"
    "triangle|triangle --edges 50000"
  )
  scan_args="scan --bytes 67108864"
else
  key_rows=1000000
  shapes=(
    "key|key --rows 1000000"
    "key_2x|key --rows 2000000"
    "many|many --rows 200000"
    "chain|chain --rows 1000000"
    "selective|selective --rows 50000"
    "product|product --rows 1000"
    "ragged|ragged --rows 1000000"
    "triangle|triangle --edges 500000"
  )
  scan_args="scan --bytes 1073741824"
fi

# Writes $data_dir/NAME.txt unless it is there from the same arguments; the
# generator's figures go to NAME.expect.
generate() {
  local name=$1 args=$2
  local doc="$data_dir/$name.txt"
  if [ -f "$doc" ] && [ -f "$data_dir/$name.expect" ] && [ "$(cat "$data_dir/$name.args" 2>/dev/null)" = "$args" ]; then
    return
  fi
  # shellcheck disable=SC2086
  "$generator" $args "$doc" >"$data_dir/$name.expect"
  echo "$args" >"$data_dir/$name.args"
}

expected_rows() { awk '$1 == "expected_rows" { print $2 }' "$data_dir/$1.expect"; }

# measure TIME_VAR RSS_VAR [> redirect] CMD...: wall seconds and peak KB of
# one run; status 124 when the timeout struck.
rss_file="$out_dir/.rss"
measure_status=0
measure() {
  local -n time_ref=$1 rss_ref=$2
  shift 2
  local t0 t1
  measure_status=0
  t0=$EPOCHREALTIME
  # GNU time over timeout: %M is then the larger of the two, natjoin's. With
  # --foreground timeout stays in our process group, so stopping this script
  # stops the command too.
  /usr/bin/time -f %M -o "$rss_file" timeout --foreground "$timeout_seconds" "$@" || measure_status=$?
  t1=$EPOCHREALTIME
  time_ref=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
  rss_ref=$(tail -n 1 "$rss_file" 2>/dev/null || echo 0)
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
max_of() { printf '%s\n' "$@" | sort -g | tail -n 1; }

for entry in "${shapes[@]}"; do generate "${entry%%|*}" "${entry#*|}"; done
generate scan "$scan_args"

table_rows=()
declare -A time_of rss_of
problems=()

for entry in "${shapes[@]}"; do
  name=${entry%%|*}
  input="$data_dir/$name.txt"
  output="$out_dir/$name.out"
  tail_bytes="$out_dir/$name.result"
  floor_out="$out_dir/$name.floor"
  in_size=$(stat -c %s "$input")

  # A first run: checks the output and warms the page cache.
  rm -f "$output"
  measure t r "$natjoin" "$input" "$output"
  if [ "$measure_status" != 0 ]; then
    problems+=("$name: natjoin exit status $measure_status on the first run")
    table_rows+=("| $name | $(awk -v s="$in_size" 'BEGIN{printf "%.1f", s/1048576}') | - | - | failed ($measure_status) | | | | |")
    continue
  fi
  if ! cmp -s -n "$in_size" "$input" "$output"; then
    problems+=("$name: the output does not begin with the input")
  fi
  tail -c +"$((in_size + 1))" "$output" >"$tail_bytes"
  rows=$(($(wc -l <"$tail_bytes") - 3))
  want=$(expected_rows "$name")
  check="ok"
  if [ "$rows" != "$want" ]; then
    check="WRONG (want $want)"
    problems+=("$name: $rows result rows, the generator expects $want")
  fi
  out_size=$(stat -c %s "$output")

  nat_times=() nat_rss=() floor_times=() floor_rss=()
  shape_runs=$runs
  if [ "$runs" -gt 1 ] && awk -v t="$t" -v s="$slow_seconds" 'BEGIN { exit !(t > s) }'; then
    shape_runs=1
    check="$check (1 run)"
  fi
  for ((i = 0; i < shape_runs; i++)); do
    if [ "$shape_runs" = 1 ]; then
      # Too slow to repeat: the first run's figures stand.
      nat_times+=("$t") nat_rss+=("$r")
    else
      rm -f "$output"
      measure t r "$natjoin" "$input" "$output"
      if [ "$measure_status" != 0 ]; then
        problems+=("$name: natjoin exit status $measure_status (124: over ${timeout_seconds}s)")
        break
      fi
      nat_times+=("$t") nat_rss+=("$r")
    fi
    rm -f "$floor_out"
    measure t r cat "$input" "$tail_bytes" >"$floor_out"
    floor_times+=("$t") floor_rss+=("$r")
  done
  rm -f "$floor_out"
  [ ${#nat_times[@]} -gt 0 ] || continue
  nt=$(median "${nat_times[@]}")
  ft=$(median "${floor_times[@]}")
  nr=$(max_of "${nat_rss[@]}")
  time_of[$name]=$nt
  rss_of[$name]=$nr
  table_rows+=("$(awk -v n="$name" -v is="$in_size" -v os="$out_size" -v rows="$rows" -v c="$check" \
    -v nt="$nt" -v ft="$ft" -v nr="$nr" 'BEGIN {
      printf "| %s | %.1f | %.1f | %d %s | %.3f | %.3f | %.2f | %.1f | %.2f |",
        n, is / 1048576, os / 1048576, rows, c, nt, ft, nt / ft, nr / 1024, nr * 1024 / (is + os) }')")
  rm -f "$output"
done

# The scan: the whole document in and out, the join trivial.
scan_input="$data_dir/scan.txt"
scan_size=$(stat -c %s "$scan_input")
rm -f "$out_dir/scan.out"
measure t r "$natjoin" "$scan_input" "$out_dir/scan.out"
scan_check="ok"
if [ "$measure_status" != 0 ]; then
  scan_check="exit status $measure_status"
  problems+=("scan: natjoin exit status $measure_status")
else
  scan_rows=$(($(tail -c +"$((scan_size + 1))" "$out_dir/scan.out" | wc -l) - 3))
  if [ "$scan_rows" != 0 ]; then
    scan_check="WRONG ($scan_rows rows)"
    problems+=("scan: $scan_rows result rows, the generator expects 0")
  fi
fi
rm -f "$out_dir/scan.out"
scan_times=() scan_rss=() cat_times=()
for ((i = 0; i < runs; i++)); do
  measure t r "$natjoin" "$scan_input" /dev/null
  scan_times+=("$t") scan_rss+=("$r")
  measure t r cat "$scan_input"
  cat_times+=("$t")
done >/dev/null
st=$(median "${scan_times[@]}")
ct=$(median "${cat_times[@]}")
sr=$(max_of "${scan_rss[@]}")

echo "natjoin benchmarks: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)"
echo "git $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$root" diff --quiet 2>/dev/null || echo ' (with uncommitted changes)'), median of $runs runs, data in $data_dir"
echo
echo "| shape | input MB | output MB | result rows | natjoin s | floor s | natjoin/floor | peak RSS MB | RSS/(in+out) |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${table_rows[@]}"
echo
echo "| scan | document MB | rows | natjoin s | cat s | natjoin/cat | peak RSS MB | RSS/document |"
echo "|---|---|---|---|---|---|---|---|"
awk -v s="$scan_size" -v c="$scan_check" -v st="$st" -v ct="$ct" -v sr="$sr" 'BEGIN {
  printf "| scan.txt > /dev/null | %.1f | 0 %s | %.3f | %.3f | %.2f | %.1f | %.2f |\n",
    s / 1048576, c, st, ct, st / ct, sr / 1024, sr * 1024 / s }'
echo
if [ -n "${time_of[key]:-}" ] && [ -n "${time_of[key_2x]:-}" ]; then
  awk -v n="$key_rows" -v t1="${time_of[key]}" -v t2="${time_of[key_2x]}" -v r1="${rss_of[key]}" -v r2="${rss_of[key_2x]}" 'BEGIN {
    printf "growth, key join %d -> %d rows a side: time x%.2f (%.3f s -> %.3f s), peak memory x%.2f (%.1f MB -> %.1f MB)\n",
      n, 2 * n, t2 / t1, t1, t2, r2 / r1, r1 / 1024, r2 / 1024 }'
fi
for shape_file in "$data_dir"/selective.expect "$data_dir"/triangle.expect; do
  [ -f "$shape_file" ] && echo "$(basename "$shape_file" .expect): $(tr '\n' ' ' <"$shape_file")"
done
if [ ${#problems[@]} -gt 0 ]; then
  echo
  echo "problems:"
  printf '  %s\n' "${problems[@]}"
fi
