#!/usr/bin/env bash
# How natjoin's time and memory grow with the input: the key join (two
# relations of N rows each, every row with one partner) at N = 1M, 2M, 4M,
# ... up to --max rows a side, and the factor each doubling costs.
#
#   bench/growth.sh [--max ROWS] [--runs N] [--cores LIST] [--null | --out DIR] [DATA_DIR]
#
# Builds natjoin and make_document (Release, in build-bench) unless NATJOIN
# names a binary. For each size it writes the document into DATA_DIR (a fresh
# temporary folder when none is given), runs natjoin --runs times (default 3)
# under /usr/bin/time -v, each run starting without an output file, and
# deletes the document and the output before the next size. It reports the
# median wall time, the median CPU time (user and system, all threads), the
# largest peak resident memory, and each as a multiple of the size before:
# on a machine shared with other work the wall time follows that work's
# load, the CPU time much less. The series stops at a size whose document, once
# written, leaves the disk under DATA_DIR less free room than twice its size
# (for the output) or the machine less available memory than four times it.
# --cores runs natjoin under taskset on those processors (default: all that
# this process may use). --null writes the output to /dev/null, which leaves
# out what the file system costs for it; --out writes it into DIR instead of
# DATA_DIR (a tmpfs such as /dev/shm leaves out the disk), whose room then
# bounds the series too. GNU time is installed when missing (bench/gnu_time.sh).
# The last column counts the runs' page faults that wanted a huge page and
# got small pages: where it is above 0, the page cache held the memory the
# run needed (drop it, or remove other large files, and run again).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"
max_rows=64000000
runs=3
cores=""
to_null=0
data_dir=""
out_dir=""

while [ $# -gt 0 ]; do
  case "$1" in
    --max) max_rows=$2; shift ;;
    --runs) runs=$2; shift ;;
    --cores) cores=$2; shift ;;
    --null) to_null=1 ;;
    --out) out_dir=$2; shift ;;
    -h|--help) sed -n '2,26p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) data_dir=$1 ;;
  esac
  shift
done

source "$root/bench/gnu_time.sh"
source "$root/bench/build_tools.sh"
if [ -z "$data_dir" ]; then
  data_dir=$(mktemp -d "${TMPDIR:-/tmp}/natjoin_growth.XXXXXX")
  trap 'rm -rf "$data_dir"' EXIT
fi
mkdir -p "$data_dir"
[ -n "$out_dir" ] || out_dir=$data_dir
mkdir -p "$out_dir"

pin=()
[ -n "$cores" ] && pin=(taskset -c "$cores")

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Free bytes on the disk that holds $1, and the memory the kernel says is
# available.
free_disk() { df -P -B1 "$1" | awk 'NR == 2 { print $4 }'; }
free_memory() { echo $(($(awk '$1 == "MemAvailable:" { print $2 }' /proc/meminfo) * 1024)); }
# Page faults that asked for a huge page and got small pages. Memory that is
# "available" may still be held by the page cache (earlier documents, other
# work): the kernel then reclaims it during the run and falls back to small
# pages, which costs the run much more than its size. A count above 0 marks
# a size whose figures that distorted; "-" where the kernel does not say.
huge_page_fallbacks() { awk '$1 == "thp_fault_fallback" { print $2; found = 1 } END { if (!found) print "-" }' /proc/vmstat 2>/dev/null || echo -; }

echo "| rows a side | input | wall (median of $runs) | x previous | CPU (median) | x previous | peak RSS | x previous | huge-page fallbacks |"
echo "|---|---|---|---|---|---|---|---|---|"
previous_wall="" previous_cpu="" previous_rss=""
for ((rows = 1000000; rows <= max_rows; rows *= 2)); do
  doc="$data_dir/key_$rows.txt"
  out="$out_dir/key_$rows.out"
  [ "$to_null" = 1 ] && out=/dev/null
  "$generator" key "$doc" --rows "$rows" >/dev/null
  size=$(stat -c %s "$doc")
  # The document's pages go to disk now, not while natjoin runs.
  sync "$doc"
  disk=$(free_disk "$out_dir") memory=$(free_memory)
  if [ "$disk" -lt $((2 * size)) ] || [ "$memory" -lt $((4 * size)) ]; then
    echo "stopped at $rows rows a side: $((size >> 20)) MiB of input, $((disk >> 20)) MiB of disk" \
      "and $((memory >> 20)) MiB of memory free" >&2
    rm -f "$doc"
    break
  fi
  walls=() cpus=() peak=0
  fallbacks_before=$(huge_page_fallbacks)
  for ((i = 0; i < runs; i++)); do
    [ "$to_null" = 1 ] || rm -f "$out"
    # GNU time gives the wall time in hundredths of a second: the shell's
    # clock, around it, gives microseconds.
    t0=$EPOCHREALTIME
    report=$("${pin[@]}" /usr/bin/time -v "$natjoin" "$doc" "$out" 2>&1 >/dev/null)
    t1=$EPOCHREALTIME
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
    rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' <<<"$report")
    cpu=$(awk -F': ' '/User time \(seconds\)|System time \(seconds\)/ { t += $2 } END { printf "%.2f", t }' \
      <<<"$report")
    walls+=("$wall") cpus+=("$cpu")
    [ "$rss" -gt "$peak" ] && peak=$rss
  done
  fallbacks_after=$(huge_page_fallbacks)
  fallbacks=-
  [ "$fallbacks_before" = - ] || fallbacks=$((fallbacks_after - fallbacks_before))
  rm -f "$doc"
  [ "$to_null" = 1 ] || rm -f "$out"
  m=$(median "${walls[@]}") c=$(median "${cpus[@]}")
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
  if [ -n "$previous_wall" ]; then
    up_wall=$(ratio "$m" "$previous_wall") up_cpu=$(ratio "$c" "$previous_cpu")
    up_rss=$(ratio "$peak" "$previous_rss")
  else
    up_wall="-" up_cpu="-" up_rss="-"
  fi
  printf '| %dM | %d MiB | %.3f s | %s | %.2f s | %s | %d MiB | %s | %s |\n' $((rows / 1000000)) \
    $((size >> 20)) "$m" "$up_wall" "$c" "$up_cpu" $((peak >> 10)) "$up_rss" "$fallbacks"
  previous_wall=$m previous_cpu=$c previous_rss=$peak
done
