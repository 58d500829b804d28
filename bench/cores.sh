#!/usr/bin/env bash
# How natjoin's time follows the cores it may use: each shape at 1, 2, 4 and
# all usable cores (taskset), and the speed-up over one core.
#
#   bench/cores.sh [--quick] [--runs N] [--shapes LIST] [--cores LIST] [--against BINARY]
#                  [--no-duckdb] [--out DIR] [DATA_DIR]
#
# Builds natjoin and make_document (Release, in build-bench) unless NATJOIN
# names a binary, writes the shapes into DATA_DIR (a fresh temporary folder
# when none is given; documents already there are reused), and reports the
# median wall time of --runs runs (default 7) for every shape and core count.
# A run takes every core count and every tool in turn, so the speed-up over
# one core is the median of the ratios of runs taken side by side, as are the
# other ratios. With --against, that binary takes turns with natjoin (each
# first in every other run), and the table gives its median too and the
# median of the paired ratios natjoin/against; the outputs are compared byte
# for byte. When DuckDB's node package is installed in
# ~/.cache/natjoin-bench/duckdb (bench/compare_tools.sh --install puts it
# there), DuckDB joins the shape's CSV files after them with its `threads`
# setting at the same count, under the same taskset, and the table gives its
# median and the median of the paired ratios DuckDB/natjoin; --no-duckdb
# leaves it out. Shapes: key, many, chain, selective, product,
# ragged, triangle (default key,many,chain,triangle). --out writes the outputs
# into DIR instead of DATA_DIR: a tmpfs such as /dev/shm leaves out the disk,
# whose writing back of earlier outputs otherwise lands on later runs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"
runs=7
quick=0
shapes_list="key,many,chain,triangle"
cores_list=""
against=""
data_dir=""
out_dir=""
duckdb=1
duck_dir=${NATJOIN_BENCH_CACHE:-$HOME/.cache/natjoin-bench}/duckdb

while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --runs) runs=$2; shift ;;
    --shapes) shapes_list=$2; shift ;;
    --cores) cores_list=$2; shift ;;
    --against) against=$2; shift ;;
    --no-duckdb) duckdb=0 ;;
    --out) out_dir=$2; shift ;;
    -h|--help) sed -n '2,25p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) data_dir=$1 ;;
  esac
  shift
done

source "$root/bench/build_tools.sh"
if [ -z "$data_dir" ]; then
  data_dir=$(mktemp -d "${TMPDIR:-/tmp}/natjoin_cores.XXXXXX")
  trap 'rm -rf "$data_dir"' EXIT
fi
mkdir -p "$data_dir"
[ -n "$out_dir" ] || out_dir=$data_dir
mkdir -p "$out_dir"

# The cores this process may use, in order; the counts default to 1, 2, 4
# and all of them.
mapfile -t allowed < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }')
if [ -z "$cores_list" ]; then
  cores_list="1,2,4,${#allowed[@]}"
fi

args_of() {
  local scale=1
  [ "$quick" = 1 ] && scale=10
  case $1 in
    key) echo "key --rows $((1000000 / scale))" ;;
    many) echo "many --rows $((200000 / scale))" ;;
    chain) echo "chain --rows $((1000000 / scale))" ;;
    triangle) echo "triangle --edges $((500000 / scale))" ;;
    square) echo "square --edges $((50000 / scale))" ;;
    chord) echo "chord --edges $((100000 / scale))" ;;
    ragged) echo "ragged --rows $((1000000 / scale))" ;;
    selective) echo "selective --rows $((50000 / scale))" ;;
    product) echo "product --rows $((1000 / scale))" ;;
    *) echo "unknown shape $1" >&2; exit 2 ;;
  esac
}

wall() {
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }'
}

if [ "$duckdb" = 1 ] && [ -d "$duck_dir/node_modules/@duckdb/node-api" ] && command -v node >/dev/null; then
  cp "$root/bench/duck_join.mjs" "$duck_dir/duck_join.mjs"
else
  duckdb=0
fi

header="| shape | cores | natjoin | speed-up over 1 core (median of pairs) |"
rule="|---|---|---|---|"
if [ -n "$against" ]; then
  header+=" against | natjoin/against (median of pairs) |"
  rule+="---|---|"
fi
if [ "$duckdb" = 1 ]; then
  header+=" DuckDB (threads = cores) | DuckDB/natjoin (median of pairs) | DuckDB speed-up over 1 core (median of pairs) |"
  rule+="---|---|---|"
fi
echo "$header"
echo "$rule"
IFS=, read -r -a shapes <<<"$shapes_list"
IFS=, read -r -a counts <<<"$cores_list"
for shape in "${shapes[@]}"; do
  doc="$data_dir/$shape.txt"
  args=$(args_of "$shape")
  if [ ! -f "$doc" ] || [ ! -d "$data_dir/$shape.csv" ] ||
    [ "$(cat "$data_dir/$shape.args" 2>/dev/null)" != "$args" ]; then
    # shellcheck disable=SC2086
    rm -rf "$data_dir/$shape.csv"
    mkdir -p "$data_dir/$shape.csv"
    "$generator" $args "$doc" --csv "$data_dir/$shape.csv" >/dev/null
    echo "$args" >"$data_dir/$shape.args"
  fi
  csvs=()
  while read -r name; do csvs+=("$data_dir/$shape.csv/$name.csv"); done < <(head -n 1 "$doc" | tr , '\n')
  mode=plain
  [ "$shape" = ragged ] && mode=ragged
  # Every run goes through all core counts, each run starting one place
  # further along the list, and at each count through every tool: natjoin
  # and the other binary first, in turns first, then DuckDB. A run's speed
  # depends on what ran just before it (memory the VM hands back to its host,
  # a core another guest wakes), and the machine's speed drifts from minute
  # to minute, so the figures compared are always taken side by side, and
  # the two binaries follow DuckDB equally often.
  tried=()
  for count in "${counts[@]}"; do
    [ "$count" -le "${#allowed[@]}" ] && tried+=("$count")
  done
  tools=(natjoin)
  [ -n "$against" ] && tools+=(against)
  [ "$duckdb" = 1 ] && tools+=(duckdb)
  out="$out_dir/$shape.out"
  raw="$data_dir/$shape.times"
  : >"$raw"
  for ((i = 0; i < runs; i++)); do
    for ((c = 0; c < ${#tried[@]}; c++)); do
      count=${tried[$(((c + i) % ${#tried[@]}))]}
      cpus=$(printf '%s\n' "${allowed[@]:0:$count}" | paste -sd,)
      order=("${tools[@]}")
      if [ -n "$against" ] && [ $((i % 2)) = 1 ]; then
        order[0]=against
        order[1]=natjoin
      fi
      for tool in "${order[@]}"; do
        case $tool in
          natjoin)
            rm -f "$out"
            t=$(wall taskset -c "$cpus" "$natjoin" "$doc" "$out") ;;
          against)
            rm -f "$out.against"
            t=$(wall taskset -c "$cpus" "$against" "$doc" "$out.against") ;;
          duckdb)
            rm -f "$out.csv"
            t=$(wall taskset -c "$cpus" node "$duck_dir/duck_join.mjs" "$count" 16GB "$mode" "$out.csv" "${csvs[@]}") ;;
        esac
        echo "$count $tool $i $t" >>"$raw"
      done
      if [ -n "$against" ] && ! cmp -s "$out" "$out.against"; then
        echo "warning: $shape on $count cores: the outputs differ" >&2
      fi
    done
  done
  # Medians of each tool's runs, and medians of the ratios of runs taken side
  # by side: natjoin/against and DuckDB/natjoin at one count, and each tool's
  # speed-up over its own one-core run of the same round.
  python3 - "$raw" "$shape" "${tried[@]}" <<'PY'
import collections, statistics, sys
raw, shape, counts = sys.argv[1], sys.argv[2], sys.argv[3:]
t = collections.defaultdict(dict)
for line in open(raw):
    count, tool, i, secs = line.split()
    t[(count, tool)][int(i)] = float(secs)
def median(v): return statistics.median(v)
def ratios(a, b): return [a[i] / b[i] for i in a if i in b and b[i] > 0]
first = counts[0]
for count in counts:
    nat = t[(count, "natjoin")]
    row = "| %s | %s | %.4f s | %.2fx |" % (shape, count, median(nat.values()),
                                            median(ratios(t[(first, "natjoin")], nat)))
    if (count, "against") in t:
        other = t[(count, "against")]
        row += " %.4f s | %.4f |" % (median(other.values()), median(ratios(nat, other)))
    if (count, "duckdb") in t:
        duck = t[(count, "duckdb")]
        row += " %.4f s | %.4f | %.2fx |" % (median(duck.values()), median(ratios(duck, nat)),
                                            median(ratios(t[(first, "duckdb")], duck)))
    print(row)
PY
done
