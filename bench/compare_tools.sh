#!/usr/bin/env bash
# Side-by-side benchmark: natjoin against the tools a user would reach for
# instead (SQLite, DuckDB, Miller, pandas) and against the I/O floor (`cat` of
# the input and of the result bytes into one file).
#
# Each shape is written once, as a natjoin document and as one CSV file per
# relation (by bench/make_document).  Every tool then joins the same data, the
# tools taking turns run by run, and the script prints one table: median wall
# time, peak resident memory, each tool's time as a multiple of natjoin's, and
# a check that all tools produced the same number of result rows.  The table
# goes to bench/results/compare.md and a chart of it to
# bench/results/compare.png.
#
# Run by hand, as root on a Debian machine (it installs what it lacks):
#   bench/compare_tools.sh --quick                # small sizes, to try it out
#   bench/compare_tools.sh                        # the full run
#   bench/compare_tools.sh --shapes key,triangle --runs 5
#
# Options:
#   --quick            small sizes (seconds in all)
#   --scale N          every shape N times its full size (key10m too), to
#                      see how time and memory hold at a larger scale; the
#                      table goes to bench/results/compare_xN.md and .png
#   --runs N           runs per tool and shape (default 3); the median is shown
#   --big-runs N       runs for the key10m shape (default: --runs)
#   --shapes LIST      comma-separated subset of: key many chain selective
#                      product ragged key10m triangle
#   --tools LIST       comma-separated subset of: natjoin sqlite duckdb
#                      duckdb_1t mlr pandas cat
#   --timeout S        per-run limit in seconds (default 600), shown "timeout"
#   --slow S           a tool whose first run on a shape took over S seconds
#                      (default 120) is not run again on it
#   --mem-limit-gb G   address-space limit for every tool but DuckDB, and
#                      DuckDB's memory_limit (default 16), so that no tool
#                      takes the machine down; a run over it shows
#                      "out of memory"
#   --natjoin PATH     time this natjoin binary instead of building one
#   --workdir DIR      data and outputs (default ~/.cache/natjoin-bench/work)
#   --no-install       do not install missing tools
#   --no-results       print the table only; leave bench/results alone
#   --report RAW       no timing: draw the table and chart again from the raw
#                      results of an earlier run (RAW and RAW.meta, kept in
#                      the work directory)
#
# Tools and data live outside the work tree: DuckDB's node package in
# ~/.cache/natjoin-bench/duckdb, the documents, CSV files and outputs in the
# work directory.  Times are wall clock around the whole command (start of the
# process to its exit, file reading and writing included); memory is the
# largest resident set of the command's processes (GNU time's %M).  The tools
# take turns, and each round starts one tool further along the list: on a VM
# that hands freed memory back to its host, a run's speed depends on what ran
# just before it, so every tool gets every place in the order alike.
set -euo pipefail

cmdline="bench/compare_tools.sh${*:+ $*}"
script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(cd "$script_dir/.." && pwd)
cache_dir=${NATJOIN_BENCH_CACHE:-$HOME/.cache/natjoin-bench}
build_dir=$repo_dir/build-compare
results_dir=$script_dir/results
system_python=/usr/bin/python3 # Debian's python: the one with python3-pandas

quick=0
scale=1
runs=3
big_runs=
shapes_arg=
tools_arg=
timeout_s=600
slow_s=120
mem_limit_gb=16
workdir=$cache_dir/work
install=1
natjoin_given=
report_only=
write_results=1

usage() { sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --scale) scale=$2; shift ;;
    --runs) runs=$2; shift ;;
    --big-runs) big_runs=$2; shift ;;
    --shapes) shapes_arg=$2; shift ;;
    --tools) tools_arg=$2; shift ;;
    --timeout) timeout_s=$2; shift ;;
    --slow) slow_s=$2; shift ;;
    --mem-limit-gb) mem_limit_gb=$2; shift ;;
    --workdir) workdir=$2; shift ;;
    --natjoin) natjoin_given=$2; shift ;;
    --no-install) install=0 ;;
    --no-results) write_results=0 ;;
    --report) report_only=$2; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
big_runs=${big_runs:-$runs}

all_shapes=(key many chain selective product ragged key10m triangle)
all_tools=(natjoin sqlite duckdb duckdb_1t mlr pandas cat)
if [ -n "$shapes_arg" ]; then IFS=, read -r -a shapes <<<"$shapes_arg"; else shapes=("${all_shapes[@]}"); fi
if [ -n "$tools_arg" ]; then IFS=, read -r -a tools <<<"$tools_arg"; else tools=("${all_tools[@]}"); fi
for s in "${shapes[@]}"; do
  [[ " ${all_shapes[*]} " == *" $s "* ]] || { echo "unknown shape: $s" >&2; exit 2; }
done
for t in "${tools[@]}"; do
  [[ " ${all_tools[*]} " == *" $t "* ]] || { echo "unknown tool: $t" >&2; exit 2; }
done

log() { printf '[compare %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

# --- sizes ------------------------------------------------------------------
# make_document's arguments for each shape: the full run, and --quick.
shape_args() {
  local shape=$1
  if [ "$quick" = 1 ]; then
    case $shape in
      key) echo "key --rows 20000" ;;
      many) echo "many --rows 5000" ;;
      chain) echo "chain --rows 20000" ;;
      selective) echo "selective --rows 5000" ;;
      product) echo "product --rows 100" ;;
      ragged) echo "ragged --rows 20000" ;;
      key10m) echo "key --rows 100000" ;;
      triangle) echo "triangle --edges 5000" ;;
    esac
  elif [ "$scale" != 1 ]; then
    case $shape in
      key | chain | ragged) echo "$shape --rows $((1000000 * scale))" ;;
      many) echo "many --rows $((200000 * scale))" ;;
      selective) echo "selective --rows $((50000 * scale))" ;;
      product) echo "product --rows $((1000 * scale))" ;;
      key10m) echo "key --rows $((10000000 * scale))" ;;
      triangle) echo "triangle --edges $((500000 * scale))" ;;
    esac
  else
    case $shape in
      # make_document's own sizes, except for the big key join.
      key10m) echo "key --rows 10000000" ;;
      *) echo "$shape" ;;
    esac
  fi
}

# --- installation -------------------------------------------------------------
install_tools() {
  local missing=()
  command -v sqlite3 >/dev/null || missing+=(sqlite3)
  command -v mlr >/dev/null || missing+=(miller)
  [ -x /usr/bin/time ] || missing+=(time)
  command -v node >/dev/null || missing+=(nodejs npm)
  command -v npm >/dev/null || missing+=(npm)
  command -v cmake >/dev/null || missing+=(cmake)
  command -v ninja >/dev/null || missing+=(ninja-build)
  "$system_python" -c 'import pandas' 2>/dev/null || missing+=(python3-pandas)
  "$system_python" -c 'import matplotlib' 2>/dev/null || missing+=(python3-matplotlib)
  if [ ${#missing[@]} -gt 0 ]; then
    [ "$install" = 1 ] || { echo "missing: ${missing[*]} (and --no-install given)" >&2; exit 1; }
    log "installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
  local duck=$cache_dir/duckdb
  if [ ! -d "$duck/node_modules/@duckdb/node-api" ]; then
    [ "$install" = 1 ] || { echo "missing: @duckdb/node-api in $duck" >&2; exit 1; }
    log "installing @duckdb/node-api into $duck"
    mkdir -p "$duck"
    [ -f "$duck/package.json" ] || echo '{"name": "natjoin-bench-duckdb", "private": true}' >"$duck/package.json"
    (cd "$duck" && npm install --no-audit --no-fund --silent @duckdb/node-api)
  fi
}

# --- helper programs ------------------------------------------------------------
# Written (the DuckDB one copied from bench/) on every run, so that they
# always match the scripts.
write_helpers() {
  local duck=$cache_dir/duckdb
  # DuckDB: node duck_join.mjs THREADS|default MEMLIMIT plain|ragged OUT CSV...
  cp "$repo_dir/bench/duck_join.mjs" "$duck/duck_join.mjs"
  # pandas: python3 pandas_join.py OUT CSV...
  cat >"$cache_dir/pandas_join.py" <<'EOF'
import sys
import pandas as pd

out, csvs = sys.argv[1], sys.argv[2:]

def read(path):
    # Text as it stands: no NaN for empty fields, no numbers. usecols keeps
    # the header's columns of rows with a value more (the ragged shape).
    with open(path) as f:
        width = len(f.readline().rstrip("\n").split(","))
    return pd.read_csv(path, dtype=str, keep_default_na=False, na_filter=False, usecols=range(width))


frames = [read(f) for f in csvs]
joined = frames[0]
for frame in frames[1:]:
    shared = [c for c in joined.columns if c in frame.columns]
    joined = joined.merge(frame, on=shared) if shared else joined.merge(frame, how="cross")
joined.to_csv(out, index=False)
EOF
}

# --- natjoin ------------------------------------------------------------------
build_natjoin() {
  log "building natjoin (Release) in $build_dir"
  cmake -S "$repo_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DNATJOIN_BUILD_TESTS=OFF -DNATJOIN_BUILD_BENCHMARKS=ON >/dev/null
  if [ -n "$natjoin_given" ]; then
    ninja -C "$build_dir" make_document >/dev/null
    natjoin_bin=$(realpath "$natjoin_given")
  else
    ninja -C "$build_dir" natjoin make_document >/dev/null
    natjoin_bin=$build_dir/natjoin
  fi
  natjoin_version="$natjoin_bin"
  if [ -z "$natjoin_given" ]; then
    natjoin_version="built from commit $(git -C "$repo_dir" rev-parse --short HEAD 2>/dev/null || echo unknown)"
    [ -z "$(git -C "$repo_dir" status --porcelain -- src CMakeLists.txt 2>/dev/null)" ] || natjoin_version+=" with local changes in src/"
  fi
  make_document_bin=$build_dir/bench/make_document
}

# --- data ---------------------------------------------------------------------
# make_shape SHAPE: DIR/doc.txt, DIR/csv/NAME.csv per relation, DIR/relations
# (the relation names in document order), made once per size.
make_shape() {
  local shape=$1 dir=$workdir/$1 args
  args=$(shape_args "$shape")
  if [ -f "$dir/stamp" ] && [ "$(cat "$dir/stamp")" = "$args $(stat -c %Y "$make_document_bin")" ]; then
    return
  fi
  log "$shape: writing the document and the CSV files ($args)"
  rm -rf "$dir"
  mkdir -p "$dir/csv"
  local shape_name=${args%% *} rest=
  [ "$shape_name" = "$args" ] || rest=${args#* }
  # shellcheck disable=SC2086
  "$make_document_bin" "$shape_name" "$dir/doc.txt" $rest --csv "$dir/csv" >"$dir/expected"
  head -n 1 "$dir/doc.txt" | tr , '\n' >"$dir/relations"
  local name
  while read -r name; do
    [ -f "$dir/csv/$name.csv" ] || { echo "$shape: no CSV file for relation $name" >&2; exit 1; }
  done <"$dir/relations"
  echo "$args $(stat -c %Y "$make_document_bin")" >"$dir/stamp"
}

csv_list() { local dir=$workdir/$1 name; while read -r name; do printf '%s\n' "$dir/csv/$name.csv"; done <"$dir/relations"; }

# The attributes shared by the two relations of a two-relation shape, for
# mlr join -j; empty when the shape has another number of relations or none.
mlr_keys() {
  local dir=$workdir/$1
  [ "$(wc -l <"$dir/relations")" = 2 ] || return 0
  local a b
  a=$(csv_list "$1" | sed -n 1p)
  b=$(csv_list "$1" | sed -n 2p)
  comm -12 <(head -n 1 "$a" | tr , '\n' | sort) <(head -n 1 "$b" | tr , '\n' | sort) | paste -sd, -
}

write_sqlite_script() {
  local shape=$1 dir=$workdir/$1 out=$2 name tables=()
  {
    echo ".mode csv"
    while read -r name; do
      echo ".import '$dir/csv/$name.csv' \"$name\""
      tables+=("\"$name\"")
    done <"$dir/relations"
    echo ".headers on"
    echo ".output '$out'"
    local from=${tables[0]} i
    for ((i = 1; i < ${#tables[@]}; i++)); do from+=" NATURAL JOIN ${tables[i]}"; done
    echo "SELECT * FROM $from;"
    echo ".output stdout"
  } >"$dir/join.sql"
}

# tool_command TOOL SHAPE OUT: the shell command that runs TOOL on SHAPE.
tool_command() {
  local tool=$1 shape=$2 out=$3 dir=$workdir/$2 csvs
  csvs=$(csv_list "$shape" | sed "s/.*/'&'/" | paste -sd' ' -)
  case $tool in
    natjoin) echo "'$natjoin_bin' '$dir/doc.txt' '$out'" ;;
    sqlite) echo "sqlite3 -batch :memory: <'$dir/join.sql' >/dev/null" ;;
    duckdb | duckdb_1t)
      local threads=default mode=plain
      [ "$tool" = duckdb_1t ] && threads=1
      [ "$shape" = ragged ] && mode=ragged
      echo "node '$cache_dir/duckdb/duck_join.mjs' $threads ${mem_limit_gb}GB $mode '$out' $csvs" ;;
    mlr) echo "mlr --csv --allow-ragged-csv-input join -j '$(mlr_keys "$shape")' -f $csvs >'$out'" ;;
    pandas) echo "'$system_python' '$cache_dir/pandas_join.py' '$out' $csvs" ;;
    cat) echo "cat '$dir/doc.txt' '$dir/result_bytes' >'$out'" ;;
  esac
}

# Result rows: natjoin's lines after its "result(" line, a CSV file's lines
# after the header.
count_rows() {
  local tool=$1 out=$2
  case $tool in
    natjoin)
      local header_line total
      header_line=$(grep -n -a '^result(' "$out" | tail -n 1 | cut -d: -f1)
      total=$(wc -l <"$out")
      echo $((total - header_line)) ;;
    cat) echo "-" ;;
    *)
      local lines
      lines=$(wc -l <"$out")
      echo $((lines > 0 ? lines - 1 : 0)) ;;
  esac
}

# measure TOOL SHAPE RUN: one timed run, one line in the raw results.
measure() {
  local tool=$1 shape=$2 run=$3 dir=$workdir/$2
  local out=$dir/out.$tool cmd status=ok rc=0 rows=- start end wall rss
  rm -f "$out" "$dir/join.sql"
  [ "$tool" = sqlite ] && write_sqlite_script "$shape" "$out"
  cmd=$(tool_command "$tool" "$shape" "$out")
  # Dirty pages that earlier runs left (their outputs, SQLite's databases)
  # are written back first, so that no run pays for another's writeback.
  sync
  start=$EPOCHREALTIME
  if [ "$tool" = duckdb ] || [ "$tool" = duckdb_1t ]; then
    # DuckDB reserves address space up front; it gets memory_limit instead.
    /usr/bin/time -f %M -o "$dir/rss" timeout -k 10 "$timeout_s" bash -c "$cmd" \
      >"$dir/stdout.$tool" 2>"$dir/stderr.$tool" || rc=$?
  else
    /usr/bin/time -f %M -o "$dir/rss" timeout -k 10 "$timeout_s" \
      bash -c "ulimit -v $((mem_limit_gb * 1024 * 1024)); $cmd" \
      >"$dir/stdout.$tool" 2>"$dir/stderr.$tool" || rc=$?
  fi
  end=$EPOCHREALTIME
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  rss=$(grep -E '^[0-9]+$' "$dir/rss" | tail -n 1 || echo 0)
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    status=timeout
  elif [ "$rc" != 0 ]; then
    status=failed
    # Over the address-space limit, each tool in its own words.
    if grep -aqiE 'out of memory|MemoryError|bad_alloc|nincs eleg memoria|Cannot allocate' \
      "$dir/stdout.$tool" "$dir/stderr.$tool"; then
      status="out of memory"
    fi
    log "$shape/$tool failed (exit $rc): $(grep -av '^Command exited' "$dir/stderr.$tool" | tail -n 2 | tr '\n' ' ' | cut -c1-300)"
  elif [ "$run" = 1 ]; then
    rows=$(count_rows "$tool" "$out")
  fi
  if [ "$tool" = natjoin ] && [ "$status" = ok ] && [ ! -f "$dir/result_bytes" ]; then
    # The I/O floor writes the same result bytes as natjoin, after the input.
    tail -c +"$(($(stat -c %s "$dir/doc.txt") + 1))" "$out" >"$dir/result_bytes"
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$shape" "$tool" "$run" "$wall" "$rss" "$status" "$rows" >>"$raw"
  last_wall=$wall last_status=$status
  log "$shape run $run: $tool $wall s, $((rss / 1024)) MB, $status, rows $rows"
  # Keep the disk and the page cache for the next tool's input.
  [ "$run" = 1 ] && [ "$tool" = natjoin ] || rm -f "$out"
}

tools_for_shape() {
  local shape=$1 t
  for t in "${tools[@]}"; do
    if [ "$t" = mlr ] && [ -z "$(mlr_keys "$shape")" ]; then continue; fi
    if [ "$t" = cat ] && [[ " ${tools[*]} " != *" natjoin "* ]]; then continue; fi
    echo "$t"
  done
}

run_shape() {
  local shape=$1 dir=$workdir/$1 n=$runs run t shape_tools
  [ "$shape" = key10m ] && n=$big_runs
  mapfile -t shape_tools < <(tools_for_shape "$shape")
  rm -f "$dir/result_bytes" "$dir"/out.*
  cat "$dir/doc.txt" "$dir"/csv/*.csv >/dev/null # into the page cache, untimed
  local -A once=()
  local k count=${#shape_tools[@]}
  for run in $(seq 1 "$n"); do
    # Round 1 starts with natjoin, whose output the I/O floor writes again.
    for ((k = 0; k < count; k++)); do
      t=${shape_tools[(k + run - 1) % count]}
      [ -n "${once[$t]:-}" ] && continue
      measure "$t" "$shape" "$run"
      # A run that failed, timed out or took longer than --slow is not
      # repeated: its one time already says enough, and the budget is finite.
      if [ "$run" = 1 ] && { [ "$last_status" != ok ] || awk -v w="$last_wall" -v s="$slow_s" 'BEGIN { exit !(w > s) }'; }; then
        once[$t]=1
      fi
    done
  done
  rm -f "$dir"/out.* "$dir/result_bytes"
}

# --- report -------------------------------------------------------------------
report() {
  local md=$1 png=$2
  local machine cpu load
  cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
  machine="$(nproc) cores, ${cpu:-unknown CPU}, $(free -g | awk '/^Mem:/ { print $2 }') GiB"
  load=${load_after:-$(uptime | sed 's/.*load average: //')}
  "$system_python" - "$raw" "$md" "$png" "$machine" "${run_date:-$(date -u '+%Y-%m-%d %H:%M UTC')}" \
    "$load" "$runs" "$big_runs" "$timeout_s" "$quick" "$mem_limit_gb" "$cmdline" "$workdir" "$slow_s" "$natjoin_version" "$load_before" <<'EOF'
import os
import statistics
import sys

raw, md_path, png_path, machine, date, load, runs, big_runs, timeout_s, quick, mem_gb, cmdline, workdir, slow_s, natjoin_version, load_before = sys.argv[1:]
tool_order = ["natjoin", "sqlite", "duckdb", "duckdb_1t", "mlr", "pandas", "cat"]
tool_label = {"natjoin": "natjoin", "sqlite": "SQLite", "duckdb": "DuckDB", "duckdb_1t": "DuckDB 1 thread",
              "mlr": "Miller", "pandas": "pandas", "cat": "I/O floor (cat)"}
others = ["sqlite", "duckdb", "duckdb_1t", "mlr", "pandas"]

shapes, data = [], {}
for line in open(raw):
    shape, tool, run, wall, rss, status, rows = line.rstrip("\n").split("\t")
    if shape not in shapes:
        shapes.append(shape)
    d = data.setdefault((shape, tool), {"walls": [], "rss": [], "status": [], "rows": None})
    d["status"].append(status)
    if status == "ok":
        d["walls"].append(float(wall))
        d["rss"].append(int(rss))
    if rows != "-":
        d["rows"] = int(rows)
tools = [t for t in tool_order if any((s, t) in data for s in shapes)]

def median(shape, tool):
    d = data.get((shape, tool))
    if d is None or not d["walls"] or len(d["walls"]) < len(d["status"]):
        return None
    return statistics.median(d["walls"])


def planned_runs(shape):
    return int(big_runs if shape == "key10m" else runs)

def cell(shape, tool):
    d = data.get((shape, tool))
    if d is None:
        return "n/a"
    bad = [s for s in d["status"] if s != "ok"]
    if bad:
        return bad[0]
    t, base = median(shape, tool), median(shape, "natjoin")
    rss = max(d["rss"]) / 1024
    text = f"{t:.2f} s"
    if len(d["walls"]) < planned_runs(shape):
        text += f" [{len(d['walls'])} run{'s' if len(d['walls']) > 1 else ''}]"
    if tool != "natjoin" and base:
        ratio = t / base
        text += f" ({ratio:.1f}x)" if ratio >= 0.1 else f" ({ratio:.3f}x)"
    return text + f", {rss:,.0f} MB"

def expected_rows(shape):
    try:
        for line in open(os.path.join(workdir, shape, "expected")):
            key, _, value = line.partition(" ")
            if key == "expected_rows":
                return int(value)
    except OSError:
        pass
    return None


def compact(n):
    n = int(n)
    for unit, size in (("M", 1000000), ("k", 1000)):
        if n >= size and n % (size // 10) == 0:
            return f"{n / size:g}{unit}"
    return str(n)


# Sizes as make_document makes them by default.
default_size = {"key": ("rows", 1000000), "many": ("rows", 200000), "chain": ("rows", 1000000),
                 "selective": ("rows", 50000), "product": ("rows", 1000), "ragged": ("rows", 1000000),
                 "triangle": ("edges", 500000)}
relation_count = {"chain": 3, "selective": 3, "triangle": 3}


def label(shape):
    """The shape with its size: "key 1M x 1M", "chain 3 x 1M", "triangle 500k edges"."""
    try:
        args = open(os.path.join(workdir, shape, "stamp")).read().split()[:-1]
    except OSError:
        return shape
    what, n = default_size.get(args[0], ("rows", 0))
    for i, a in enumerate(args[:-1]):
        if a in ("--rows", "--edges"):
            what, n = a[2:], int(args[i + 1])
    if not n:
        return shape
    if what == "edges":
        return f"{shape} {compact(n)} edges"
    k = relation_count.get(args[0], 2)
    return f"{shape} {compact(n)} x {compact(n)}" if k == 2 else f"{shape} {k} x {compact(n)}"


def check(shape):
    counts = {t: data[(shape, t)]["rows"] for t in tools
              if (shape, t) in data and data[(shape, t)]["rows"] is not None}
    ref = counts.get("natjoin")
    expected = expected_rows(shape)
    wrong = [f"{tool_label[t]} {n:,}" for t, n in counts.items() if ref is not None and n != ref]
    if ref is None:
        head = "natjoin: none"
    else:
        head = f"{ref:,}"
        if expected is not None and expected != ref:
            wrong.insert(0, f"generator expects {expected:,}")
    return head + (" MISMATCH: " + ", ".join(wrong) if wrong else " (all agree)")

# Shortfalls against the targets: natjoin at most half the fastest other tool,
# and no more memory than DuckDB.
notes = []
for s in shapes:
    base = median(s, "natjoin")
    if base is None:
        notes.append(f"{s}: natjoin has no time")
        continue
    times = [(median(s, t), t) for t in others if median(s, t) is not None]
    if times:
        best, who = min(times)
        if best < 2 * base:
            notes.append(f"{s}: natjoin {base:.2f} s is not 2x faster than {tool_label[who]} {best:.2f} s "
                         f"({best / base:.3g}x)")
    duck = data.get((s, "duckdb"))
    nat = data[(s, "natjoin")]
    if duck and duck["rss"] and nat["rss"] and max(nat["rss"]) > max(duck["rss"]):
        notes.append(f"{s}: natjoin peak memory {max(nat['rss']) / 1024:,.0f} MB is over DuckDB's "
                     f"{max(duck['rss']) / 1024:,.0f} MB")
    floor = median(s, "cat")
    if s.startswith("key") and floor and base > 2 * floor:
        notes.append(f"{s}: natjoin {base:.2f} s is over 2x the I/O floor {floor:.2f} s")

header = ["shape"] + [tool_label[t] for t in tools] + ["result rows"]
lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
for s in shapes:
    lines.append("| " + " | ".join([label(s)] + [cell(s, t) for t in tools] + [check(s)]) + " |")
run_text = f"{runs} run{'s' if runs != '1' else ''}" + (f" ({big_runs} for key10m)" if big_runs != runs and "key10m" in shapes else "")
intro = [
    f"Median wall time of {run_text}, peak resident memory over the runs, and in parentheses the tool's time "
    f"as a multiple of natjoin's (above 1: natjoin is faster); [1 run]: a tool slower than {slow_s} s on its "
    f"first run, or that timed out or failed, is not run again on that shape. "
    f"{'Quick sizes. ' if quick == '1' else ''}Per-run limit {timeout_s} s; address space limited to {mem_gb} GB "
    f"(DuckDB: memory_limit {mem_gb} GB).",
    "",
    f"Machine: {machine}. Date: {date}. Load average (1, 5, 15 min) before timing: {load_before}; at the end: {load}.",
    "",
    f"Command: `{cmdline}`; natjoin: {natjoin_version}.",
    "",
]
text = "\n".join(intro + lines) + "\n"
if "ragged" in shapes:
    text += ("\nragged: natjoin keeps each row's values by position (a row with a value more or less shifts "
             "the columns after it), while the CSV readers pad or cut such rows to the header, so their row "
             "counts differ by design there.\n")
if notes:
    text += "\nShort of the targets:\n\n" + "\n".join(f"- {n}" for n in notes) + "\n"
print(text)
if md_path != "-":
    with open(md_path, "w") as f:
        f.write("# natjoin against other tools\n\n" + text)

if png_path != "-":
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax_t, ax_m) = plt.subplots(2, 1, figsize=(max(8, 1.6 * len(shapes) + 3), 9), sharex=True)
    width = 0.8 / len(tools)
    colors = plt.get_cmap("tab10")
    for i, t in enumerate(tools):
        xs = [k + (i - (len(tools) - 1) / 2) * width for k in range(len(shapes))]
        ts = [median(s, t) or 0 for s in shapes]
        ms = [max(data[(s, t)]["rss"]) / 1024 if (s, t) in data and data[(s, t)]["rss"] else 0 for s in shapes]
        ax_t.bar(xs, ts, width, label=tool_label[t], color=colors(i))
        ax_m.bar(xs, ms, width, label=tool_label[t], color=colors(i))
        for x, s in zip(xs, shapes):
            c = cell(s, t)
            if c in ("timeout", "failed", "out of memory"):
                ax_t.text(x, 0.02, c, rotation=90, ha="center", va="bottom", fontsize=7,
                          transform=ax_t.get_xaxis_transform())
    ax_t.set_yscale("log")
    ax_t.set_ylabel("median wall time (s, log scale)")
    ax_m.set_yscale("log")
    ax_m.set_ylabel("peak resident memory (MB, log scale)")
    ax_m.set_xticks(range(len(shapes)))
    ax_m.set_xticklabels([label(s).replace(" ", "\n", 1) for s in shapes], fontsize=8)
    ax_t.legend(ncol=min(4, len(tools)), fontsize=8)
    ax_t.grid(axis="y", which="both", alpha=0.3)
    ax_m.grid(axis="y", which="both", alpha=0.3)
    fig.suptitle(f"natjoin against other tools ({run_text}{', quick sizes' if quick == '1' else ''})\n"
                 f"{machine} - {date}", fontsize=10)
    fig.tight_layout()
    fig.savefig(png_path, dpi=110)
EOF
}

# --- main ---------------------------------------------------------------------
main() {
  install_tools
  mkdir -p "$workdir"
  write_helpers
  build_natjoin
  raw=$workdir/raw.tsv
  : >"$raw"
  local started
  started=$(date +%Y%m%d-%H%M%S)
  local shape
  for shape in "${shapes[@]}"; do make_shape "$shape"; done
  load_before=$(uptime | sed 's/.*load average: //')
  run_date=$(date -u '+%Y-%m-%d %H:%M UTC')
  log "load before timing: $load_before"
  for shape in "${shapes[@]}"; do run_shape "$shape"; done
  {
    local v
    for v in runs big_runs timeout_s slow_s quick scale mem_limit_gb cmdline natjoin_version load_before run_date; do
      printf '%s=%q\n' "$v" "${!v}"
    done
    printf 'load_after=%q\n' "$(uptime | sed 's/.*load average: //')"
  } >"$raw.meta"
  cp "$raw" "$workdir/raw-$started.tsv"
  cp "$raw.meta" "$workdir/raw-$started.tsv.meta"
  publish
}

# The table on standard output, and unless --no-results, in bench/results.
publish() {
  if [ "$write_results" = 1 ]; then
    mkdir -p "$results_dir"
    local name=compare
    [ "$scale" = 1 ] || name=compare_x$scale
    report "$results_dir/$name.md" "$results_dir/$name.png"
    log "wrote $results_dir/$name.md and $results_dir/$name.png (raw: $raw)"
  else
    report - -
  fi
}

if [ -n "$report_only" ]; then
  raw=$(realpath "$report_only")
  workdir=$(dirname "$raw")
  # shellcheck disable=SC1090
  . "$raw.meta"
  publish
else
  main
fi
