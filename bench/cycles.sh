#!/usr/bin/env bash
# The cyclic joins at 1, 2, 4 and all usable cores: the triangle R(A, B),
# S(B, C), T(C, A) over a skewed graph of 500,000 edges, the square R(A, B),
# S(B, C), T(C, D), U(D, A) over 50,000 and the square with the chord
# V(A, C) over 100,000 (make_document triangle, square, chord).
#
#   bench/cycles.sh [--quick] [--runs N] [--cores LIST] [--against BINARY] [DATA_DIR]
#
# The options are those of bench/cores.sh, which runs the shapes: with
# --against an older natjoin takes turns with this one, run by run, and the
# outputs are compared byte for byte. Results go in bench/results/cycles.md.
set -euo pipefail
exec "$(dirname "${BASH_SOURCE[0]}")/cores.sh" --shapes triangle,square,chord "$@"
