# What a Windows build of natjoin (natjoin.exe, run under NATJOIN_RUNNER,
# e.g. Wine) must do besides what the other scripts test: bytes in and out
# untranslated, every spelling of the input refused as the output, paths in
# any script, an input that another process holds open for writing, the
# pause of PAUSE on a console only, and Ctrl-C. Elsewhere it is skipped.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

if ((!on_windows)); then
  echo "skipped: natjoin is not a Windows build"
  exit 0
fi

input_message='Hiba az input fileban\n'
output_message='Hiba az output fileban\n'
doc='R,S\n\nR(A, B)\n1,2\n3,4\n\nS(B, C)\n2,5\n4,6\n'
doc_output='R,S\n\nR(A, B)\n1,2\n3,4\n\nS(B, C)\n2,5\n4,6\n\n\nresult(A, B, C)\n1,2,5\n3,4,6\n'

# The Windows path of a file here (Z:\... under Wine).
windows_path() {
  if command -v winepath >/dev/null; then winepath -w "$1" 2>/dev/null; else printf '%s' "$1"; fi
}

# --- bytes as they are ---------------------------------------------------------------

# bytes INPUT EXPECTED: the input's bytes (printf format) give exactly the
# output EXPECTED: no carriage return added, none taken but before a line
# feed, a Ctrl-Z no end of file.
bytes() {
  printf "$1" >in.txt
  run_natjoin in.txt out.txt
  expect_status 0
  expect_stdout ''
  same_text "$2" out.txt
}
run_case "line feeds stay line feeds" bytes "$doc" "$doc_output"
run_case "CR LF read as a line feed" bytes 'R\r\n\r\nR(A)\r\n1\r\n' 'R\n\nR(A)\n1\n\n\nresult(A)\n1\n'
run_case "a lone CR kept" bytes 'R\n\nR(A)\n1\r2\n' 'R\n\nR(A)\n1\r2\n\n\nresult(A)\n1\r2\n'
run_case "Ctrl-Z inside a value kept" bytes 'R\n\nR(A)\nx\032y\n' 'R\n\nR(A)\nx\032y\n\n\nresult(A)\nx\032y\n'
run_case "Ctrl-Z as the last byte kept" bytes 'R\n\nR(A)\n1\n\032' 'R\n\nR(A)\n1\n\032\n\nresult(A)\n1\n\032\n'
run_case "NUL bytes kept" bytes 'R\n\nR(\000)\n\000,\000\n' 'R\n\nR(\000)\n\000,\000\n\n\nresult(\000)\n\000,\000\n'

# A message is one line ended by a line feed alone.
message_line_feed() {
  run_natjoin missing.txt out.txt
  expect_status 1
  expect_stdout "$input_message"
}
run_case "a message ends in a line feed alone" message_line_feed

# --- the input as the output --------------------------------------------------------

# refused_spelling SETUP OUTPUT: OUTPUT names the input file in another way;
# the run stops with the output message and the input is as it was.
refused_spelling() {
  printf "$doc" >in.txt
  cp in.txt before.txt
  eval "$1"
  run_natjoin in.txt "$(eval "printf '%s' \"$2\"")"
  expect_status 1
  expect_stdout "$output_message"
  same_bytes before.txt in.txt "input"
  expect_nothing_left_beside
}
run_case "output in.txt" refused_spelling ":" 'in.txt'
run_case "output IN.TXT" refused_spelling ":" 'IN.TXT'
run_case "output .\\in.txt" refused_spelling ":" '.\\in.txt'
run_case "output with its drive letter" refused_spelling ":" '$(windows_path "$PWD/in.txt")'
run_case "output with its drive letter, in capitals" refused_spelling ":" \
  '$(windows_path "$PWD/in.txt" | sed "s/in\.txt$/IN.TXT/")'
run_case "output a hard link" refused_spelling "ln in.txt hard.txt" 'hard.txt'
run_case "output a symbolic link" refused_spelling "ln -s in.txt soft.txt" 'soft.txt'
run_case "output through a directory link" refused_spelling "ln -s . here" 'here\\in.txt'

# The device NUL takes the output and keeps nothing.
nul_output() {
  printf "$doc" >in.txt
  run_natjoin in.txt NUL
  expect_status 0
  expect_stdout ''
  expect_only_files in.txt
}
run_case "output NUL" nul_output

# --- paths in any script ------------------------------------------------------------

# Names that the ANSI code page of Wine's default locale (1252) cannot hold.
unicode_paths() {
  mkdir 'данные'
  printf "$doc" >'данные/関係.txt'
  LC_ALL=C.UTF-8 run_natjoin 'данные/関係.txt' 'данные/結果 ✓.txt'
  expect_status 0
  expect_stdout ''
  same_text "$doc_output" 'данные/結果 ✓.txt'
  LC_ALL=C.UTF-8 run_natjoin 'данные/関係.txt' 'данные/関係.txt'
  expect_status 1
  expect_stdout "$output_message"
}
run_case "input and output named outside the ANSI code page" unicode_paths

# --- another process writing the input ----------------------------------------------

helper=${NATJOIN_HOLD_FOR_WRITING:-$(dirname "$NATJOIN_BINARY")/tests/hold_for_writing.exe}

# hold_input: starts the helper holding in.txt open for writing until
# release_input; its pid is $holder.
hold_input() {
  mkfifo .control
  exec 7<>.control
  ${NATJOIN_RUNNER:-} "$helper" in.txt <.control >.held 2>&1 7>&- &
  holder=$!
  local waited=0
  until grep -q held .held 2>/dev/null || ((waited >= 600)); do
    sleep 0.05
    waited=$((waited + 1))
  done
  grep -q held .held || fail_check "the helper did not hold the input: $(cat .held)"
}
release_input() {
  exec 7>&-
  wait "$holder"
  rm -f .control .held
}

# A writer that holds the input open before natjoin starts: natjoin reads it
# sharing it with writers, and joins what it read.
held_for_writing() {
  printf "$doc" >in.txt
  hold_input
  run_natjoin in.txt out.txt
  release_input
  expect_status 0
  expect_stdout ''
  same_text "$doc_output" out.txt
}
# Read so, the input is still refused as its own output: SETUP, OUTPUT.
held_and_named_again() {
  printf "$doc" >in.txt
  cp in.txt before.txt
  eval "$1"
  hold_input
  run_natjoin in.txt "$2"
  release_input
  expect_status 1
  expect_stdout "$output_message"
  same_bytes before.txt in.txt "input"
  expect_nothing_left_beside
}
if [[ -f "$helper" ]]; then
  run_case "an input held open for writing by another process" held_for_writing
  run_case "an input held open for writing, output IN.TXT" held_and_named_again ":" IN.TXT
  run_case "an input held open for writing, output a hard link" held_and_named_again \
    "ln in.txt hard.txt" hard.txt
else
  echo "skip [another process writing the input]: no $helper"
fi

# --- the pause ----------------------------------------------------------------------

# The console side, in python3 on a pseudo-terminal (which Wine makes a
# console): MODE STATUS MESSAGE ARGS... Modes: "console" (stdin and stdout
# on it: the prompt after the message, a wait, then the key ends the run),
# "stdin_null", "stdout_pipe" (no prompt, no wait), "cmd_nul" (started by
# cmd.exe with standard input redirected from NUL: no prompt, no wait). In
# "console" mode, $PROBE (a command) runs during the pause and must succeed.
# Exit 0 when all checks hold, 1 with the failures on stdout, 77 without a
# pseudo-terminal.
pause_driver='
import os, re, select, signal, subprocess, sys, time

mode, status, message = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
args = sys.argv[4:]
failures = []
try:
    master, slave = os.openpty()
except OSError as e:
    print("no pseudo-terminal:", e)
    sys.exit(77)

def plain(data):
    # The console draws through escape sequences (a blank as a step right);
    # what they draw is the text.
    data = re.sub(rb"\x1b\[K\x1b\[(\d*)C", lambda m: b" " * int(m.group(1) or 1), data)
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", data).replace(b"\r", b"")

def read_for(timeout, until=None):
    data = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end and not (until and until in plain(data)):
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                data += os.read(master, 4096)
            except OSError:
                break
    return data

runner = os.environ.get("NATJOIN_RUNNER", "").split()
natjoin = os.environ["NATJOIN_BINARY"]
stdin, stdout = slave, slave
command = runner + [natjoin] + args
if mode == "stdin_null":
    stdin = subprocess.DEVNULL
elif mode == "stdout_pipe":
    stdout = subprocess.PIPE
elif mode == "cmd_nul":
    command = runner + ["cmd", "/c", os.environ["NATJOIN_WINDOWS_PATH"] + " " + " ".join(args) + " <NUL"]
proc = subprocess.Popen(command, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                        start_new_session=True)
prompt = b"Press any key to continue"

def end_run():
    # The whole session: a PAUSE started by the run is a process of its own.
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except OSError:
        pass

def drain(stream):
    # What the ended run left in a pipe; the desktop of Wine, started by the
    # first console, keeps the pipe open, so its end never comes.
    if stream is None:
        return b""
    fd = stream.fileno()
    os.set_blocking(fd, False)
    data = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return data
        if not chunk:
            return data
        data += chunk

def rest_of_output():
    proc.wait()
    return drain(proc.stdout), drain(proc.stderr)
if mode == "console":
    shown = plain(read_for(30, prompt))
    if prompt not in shown:
        failures.append("no prompt within 30 s, the console shows %r" % shown)
    elif shown[: shown.index(prompt)] != message:
        failures.append("before the prompt %r, expected %r" % (shown[: shown.index(prompt)], message))
    time.sleep(0.5)
    if proc.poll() is not None:
        failures.append("exited with %r before a key was pressed" % proc.returncode)
    probe = os.environ.get("PROBE")
    if probe:
        done = subprocess.run(probe, shell=True, capture_output=True)
        if done.returncode != 0:
            failures.append("during the pause %r failed: %r" % (probe, done.stdout + done.stderr))
    os.write(master, b"x")
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        end_run()
        proc.wait()
        failures.append("did not exit within 30 s of the key")
    err = rest_of_output()[1]
else:
    # The console may draw a prompt after the process is gone: it is read
    # while the run lasts and for a second after.
    data = b""
    end = time.monotonic() + 30
    while proc.poll() is None and time.monotonic() < end:
        data += read_for(0.1)
    if proc.poll() is None:
        end_run()
        proc.wait()
        failures.append("still waiting without a console to pause on")
    data += read_for(1.0)
    out, err = rest_of_output()
    shown = plain(data + (out or b""))
    if prompt in shown:
        failures.append("prompt printed: %r" % shown)
    if shown != message:
        failures.append("shown %r, expected %r" % (shown, message))
if proc.returncode != status:
    failures.append("exit status %r, expected %d" % (proc.returncode, status))
if err:
    failures.append("standard error: %r" % err)
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
'

# on_console MODE STATUS MESSAGE ARGS...: runs the python scenario.
on_console() {
  local report rc
  report=$(NATJOIN_BINARY="$NATJOIN_BINARY" NATJOIN_RUNNER="${NATJOIN_RUNNER:-}" \
    NATJOIN_WINDOWS_PATH="$(windows_path "$NATJOIN_BINARY")" python3 -c "$pause_driver" "$@" 2>&1)
  rc=$?
  if ((rc == 77)); then
    skip_case "$report"
  elif ((rc != 0)); then
    while IFS= read -r line; do fail_check "$line"; done <<<"$report"
  fi
}

console_pause() {
  printf "$doc" >in.txt
  on_console console "$@"
}
run_case "a console: too few arguments, message, prompt, wait" console_pause 2 \
  'HIBA Nem adott meg eleg parametert.
'
run_case "a console: success, the prompt alone, wait" console_pause 0 '' in.txt out.txt
run_case "a console: missing input, message, prompt, wait" console_pause 1 \
  'Hiba az input fileban
' missing.txt out.txt

no_pause() {
  printf "$doc" >in.txt
  on_console "$@"
}
run_case "standard input from /dev/null: no prompt" no_pause stdin_null 0 '' in.txt out.txt
run_case "standard input from /dev/null, a message: no prompt" no_pause stdin_null 2 \
  'HIBA Nem adott meg eleg parametert.
'
run_case "standard output a pipe: no prompt" no_pause stdout_pipe 0 '' in.txt out.txt
run_case "cmd.exe, standard input from NUL: no prompt" no_pause cmd_nul 0 '' in.txt out.txt

# While natjoin holds its input (here during its pause), no other process
# may open it for writing.
writer_refused() {
  printf "$doc" >in.txt
  PROBE="${NATJOIN_RUNNER:-} '$helper' in.txt --try | grep -q '^refused 32'" \
    on_console console 0 '' in.txt out.txt
  same_text "$doc_output" out.txt
}
if [[ -f "$helper" ]]; then
  run_case "a writer is refused while natjoin holds the input" writer_refused
fi

# --- Ctrl-C --------------------------------------------------------------------------

# Ctrl-C while the output is written (Wine makes SIGINT a Ctrl-C event):
# the run ends with STATUS_CONTROL_C_EXIT (0xC000013A, whose low byte 58 is
# what a POSIX parent sees), the output keeps what it held, and nothing is
# left beside it.
ctrl_c() {
  awk 'BEGIN {
    printf "R,S\n\nR(A)\n"
    for (i = 0; i < 3000; i++) printf "a%05d\n", i
    printf "\nS(B)\n"
    for (i = 0; i < 3000; i++) printf "b%05d\n", i
  }' >in.txt
  printf 'old content\n' >out.txt
  "$NATJOIN" in.txt out.txt </dev/null >.stdout 2>.stderr &
  local pid=$! waited=0
  until compgen -G '.out.txt.natjoin-*' >/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null || ((waited >= 2000)); then
      fail_check "natjoin never wrote beside its output"
      kill -9 "$pid" 2>/dev/null
      wait "$pid"
      return
    fi
    sleep 0.005
    waited=$((waited + 1))
  done
  kill -s INT "$pid"
  wait "$pid"
  status=$?
  expect_status 58
  expect_stdout ''
  same_text 'old content\n' out.txt "output"
  expect_nothing_left_beside
}
run_case "Ctrl-C while the output is written" ctrl_c

finish
