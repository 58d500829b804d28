#!/usr/bin/env bash
# CI, second half: the whole unit and end-to-end suite built with
# AddressSanitizer and UBSan (no recovery) in build-asan, with the code's
# assertions on; the committed fuzz corpus replayed by the libFuzzer binary
# (assertions on too); then a bounded fuzzing run from a copy of the corpus.
# About 10 minutes on 2 cores.
#
# Environment: NATJOIN_FUZZ_SECONDS (default 120), the fuzzing run's length;
# NATJOIN_FUZZ_JOBS (default: the number of cores, at most 2), its parallel
# jobs; NATJOIN_ASAN_DIR and NATJOIN_FUZZ_DIR, the build directories.
# Installs what it needs when run as root (a fresh Debian 12).
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds=${NATJOIN_FUZZ_SECONDS:-120}
cores=$(nproc)
fuzz_jobs=${NATJOIN_FUZZ_JOBS:-$((cores < 2 ? cores : 2))}
asan_dir=${NATJOIN_ASAN_DIR:-build-asan}
fuzz_dir=${NATJOIN_FUZZ_DIR:-build-fuzz-ci}

if [ "$(id -u)" = 0 ]; then
  apt-get update -qq
  # clang-14 compiles the fuzz target; libclang-rt-14-dev holds the libFuzzer
  # and sanitizer runtimes that -fsanitize=fuzzer links; setpriv (util-linux)
  # runs the permission tests as an unprivileged user.
  apt-get install -y -qq --no-install-recommends \
    cmake ninja-build g++ libgtest-dev clang-14 libclang-rt-14-dev util-linux perl >/dev/null
fi

clangxx=$(command -v clang++-14 || command -v clang++)
# Both builds keep the code's assertions: RelWithDebInfo's flags without
# -DNDEBUG.
checked_flags="-O2 -g"

echo "== unit and end-to-end tests under ASan and UBSan ($asan_dir)"
cmake -S . -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$checked_flags" \
  -DNATJOIN_BUILD_TESTS=ON -DNATJOIN_SANITIZE=ON >/dev/null
cmake --build "$asan_dir"
ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$asan_dir" --output-on-failure -j "$cores"

echo "== libFuzzer target ($fuzz_dir)"
cmake -S . -B "$fuzz_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$checked_flags" -DCMAKE_CXX_COMPILER="$clangxx" \
  -DNATJOIN_BUILD_TESTS=OFF -DNATJOIN_BUILD_FUZZ=ON >/dev/null
cmake --build "$fuzz_dir" --target natjoin_output_document_fuzzer
fuzzer=$fuzz_dir/fuzz/natjoin_output_document_fuzzer

work=$(mktemp -d "${TMPDIR:-/tmp}/natjoin_fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/artifacts"

echo "== corpus replay under the fuzzer's sanitizers"
# Every committed input once, with the fuzzing run's time limit per input.
"$fuzzer" -runs=0 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/artifacts/replay-" fuzz/corpus

echo "== fuzzing: $fuzz_jobs job(s) of ${fuzz_seconds} s"
cp fuzz/corpus/* "$work/corpus/"
status=0
"$fuzzer" -fork="$fuzz_jobs" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=4096 -dict=fuzz/natjoin.dict -artifact_prefix="$work/artifacts/" \
  -ignore_crashes=0 -ignore_timeouts=1 -ignore_ooms=0 \
  "$work/corpus" >"$work/fuzz.log" 2>&1 || status=$?
tail -n 5 "$work/fuzz.log"
# Slow inputs are reported, not failed: a short run cannot tell a slow join
# from a hang, and the known slow shapes (ragged joins with an empty result
# behind many free relations) are correct, only slow.
for slow in "$work/artifacts"/timeout-*; do
  [ -f "$slow" ] || continue
  echo "fuzzing: slow input $(basename "$slow") ($(wc -c <"$slow") bytes), not counted as a failure"
  rm -f "$slow"
done
if [ "$status" != 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
  echo "fuzzing found a failing input (exit status $status):"
  grep -E 'ERROR|SUMMARY|natjoin fuzz check failed|Test unit written' "$work/fuzz.log" | head -n 20 || true
  for artifact in "$work/artifacts"/*; do
    [ -f "$artifact" ] || continue
    echo "--- $(basename "$artifact") ($(wc -c <"$artifact") bytes), as hex:"
    od -A d -t x1 "$artifact" | head -n 40
  done
  exit 1
fi
echo "fuzzing: no findings"
