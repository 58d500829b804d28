# Sourced by the benchmark scripts: builds make_document (and natjoin, unless
# NATJOIN names a binary to time) in Release in $build, from the tree at
# $root, and sets `natjoin` and `generator` to the two programs.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DNATJOIN_BUILD_BENCHMARKS=ON -DNATJOIN_BUILD_TESTS=OFF >/dev/null
if [ -n "${NATJOIN:-}" ]; then
  ninja -C "$build" make_document >/dev/null
  natjoin=$NATJOIN
else
  ninja -C "$build" natjoin make_document >/dev/null
  natjoin="$build/natjoin"
fi
generator="$build/bench/make_document"
