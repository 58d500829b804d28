// The join of uniform relations whose shared names close a cycle (the
// triangle R(A, B), S(B, C), T(C, A), longer cycles, cycles with chords,
// cliques), one relation at a time with the values of the names bound so far
// intersected from the smaller side.
#ifndef NATJOIN_JOIN_CYCLE_JOIN_H_
#define NATJOIN_JOIN_CYCLE_JOIN_H_

#include "join/join.h"
#include "join/rows.h"

namespace natjoin {

// Whether join_cycles takes these relations (every one uniform, as
// join_uniform needs): their widths add up to the number of names, and
// options.tune.cycle_engine is `always`, or `automatic` and the relations
// that share names form a cycle, which no order of them can join without
// rows that go nowhere; and they are at most tune.cycle_most_relations.
bool takes_cycles(const relation_list& relations, const join_schema& schema,
                  const join_options& options);

// Writes the same rows as join_uniform, in the same order, for relations
// that takes_cycles accepts. `dedupe`: some position is superseded, so
// repeated product rows are dropped. `relations` is consumed.
void join_cycles(const char* data, relation_list& relations, const join_schema& schema, bool dedupe,
                 const join_options& options, row_writer& out);

}  // namespace natjoin

#endif  // NATJOIN_JOIN_CYCLE_JOIN_H_
