# The manual page: it formats without a warning, names the binary's version,
# and lists every option and exit status that --help gives. Skipped where
# groff is not installed (Debian: groff-base).
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
manual=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../man" && pwd)/natjoin.1

formats_cleanly() {
  if ! command -v groff >/dev/null; then
    skip_case "groff is not installed"
    return
  fi
  # -ww turns on every warning; -z formats without output, so anything on
  # standard error is a warning.
  if ! groff -man -ww -z "$manual" 2>.groff_errors || [[ -s .groff_errors ]]; then
    fail_check "groff -man -ww -z: $(head -c 400 .groff_errors)"
  fi
}
run_case "formats without warnings" formats_cleanly

names_the_version() {
  run_natjoin --version
  local version
  version=$(sed -n 's/^natjoin //p' .stdout)
  if ! grep -q "^\.TH NATJOIN 1 [^ ]* \"natjoin $version\"" "$manual"; then
    fail_check "the .TH line does not name natjoin $version: $(grep '^\.TH' "$manual")"
  fi
}
run_case "names the binary's version" names_the_version

# Every option word of --help appears in the manual (escaped as groff wants
# a "-"), and every exit status that --help names has its entry.
lists_what_help_gives() {
  run_natjoin --help
  local option
  for option in $(grep -o -- '--\?[a-z][a-z-]*' .stdout | grep '^-' | sort -u); do
    if ! grep -qF -- "${option//-/\\-}" "$manual"; then
      fail_check "option $option of --help is not in the manual"
    fi
  done
  local statuses status
  statuses=$(sed -n '/^Exit status/,/^$/p' .stdout | grep -o '\b[0-9]\b' | sort -u)
  if [[ -z "$statuses" ]]; then fail_check "--help names no exit status"; fi
  for status in $statuses; do
    if ! sed -n '/^\.SH EXIT STATUS/,/^\.SH/p' "$manual" | grep -qx "\.B $status"; then
      fail_check "exit status $status of --help has no entry under EXIT STATUS"
    fi
  done
}
run_case "lists every option and exit status of --help" lists_what_help_gives

finish
