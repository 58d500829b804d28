# Sourced by the benchmark scripts that measure with GNU time: makes sure it
# is /usr/bin/time, installing the package with apt-get when it is missing
# (updating the package lists only when the first try fails), and stops the
# script when it cannot.
if [ ! -x /usr/bin/time ]; then
  apt-get install -y time >/dev/null 2>&1 ||
    { apt-get update >/dev/null 2>&1 && apt-get install -y time >/dev/null 2>&1; } || true
fi
if [ ! -x /usr/bin/time ]; then
  echo "$(basename "$0") needs GNU time as /usr/bin/time and could not install it" \
    "(apt-get install time)" >&2
  exit 2
fi
