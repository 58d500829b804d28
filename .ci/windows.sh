#!/usr/bin/env bash
# The Windows flavour: cross-builds natjoin.exe and its tests with MinGW-w64
# (build-windows), runs the whole suite under Wine (the unit tests, the
# corpus replay and the shell tests of tests/cli, windows_test.sh among
# them), then checks that natjoin.exe writes the same bytes, messages and
# exit statuses as the Linux build (build-compare) on the examples, the fuzz
# corpus and the benchmark shapes at their --quick sizes.
#
#   bash .ci/windows.sh
#
# Needs cmake, ninja, g++, g++-mingw-w64-x86-64-posix, wine and googletest's
# sources in /usr/src/googletest (Debian: googletest). One Wine server, in a
# fresh prefix of its own, serves the whole run and is stopped at its end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/natjoin-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
compare_dir=$(mktemp -d "${TMPDIR:-/tmp}/natjoin-compare.XXXXXX")
stop_wine() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX" "$compare_dir"
}
trap stop_wine EXIT

seconds_since() { echo $(($(date +%s) - $1)); }

started=$(date +%s)
# The server first: wineboot leaves one of its own that would refuse -p.
wineserver -p
wineboot -i >/dev/null 2>&1
echo "windows: Wine prefix ready in $(seconds_since "$started") s"

started=$(date +%s)
cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build build-windows
echo "windows: cross build in $(seconds_since "$started") s"

started=$(date +%s)
# A test that fails is run once more: under heavy load Wine has, rarely,
# ended a run of natjoin.exe with status 1 and no output at all, which no
# path of natjoin gives; a failure of natjoin's own fails again.
ctest --test-dir build-windows --output-on-failure -j "$jobs" --repeat until-pass:2
echo "windows: tests under Wine in $(seconds_since "$started") s"

# --- the same bytes as the Linux build ------------------------------------------

cmake -S . -B build-compare -G Ninja -DCMAKE_BUILD_TYPE=Release -DNATJOIN_BUILD_TESTS=OFF \
  -DNATJOIN_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build-compare --target natjoin make_document >/dev/null
linux_natjoin=$root/build-compare/natjoin
windows_natjoin=$root/build-windows/natjoin.exe

shapes=(
  "key --rows 100000"
  "many --rows 20000"
  "chain --rows 100000"
  "selective --rows 10000"
  "product --rows 300"
  "ragged --rows 100000"
  "triangle --edges 50000"
  "scan --bytes 67108864"
)
for shape in "${shapes[@]}"; do
  # shellcheck disable=SC2086
  build-compare/bench/make_document $shape "$compare_dir/shape-${shape%% *}.txt" >/dev/null
done

# windows_differs DOCUMENT LINUX_STATUS: runs the Windows build on DOCUMENT,
# sets `windows_status` to its exit status and `why` to how that, its
# standard output and its output bytes differ from the Linux run's (empty
# when they do not).
windows_differs() {
  local doc=$1 linux_status=$2
  windows_status=0
  rm -f "$compare_dir"/windows.*
  (cd "$compare_dir" && wine "$windows_natjoin" "$doc" windows.out </dev/null >windows.stdout 2>&1) ||
    windows_status=$?
  why=""
  [[ $linux_status == "$windows_status" ]] || why="exit status $linux_status against $windows_status"
  cmp -s "$compare_dir/linux.stdout" "$compare_dir/windows.stdout" || why="$why; standard output"
  if [[ -e "$compare_dir/linux.out" ]]; then
    cmp "$compare_dir/linux.out" "$compare_dir/windows.out" >/dev/null 2>&1 || why="$why; output bytes"
  elif [[ -e "$compare_dir/windows.out" ]]; then
    why="$why; only Windows wrote an output"
  fi
}

# same_as_linux DOCUMENT: both builds give the same output bytes, standard
# output and exit status. A Windows run that Wine ended with a status
# natjoin never gives (natjoin's are 0 to 4) is run once more: Wine has,
# rarely, ended a run that wrote the right output with status 127. Any
# other difference is reported at once.
compared=0
differing=0
same_as_linux() {
  local doc=$1 linux_status=0 why="" windows_status=0
  rm -f "$compare_dir"/linux.*
  (cd "$compare_dir" && "$linux_natjoin" "$doc" linux.out </dev/null >linux.stdout 2>&1) ||
    linux_status=$?
  compared=$((compared + 1))
  windows_differs "$doc" "$linux_status"
  if [[ -n "$why" ]] && ((windows_status > 4)); then
    echo "windows: ran $doc again after Wine ended it with $windows_status: ${why#; }"
    sed -n '1,5s/^/windows:   /p' "$compare_dir/windows.stdout"
    windows_differs "$doc" "$linux_status"
  fi
  if [[ -n "$why" ]]; then
    differing=$((differing + 1))
    echo "windows: DIFFERS from Linux on $doc: ${why#; }"
    sed -n '1,5s/^/windows:   /p' "$compare_dir/windows.stdout"
  fi
  rm -f "$compare_dir"/linux.* "$compare_dir"/windows.*
}

started=$(date +%s)
for doc in "$root"/examples/*.txt "$root"/fuzz/corpus/* "$compare_dir"/shape-*.txt; do
  same_as_linux "$doc"
done
echo "windows: $compared documents compared with the Linux build in" \
  "$(seconds_since "$started") s, $differing differing"
((differing == 0))
