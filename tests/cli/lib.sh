# Helpers for the shell tests of the natjoin binary. Source it, write each case
# as a function, run it with `run_case NAME FUNCTION [ARGS...]`, end the script
# with `finish`.
#
# Each case runs in a fresh directory made by mktemp -d (the current directory
# while it runs, removed afterwards). A case passes when none of its checks
# failed; `finish` prints "N passed, N failed" (after "N skipped" when some
# case could not run here) and exits non-zero on any failure.

if [[ -z "${NATJOIN:-}" ]]; then
  echo "NATJOIN must name the natjoin binary" >&2
  exit 2
fi
NATJOIN=$(cd "$(dirname "$NATJOIN")" && pwd)/$(basename "$NATJOIN")
if [[ ! -x "$NATJOIN" ]]; then
  echo "NATJOIN=$NATJOIN is not an executable" >&2
  exit 2
fi

# A Windows build (natjoin.exe) runs under NATJOIN_RUNNER (e.g. "wine"):
# NATJOIN becomes a script that runs it so, which every case calls as it
# would call natjoin itself; NATJOIN_BINARY stays the binary. On Windows
# the cases that skip_on_windows names (with the reason) are skipped.
NATJOIN_BINARY=$NATJOIN
on_windows=0
declare -A skip_on_windows=()
if [[ "$NATJOIN" == *.exe ]]; then
  on_windows=1
  runner_dir=$(mktemp -d "${TMPDIR:-/tmp}/natjoin_runner.XXXXXX")
  printf '#!/bin/sh\nexec %s %q "$@"\n' "${NATJOIN_RUNNER:-}" "$NATJOIN_BINARY" >"$runner_dir/natjoin"
  chmod +x "$runner_dir/natjoin"
  NATJOIN=$runner_dir/natjoin
fi

passed=0
failed=0
skipped=0
case_skipped=0
case_name=""
case_dir=""
case_failed=0

cleanup_case_dir() {
  if [[ -n "$case_dir" && -d "$case_dir" ]]; then
    chmod -R u+rwx "$case_dir" 2>/dev/null
    rm -rf "$case_dir"
  fi
}
cleanup() {
  cleanup_case_dir
  if [[ -n "${runner_dir:-}" ]]; then rm -rf "$runner_dir"; fi
}
trap cleanup EXIT

# Records a failed check of the running case, with its message.
fail_check() {
  case_failed=1
  printf 'FAIL [%s]: %s\n' "$case_name" "$*"
}

# run_case NAME FUNCTION [ARGS...]: runs FUNCTION ARGS in a fresh directory.
run_case() {
  case_name=$1
  shift
  case_failed=0
  case_skipped=0
  if ((on_windows)) && [[ -n "${skip_on_windows[$case_name]:-}" ]]; then
    printf 'skip [%s]: on Windows: %s\n' "$case_name" "${skip_on_windows[$case_name]}"
    skipped=$((skipped + 1))
    return
  fi
  case_dir=$(mktemp -d "${TMPDIR:-/tmp}/natjoin_cli.XXXXXX")
  local here=$PWD
  cd "$case_dir" || exit 2
  "$@"
  cd "$here" || exit 2
  cleanup_case_dir
  case_dir=""
  if ((case_failed)); then
    failed=$((failed + 1))
  elif ((case_skipped)); then
    skipped=$((skipped + 1))
  else
    passed=$((passed + 1))
    printf 'ok   [%s]\n' "$case_name"
  fi
}

# skip_case REASON: the running case cannot run here; it counts as neither
# passed nor failed. The case function returns right after it.
skip_case() {
  case_skipped=1
  printf 'skip [%s]: %s\n' "$case_name" "$*"
}

# run_natjoin ARGS...: runs natjoin with standard input from /dev/null (so it
# never pauses) and stdout, stderr and the exit status captured in
# ./.stdout, ./.stderr and $status. Standard error must always stay empty.
# Set `natjoin_prefix` to a command (e.g. "ulimit -f 1;") run in the same
# subshell first.
run_natjoin() {
  (eval "${natjoin_prefix:-}" && exec "$NATJOIN" "$@") </dev/null >"$case_dir/.stdout" 2>"$case_dir/.stderr"
  status=$?
  if [[ -s "$case_dir/.stderr" ]]; then
    fail_check "natjoin $* wrote on standard error: $(head -c 200 "$case_dir/.stderr")"
  fi
}

# natjoin_reading_pipe FILE OUTPUT: runs natjoin on an input that is a pipe
# carrying FILE's bytes, like run_natjoin. On POSIX the pipe is its standard
# input, read as /dev/stdin; Wine's server opens files for the program and
# would find its own standard input there, so on Windows it is a FIFO.
natjoin_reading_pipe() {
  if ((on_windows)); then
    mkfifo "$case_dir/.input_fifo"
    cat "$1" >"$case_dir/.input_fifo" &
    local writer=$!
    "$NATJOIN" "$case_dir/.input_fifo" "$2" </dev/null >"$case_dir/.stdout" 2>"$case_dir/.stderr"
    status=$?
    kill "$writer" 2>/dev/null
    wait "$writer" 2>/dev/null
    rm -f "$case_dir/.input_fifo"
  else
    cat "$1" | "$NATJOIN" /dev/stdin "$2" >"$case_dir/.stdout" 2>"$case_dir/.stderr"
    status=$?
  fi
}

# expect_status N: the last run's exit status is exactly N.
expect_status() {
  if [[ "$status" != "$1" ]]; then fail_check "exit status $status, expected $1"; fi
}

# expect_stdout TEXT: the last run's standard output is exactly TEXT (printf
# escapes allowed, e.g. 'Hiba az input fileban\n').
expect_stdout() {
  local want="$case_dir/.want_stdout"
  printf "$1" >"$want"
  same_bytes "$want" "$case_dir/.stdout" "standard output"
}

# same_bytes EXPECTED_FILE ACTUAL_FILE [LABEL]: the two files hold the same
# bytes; on a difference shows its offset and both files' bytes around it.
same_bytes() {
  local expected=$1 actual=$2 label=${3:-$2}
  if [[ ! -e "$actual" ]]; then
    fail_check "$label: $actual does not exist"
    return
  fi
  if cmp -s "$expected" "$actual"; then return; fi
  local expected_size actual_size offset
  expected_size=$(wc -c <"$expected")
  actual_size=$(wc -c <"$actual")
  # cmp numbers bytes from 1; a file that is a prefix of the other differs
  # right after its last byte.
  offset=$(cmp "$expected" "$actual" 2>&1 | sed -n 's/.* differ: .*byte \([0-9]*\),.*/\1/p')
  if [[ -n "$offset" ]]; then
    offset=$((offset - 1))
  else
    offset=$((expected_size < actual_size ? expected_size : actual_size))
  fi
  local from=$((offset < 16 ? 0 : offset - 16))
  fail_check "$label: first difference at offset $offset (expected $expected_size bytes, got $actual_size)
  expected from offset $from:
$(od -A d -t x1z -j "$from" -N 48 "$expected" | sed 's/^/    /')
  actual from offset $from:
$(od -A d -t x1z -j "$from" -N 48 "$actual" | sed 's/^/    /')"
}

# same_text TEXT ACTUAL_FILE [LABEL]: like same_bytes with the expected bytes
# given as a printf format.
same_text() {
  local want="$case_dir/.want_$RANDOM"
  printf "$1" >"$want"
  same_bytes "$want" "$2" "${3:-$2}"
  rm -f "$want"
}

# expect_missing PATH: the path does not exist (not even as a dangling link).
expect_missing() {
  if [[ -e "$1" || -L "$1" ]]; then fail_check "$1 exists but should not"; fi
}

# expect_only_files NAME...: the case directory holds exactly these entries
# besides the helpers' own dot files.
expect_only_files() {
  local got want
  got=$(cd "$case_dir" && LC_ALL=C ls -A | grep -v '^\.\(stdout\|stderr\|want_.*\)$' | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | LC_ALL=C sort | grep -v '^$' | tr '\n' ' ')
  if [[ "$got" != "$want" ]]; then fail_check "directory holds [$got], expected [$want]"; fi
}

# expect_nothing_left_beside: no file that natjoin writes beside an output
# (".NAME.natjoin-XXXXXX") is left anywhere in the case directory.
expect_nothing_left_beside() {
  local left
  left=$(find "$case_dir" -name '.*.natjoin-*' 2>/dev/null | head -n 3)
  if [[ -n "$left" ]]; then fail_check "files left beside the output: $left"; fi
}

# wait_for_lease_break PID WRITER: waits until the read lease that natjoin
# (PID) holds on its input is being broken by the background command WRITER,
# or until WRITER has ended (natjoin held no lease, so it did not wait).
wait_for_lease_break() {
  local pid=$1 writer=$2 waited=0
  while kill -0 "$writer" 2>/dev/null && ((waited < 300)); do
    if grep -qE "LEASE +BREAKING +[A-Z]+ $pid " /proc/locks 2>/dev/null; then return; fi
    sleep 0.02
    waited=$((waited + 1))
  done
}

# Prints the totals and exits with the suite's status.
finish() {
  if ((skipped)); then printf '%d skipped\n' "$skipped"; fi
  printf '%d passed, %d failed\n' "$passed" "$failed"
  if ((failed)); then exit 1; fi
  exit 0
}
