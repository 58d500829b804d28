# natjoin on documents of odd bytes and odd shapes: every one must succeed
# (exit 0, nothing printed) with an output that begins with the input as read,
# two line feeds and "result", and ends with a line feed. Where the output is
# known exactly (the shapes whose reading the system fixes itself), it is
# compared byte for byte.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
examples=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../examples" && pwd)

# --- local helpers -------------------------------------------------------------

# expect_well_formed INPUT OUTPUT: OUTPUT is INPUT (a carriage return before a
# line feed dropped), "\n\nresult(", and more, ending with a line feed.
expect_well_formed() {
  local input=$1 output=$2
  perl -0777 -pe 's/\r\n/\n/g' "$input" >.read_as
  printf '\n\nresult(' >>.read_as
  local size
  size=$(wc -c <.read_as)
  if ! cmp -s -n "$size" .read_as "$output"; then
    head -c "$size" "$output" >.output_head
    same_bytes .read_as .output_head "beginning of the output of $input"
  fi
  if [[ $(tail -c 1 "$output" | od -An -c | tr -d ' ') != '\n' ]]; then
    fail_check "output of $input does not end with a line feed"
  fi
}

# succeeds INPUT: natjoin INPUT out.txt exits 0, prints nothing, and writes a
# well-formed output.
succeeds() {
  run_natjoin "$1" out.txt
  expect_status 0
  expect_stdout ''
  expect_well_formed "$1" out.txt
}

# document TEXT EXPECTED: the document printf TEXT gives exactly printf EXPECTED.
document() {
  printf "$1" >in.txt
  succeeds in.txt
  same_text "$2" out.txt
}

# generated MAKE EXPECT: like `document`, for documents too big to spell
# out: MAKE writes the document and EXPECT its output on standard output (EXPECT
# may read in.txt).
generated() {
  "$1" >in.txt
  succeeds in.txt
  "$2" >expected.txt
  same_bytes expected.txt out.txt
}

# repeat COUNT CHAR: COUNT copies of CHAR.
repeat() { head -c "$1" /dev/zero | tr '\0' "$2"; }

# --- bytes of any value ------------------------------------------------------------

run_case "NUL bytes in names, values and the list line" document \
  'R\000,S\n\nR(A\000, B)\n1\000,2\n\000,3\n\nS(B, C\000)\n2,\000\n' \
  'R\000,S\n\nR(A\000, B)\n1\000,2\n\000,3\n\nS(B, C\000)\n2,\000\n\n\nresult(A\000, B, C\000)\n1\000,2,\000\n'
run_case "a NUL byte as a whole value joins" document \
  'R,S\n\nR(A)\n\000\n\nS(A)\n\000\nx\n' \
  'R,S\n\nR(A)\n\000\n\nS(A)\n\000\nx\n\n\nresult(A)\n\000\n'
run_case "invalid UTF-8 compared byte for byte" document \
  'R\n\nR(\377\376, \303)\n\200,\303\050\n\200,\200\n' \
  'R\n\nR(\377\376, \303)\n\200,\303\050\n\200,\200\n\n\nresult(\377\376, \303)\n\200,\303\050\n\200,\200\n'
run_case "bytes that only look alike stay apart" document \
  'R,S\n\nR(A)\n\303\251\n\nS(A)\ne\314\201\n' \
  'R,S\n\nR(A)\n\303\251\n\nS(A)\ne\314\201\n\n\nresult(A)\n'
every_byte_document() {
  printf 'R\n\nR(A)\n'
  # Every byte value but the line feed and the comma, NUL included.
  printf "$(printf '\\%03o' {0..9} {11..43} {45..255})"
  printf '\n'
}
every_byte_expected() { cat in.txt; printf '\n\nresult(A)\n'; tail -n 1 in.txt; }
run_case "every byte value in one row" generated every_byte_document every_byte_expected

# --- sizes ---------------------------------------------------------------------

long_line_document() { printf 'R,S\n\nR(A)\n'; repeat 102400 x; printf '\n\nS(B)\n1\n'; }
long_line_expected() { cat in.txt; printf '\n\nresult(A, B)\n'; repeat 102400 x; printf ',1\n'; }
run_case "a row line of 100 KiB" generated long_line_document long_line_expected
long_header_document() { printf 'R\n\nR('; repeat 102400 a; printf ')\n1\n'; }
long_header_expected() { cat in.txt; printf '\n\nresult('; repeat 102400 a; printf ')\n1\n'; }
run_case "a header line of 100 KiB" generated long_header_document long_header_expected

# One row of 100 MB: the output is the input, the header and that row again.
# Checked piece by piece instead of against a second 200 MB file.
huge_row() {
  { printf 'R\n\nR(A, B)\n'; head -c 100000000 /dev/zero | tr '\0' 7; printf ',8\n'; } >in.txt
  succeeds in.txt
  local size
  size=$(wc -c <in.txt)
  if ! cmp -s <(tail -c +$((size + 1)) out.txt) <(printf '\n\nresult(A, B)\n'; tail -c +12 in.txt); then
    fail_check "the 100 MB row is not the output's only row"
  fi
}
run_case "a single row of 100 MB" huge_row

# 10^6 relations announced, no block at all: each contributes an empty list,
# the empty names collapse into one, and there are no rows.
no_blocks_document() { repeat 999999 ,; printf '\n\n'; }
no_rows_expected() { cat in.txt; printf '\n\nresult()\n'; }
run_case "10^6 relations announced, no blocks" generated no_blocks_document no_rows_expected
one_line_document() { seq -s, 1 1000000; }
run_case "10^6 relation names on one line, no table" generated one_line_document no_rows_expected

# 1,000 relations of one row each, every name distinct: one row of 1,000
# values. The same with one name shared by all: they must agree on it.
thousand_relations() {
  local rows=$1
  seq 0 999 | awk -v rows="$rows" '
    { names = names (NR > 1 ? "," : "") "R" $1
      blocks = blocks "\n\nR" $1 "(A" $1 ", K)\n" $1 "," (rows == "agree" ? "k" : $1) }
    END { printf "%s%s\n", names, blocks }'
}
thousand_expected() {
  cat in.txt
  if [[ $1 == agree ]]; then
    seq 0 999 | awk '{ h = h "A" $1 ", "; r = r $1 "," }
      END { printf "\n\nresult(%sK)\n%sk\n", h, r }'
  else
    seq 0 999 | awk '{ h = h "A" $1 ", "; r = r $1 "," }
      END { printf "\n\nresult(%sK)\n", h }'
  fi
}
agreeing_document() { thousand_relations agree; }
agreeing_expected() { thousand_expected agree; }
disagreeing_document() { thousand_relations differ; }
disagreeing_expected() { thousand_expected differ; }
run_case "1,000 relations of one row, all agreeing" generated agreeing_document agreeing_expected
run_case "1,000 relations of one row, disagreeing" generated disagreeing_document disagreeing_expected

# --- every prefix of a few documents ------------------------------------------------

every_prefix() {
  local source=$1 size n
  size=$(wc -c <"$source")
  for ((n = 0; n <= size; n++)); do
    head -c "$n" "$source" >in.txt
    run_natjoin in.txt out.txt
    if [[ $status != 0 || -s .stdout ]]; then
      fail_check "prefix of $n bytes: exit status $status, standard output $(head -c 100 .stdout)"
    fi
    expect_well_formed in.txt out.txt
    ((case_failed)) && return
  done
}
printf 'R,S\n\nR(A, B)\n1,2\n3,4\n\nS(B, C)\n2,5\n4,6\n' >"${TMPDIR:-/tmp}/natjoin_prefix_1.$$"
printf 'R,S,T\r\n\r\nR(A, B)\r\n1\r\n1,2,3\r\n\r\nS(B, A)\r\n2,1\r\n,\r\n\r\nT()\r\n\r\n' \
  >"${TMPDIR:-/tmp}/natjoin_prefix_2.$$"
printf ',,\n\n\nR(A,B)\n,\n\n\n\nS(A, A)\nx,x\nx,x\n\nT' >"${TMPDIR:-/tmp}/natjoin_prefix_3.$$"
run_case "every prefix of the worked example" every_prefix "${TMPDIR:-/tmp}/natjoin_prefix_1.$$"
run_case "every prefix of a CRLF document with ragged rows" every_prefix "${TMPDIR:-/tmp}/natjoin_prefix_2.$$"
run_case "every prefix of a document of odd separators" every_prefix "${TMPDIR:-/tmp}/natjoin_prefix_3.$$"
for example in "$examples"/*.txt; do
  [[ -f $example ]] || continue
  run_case "every prefix of example $(basename "$example")" every_prefix "$example"
done
rm -f "${TMPDIR:-/tmp}"/natjoin_prefix_[123].$$

# --- shapes whose reading the system fixes itself ------------------------------------

# No line feed before the last character: no relation table.
run_case "empty document" document '' '\n\nresult()\n'
run_case "one character" document 'R' 'R\n\nresult()\n'
run_case "a lone line feed" document '\n' '\n\n\nresult()\n'
run_case "one line, no line feed" document 'R(A)' 'R(A)\n\nresult()\n'
run_case "one line" document 'R,S\n' 'R,S\n\n\nresult()\n'
# Announced relations without a block: an empty attribute list, no rows.
run_case "fewer blocks than announced" document 'R,S,T\n\nR(A)\n1\n' \
  'R,S,T\n\nR(A)\n1\n\n\nresult(A, )\n'
run_case "a final blank line as the last block start" document 'R,S\n\nR(A)\n1\n\n' \
  'R,S\n\nR(A)\n1\n\n\n\nresult(A, )\n'
run_case "no blank line after the list line" document 'R,S\nR(A)\n1\n\nS(B)\n2\n' \
  'R,S\nR(A)\n1\n\nS(B)\n2\n\n\nresult(B, )\n'
run_case "only blank lines after the list line" document 'R\n\n\n\n' 'R\n\n\n\n\n\nresult()\n'
# A header line ended by the end of the content: a block without rows.
run_case "last header line without line feed" document 'R,S\n\nR(A)\n1\n\nS(B)' \
  'R,S\n\nR(A)\n1\n\nS(B)\n\nresult(A, B)\n'
run_case "last header line cut inside the list" document 'R\n\nR(A, B' 'R\n\nR(A, B\n\nresult(A, B)\n'
run_case "last header line a lone (" document 'R\n\n(' 'R\n\n(\n\nresult()\n'
# A block of a header line alone: no rows, and no lines taken from the next block.
run_case "block without rows, first" document 'R,S\n\nR(A)\n\nS(B)\n1\n' \
  'R,S\n\nR(A)\n\nS(B)\n1\n\n\nresult(A, B)\n'
run_case "block without rows, last" document 'R,S\n\nR(A)\n1\n\nS(B)\n\n' \
  'R,S\n\nR(A)\n1\n\nS(B)\n\n\n\nresult(A, B)\n'
# Repeated rows: dropped only when a position is superseded, the first kept,
# and only for exactly the same bytes.
run_case "repeated rows kept without a shared name" document 'R,S\n\nR(A)\n1\n1\n\nS(B)\n2\n' \
  'R,S\n\nR(A)\n1\n1\n\nS(B)\n2\n\n\nresult(A, B)\n1,2\n1,2\n'
run_case "repeated rows dropped with a shared name" document 'R,S\n\nR(A, B)\n1,2\n1,2\n\nS(B)\n2\n2\n' \
  'R,S\n\nR(A, B)\n1,2\n1,2\n\nS(B)\n2\n2\n\n\nresult(A, B)\n1,2\n'
run_case "a row that ends like a kept one stays" document 'R,S\n\nR(A, B)\n11,2\n1,2\n\nS(B, C)\n2,5\n' \
  'R,S\n\nR(A, B)\n11,2\n1,2\n\nS(B, C)\n2,5\n\n\nresult(A, B, C)\n11,2,5\n1,2,5\n'
# Ragged rows: positions count along the product row; a value a row lacks is
# the empty text; a superseded last value goes with the "," before it.
run_case "ragged rows keep the positional rule" document \
  'R,S\n\nR(A, B)\n1\n3,4\n\nS(B, C)\n4,6\n6\n' \
  'R,S\n\nR(A, B)\n1\n3,4\n\nS(B, C)\n4,6\n6\n\n\nresult(A, B, C)\n3,4,6\n'
run_case "a missing value equals an empty one" document 'R\n\nR(A, B, B)\n1,\n1,x\n' \
  'R\n\nR(A, B, B)\n1,\n1,x\n\n\nresult(A, B)\n1\n'
run_case "a row of superseded values only becomes an empty line" document 'R\n\nR(A, B, A, B)\n,\n' \
  'R\n\nR(A, B, A, B)\n,\n\n\nresult(A, B)\n\n'
run_case "more values than names are kept" document 'R,S\n\nR(A)\n1,x,y\n\nS(B)\n2\n' \
  'R,S\n\nR(A)\n1,x,y\n\nS(B)\n2\n\n\nresult(A, B)\n1,x,y,2\n'
# Line ends: CRLF is one line feed, a lone carriage return is a byte.
run_case "CRLF line ends" document 'R,S\r\n\r\nR(A)\r\n1\r\n\r\nS(A)\r\n1\r\n' \
  'R,S\n\nR(A)\n1\n\nS(A)\n1\n\n\nresult(A)\n1\n'
run_case "a lone carriage return is part of the value" document 'R,S\n\nR(A)\n1\r\r\n\nS(A)\n1\r\r\n' \
  'R,S\n\nR(A)\n1\r\n\nS(A)\n1\r\n\n\nresult(A)\n1\r\n'
run_case "a value with a lone carriage return differs" document 'R,S\n\nR(A)\n1\r\r\n\nS(A)\n1\n' \
  'R,S\n\nR(A)\n1\r\n\nS(A)\n1\n\n\nresult(A)\n'
run_case "CR CR LF leaves one CR" document 'R\n\nR(A)\r\r\n1\n' 'R\n\nR(A)\r\n1\n\n\nresult(A)\r)\n1\n'

finish
