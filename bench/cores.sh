#!/usr/bin/env bash
# How natjoin's time follows the cores it may use: each shape at 1, 2, 4 and
# all usable cores (taskset), and the speed-up over one core.
#
#   bench/cores.sh [--quick] [--runs N] [--shapes LIST] [--cores LIST] [--against BINARY]
#                  [--no-duckdb] [DATA_DIR]
#
# Builds natjoin and make_document (Release, in build-bench) unless NATJOIN
# names a binary, writes the shapes into DATA_DIR (a fresh temporary folder
# when none is given; documents already there are reused), and reports the
# median wall time of --runs runs (default 7) for every shape and core count.
# With --against, that binary takes turns with natjoin run by run, and the
# table gives its median too and the median of the paired ratios
# natjoin/against; the outputs are compared byte for byte. When DuckDB's node
# package is installed in ~/.cache/natjoin-bench/duckdb (bench/compare_tools.sh
# --install puts it there), DuckDB joins the shape's CSV files with its
# `threads` setting at the same count, under the same taskset, and the table
# gives its median and the median of the paired ratios DuckDB/natjoin;
# --no-duckdb leaves it out. Shapes: key, many, chain, selective, product,
# ragged, triangle (default key,many,chain,triangle).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"
runs=7
quick=0
shapes_list="key,many,chain,triangle"
cores_list=""
against=""
data_dir=""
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
    -h|--help) sed -n '2,20p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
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
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

if [ "$duckdb" = 1 ] && [ -d "$duck_dir/node_modules/@duckdb/node-api" ] && command -v node >/dev/null; then
  cp "$root/bench/duck_join.mjs" "$duck_dir/duck_join.mjs"
else
  duckdb=0
fi

header="| shape | cores | natjoin | speed-up over 1 core |"
rule="|---|---|---|---|"
if [ -n "$against" ]; then
  header+=" against | natjoin/against (median of pairs) |"
  rule+="---|---|"
fi
if [ "$duckdb" = 1 ]; then
  header+=" DuckDB (threads = cores) | DuckDB/natjoin (median of pairs) | DuckDB speed-up over 1 core |"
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
  one="" duck_one=""
  for count in "${counts[@]}"; do
    [ "$count" -le "${#allowed[@]}" ] || continue
    cpus=$(printf '%s\n' "${allowed[@]:0:$count}" | paste -sd,)
    out="$data_dir/$shape.out"
    times=() other=() ratios=() duck=() duck_ratios=()
    for ((i = 0; i < runs; i++)); do
      rm -f "$out"
      t=$(wall taskset -c "$cpus" "$natjoin" "$doc" "$out")
      times+=("$t")
      if [ -n "$against" ]; then
        rm -f "$out.against"
        u=$(wall taskset -c "$cpus" "$against" "$doc" "$out.against")
        other+=("$u")
        ratios+=("$(awk -v a="$t" -v b="$u" 'BEGIN { printf "%.4f", a / b }')")
        cmp -s "$out" "$out.against" || echo "warning: $shape on $count cores: the outputs differ" >&2
      fi
      if [ "$duckdb" = 1 ]; then
        rm -f "$out.csv"
        d=$(wall taskset -c "$cpus" node "$duck_dir/duck_join.mjs" "$count" 16GB "$mode" "$out.csv" "${csvs[@]}")
        duck+=("$d")
        duck_ratios+=("$(awk -v a="$d" -v b="$t" 'BEGIN { printf "%.4f", a / b }')")
      fi
    done
    m=$(median "${times[@]}")
    [ -n "$one" ] || one=$m
    up=$(awk -v a="$one" -v b="$m" 'BEGIN { printf "%.2fx", a / b }')
    row="| $shape | $count | $m s | $up |"
    [ -n "$against" ] && row+=" $(median "${other[@]}") s | $(median "${ratios[@]}") |"
    if [ "$duckdb" = 1 ]; then
      dm=$(median "${duck[@]}")
      [ -n "$duck_one" ] || duck_one=$dm
      row+=" $dm s | $(median "${duck_ratios[@]}") | $(awk -v a="$duck_one" -v b="$dm" 'BEGIN { printf "%.2fx", a / b }') |"
    fi
    echo "$row"
  done
done
