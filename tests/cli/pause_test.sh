# The end-of-run pause on a terminal: natjoin runs with standard input and
# standard output on a pseudo-terminal; it must print the prompt after its
# message, wait for one key, exit with its status once the key comes, and
# leave the terminal's mode as it found it. Without a terminal on both
# standard input and standard output it must neither prompt nor wait.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# On Windows the pause is the command interpreter's PAUSE on a console, whose
# prompt and terminal handling are its own: windows_test.sh tests it there.
if ((on_windows)); then
  echo "skipped: on Windows the pause is PAUSE's (see windows_test.sh)"
  exit 0
fi

# The pseudo-terminal side, in python3: one scenario per invocation.
# Exit 0 when all checks hold, 1 with the failures on stdout, 77 when no
# pseudo-terminal can be opened.
pty_driver='
import os, select, subprocess, sys, termios, time

PROMPT = b"Press any key to continue . . ."
mode, expected_status, expected_message = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
key = bytes.fromhex(sys.argv[4])
args = sys.argv[5:]
natjoin = os.environ["NATJOIN"]
failures = []

try:
    master, slave = os.openpty()
except OSError as e:
    print("no pseudo-terminal:", e)
    sys.exit(77)

# A known starting mode: canonical with echo, as an interactive shell leaves it.
attrs = termios.tcgetattr(slave)
attrs[3] |= termios.ICANON | termios.ECHO | termios.ISIG
termios.tcsetattr(slave, termios.TCSANOW, attrs)
before = termios.tcgetattr(slave)

def read_available(timeout):
    data = b""
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return data
        ready, _, _ = select.select([master], [], [], left)
        if not ready:
            return data
        try:
            chunk = os.read(master, 4096)
        except OSError:
            return data
        if not chunk:
            return data
        data += chunk

def read_until(needle, timeout):
    data = b""
    end = time.monotonic() + timeout
    while needle not in data and time.monotonic() < end:
        data += read_available(min(0.1, end - time.monotonic()))
    return data

stdin = slave
stdout = slave
if mode == "stdin_not_tty":
    stdin = subprocess.DEVNULL
elif mode == "stdout_not_tty":
    stdout = subprocess.PIPE

proc = subprocess.Popen([natjoin] + args, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                        start_new_session=True)

if mode in ("stdin_not_tty", "stdout_not_tty", "no_pause"):
    # No prompt and no wait: the run ends by itself.
    try:
        out, err = proc.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        failures.append("still waiting without a terminal to pause on")
    shown = read_available(0.3)
    if out:
        shown += out
    if PROMPT in shown:
        failures.append("prompt printed: %r" % shown)
    if expected_message and expected_message not in shown:
        failures.append("message %r missing from %r" % (expected_message, shown))
else:
    shown = read_until(PROMPT, 20)
    if PROMPT not in shown:
        failures.append("no prompt within 20 s, terminal shows %r" % shown)
    else:
        head = shown[: shown.index(PROMPT)]
        if head != expected_message:
            failures.append("before the prompt %r, expected %r" % (head, expected_message))
    time.sleep(0.5)
    if proc.poll() is not None:
        failures.append("exited with %r before a key was pressed" % proc.returncode)
    else:
        during = termios.tcgetattr(slave)
        if during[3] & termios.ICANON:
            failures.append("terminal still canonical while waiting")
        if during[3] & termios.ECHO:
            failures.append("terminal still echoing while waiting")
        os.write(master, key)
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        failures.append("did not exit within 20 s of the key")
    rest = read_available(0.3)
    if key.strip() and key in rest:
        failures.append("key echoed: %r" % rest)
    if not rest.startswith(b"\r\n") and not rest.startswith(b"\n"):
        failures.append("no line feed after the key, terminal shows %r" % rest)
    err = proc.stderr.read()

if proc.returncode != expected_status:
    failures.append("exit status %r, expected %d" % (proc.returncode, expected_status))
if err:
    failures.append("standard error: %r" % err)
after = termios.tcgetattr(slave)
if after != before:
    failures.append("terminal mode changed: lflag %#x -> %#x, cc %r -> %r" %
                    (before[3], after[3], before[6], after[6]))
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
'

if ! python3 -c 'import os, termios; os.openpty()' >/dev/null 2>&1; then
  echo "skipped: no pseudo-terminal can be opened here"
  exit 0
fi

doc='R,S\n\nR(A, B)\n1,2\n3,4\n\nS(B, C)\n2,5\n4,6\n'
doc_output='R,S\n\nR(A, B)\n1,2\n3,4\n\nS(B, C)\n2,5\n4,6\n\n\nresult(A, B, C)\n1,2,5\n3,4,6\n'

# on_pty MODE STATUS MESSAGE KEY_HEX ARGS...: runs the python scenario; MESSAGE
# is what the terminal shows before the prompt ("\r\n" line ends).
on_pty() {
  local report
  report=$(NATJOIN="$NATJOIN" python3 -c "$pty_driver" "$@" 2>&1)
  local rc=$?
  if ((rc == 77)); then
    echo "skipped: $report"
    exit 0
  fi
  if ((rc != 0)); then
    while IFS= read -r line; do fail_check "$line"; done <<<"$report"
  fi
}

too_few_pauses() { on_pty pause 2 $'HIBA Nem adott meg eleg parametert.\r\n' 78 "$@"; }
run_case "too few arguments: message, prompt, wait, exit 2" too_few_pauses
run_case "one argument: message, prompt, wait, exit 2" too_few_pauses only_one

success_pauses() {
  printf "$doc" >in.txt
  on_pty pause 0 '' 20 in.txt out.txt
  same_text "$doc_output" out.txt
}
run_case "successful run: prompt alone, wait, exit 0" success_pauses

missing_input_pauses() { on_pty pause 1 $'Hiba az input fileban\r\n' 71 missing.txt out.txt; }
run_case "missing input: message, prompt, wait, exit 1" missing_input_pauses

# Keys that a canonical terminal acts on (Enter, Ctrl-D, Ctrl-C) are plain keys here.
key_pauses() {
  printf "$doc" >in.txt
  on_pty pause 0 '' "$1" in.txt out.txt
}
run_case "the Enter key ends the pause" key_pauses 0d
run_case "Ctrl-D ends the pause" key_pauses 04
run_case "Ctrl-C ends the pause and the terminal is restored" key_pauses 03

no_terminal() {
  printf "$doc" >in.txt
  on_pty "$1" 0 '' 78 in.txt out.txt
  same_text "$doc_output" out.txt
}
run_case "stdin not a terminal: no prompt, no wait" no_terminal stdin_not_tty
run_case "stdout not a terminal: no prompt, no wait" no_terminal stdout_not_tty

no_terminal_message() { on_pty stdin_not_tty 2 'HIBA Nem adott meg eleg parametert.' 78; }
run_case "stdin not a terminal, too few arguments: message, no prompt" no_terminal_message

help_does_not_pause() { on_pty no_pause 0 'Usage: natjoin' 78 --help; }
run_case "--help on a terminal does not pause" help_does_not_pause

version_does_not_pause() { on_pty no_pause 0 'natjoin ' 78 --version; }
run_case "--version on a terminal does not pause" version_does_not_pause

finish
