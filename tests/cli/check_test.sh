# natjoin --check INPUT seen from outside: its exit statuses, that the report
# names the input as given and goes to standard output alone, that no file
# is written, and that its failures give the join's own messages.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
examples=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../examples" && pwd)

input_message='Hiba az input fileban\n'
usage_message='HIBA Nem adott meg eleg parametert.\n'
clean='R,S\n\nR(A, B)\n1,x\n2,y\n\nS(B, C)\nx,10\n'
clean_report='
summary of in.txt
relations announced: 2
relation 1: line 3, 2 row lines (0 with another value count, 0 repeated), attributes "A", "B"
relation 2: line 7, 1 row line (0 with another value count, 0 repeated), attributes "B", "C"
joined on: "B"
result header: result(A, B, C)
result rows: 1
result bytes: 7
output bytes: 60
diagnostics: 0
'

# checks DOC STATUS FIRST_LINE: --check in.txt on printf DOC exits STATUS and
# its report begins with FIRST_LINE; nothing but in.txt is left.
checks() {
  printf "$1" >in.txt
  run_natjoin --check in.txt
  expect_status "$2"
  if [[ "$(head -n 1 .stdout)" != "$3" ]]; then
    fail_check "first line of the report: $(head -n 1 .stdout), expected $3"
  fi
  expect_only_files in.txt
}
run_case "a clean document: status 0, the summary alone" checks "$clean" 0 ''
run_case "a diagnostic: status 4" checks 'R,S,T\n\nR(A)\n1\n' 4 \
  'in.txt:1: the relation list line announces 3 relations but the document holds 1 block: a missing relation has no rows, so the result has none'
run_case "an empty document: status 4" checks '' 4 \
  'in.txt:1: no line feed before the document'"'"'s last byte: it holds no relation blocks, and the result is "result()" without rows'

whole_report() {
  printf "$clean" >in.txt
  run_natjoin --check in.txt
  expect_status 0
  expect_stdout "$clean_report"
}
run_case "the whole report of a clean document" whole_report

# The README's example report, byte for byte.
readme_example() {
  printf 'R,S,T\n\nR(A, B)\n1,x\n1,x\n2,y\n\nS(B, C)\nx,10\n' >doc.txt
  run_natjoin --check doc.txt
  expect_status 4
  sed -n '/^\$ natjoin --check doc.txt$/,/^```$/p' "$examples/../README.md" | sed '1d;$d' >.readme_report
  same_bytes .readme_report .stdout "report against the README's"
}
run_case "the README's example report" readme_example

# The figures of the summary are those of the join's output.
summary_matches_join() {
  cp "$examples/$1.txt" in.txt
  run_natjoin in.txt out.txt
  expect_status 0
  run_natjoin --check in.txt
  expect_status 0
  local rows bytes
  rows=$(sed -n 's/^result rows: //p' .stdout)
  bytes=$(sed -n 's/^output bytes: //p' .stdout)
  if [[ "$bytes" != "$(wc -c <out.txt)" ]]; then
    fail_check "output bytes $bytes, the output has $(wc -c <out.txt)"
  fi
  local header_line
  header_line=$(grep -n '^result(' out.txt | tail -n 1 | cut -d: -f1)
  if [[ "$rows" != "$(($(wc -l <out.txt) - header_line))" ]]; then
    fail_check "result rows $rows, the output has $(($(wc -l <out.txt) - header_line))"
  fi
}
for example in two_relations three_relations two_shared_names; do
  run_case "summary of $example matches its output" summary_matches_join "$example"
done

names_the_input_as_given() {
  mkdir sub
  printf 'R,S,T\n\nR(A)\n1\n' >sub/doc.txt
  run_natjoin --check ./sub/doc.txt
  expect_status 4
  if ! grep -q '^\./sub/doc\.txt:1: ' .stdout || ! grep -qx 'summary of \./sub/doc\.txt' .stdout; then
    fail_check "the report does not name ./sub/doc.txt: $(head -c 200 .stdout)"
  fi
}
run_case "the report names the input as given" names_the_input_as_given

extra_arguments_ignored() {
  printf "$clean" >in.txt
  run_natjoin --check in.txt out.txt more
  expect_status 0
  expect_stdout "$clean_report"
  expect_only_files in.txt
}
run_case "arguments after the input are ignored, no output written" extra_arguments_ignored

# The join's messages and statuses for the same failures.
fails_like_the_join() {
  run_natjoin --check "$@"
  expect_status 1
  expect_stdout "$input_message"
}
run_case "a missing input" fails_like_the_join missing.txt
run_case "a directory" fails_like_the_join .

check_alone_is_too_few() {
  run_natjoin --check
  expect_status 2
  expect_stdout "$usage_message"
  expect_only_files
}
run_case "--check alone is too few arguments" check_alone_is_too_few

a_file_named_check_is_joined_by_its_path() {
  printf "$clean" >./--check
  run_natjoin ./--check out.txt
  expect_status 0
  expect_stdout ''
  if [[ ! -s out.txt ]]; then fail_check "out.txt was not written"; fi
}
run_case "a file named --check is joined through ./--check" a_file_named_check_is_joined_by_its_path

report_cannot_be_printed() {
  if [[ ! -w /dev/full ]]; then
    skip_case "/dev/full is not there"
    return
  fi
  printf "$clean" >in.txt
  "$NATJOIN" --check in.txt </dev/null >/dev/full 2>.stderr
  status=$?
  expect_status 1
  if [[ -s .stderr ]]; then fail_check "wrote on standard error: $(head -c 200 .stderr)"; fi
}
run_case "a report that cannot be printed: status 1" report_cannot_be_printed

# An input too large for the address-space limit, as for the join.
out_of_memory() {
  if ! (ulimit -v 65536 && exec "$NATJOIN" --version) >/dev/null 2>&1; then
    skip_case "natjoin does not start under a 64 MiB address-space limit"
    return
  fi
  head -c $((96 << 20)) /dev/zero | tr '\0' 'x' >in.txt
  natjoin_prefix="ulimit -v 65536;" run_natjoin --check in.txt
  expect_status 3
  expect_stdout 'Hiba: nincs eleg memoria\n'
}
run_case "memory runs out: status 3 and the memory message" out_of_memory

finish
