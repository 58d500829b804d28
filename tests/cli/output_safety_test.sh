# What the output path holds when a run ends early or meets another writer:
# signals (SIGINT, SIGTERM, SIGHUP while the output is written, SIGKILL at
# several moments), a close that fails late, two runs writing one output at
# once, pipes whose reader goes away; and what a successful run keeps of an
# existing output (its permission bits, its owner, a symbolic link to it, its
# other hard links), and the same input file seen through an overlay.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# POSIX's alone: what a Windows build cannot meet. Windows' own Ctrl-C is a
# case of windows_test.sh.
skip_on_windows=(
  ["SIGINT while the output is written"]="POSIX signals (Wine makes SIGINT a Ctrl-C event)"
  ["SIGTERM while the output is written"]="POSIX signals (Wine dies of SIGTERM)"
  ["SIGHUP while the output is written"]="POSIX signals (Wine dies of SIGHUP)"
  ["SIGTERM as the file beside the output is made"]="an open() shim through LD_PRELOAD"
  ["close of the output fails"]="a close() shim through LD_PRELOAD"
  ["close of an output written in place fails"]="a close() shim through LD_PRELOAD"
  ["the output's reader goes away"]="a FIFO's reader (Wine opens a FIFO for reading too)"
  ["an output keeps its permission bits"]="POSIX permission bits (a new file takes its directory's rights)"
  ["an output keeps its owner and group"]="POSIX owners (a new file takes its directory's rights)"
  ["the input through an overlay as the output"]="overlay mounts are Linux's"
  ["a large input through an overlay as the output"]="overlay mounts are Linux's"
)

input_message='Hiba az input fileban\n'
output_message='Hiba az output fileban\n'
doc='R,S\n\nR(A, B)\n1,2\n3,4\n\nS(B, C)\n2,5\n4,6\n'
doc_output='R,S\n\nR(A, B)\n1,2\n3,4\n\nS(B, C)\n2,5\n4,6\n\n\nresult(A, B, C)\n1,2,5\n3,4,6\n'

# AddressSanitizer's runtime must come first among a process's libraries, so
# a build with it cannot run under LD_PRELOAD.
sanitized=0
if grep -qa __asan_init "$NATJOIN"; then sanitized=1; fi

# A product of two relations of N rows each: an output of about 12 N^2 bytes
# that takes a while to write.
product_document() {
  awk -v n="$1" 'BEGIN {
    printf "R,S\n\nR(A)\n"
    for (i = 0; i < n; i++) printf "a%05d\n", i
    printf "\nS(B)\n"
    for (i = 0; i < n; i++) printf "b%05d\n", i
  }'
}

# wait_for_beside PID: waits until natjoin (PID) has made the file beside its
# output, that is, until it writes. Fails the case when it never does.
wait_for_beside() {
  local waited=0
  until compgen -G '.out.txt.natjoin-*' >/dev/null; do
    if ! kill -0 "$1" 2>/dev/null || ((waited >= 1000)); then
      fail_check "natjoin never wrote beside its output"
      return 1
    fi
    sleep 0.005
    waited=$((waited + 1))
  done
}

# --- runs that end early -----------------------------------------------------------

# ended_by_signal SIGNAL: the signal comes while the output is written. The
# run ends as the signal would end it (status 128 + its number), the output
# path keeps what it held, and nothing is left beside it. natjoin starts with
# the signal at its default action, as a shell's foreground job does.
ended_by_signal() {
  product_document 3000 >in.txt
  printf 'old content\n' >out.txt
  env --default-signal="$1" "$NATJOIN" in.txt out.txt </dev/null >.stdout 2>.stderr &
  local pid=$!
  wait_for_beside "$pid" || { kill -9 "$pid"; wait "$pid"; return; }
  kill -s "$1" "$pid"
  { wait "$pid"; } 2>/dev/null
  status=$?
  expect_status $((128 + $(kill -l "$1")))
  expect_stdout ''
  same_text 'old content\n' out.txt "output"
  expect_nothing_left_beside
}
if env --default-signal=INT true 2>/dev/null; then
  for signal_name in INT TERM HUP; do
    run_case "SIG$signal_name while the output is written" ended_by_signal "$signal_name"
  done
else
  echo "skip [signals while the output is written]: env has no --default-signal"
fi

# A signal that was ignored when natjoin started stays ignored (nohup).
ignored_signal() {
  product_document 1000 >in.txt
  printf 'old content\n' >out.txt
  (trap '' HUP && exec "$NATJOIN" in.txt out.txt) </dev/null >.stdout 2>.stderr &
  local pid=$!
  wait_for_beside "$pid" && kill -s HUP "$pid"
  wait "$pid"
  status=$?
  expect_status 0
  "$NATJOIN" in.txt usual.txt </dev/null >/dev/null 2>&1
  same_bytes usual.txt out.txt "output"
}
run_case "SIGHUP ignored at the start stays ignored" ignored_signal

# SIGKILL at several moments: the output path holds the old output or the
# whole new one, never a part of it. Only what was beside it may be left.
killed_at_moments() {
  product_document 2000 >in.txt
  "$NATJOIN" in.txt usual.txt </dev/null >/dev/null 2>&1
  local delay state
  for delay in 0 0.005 0.01 0.02 0.05 0.1 0.2 0.4; do
    printf 'old content\n' >out.txt
    "$NATJOIN" in.txt out.txt </dev/null >/dev/null 2>&1 &
    local pid=$!
    sleep "$delay"
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    if cmp -s usual.txt out.txt; then
      state=new
    elif [[ "$(cat out.txt)" == 'old content' ]]; then
      state=old
    else
      fail_check "after SIGKILL at ${delay}s the output is neither the old nor the new one ($(wc -c <out.txt) bytes)"
    fi
    rm -f .out.txt.natjoin-*
  done
}
run_case "SIGKILL at several moments" killed_at_moments

# build_shim NAME: compiles the C++ source on standard input into NAME.so,
# a library for LD_PRELOAD. Fails when there is no compiler.
build_shim() {
  local compiler
  compiler=$(command -v "${CXX:-c++}" || command -v g++ || command -v clang++) || return 1
  cat >"$1.cc"
  "$compiler" -shared -fPIC -O1 -o "$1.so" "$1.cc" -ldl 2>/dev/null
}

# A shim that makes close() fail, as a network file system's deferred
# "disk full" does, for descriptors whose path holds $FAIL_CLOSE_MATCH.
close_shim() {
  build_shim shim <<'EOF'
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
extern "C" int close(int fd) {
  static int (*real_close)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
  const char* match = getenv("FAIL_CLOSE_MATCH");
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  int result = real_close(fd);
  if (match != nullptr && n > 0) {
    path[n] = '\0';
    if (strstr(path, match) != nullptr) {
      errno = EIO;
      return -1;
    }
  }
  return result;
}
EOF
}

# signal_at_open SIGNAL: the signal comes the moment the file beside the
# output exists, before open() has returned (a shim sends it from there): the
# run ends by it all the same, and nothing is left beside the output.
signal_at_open() {
  if ((sanitized)); then skip_case "an AddressSanitizer build cannot run under LD_PRELOAD"; return; fi
  build_shim open_shim <<'EOF' || { skip_case "no C++ compiler for the open() shim"; return; }
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
extern "C" int open(const char* path, int flags, ...) {
  static int (*real_open)(const char*, int, ...) =
      (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) ? va_arg(args, mode_t) : 0;
  va_end(args);
  const int fd = real_open(path, flags, mode);
  if (fd >= 0 && strstr(path, ".natjoin-") != nullptr) raise(atoi(getenv("SIGNAL_AT_OPEN")));
  return fd;
}
EOF
  printf "$doc" >in.txt
  printf 'old content\n' >out.txt
  {
    env --default-signal="$1" LD_PRELOAD="$PWD/open_shim.so" SIGNAL_AT_OPEN="$(kill -l "$1")" \
      "$NATJOIN" in.txt out.txt </dev/null >.stdout 2>.stderr
  } 2>/dev/null
  status=$?
  expect_status $((128 + $(kill -l "$1")))
  same_text 'old content\n' out.txt "output"
  expect_nothing_left_beside
}
if env --default-signal=INT true 2>/dev/null; then
  run_case "SIGTERM as the file beside the output is made" signal_at_open TERM
fi

# late_close_failure KIND: the output's close fails. A regular output keeps
# what it held; one written in place (it has a second hard link) is emptied.
late_close_failure() {
  if ((sanitized)); then skip_case "an AddressSanitizer build cannot run under LD_PRELOAD"; return; fi
  if ! close_shim; then skip_case "no C++ compiler for the close() shim"; return; fi
  printf "$doc" >in.txt
  printf 'old content\n' >out.txt
  [[ $1 == linked ]] && ln out.txt alias.txt
  natjoin_prefix="export LD_PRELOAD=$PWD/shim.so FAIL_CLOSE_MATCH=out.txt;"
  run_natjoin in.txt out.txt
  natjoin_prefix=""
  expect_status 1
  expect_stdout "$output_message"
  if [[ $1 == linked ]]; then
    same_text '' out.txt "output"
  else
    same_text 'old content\n' out.txt "output"
  fi
  same_text "$doc" in.txt "input"
  expect_nothing_left_beside
}
run_case "close of the output fails" late_close_failure regular
run_case "close of an output written in place fails" late_close_failure linked

# Two runs write one output at once: it ends up as one run's output whole.
two_writers() {
  product_document 700 >a.txt
  product_document 900 >b.txt
  "$NATJOIN" a.txt usual_a.txt </dev/null >/dev/null 2>&1
  "$NATJOIN" b.txt usual_b.txt </dev/null >/dev/null 2>&1
  local round
  for round in 1 2 3 4 5 6; do
    "$NATJOIN" a.txt out.txt </dev/null >/dev/null 2>&1 &
    local first=$!
    "$NATJOIN" b.txt out.txt </dev/null >/dev/null 2>&1 &
    local second=$!
    wait "$first" "$second"
    if ! cmp -s usual_a.txt out.txt && ! cmp -s usual_b.txt out.txt; then
      fail_check "round $round: the output is neither run's output"
    fi
  done
  expect_nothing_left_beside
}
run_case "two runs writing one output at once" two_writers

# --- pipes ----------------------------------------------------------------------------

# The reader of the output goes away: the output message (which cannot reach
# a closed standard output either) and status 1, never death by SIGPIPE.
reader_gone() {
  product_document 1000 >in.txt
  "$NATJOIN" in.txt /dev/stdout </dev/null 2>.stderr | head -c 10 >/dev/null
  status=${PIPESTATUS[0]}
  expect_status 1
  [[ -s .stderr ]] && fail_check "standard error not empty"
  mkfifo out.fifo
  "$NATJOIN" in.txt out.fifo </dev/null >.stdout 2>.stderr &
  local pid=$!
  head -c 100 out.fifo >/dev/null
  wait "$pid"
  status=$?
  expect_status 1
  expect_stdout "$output_message"
}
run_case "the output's reader goes away" reader_gone

# A message that cannot be printed leaves the run's status as it was.
message_reader_gone() {
  local i
  for i in 1 2 3; do
    { sleep 0.05; "$NATJOIN" missing.txt out.txt </dev/null 2>.stderr; echo $? >.status; } | true
    status=$(cat .status)
    expect_status 1
  done
  [[ -s .stderr ]] && fail_check "standard error not empty"
  expect_missing out.txt
}
run_case "the message's reader is gone" message_reader_gone

# --- what an output keeps -----------------------------------------------------------

permission_bits_kept() {
  printf "$doc" >in.txt
  printf 'old content\n' >out.txt
  chmod 640 out.txt
  run_natjoin in.txt out.txt
  expect_status 0
  same_text "$doc_output" out.txt
  [[ $(stat -c %a out.txt) == 640 ]] || fail_check "mode $(stat -c %a out.txt), expected 640"
  (umask 027 && "$NATJOIN" in.txt new.txt </dev/null >/dev/null 2>&1)
  [[ $(stat -c %a new.txt) == 640 ]] || fail_check "a new output has mode $(stat -c %a new.txt) under umask 027"
  expect_only_files in.txt out.txt new.txt
}
run_case "an output keeps its permission bits" permission_bits_kept

owner_kept() {
  if [[ $(id -u) != 0 ]]; then skip_case "only root can give a file to another user"; return; fi
  printf "$doc" >in.txt
  printf 'old content\n' >out.txt
  chown 65534:65534 out.txt
  run_natjoin in.txt out.txt
  expect_status 0
  same_text "$doc_output" out.txt
  [[ $(stat -c %u:%g out.txt) == 65534:65534 ]] || fail_check "owner $(stat -c %u:%g out.txt)"
}
run_case "an output keeps its owner and group" owner_kept

symbolic_link_written_through() {
  printf "$doc" >in.txt
  mkdir real
  printf 'old content\n' >real/out.txt
  ln -s real/out.txt link.txt
  run_natjoin in.txt link.txt
  expect_status 0
  [[ -L link.txt ]] || fail_check "link.txt is no longer a symbolic link"
  same_text "$doc_output" real/out.txt
  expect_nothing_left_beside
}
run_case "an output given as a symbolic link is written at its target" symbolic_link_written_through

hard_links_see_it() {
  printf "$doc" >in.txt
  printf 'old content\n' >out.txt
  ln out.txt alias.txt
  run_natjoin in.txt out.txt
  expect_status 0
  same_text "$doc_output" out.txt
  same_text "$doc_output" alias.txt
}
run_case "every hard link of an output shows it" hard_links_see_it

# --- the same file through an overlay ------------------------------------------------

# The merged view and the lower layer show one file under two devices: as the
# output it is the input, refused with the file intact.
overlay_same_file() {
  mkdir lower upper work merged
  if [[ $1 == big ]]; then
    awk 'BEGIN { printf "R\n\nR(A)\n"; for (i = 0; i < 1200000; i++) printf "v%d\n", i }' >lower/in.txt
  else
    printf "$doc" >lower/in.txt
  fi
  if ! mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work merged 2>/dev/null; then
    skip_case "cannot mount an overlay here (needs root and overlay support)"
    return
  fi
  cp lower/in.txt before.txt
  local from to
  for from in merged lower; do
    to=$([[ $from == merged ]] && echo lower || echo merged)
    run_natjoin "$from/in.txt" "$to/in.txt"
    expect_status 1
    expect_stdout "$output_message"
    same_bytes before.txt lower/in.txt "the input through $from"
  done
  umount merged
}
run_case "the input through an overlay as the output" overlay_same_file small
run_case "a large input through an overlay as the output" overlay_same_file big

finish
