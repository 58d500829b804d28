# natjoin when the system fails it: writes that fail part way, file-size
# limits with SIGXFSZ ignored or not, paths that cannot be opened, files and
# directories without permission (run as an unprivileged user when the suite
# runs as root), and memory limits. Every case checks the exact exit status,
# the one message on standard output, an empty standard error, the input file
# byte for byte afterwards, and what became of the output path.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# POSIX's alone: what a Windows build cannot meet.
skip_on_windows=(
  ["file-size limit in the input copy, SIGXFSZ default"]="SIGXFSZ is POSIX's (Wine dies of it)"
  ["file-size limit in the rows, SIGXFSZ default"]="SIGXFSZ is POSIX's (Wine dies of it)"
  ["file-size limit in a copy beside the join, SIGXFSZ default"]="SIGXFSZ is POSIX's (Wine dies of it)"
  ["memory: input larger than the limit"]="ulimit -v is POSIX's (Wine does not start under it)"
  ["memory: join larger than the limit"]="ulimit -v is POSIX's (Wine does not start under it)"
)

input_message='Hiba az input fileban\n'
output_message='Hiba az output fileban\n'
memory_message='Hiba: nincs eleg memoria\n'
doc='R,S\n\nR(A, B)\n1,2\n3,4\n\nS(B, C)\n2,5\n4,6\n'

# --- local helpers -------------------------------------------------------------

# How to run natjoin as a user without privileges, as an array prefix:
# empty when the suite does not run as root (its own permissions apply),
# unset (unprivileged_ok=0) when root cannot drop its privileges here.
unprivileged=()
unprivileged_ok=1
unprivileged_why=""
natjoin_for_others=$NATJOIN
if [[ $(id -u) == 0 ]]; then
  unprivileged=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  if ! command -v setpriv >/dev/null; then
    unprivileged_ok=0
    unprivileged_why="running as root without setpriv"
  elif ! "${unprivileged[@]}" "$NATJOIN" --version >/dev/null 2>&1; then
    # The binary may sit in a directory that user 65534 cannot enter: run a
    # copy of it from a directory that everyone can read.
    binary_dir=$(mktemp -d "${TMPDIR:-/tmp}/natjoin_bin.XXXXXX")
    chmod 755 "$binary_dir"
    cp "$NATJOIN" "$binary_dir/natjoin"
    chmod 755 "$binary_dir/natjoin"
    natjoin_for_others=$binary_dir/natjoin
    trap 'cleanup_case_dir; rm -rf "$binary_dir"' EXIT
    if ! "${unprivileged[@]}" "$natjoin_for_others" --version >/dev/null 2>&1; then
      unprivileged_ok=0
      unprivileged_why="user 65534 cannot run natjoin here (setpriv refused or no such user)"
    fi
  fi
fi

# AddressSanitizer reserves terabytes of address space up front, so a build
# with it cannot start under ulimit -v at all.
sanitized=0
if grep -qa __asan_init "$NATJOIN"; then sanitized=1; fi

# with_read_access FILE COMMAND...: runs COMMAND with FILE readable for a
# while, when the suite owns it but made it unreadable for the case.
with_read_access() {
  local file=$1
  shift
  if [[ -r $file ]]; then
    "$@"
    return
  fi
  local mode
  mode=$(stat -c %a "$file")
  chmod u+r "$file"
  "$@"
  chmod "$mode" "$file"
}

# run_fault PREFIX AS ARGS...: runs natjoin ARGS like run_natjoin, after the
# shell commands PREFIX in the same subshell (which may set the array `launch`
# to a command that starts natjoin), as the unprivileged user when AS is
# "other". Records the input file (the first argument) first, so that
# expect_input_unchanged can compare it afterwards.
run_fault() {
  local prefix=$1 as=$2
  shift 2
  rm -f "$case_dir/.input_before"
  if [[ -f "$1" ]]; then with_read_access "$1" cp "$1" "$case_dir/.input_before"; fi
  local binary=$NATJOIN
  local -a wrapper=()
  if [[ $as == other ]]; then
    binary=$natjoin_for_others
    wrapper=("${unprivileged[@]}")
    # The case directory must be open to that user, as a home directory is.
    chmod 777 "$case_dir"
  fi
  (
    launch=()
    eval "$prefix" && exec ${launch[@]+"${launch[@]}"} ${wrapper[@]+"${wrapper[@]}"} "$binary" "$@"
  ) \
    </dev/null >"$case_dir/.stdout" 2>"$case_dir/.stderr"
  status=$?
  if [[ -s "$case_dir/.stderr" ]]; then
    fail_check "natjoin $* wrote on standard error: $(head -c 200 "$case_dir/.stderr")"
  fi
}

# expect_input_unchanged PATH: PATH holds what it held before the run.
expect_input_unchanged() {
  if [[ -f "$case_dir/.input_before" ]]; then
    with_read_access "$1" same_bytes "$case_dir/.input_before" "$1" "input $1"
  fi
}

# expect_output STATE PATH: what the run left at the output path.
#   missing  - nothing there (the run never created it)
#   empty    - a regular file of size 0 (opened, then emptied after a failure)
#   old      - the file still holds "old content\n"
#   joined   - the file holds the output document of $doc
#   dir      - still an empty directory
#   -        - no check (a device)
expect_output() {
  case $1 in
    missing) expect_missing "$2" ;;
    empty)
      if [[ ! -f "$2" || -s "$2" ]]; then
        fail_check "output $2 should be an empty file: $(ls -ld "$2" 2>&1)"
      fi
      ;;
    old) same_text 'old content\n' "$2" "output $2" ;;
    joined) same_text "$doc\n\nresult(A, B, C)\n1,2,5\n3,4,6\n" "$2" "output $2" ;;
    dir)
      if [[ ! -d "$2" || -n "$(ls -A "$2")" ]]; then
        fail_check "output $2 should still be an empty directory"
      fi
      ;;
    -) ;;
  esac
}

# A document of COUNT row lines "valueN", one relation.
long_document() {
  printf 'R\n\nR(A)\n'
  seq -f 'value%g' 1 "$1"
}

# fault SETUP PREFIX AS INPUT OUTPUT STATUS MESSAGE OUTPUT_STATE: SETUP (shell
# commands) prepares the case directory, where in.txt already holds $doc;
# then natjoin INPUT OUTPUT runs after PREFIX, as AS ("self" or "other").
fault() {
  local setup=$1 prefix=$2 as=$3 input=$4 output=$5 want_status=$6 message=$7 state=$8
  printf "$doc" >in.txt
  eval "$setup"
  run_fault "$prefix" "$as" "$input" "$output"
  expect_status "$want_status"
  expect_stdout "$message"
  expect_input_unchanged "$input"
  expect_output "$state" "$output"
  expect_nothing_left_beside
}

# fault_as_other: the same, skipped when root cannot become another user.
fault_as_other() {
  local name=$1
  shift
  if ((unprivileged_ok)); then
    run_case "$name" fault "$@"
  else
    echo "skip [$name]: $unprivileged_why"
  fi
}

old='printf "old content\n" >out.txt'
as=self
if [[ $(id -u) == 0 ]]; then as=other; fi

# --- outputs that cannot be written ----------------------------------------------

if [[ -w /dev/full ]]; then
  run_case "output /dev/full" fault "" "" self in.txt /dev/full 1 "$output_message" -
  run_case "output /dev/full, a long document" \
    fault "long_document 200000 >in.txt" "" self in.txt /dev/full 1 "$output_message" -
  # Past 4 MiB the copy of the input is written on a thread of its own.
  run_case "output /dev/full, a document copied beside the join" \
    fault "long_document 700000 >in.txt" "" self in.txt /dev/full 1 "$output_message" -
else
  echo "skip [output /dev/full]: no /dev/full here"
fi

# The limit cuts the copy of the input (a 2 MB input under a 64 KiB limit) or
# the rows after it (a 40 KiB input whose output is about twice as long).
# natjoin ignores SIGXFSZ itself, so whether its parent did makes no
# difference: the write fails, the message comes, and the output path keeps
# what it held.
# env --default-signal undoes a SIGXFSZ that the suite's own parent ignored.
if env --default-signal=XFSZ true 2>/dev/null; then
  xfsz_modes="default ignored"
else
  xfsz_modes="ignored"
  echo "skip [file-size limit, SIGXFSZ default]: env has no --default-signal"
fi
for xfsz in $xfsz_modes; do
  if [[ $xfsz == default ]]; then
    limit="ulimit -f 64; launch=(env --default-signal=XFSZ)"
  else
    limit="trap '' XFSZ; ulimit -f 64"
  fi
  run_case "file-size limit in the input copy, SIGXFSZ $xfsz" \
    fault "long_document 200000 >in.txt; $old" "$limit" self in.txt out.txt 1 "$output_message" old
  run_case "file-size limit in the rows, SIGXFSZ $xfsz" \
    fault "long_document 4000 >in.txt; $old" "$limit" self in.txt out.txt 1 "$output_message" old
  run_case "file-size limit in a copy beside the join, SIGXFSZ $xfsz" \
    fault "long_document 700000 >in.txt; $old" "$limit" self in.txt out.txt 1 "$output_message" old
done

# output names a directory, a path under a missing directory, or a path
# through a regular file.
run_case "output a directory" fault "mkdir out.d" "" self in.txt out.d 1 "$output_message" dir
run_case "output the current directory" fault "" "" self in.txt . 1 "$output_message" -
run_case "output in a missing directory" \
  fault "" "" self in.txt missing/out.txt 1 "$output_message" missing
run_case "output path through a regular file" \
  fault "$old" "" self in.txt out.txt/x 1 "$output_message" missing
run_case "output path through the input file" \
  fault "" "" self in.txt in.txt/x 1 "$output_message" missing
run_case "output an empty path" fault "" "" self in.txt "" 1 "$output_message" -

# Permissions: run as a user who owns none of the files.
fault_as_other "output directory not writable" \
  "mkdir ro && chmod 555 ro" "" "$as" in.txt ro/out.txt 1 "$output_message" missing
fault_as_other "output file not writable" \
  "$old; chmod 444 out.txt" "" "$as" in.txt out.txt 1 "$output_message" old
# A writable file in a directory where no new file can be made is written in
# place: joined on success, emptied after a failure.
in_place='mkdir ro && printf "old content\n" >ro/out.txt && chmod 666 ro/out.txt && chmod 555 ro'
fault_as_other "output file writable, its directory not" \
  "$in_place" "" "$as" in.txt ro/out.txt 0 "" joined
fault_as_other "output file writable, its directory not, file-size limit" \
  "long_document 4000 >in.txt; $in_place" "trap '' XFSZ; ulimit -f 64" "$as" in.txt ro/out.txt 1 \
  "$output_message" empty
fault_as_other "output directory not searchable" \
  "mkdir closed && chmod 000 closed" "" "$as" in.txt closed/out.txt 1 "$output_message" -

# --- inputs that cannot be read ---------------------------------------------------

run_case "input missing" fault "" "" self missing.txt out.txt 1 "$input_message" missing
run_case "input missing, existing output kept" fault "$old" "" self missing.txt out.txt 1 "$input_message" old
run_case "input a directory" fault "mkdir in.d; $old" "" self in.d out.txt 1 "$input_message" old
run_case "input an empty path" fault "" "" self "" out.txt 1 "$input_message" missing
run_case "input path through a regular file" fault "" "" self in.txt/x out.txt 1 "$input_message" missing
fault_as_other "input unreadable" \
  "chmod 000 in.txt" "" "$as" in.txt out.txt 1 "$input_message" missing
fault_as_other "input unreadable, existing output kept" \
  "chmod 000 in.txt; $old" "" "$as" in.txt out.txt 1 "$input_message" old
fault_as_other "input in a directory not searchable" \
  "mkdir closed && cp in.txt closed/ && chmod 000 closed" "" "$as" closed/in.txt out.txt 1 \
  "$input_message" missing

# --- memory -----------------------------------------------------------------------

# Two relations of a million distinct one-number rows each (14 MB): the input
# needs about 22 MB of address space with the program itself, the join's
# tables more than 80 MB. Under 12 MB the input cannot be held (the output is
# never opened); under 40 MB the join cannot be done (the output path keeps
# what it held).
memory_document='{ printf "R,S\n\nR(A)\n"; seq 1 1000000; printf "\nS(A)\n"; seq 2 1000001; } >in.txt'
if ((sanitized)); then
  echo "skip [memory limits]: an AddressSanitizer build cannot run under ulimit -v"
else
  run_case "memory: input larger than the limit" \
    fault "$memory_document" "ulimit -v 12000;" self in.txt out.txt 3 "$memory_message" missing
  run_case "memory: join larger than the limit" \
    fault "$memory_document; $old" "ulimit -v 40000;" self in.txt out.txt 3 "$memory_message" old
fi

finish
