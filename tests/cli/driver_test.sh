# The driver seen from outside: command lines, files that cannot be used,
# the output naming the input, write failures, odd inputs and the worked
# examples, each checked for its message, exact exit status and files.
# Standard input is never a terminal here, so no run pauses.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# POSIX's alone: what a Windows build cannot meet.
leases="read leases and /proc are Linux's (windows_test.sh tests the sharing)"
skip_on_windows=(
  ["output over the file-size limit"]="ulimit -f and SIGXFSZ are POSIX's (Wine dies of the signal)"
  ["large input cut short while used"]="$leases"
  ["large input cut to nothing while used"]="$leases"
  ["large input added to while used"]="$leases"
  ["large input rewritten with its own bytes while used"]="$leases"
  ["large input changed in place, its time kept"]="$leases"
  ["large input renamed while used"]="$leases"
  ["small input changed once read"]="$leases"
)
examples=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../examples" && pwd)

usage_message='HIBA Nem adott meg eleg parametert.\n'
input_message='Hiba az input fileban\n'
output_message='Hiba az output fileban\n'
doc='R,S\n\nR(A, B)\n1,2\n3,4\n\nS(B, C)\n2,5\n4,6\n'
doc_output='R,S\n\nR(A, B)\n1,2\n3,4\n\nS(B, C)\n2,5\n4,6\n\n\nresult(A, B, C)\n1,2,5\n3,4,6\n'

# --- command lines -----------------------------------------------------------

# too_few ARGS...: the usage message, exit 2, and no file made or changed.
too_few() {
  printf "$doc" >in.txt
  run_natjoin "$@"
  expect_status 2
  expect_stdout "$usage_message"
  same_text "$doc" in.txt
  expect_only_files in.txt
}
run_case "no arguments" too_few
run_case "one argument, an existing input" too_few in.txt
run_case "one argument, a missing file" too_few out.txt
run_case "one empty argument" too_few ""
run_case "one argument --helpx" too_few --helpx
run_case "one argument -" too_few -

extra_arguments_ignored() {
  printf "$doc" >in.txt
  run_natjoin in.txt out.txt extra.txt in.txt
  expect_status 0
  expect_stdout ''
  same_text "$doc_output" out.txt
  same_text "$doc" in.txt
  expect_only_files in.txt out.txt
}
run_case "three or more arguments: the rest ignored" extra_arguments_ignored

help_text() {
  run_natjoin "$1"
  expect_status 0
  if ! head -n 1 .stdout | grep -q '^Usage: natjoin INPUT OUTPUT$'; then
    fail_check "$1: usage text does not begin with the usage line: $(head -c 100 .stdout)"
  fi
  expect_only_files
}
run_case "--help" help_text --help
run_case "-h" help_text -h

version_text() {
  run_natjoin --version
  expect_status 0
  if ! grep -qx 'natjoin [0-9][0-9.]*' .stdout || [[ $(wc -l <.stdout) != 1 ]]; then
    fail_check "version output is not one line \"natjoin VERSION\": $(head -c 100 .stdout)"
  fi
  expect_only_files
}
run_case "--version" version_text

# An option word is only an option as the single argument; otherwise it is a
# path like any other.
option_word_as_path() {
  run_natjoin "$@"
  expect_status 1
  expect_stdout "$input_message"
  expect_only_files
}
run_case "--help with an output path is a missing input" option_word_as_path --help out.txt
run_case "-h with an output path is a missing input" option_word_as_path -h out.txt
run_case "--version with an output path is a missing input" option_word_as_path --version out.txt
run_case "--help --version is a missing input" option_word_as_path --help --version

option_word_naming_a_file() {
  printf "$doc" >--help
  run_natjoin --help out.txt
  expect_status 0
  expect_stdout ''
  same_text "$doc_output" out.txt
}
run_case "an input file named --help is joined" option_word_naming_a_file

output_named_like_an_option() {
  printf "$doc" >in.txt
  run_natjoin in.txt --version
  expect_status 0
  same_text "$doc_output" ./--version
}
run_case "an output named --version is written" output_named_like_an_option

# --- inputs that cannot be used ------------------------------------------------

missing_input() {
  run_natjoin missing.txt out.txt
  expect_status 1
  expect_stdout "$input_message"
  expect_missing out.txt
}
run_case "missing input: output not created" missing_input

missing_input_keeps_existing_output() {
  printf 'old content\n' >out.txt
  run_natjoin missing.txt out.txt
  expect_status 1
  expect_stdout "$input_message"
  same_text 'old content\n' out.txt
}
run_case "missing input: an existing output keeps its content" missing_input_keeps_existing_output

input_in_missing_directory() {
  run_natjoin no/such/dir/in.txt out.txt
  expect_status 1
  expect_stdout "$input_message"
  expect_missing out.txt
}
run_case "input in a missing directory" input_in_missing_directory

input_is_directory() {
  mkdir in.d
  run_natjoin in.d out.txt
  expect_status 1
  expect_stdout "$input_message"
  expect_missing out.txt
}
run_case "input a directory: output not created" input_is_directory

input_is_directory_keeps_existing_output() {
  printf 'old content\n' >out.txt
  run_natjoin . out.txt
  expect_status 1
  expect_stdout "$input_message"
  same_text 'old content\n' out.txt
}
run_case "input a directory: an existing output not emptied" input_is_directory_keeps_existing_output

unreadable_input() {
  if [[ $(id -u) == 0 ]]; then skip_case "running as root, permissions do not apply"; return; fi
  printf "$doc" >in.txt
  chmod 000 in.txt
  run_natjoin in.txt out.txt
  expect_status 1
  expect_stdout "$input_message"
  expect_missing out.txt
}
run_case "unreadable input" unreadable_input

# --- outputs that cannot be used -----------------------------------------------

output_in_missing_directory() {
  printf "$doc" >in.txt
  run_natjoin in.txt no/such/dir/out.txt
  expect_status 1
  expect_stdout "$output_message"
  same_text "$doc" in.txt
  expect_only_files in.txt
}
run_case "output in a missing directory" output_in_missing_directory

output_is_directory() {
  printf "$doc" >in.txt
  mkdir out.d
  run_natjoin in.txt out.d
  expect_status 1
  expect_stdout "$output_message"
  expect_only_files in.txt out.d
}
run_case "output a directory" output_is_directory

unwritable_output() {
  if [[ $(id -u) == 0 ]]; then skip_case "running as root, permissions do not apply"; return; fi
  printf "$doc" >in.txt
  printf 'old content\n' >out.txt
  chmod 444 out.txt
  run_natjoin in.txt out.txt
  expect_status 1
  expect_stdout "$output_message"
  same_text 'old content\n' out.txt
}
run_case "unwritable output" unwritable_output

# same_file OUTPUT_SETUP OUTPUT_PATH: the output path names the input file
# itself; the file stays byte for byte as it was.
same_file() {
  printf "$doc" >in.txt
  cp in.txt before.txt
  eval "$1"
  local out_path
  eval "out_path=$2"
  run_natjoin in.txt "$out_path"
  expect_status 1
  expect_stdout "$output_message"
  same_bytes before.txt in.txt "input file"
}
run_case "output the same path as the input" same_file ":" in.txt
run_case "output ./path of the input" same_file ":" ./in.txt
run_case "output the absolute path of the input" same_file ":" "\$PWD/in.txt"
run_case "output a hard link to the input" same_file "ln in.txt hard.txt" hard.txt
run_case "output a symbolic link to the input" same_file "ln -s in.txt soft.txt" soft.txt
run_case "output a chain of symbolic links to the input" same_file "ln -s in.txt a.txt && ln -s a.txt b.txt" b.txt
run_case "output a path through a directory link" same_file "ln -s . here" here/in.txt

input_is_link_to_output() {
  printf "$doc" >out.txt
  cp out.txt before.txt
  ln -s out.txt in.txt
  run_natjoin in.txt out.txt
  expect_status 1
  expect_stdout "$output_message"
  same_bytes before.txt out.txt "linked file"
}
run_case "input a symbolic link to the output" input_is_link_to_output

# The output naming the input is caught even when the input is empty.
same_file_empty() {
  : >in.txt
  run_natjoin in.txt in.txt
  expect_status 1
  expect_stdout "$output_message"
  same_text '' in.txt
}
run_case "output the same path as an empty input" same_file_empty

full_device() {
  if [[ ! -w /dev/full ]]; then skip_case "no /dev/full here"; return; fi
  printf "$doc" >in.txt
  run_natjoin in.txt /dev/full
  expect_status 1
  expect_stdout "$output_message"
  same_text "$doc" in.txt
}
run_case "output /dev/full" full_device

# A write past the file-size limit fails: the run reports it, and the output
# path keeps what it held (the partial output never reaches it).
file_size_limit() {
  { printf 'R\n\nR(A)\n'; for ((i = 0; i < 2000; i++)); do printf 'value%d\n' "$i"; done; } >in.txt
  printf 'old content\n' >out.txt
  natjoin_prefix="ulimit -f 4;"
  run_natjoin in.txt out.txt
  natjoin_prefix=""
  expect_status 1
  expect_stdout "$output_message"
  same_text 'old content\n' out.txt
  expect_only_files in.txt out.txt
}
run_case "output over the file-size limit" file_size_limit

# An input too large for the address-space limit: the memory message, exit 3,
# and the output never opened. A build whose runtime cannot start under the
# limit at all (a sanitizer's shadow memory) cannot run this case.
memory_limit() {
  head -c $((96 << 20)) /dev/zero | tr '\0' 'x' >in.txt
  local probe
  probe=$({ (ulimit -v 65536 && exec "$NATJOIN" --version) >/dev/null 2>&1; } 2>/dev/null; echo $?)
  if [[ $probe != 0 ]]; then
    skip_case "natjoin does not start under a 64 MiB address-space limit"
    return
  fi
  natjoin_prefix="ulimit -v 65536;"
  run_natjoin in.txt out.txt
  natjoin_prefix=""
  expect_status 3
  expect_stdout 'Hiba: nincs eleg memoria\n'
  expect_missing out.txt
}
run_case "input larger than the memory limit" memory_limit

dev_null_output() {
  printf "$doc" >in.txt
  run_natjoin in.txt /dev/null
  expect_status 0
  expect_stdout ''
}
run_case "output /dev/null" dev_null_output

# --- successful runs -----------------------------------------------------------

# join INPUT_TEXT EXPECTED_OUTPUT_TEXT (printf formats).
join() {
  printf "$1" >in.txt
  cp in.txt before.txt
  run_natjoin in.txt out.txt
  expect_status 0
  expect_stdout ''
  same_text "$2" out.txt "output"
  same_bytes before.txt in.txt "input file"
}
run_case "two relations" join "$doc" "$doc_output"
run_case "last character not a line feed" join 'R\n\nR(A)\n1' 'R\n\nR(A)\n1\n\nresult(A)\n1\n'
run_case "last row line without line feed" join 'R,S\n\nR(A)\n1\n\nS(A, B)\n1,x' \
  'R,S\n\nR(A)\n1\n\nS(A, B)\n1,x\n\nresult(A, B)\n1,x\n'
run_case "empty input" join '' '\n\nresult()\n'
run_case "one line" join 'R,S\n' 'R,S\n\n\nresult()\n'
run_case "one character" join 'R' 'R\n\nresult()\n'
run_case "fewer blocks than announced" join 'R,S\n\nR(A)\n1\n' 'R,S\n\nR(A)\n1\n\n\nresult(A, )\n'
run_case "last header line without line feed" join 'R,S\n\nR(A)\n1\n\nS(B)' 'R,S\n\nR(A)\n1\n\nS(B)\n\nresult(A, B)\n'
run_case "CRLF input gives line feeds only" join 'R,S\r\n\r\nR(A, B)\r\n1,2\r\n3,4\r\n\r\nS(B, C)\r\n2,5\r\n4,6\r\n' \
  "$doc_output"
run_case "lone carriage return stays" join 'R\n\nR(A)\n1\r\n2\r\r\n' 'R\n\nR(A)\n1\n2\r\n\n\nresult(A)\n1\n2\r\n'
run_case "bytes of any value are copied" join 'R\n\nR(\001\377)\n\000x\n' 'R\n\nR(\001\377)\n\000x\n\n\nresult(\001\377)\n\000x\n'

existing_output_replaced() {
  printf "$doc" >in.txt
  head -c 5000 /dev/zero | tr '\0' 'z' >out.txt
  run_natjoin in.txt out.txt
  expect_status 0
  same_text "$doc_output" out.txt
}
run_case "a longer existing output is replaced whole" existing_output_replaced

input_from_pipe() {
  printf "$doc" >in.txt
  natjoin_reading_pipe in.txt out.txt
  expect_status 0
  expect_stdout ''
  [[ -s .stderr ]] && fail_check "standard error not empty"
  same_text "$doc_output" out.txt
}
run_case "input from a pipe" input_from_pipe

# --- large inputs, mapped rather than read ----------------------------------------

# big_document [LINE_END [LAST_LINE_END]]: a document of about 9 MiB (past the
# size from which natjoin maps its input), lines ending in LINE_END before a
# line feed (default nothing), those of the last block in LAST_LINE_END
# (default LINE_END).
big_document() {
  awk -v e="${1:-}" -v f="${2-${1:-}}" 'BEGIN {
    printf "R,S%s\n%s\nR(A, B)%s\n", e, e, e
    for (i = 1; i <= 700000; i++) printf "%d,v%d%s\n", i, i % 5000, e
    printf "%s\nS(B, C)%s\n", e, f
    for (j = 0; j < 5000; j++) printf "v%d,c%d%s\n", j, j * 7, f
  }' >in.txt
}

# A mapped input gives the same output as the same bytes read from a pipe,
# also when its carriage returns are taken out, and the file stays as it was.
big_input() {
  big_document "$@"
  cp in.txt before.txt
  run_natjoin in.txt out.txt
  expect_status 0
  expect_stdout ''
  natjoin_reading_pipe in.txt piped.txt
  same_bytes piped.txt out.txt "output of the mapped input"
  same_bytes before.txt in.txt "input file"
}
run_case "large input" big_input ""
run_case "large input with CRLF line ends" big_input '\r'
# The first carriage return far into the file, where another thread than the
# first looks for it.
run_case "large input with CRLF line ends in its last block only" big_input '' '\r'

# change_while_used SIZE COMMAND [STATUS]: the input, "big" (mapped) or
# "small" (read), changes by COMMAND while natjoin holds it, before it writes a
# byte (it waits to open a named pipe as its output). A mapped input is
# watched until the output is written: the run reports the input, exit 1, and
# writes nothing; a file cut short under the mapping must not end it by
# SIGBUS. A writer that opens it waits while natjoin holds its lease, so
# COMMAND runs in the background. With STATUS 0 the run's bytes stay those it
# read (a rename, or a small input already read into memory), and the output
# is the one of the input as it was.
# input_open_by PID: whether process PID holds in.txt (of this folder) open.
input_open_by() {
  local fd
  for fd in /proc/$1/fd/*; do
    [[ "$(readlink "$fd" 2>/dev/null)" == "$PWD/in.txt" ]] && return 0
  done
  return 1
}
change_while_used() {
  if [[ $1 == big ]]; then big_document; else printf "$doc" >in.txt; fi
  cp -p in.txt before.txt
  mkfifo out.fifo
  "$NATJOIN" in.txt out.fifo </dev/null >.stdout 2>.stderr &
  local pid=$! waited=0
  # In an openat (257) with the input already open, natjoin opens its
  # output: the opens of its libraries and of the input come before the
  # input is open.
  until [[ "$(cat /proc/$pid/wchan 2>/dev/null)" == wait_for_partner ]] ||
    { [[ "$(cut -d' ' -f1 /proc/$pid/syscall 2>/dev/null)" == 257 ]] &&
      input_open_by "$pid"; }; do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      fail_check "natjoin ended (status $?, \"$(head -c 60 .stdout)\") before it opened its output"
      return
    fi
    if ((waited >= 200)); then
      # natjoin may be waiting where this machine does not show it: a reader
      # lets it go on, and goes itself once natjoin has ended.
      cat out.fifo >/dev/null &
      local reader=$!
      wait "$pid"
      kill "$reader" 2>/dev/null
      wait "$reader" 2>/dev/null
      skip_case "cannot see natjoin wait for its output here"
      return
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  # Where natjoin got no lease (a file system without them), it read even a
  # large input into memory, whose bytes no longer change.
  local leased=0
  grep -qE "LEASE +ACTIVE +READ $pid " /proc/locks 2>/dev/null && leased=1
  [[ $1 == big ]] || leased=0
  (eval "$2") &
  local writer=$!
  wait_for_lease_break "$pid" "$writer"
  cat out.fifo >got.txt
  wait "$pid"
  status=$?
  wait "$writer"
  [[ -s .stderr ]] && fail_check "standard error not empty: $(head -c 200 .stderr)"
  if [[ "${3:-1}" == 0 ]] || ((!leased)); then
    expect_status 0
    expect_stdout ''
    "$NATJOIN" before.txt usual.txt </dev/null >/dev/null 2>&1
    same_bytes usual.txt got.txt "output"
  else
    expect_status 1
    expect_stdout "$input_message"
    same_text '' got.txt "output"
  fi
}
run_case "large input cut short while used" change_while_used big \
  "dd if=/dev/null of=in.txt bs=1M seek=4 status=none"
run_case "large input cut to nothing while used" change_while_used big ": >in.txt"
run_case "large input added to while used" change_while_used big "printf 'v1,c9\n' >>in.txt"
run_case "large input rewritten with its own bytes while used" \
  change_while_used big "cp before.txt in.txt"
# What in-place sync tools leave: other bytes, the old size and time.
run_case "large input changed in place, its time kept" change_while_used big \
  'printf Z | dd of=in.txt bs=1 seek=10 conv=notrunc status=none && touch -m -r before.txt in.txt'
run_case "large input renamed while used" change_while_used big "mv in.txt moved.txt" 0
run_case "small input changed once read" change_while_used small ": >in.txt" 0

# Every example document in examples/ against the output beside it.
example() {
  run_natjoin "$examples/$1.txt" out.txt
  expect_status 0
  expect_stdout ''
  same_bytes "$examples/$1.expected" out.txt "output of examples/$1.txt"
}
found_example=0
for expected in "$examples"/*.expected; do
  [[ -e "$expected" ]] || continue
  found_example=1
  name=$(basename "$expected" .expected)
  run_case "example $name" example "$name"
done
example_crlf() {
  sed 's/$/\r/' "$examples/$1.txt" >in.txt
  run_natjoin in.txt out.txt
  expect_status 0
  same_bytes "$examples/$1.expected" out.txt "output of examples/$1.txt with CRLF line ends"
}
for expected in "$examples"/*.expected; do
  [[ -e "$expected" ]] || continue
  run_case "example $(basename "$expected" .expected) with CRLF line ends" example_crlf "$(basename "$expected" .expected)"
done
no_examples() { fail_check "no examples/*.expected found in $examples"; }
((found_example)) || run_case "examples present" no_examples

finish
