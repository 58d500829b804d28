// The join of uniform relations whose shared names close a cycle.
//
// The depth-first walk of join_uniform binds one relation after another and
// probes each next one with the values bound so far; in a cycle such as
// R(A, B), S(B, C), T(C, A) that walk builds every row of R with its partners
// in S (every 2-path of a graph) before T throws most of them away. Here a
// level takes only the rows that every later relation sharing a name with it
// can still meet: the candidates of S for a row (a, b) of R are the rows of S
// with B = b whose C occurs in a row of T with A = a. Of the two lists (S's
// rows with B = b, T's distinct C values with A = a) the shorter is walked
// and the other probed, so a row of R costs the smaller of the two, as a join
// that intersects the candidate values of one name at a time would pay.
//
// The levels are the relations in document order, and each level's
// candidates are taken in document order, so the rows come out in the order
// of the Cartesian product (relation 1 slowest, the last relation fastest)
// without any result held for sorting: only the candidates of one level for
// one set of bound rows are sorted, when they come from a later relation's
// side. Repeated row lines are dropped from each relation before the walk
// (the first kept), which drops exactly the repeated product rows, as in
// join_uniform.
//
// Values of shared names are replaced by dense ids, one dictionary for all
// of them, so that keys compare as integers; a key of one name indexes an
// array by id, a key of two is one 64-bit word, and a longer one is folded
// pairwise into such a word through a table of pairs. Each index keeps its
// rows in one contiguous array, group after group. The same ids write the
// result rows: a relation that shows only shared names has its values
// copied from a store of the ids' texts, not read from its line.
#include "join/cycle_join.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <utility>
#include <vector>

#include "join/engine.h"
#include "join/plan.h"
#include "join/projection.h"
#include "join/repeat_rule.h"
#include "util/big_allocator.h"
#include "util/hash.h"
#include "util/parallel.h"
#include "util/scatter.h"
#include "util/tuning.h"

namespace natjoin {

namespace {

using engine::npos;
using engine::same_bytes;

constexpr std::uint32_t kNoId = ~std::uint32_t{0};
constexpr std::uint64_t kNoKey = ~std::uint64_t{0};
// Lines and result rows fetched ahead, and the dictionary's parts (see
// load_rows): compile-time, as in the other engines.
constexpr std::size_t kAhead = fixed_tuning::short_probe_ahead;
constexpr unsigned kPartBits = fixed_tuning::index_part_bits;

// Keys are packed ids, dense in their low bits: the tables below mix them
// fully (a 64-bit finalizer), or linear probing meets long runs.
inline std::size_t spread_key(std::uint64_t key) {
  key ^= key >> 33;
  key *= 0xFF51AFD7ED558CCDull;
  key ^= key >> 33;
  key *= 0xC4CEB9FE1A85EC53ull;
  key ^= key >> 33;
  return static_cast<std::size_t>(key);
}

// An open-addressing map from 64-bit keys (never kNoKey) to 32-bit numbers,
// the key and its number side by side, so that a lookup is one cache line.
class key_map {
 public:
  explicit key_map(std::size_t count = 0) { reset(count); }
  void reset(std::size_t count) {
    std::size_t size = 16;
    while (size < 2 * count + 2) size <<= 1;
    slots_.assign(size, slot{kNoKey, kNoId});
    mask_ = size - 1;
    used_ = 0;
  }
  // The number of `key`, or kNoId.
  std::uint32_t find(std::uint64_t key) const {
    for (std::size_t at = home(key);; at = (at + 1) & mask_) {
      const slot& s = slots_[at];
      if (s.key == key) return s.value;
      if (s.key == kNoKey) return kNoId;
    }
  }
  // The number of `key`; a new key gets `value`.
  std::uint32_t insert(std::uint64_t key, std::uint32_t value) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    for (std::size_t at = home(key);; at = (at + 1) & mask_) {
      slot& s = slots_[at];
      if (s.key == key) return s.value;
      if (s.key == kNoKey) {
        s = slot{key, value};
        ++used_;
        return value;
      }
    }
  }
  std::size_t size() const { return used_; }
  void prefetch(std::uint64_t key) const { __builtin_prefetch(&slots_[home(key)]); }

 private:
  struct slot {
    std::uint64_t key;
    std::uint32_t value;
  };
  std::size_t home(std::uint64_t key) const { return spread_key(key) & mask_; }
  void grow() {
    big_vector<slot> old = std::move(slots_);
    reset(old.size());
    for (const slot& s : old) {
      if (s.key != kNoKey) insert(s.key, s.value);
    }
  }
  big_vector<slot> slots_;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
};

// A set of 64-bit keys (never kNoKey), 8 bytes a slot: the tuples seen of a
// relation are its whole size, and a key_map's number would double them.
class key_set {
 public:
  // Empties the set and makes room for `count` keys.
  void reset(std::size_t count) {
    std::size_t size = 16;
    while (size < 2 * count + 2) size <<= 1;
    slots_.assign(size, kNoKey);
    mask_ = size - 1;
    used_ = 0;
  }
  // Adds `key`: false when it was there already.
  bool insert(std::uint64_t key) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    for (std::size_t at = spread_key(key) & mask_;; at = (at + 1) & mask_) {
      std::uint64_t& slot = slots_[at];
      if (slot == key) return false;
      if (slot == kNoKey) {
        slot = key;
        ++used_;
        return true;
      }
    }
  }
  void prefetch(std::uint64_t key) const { __builtin_prefetch(&slots_[spread_key(key) & mask_]); }

 private:
  void grow() {
    big_vector<std::uint64_t> old = std::move(slots_);
    reset(old.size());
    for (std::uint64_t key : old) {
      if (key != kNoKey) insert(key);
    }
  }
  big_vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
};

// A value of a shared name as the dictionary compares it, made while its
// line is split: the low half of its hash, its first 8 bytes (zero after
// them) and its length up to value_ids::kLong above its number among its
// block's values. A value of up to 8 bytes is told by these alone. Once
// the value has its id, the id takes the hash's place.
struct value_record {
  std::uint64_t head;
  std::uint32_t hash;  // then the id
  std::uint32_t length_index;
};

// Dense ids of the values of shared names, numbered as first met; equal
// bytes, equal id. A slot is 16 bytes, so that a dictionary of a few
// hundred thousand values stays within the caches and their address
// cache reach.
class value_ids {
 public:
  value_ids() { rehash(1024); }
  // The id of the value of `record`, whose span is values[its number]
  // (read for values of more than 8 bytes alone). Throws std::bad_alloc
  // past kMostIds values.
  std::uint32_t intern(const char* data, const value_record& record, const span* values) {
    if (2 * (texts_.size() + 1) > slots_.size()) rehash(2 * slots_.size());
    const std::uint32_t length = record.length_index >> kIdBits;
    for (std::size_t at = record.hash & mask_;; at = (at + 1) & mask_) {
      slot& s = slots_[at];
      if (s.id_length == kEmpty) {
        if (texts_.size() >= kMostIds) throw std::bad_alloc();
        const std::uint32_t id = static_cast<std::uint32_t>(texts_.size());
        s = slot{record.head, record.hash, length << kIdBits | id};
        // Only a longer value's text is compared again, so it is read
        // now; a shorter one's by settle_texts().
        const std::size_t index = record.length_index & kIdMask;
        texts_.push_back(length > 8 ? values[index] : span{index, kPending});
        return id;
      }
      if (s.hash != record.hash || s.id_length >> kIdBits != length || s.head != record.head)
        continue;
      const std::uint32_t id = s.id_length & kIdMask;
      if (length <= 8 || same_bytes(data, texts_[id], values[record.length_index & kIdMask]))
        return id;
    }
  }
  void prefetch(std::uint32_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }
  static std::uint64_t hash_value(const char* data, const span& value) {
    return hash_bytes(data + value.start, value.length, engine::kKeySeed);
  }
  // The record of `value`, the index-th of its block, whose hash_value()
  // is `h`.
  static value_record record_of(const char* data, const span& value, std::uint64_t h,
                                std::size_t index) {
    const std::uint32_t length =
        static_cast<std::uint32_t>(std::min<std::size_t>(value.length, kLong));
    return value_record{head_of(data, value), static_cast<std::uint32_t>(h),
                        length << kIdBits | static_cast<std::uint32_t>(index)};
  }
  // Gives the ids from `from` on that intern() made for values of up to 8
  // bytes their spans, from `values` as intern() had them: in one pass
  // that fetches them ahead, rather than a miss each inside intern().
  void settle_texts(std::size_t from, const span* values) {
    for (std::size_t id = from; id < texts_.size(); ++id) {
      if (id + kAhead < texts_.size() && texts_[id + kAhead].length == kPending)
        __builtin_prefetch(values + texts_[id + kAhead].start);
      if (texts_[id].length == kPending) texts_[id] = values[texts_[id].start];
    }
  }
  std::size_t size() const { return texts_.size(); }
  // The first occurrence of the value of id `id`, once settle_texts() has
  // run for it.
  const span& text(std::size_t id) const { return texts_[id]; }
  static constexpr unsigned kIdBits = 28;
  static constexpr std::size_t kMostIds = std::size_t{1} << kIdBits;
  // A block holds fewer values than this, as a record's number has
  // kIdBits bits.
  static constexpr std::size_t kMostBlockValues = kMostIds;

 private:
  static constexpr std::uint32_t kLong = 9;  // any length above 8
  // The length of a text still to be settled, its start the value's number.
  static constexpr std::size_t kPending = ~std::size_t{0};
  static constexpr std::uint32_t kIdMask = (std::uint32_t{1} << kIdBits) - 1;
  static constexpr std::uint32_t kEmpty = ~std::uint32_t{0};  // no length is 15
  struct slot {
    std::uint64_t head;       // see head_of
    std::uint32_t hash;       // the low half of the value's hash
    std::uint32_t id_length;  // the length, up to kLong, above the id
  };
  // The first 8 bytes of a value, zero after them: with the length, equal
  // for two values of up to 8 bytes exactly when their bytes are.
  // Read with loads of fixed size that may overlap, as hash_bytes reads a
  // value's last bytes: a copy of a variable count of bytes into a word
  // stalls the load that follows it.
  static std::uint64_t head_of(const char* data, const span& value) {
    const char* p = data + value.start;
    const std::size_t n = value.length;
    std::uint64_t bytes = 0;
    if (n >= 8) {
      std::memcpy(&bytes, p, 8);
    } else if (n >= 4) {
      std::uint32_t first, last;
      std::memcpy(&first, p, 4);
      std::memcpy(&last, p + n - 4, 4);
      bytes = first | std::uint64_t{last} << (8 * (n - 4));
    } else if (n != 0) {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      bytes = std::uint64_t{u[0]} | std::uint64_t{u[n >> 1]} << (8 * (n >> 1)) |
              std::uint64_t{u[n - 1]} << (8 * (n - 1));
    }
    return bytes;
  }
  void rehash(std::size_t size) {
    big_vector<slot> old = std::move(slots_);
    slots_.assign(size, slot{0, 0, kEmpty});
    mask_ = size - 1;
    for (const slot& s : old) {
      if (s.id_length == kEmpty) continue;
      std::size_t at = s.hash & mask_;
      while (slots_[at].id_length != kEmpty) at = (at + 1) & mask_;
      slots_[at] = s;
    }
  }
  big_vector<slot> slots_;
  std::size_t mask_ = 0;
  // Per id, the span of its first value.
  big_vector<span> texts_;
};

// A kept line's tuple of ids, as the check for repeated lines takes it:
// its tuple_keys word and its line in the block.
struct tuple_record {
  std::uint64_t key;
  std::uint32_t line;
};

// Records of a block by part, per slice of the block's lines (one a
// thread), each part's records of a slice in the lines' order: a part's
// records taken slice after slice are in the block's order. A slice's
// parts share one array, each its share of it plus a little; a part
// that outgrows its share (a value met on many lines) goes on in a list
// of its own. The room is kept from block to block.
template <class Record>
class part_buckets {
 public:
  // Room for slices of up to `records` records each.
  void reset(std::size_t slices, std::size_t parts, std::size_t records) {
    parts_ = parts;
    share_ = records / parts + records / parts / 4 + 16;
    if (slices_.size() < slices) slices_.resize(slices);
    for (std::size_t at = 0; at < slices; ++at) {
      slice& s = slices_[at];
      if (s.records.size() < share_ * parts) s.records.resize(share_ * parts);
      s.filled.assign(parts, 0);
      s.spills.resize(parts);
      for (auto& spill : s.spills) spill.clear();
    }
    used_ = slices;
  }
  // The slice's records: add() puts one in its part (of one from fill()).
  class filler {
   public:
    void add(std::size_t part, const Record& record) {
      std::uint32_t& filled = filled_[part];
      if (filled < share_) {
        Record* const at = records_ + part * share_ + filled++;
        // A part's next lines fetched ahead: the parts are more streams
        // than the hardware follows.
        __builtin_prefetch(at + kWriteAhead, 1);
        *at = record;
      } else {
        (*spills_)[part].push_back(record);
      }
    }

   private:
    friend class part_buckets;
    Record* records_ = nullptr;
    std::uint32_t* filled_ = nullptr;
    std::vector<std::vector<Record>>* spills_ = nullptr;
    std::size_t share_ = 0;
  };
  filler fill(std::size_t s) {
    filler f;
    f.records_ = slices_[s].records.data();
    f.filled_ = slices_[s].filled.data();
    f.spills_ = &slices_[s].spills;
    f.share_ = share_;
    return f;
  }
  // Calls take(records, count) for the runs of the part's records, in
  // order.
  template <class Take>
  void for_each_run(std::size_t part, const Take& take) {
    for (std::size_t s = 0; s < used_; ++s) {
      slice& from = slices_[s];
      take(from.records.data() + part * share_, std::size_t{from.filled[part]});
      if (!from.spills[part].empty()) take(from.spills[part].data(), from.spills[part].size());
    }
  }
  template <class Take>
  void for_each_run(std::size_t part, const Take& take) const {
    const_cast<part_buckets*>(this)->for_each_run(part, [&](Record* run, std::size_t count) {
      take(static_cast<const Record*>(run), count);
    });
  }
  // The slice's records again, each part's in the order they were added:
  // next(part) is the part's next record.
  class reader {
   public:
    const Record& next(std::size_t part) {
      const std::uint32_t at = read_[part]++;
      if (at >= share_) return (*spills_)[part][at - share_];
      __builtin_prefetch(records_ + part * share_ + at + kWriteAhead);
      return records_[part * share_ + at];
    }

   private:
    friend class part_buckets;
    const Record* records_;
    std::vector<std::uint32_t> read_;
    const std::vector<std::vector<Record>>* spills_;
    std::size_t share_;
  };
  reader read(std::size_t s) const {
    reader r;
    r.records_ = slices_[s].records.data();
    r.read_.assign(parts_, 0);
    r.spills_ = &slices_[s].spills;
    r.share_ = share_;
    return r;
  }
  std::size_t part_size(std::size_t part) const {
    std::size_t size = 0;
    for_each_run(part, [&](const Record*, std::size_t count) { size += count; });
    return size;
  }

 private:
  // Records fetched ahead in a part: two lines of 16-byte records.
  static constexpr std::size_t kWriteAhead = 8;
  struct slice {
    big_vector<Record> records;
    std::vector<std::uint32_t> filled;
    std::vector<std::vector<Record>> spills;
  };
  std::vector<slice> slices_;
  std::size_t parts_ = 0, share_ = 0, used_ = 0;
};

// An object alone on its cache lines.
template <class T>
struct alignas(64) own_lines {
  T item;
};

constexpr std::uint64_t pack(std::uint32_t a, std::uint32_t b) {
  return std::uint64_t{a} << 32 | b;
}

// One 64-bit word for a tuple of ids, the same for equal tuples of one
// length: the id itself, two ids packed, or longer tuples folded pairwise,
// each pair numbered in a table.
class tuple_keys {
 public:
  // The tuple's word, numbering the pairs it needs that are new.
  std::uint64_t make(const std::uint32_t* ids, std::size_t count) {
    if (count == 0) return 0;
    if (count == 1) return ids[0];
    std::uint64_t key = pack(ids[0], ids[1]);
    for (std::size_t i = 2; i < count; ++i) {
      const std::uint32_t pair = pairs_.insert(key, static_cast<std::uint32_t>(pairs_.size()));
      key = pack(pair, ids[i]);
    }
    return key;
  }
  // The tuple's word, or kNoKey when make() never numbered a pair it needs
  // (then no tuple made has these ids).
  std::uint64_t find(const std::uint32_t* ids, std::size_t count) const {
    if (count == 0) return 0;
    if (count == 1) return ids[0];
    std::uint64_t key = pack(ids[0], ids[1]);
    for (std::size_t i = 2; i < count; ++i) {
      const std::uint32_t pair = pairs_.find(key);
      if (pair == kNoId) return kNoKey;
      key = pack(pair, ids[i]);
    }
    return key;
  }

 private:
  key_map pairs_;
};

// One relation as the walk sees it.
struct cycle_relation {
  line_list* lines = nullptr;
  std::size_t width = 0;
  std::size_t offset = 0;  // its first position in a product row
  // The names it shares with other relations, as attribute numbers,
  // increasing, and the first column of each.
  std::vector<std::size_t> attrs;
  std::vector<std::size_t> attr_column;
  // Columns that must equal an earlier column of the same name.
  std::vector<std::pair<std::size_t, std::size_t>> equal_columns;
  // Its rows that pass equal_columns and repeat no earlier line: line
  // numbers, increasing, and `count` of them; and per row the ids of its
  // values at attr_column.
  big_vector<std::uint32_t> rows;
  std::size_t count = 0;
  big_vector<std::uint32_t> ids;
  // Every line kept: row i is line i, with no look at `rows`, which at a
  // row met at random is a cache miss of its own, and which is then let go.
  bool all_lines = false;
  shown_columns shown;  // its values at positions not superseded

  const std::uint32_t* ids_of(std::size_t row) const { return ids.data() + row * attrs.size(); }
  std::size_t line_of(std::size_t row) const { return all_lines ? row : rows[row]; }
  std::size_t slot_of(std::size_t attr) const {
    const auto at = std::lower_bound(attrs.begin(), attrs.end(), attr);
    return at != attrs.end() && *at == attr ? static_cast<std::size_t>(at - attrs.begin()) : npos;
  }
};

// A run [begin, end) of a grouping's members.
struct member_run {
  const std::uint32_t* begin;
  const std::uint32_t* end;
  std::size_t size() const { return static_cast<std::size_t>(end - begin); }
};

// Rows of one relation grouped by their ids at some attributes, each group
// in increasing row order, all groups in one array.
struct grouping {
  std::vector<std::size_t> attrs;   // increasing
  bool direct = false;              // one attribute: the group number is the id
  key_map groups;                   // tuple_keys word to group number, unless direct
  big_vector<std::uint32_t> start;  // per group, where it starts in members; one more
  big_vector<std::uint32_t> members;

  member_run group(std::size_t g) const {
    return member_run{members.data() + start[g], members.data() + start[g + 1]};
  }
  // The number of the group with the ids `ids` (one per attrs), or kNoId.
  std::uint32_t group_number(const std::uint32_t* ids, const tuple_keys& keys) const {
    if (attrs.empty()) return 0;
    if (direct) return ids[0] + 1 < start.size() ? ids[0] : kNoId;
    const std::uint64_t key = keys.find(ids, attrs.size());
    return key == kNoKey ? kNoId : groups.find(key);
  }
  // The group with the ids that `bound` (per attribute) holds at attrs.
  member_run lookup(const std::uint32_t* bound, const tuple_keys& keys,
                    std::uint32_t* scratch) const {
    std::size_t group;
    if (attrs.empty()) {
      group = 0;
    } else if (direct) {
      group = bound[attrs[0]];
      if (group + 1 >= start.size()) return member_run{nullptr, nullptr};
    } else {
      for (std::size_t i = 0; i < attrs.size(); ++i) scratch[i] = bound[attrs[i]];
      const std::uint64_t key = keys.find(scratch, attrs.size());
      if (key == kNoKey) return member_run{nullptr, nullptr};
      group = groups.find(key);
      if (group == kNoId) return member_run{nullptr, nullptr};
    }
    return member_run{members.data() + start[group], members.data() + start[group + 1]};
  }
};

// The distinct tuples of a relation's ids at some attributes.
struct member_set {
  std::vector<std::size_t> attrs;  // increasing
  big_vector<char> present;        // by id, for one attribute (see direct_fits)
  key_map tuples;                  // tuple_keys words, else

  bool contains(const std::uint32_t* bound, const tuple_keys& keys, std::uint32_t* scratch) const {
    if (!present.empty()) {
      const std::uint32_t id = bound[attrs[0]];
      return id < present.size() && present[id];
    }
    for (std::size_t i = 0; i < attrs.size(); ++i) scratch[i] = bound[attrs[i]];
    const std::uint64_t key = keys.find(scratch, attrs.size());
    return key != kNoKey && tuples.find(key) != kNoId;
  }
};

// A grouping whose groups are each sorted by a key of other attributes (a
// tuple_keys word), the keys beside the members: two such runs intersect by
// walking the shorter and galloping through the longer, in sequential reads.
struct sorted_grouping {
  grouping by;
  big_vector<std::uint64_t> keys;  // per member of by.members
  // When kept, per member its row's ids, as cycle_relation::ids holds
  // them: read beside the keys rather than at the row, a miss of its own.
  big_vector<std::uint32_t> member_ids;

  const std::uint64_t* keys_of(const member_run& run) const {
    return keys.data() + (run.begin - by.members.data());
  }
};

// What a level needs of one later relation that shares names with it.
struct filter_plan {
  std::size_t relation = 0;
  // The later relation's distinct tuples at its names bound once this level
  // has bound its row.
  member_set members;
  // Its names that this level binds first.
  std::vector<std::size_t> brought;
  // Those tuples (a row each) by the names among them bound before this
  // level, sorted by their ids at `brought`: the later relation's side.
  sorted_grouping side;
  // This level's rows by the names bound before it, sorted the same way.
  sorted_grouping own;
  // When the later relation is the next level and meets no relation after
  // it, the next level's rows are grouped by exactly the names of a side
  // member's tuple, and a row found through a member leads the next level
  // to its rows with no lookup: their group is the member's number
  // (next_is_member, see build_side), or next_groups holds it per member.
  bool next_is_member = false;
  big_vector<std::uint32_t> next_groups;
};

struct level_plan {
  grouping own;  // this relation's rows by its names bound before it
  std::vector<filter_plan> filters;
};

// Per thread: the ids bound per attribute, the rows bound per level, and
// each level's candidates.
struct walk_state {
  std::vector<std::uint32_t> bound;
  std::vector<std::uint32_t> chosen;
  // Per level: its candidates, each its row in the high half and in the
  // low half the group of the next level's rows it leads to (see
  // filter_plan::next_groups), or kNoId.
  struct candidate {
    std::uint64_t row_next;
    const std::uint32_t* ids;  // its ids, or null: at the row
    bool operator<(const candidate& other) const { return row_next < other.row_next; }
  };
  std::vector<std::vector<candidate>> candidates;
  std::vector<std::uint32_t> next_group;  // per level: from the level before, or kNoId
  std::vector<std::uint32_t> scratch;
  // Result rows not written yet when some relation is written from its
  // lines, a number per row piece one row after another (see hold_row):
  // written tune.cycle_pending_rows at a time, their lines fetched for all
  // first.
  std::vector<std::uint32_t> pending;
  // A batch of relation 1's rows (see cycle_join::batch): per row its
  // lists at level 2, the rows in the order of the list each probes, and
  // the candidates found, tagged by row, then by row in document order.
  struct probe {
    std::uint32_t row;  // relation 1's row
    std::uint32_t own_at, own_size, side_at, side_size;
    // The list it probes: the own list's start, or the side's with the
    // top bit set, whichever is longer.
    std::uint64_t probed() const {
      return side_size <= own_size ? own_at : std::uint64_t{1} << 63 | side_at;
    }
  };
  std::vector<probe> probes;
  // Per probe its list's number (own lists first, then side lists) above
  // the probe's number, and the same sorted: see order_by_list.
  std::vector<std::uint64_t> by_list, by_list_sorted;
  std::vector<std::uint32_t> radix_count;
  std::vector<std::uint32_t> probe_order;
  // A candidate of level 2 found for probes[task]: its row_next as in
  // candidate, and its key, the id of the one name it brings.
  struct hit {
    std::uint64_t row_next;
    std::uint32_t task;
    std::uint32_t key;
    bool operator<(const hit& other) const { return row_next < other.row_next; }
  };
  std::vector<hit> hits;
  std::vector<std::uint32_t> hit_start;
  std::vector<hit> found;
  // Per level: the filter and side list (its start in the side's members)
  // whose keys level_stamps holds for that level, and the one gather met
  // last (see gather); npos for none.
  struct side_list {
    std::size_t filter = npos, at = npos;
    bool operator==(const side_list& other) const {
      return filter == other.filter && at == other.at;
    }
  };
  std::vector<side_list> stamped, met;
  std::vector<std::uint32_t> stamped_base;
};

// Per id, where a stamped list has its first member of that key, plus
// `base` as it was then: values below `base` are from lists stamped
// before. One per thread, kept from chunk to chunk (and join to join), as
// clearing an array of all ids a chunk would cost more than the chunk.
struct stamp_array {
  std::vector<std::uint32_t> at;
  std::uint32_t base = 1;
};
thread_local stamp_array thread_stamps;
// The same for gather, one per level: a level's stamps stay while the
// levels below it walk.
thread_local std::vector<stamp_array> level_stamps;

// Attribute numbers per position, by name: equal names, equal number.
std::vector<std::size_t> attributes_of(const join_schema& schema, std::size_t& count) {
  const std::vector<std::int64_t> previous = engine::previous_same_name(schema.next_same);
  std::vector<std::size_t> attribute(previous.size());
  count = 0;
  for (std::size_t k = 0; k < previous.size(); ++k) {
    attribute[k] = previous[k] >= 0 ? attribute[static_cast<std::size_t>(previous[k])] : count++;
  }
  return attribute;
}

// The shared names of each relation, as attribute numbers, increasing.
std::vector<std::vector<std::size_t>> shared_attributes(const relation_list& relations,
                                                        const join_schema& schema) {
  std::size_t count = 0;
  const std::vector<std::size_t> attribute = attributes_of(schema, count);
  std::vector<std::vector<std::size_t>> of(relations.size());
  std::vector<std::size_t> holders(count, 0);
  std::size_t k = 0;
  for (std::size_t r = 0; r < relations.size(); ++r) {
    for (std::size_t c = 0; c <= relations[r].first_commas; ++c, ++k) of[r].push_back(attribute[k]);
    std::sort(of[r].begin(), of[r].end());
    of[r].erase(std::unique(of[r].begin(), of[r].end()), of[r].end());
    for (std::size_t a : of[r]) ++holders[a];
  }
  for (auto& attrs : of) {
    attrs.erase(
        std::remove_if(attrs.begin(), attrs.end(), [&](std::size_t a) { return holders[a] < 2; }),
        attrs.end());
  }
  return of;
}

// Whether the relations with these names (sets of attribute numbers) form a
// cycle: the reduction that removes names held by one relation alone,
// relations left without names and relations whose names another one holds
// too leaves some behind.
bool cyclic(std::vector<std::vector<std::size_t>> edges) {
  bool changed = true;
  while (changed && !edges.empty()) {
    changed = false;
    std::vector<std::size_t> holders;
    for (const auto& e : edges) {
      for (std::size_t a : e) {
        if (a >= holders.size()) holders.resize(a + 1, 0);
        ++holders[a];
      }
    }
    for (auto& e : edges) {
      const std::size_t before = e.size();
      e.erase(std::remove_if(e.begin(), e.end(), [&](std::size_t a) { return holders[a] < 2; }),
              e.end());
      changed = changed || e.size() != before;
    }
    // A relation whose names all went is an ear of nothing: a chain's middle
    // relation ends so once its neighbours have gone.
    const std::size_t before = edges.size();
    edges.erase(std::remove_if(edges.begin(), edges.end(),
                               [](const std::vector<std::size_t>& e) { return e.empty(); }),
                edges.end());
    changed = changed || edges.size() != before;
    for (std::size_t i = 0; i < edges.size(); ++i) {
      for (std::size_t j = 0; j < edges.size(); ++j) {
        if (i == j ||
            !std::includes(edges[j].begin(), edges[j].end(), edges[i].begin(), edges[i].end()))
          continue;
        edges.erase(edges.begin() + static_cast<std::ptrdiff_t>(i));
        changed = true;
        i = edges.size();  // the indexes moved: start again
        break;
      }
    }
  }
  return !edges.empty();
}

// The bytes of the values of all ids, one after another in id order, in
// one array: a result row whose values are all shared names' reads them
// here, a few MB that stay in the caches, instead of each relation's line
// at a row met at random (its row, its line entry, its bytes: misses that
// depend on one another). Equal ids have equal bytes.
class id_texts {
 public:
  // The text of `id`.
  const char* text(std::uint32_t id) const { return bytes_.data() + start_[id]; }
  std::size_t length(std::uint32_t id) const { return length_of(id); }
  // The longest text: text() may be read kSlack bytes from its start, past
  // its length when that is shorter, with no look at the end.
  std::size_t longest() const { return longest_; }
  static constexpr std::size_t kSlack = 16;
  // When every text is of up to kPackedLength bytes (numbers of up to
  // seven digits, say): per id one word, the text in its low bytes (little
  // endian) and its length in the top one, so that a value costs one read
  // of a smaller array. Empty otherwise.
  static constexpr std::size_t kPackedLength = 7;
  const big_vector<std::uint64_t>& packed() const { return packed_; }

  // Copies the texts of the dictionary's parts, part p's ids numbered from
  // first[p], on up to `threads` threads, a part at a time: a part's ids
  // were given as first met, so its texts are read in the content's order.
  // False when they would not fit 32-bit offsets.
  template <class Parts>
  bool build(const char* data, const Parts& parts, const std::vector<std::uint32_t>& first,
             std::size_t threads) {
    const std::size_t count = parts.size();
    std::vector<std::size_t> bytes(count + 1, 0), longest(count, 0);
    parallel_ranges(count, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) {
        const auto& part = parts[p].item;
        for (std::size_t i = 0; i < part.size(); ++i) {
          bytes[p + 1] += part.text(i).length;
          longest[p] = std::max(longest[p], part.text(i).length);
        }
      }
    });
    for (std::size_t p = 0; p < count; ++p) bytes[p + 1] += bytes[p];
    if (bytes[count] + kSlack >= kNoId) return false;
    longest_ = count == 0 ? 0 : *std::max_element(longest.begin(), longest.end());
    start_.resize(first[count] + std::size_t{1});
    bytes_.resize(bytes[count] + kSlack);
    std::fill(bytes_.end() - kSlack, bytes_.end(), 0);
    parallel_ranges(count, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) {
        const auto& part = parts[p].item;
        std::size_t to = bytes[p];
        for (std::size_t i = 0; i < part.size(); ++i) {
          // Each text is on a line of its own, a miss unless fetched ahead.
          if (i + kAhead < part.size()) __builtin_prefetch(data + part.text(i + kAhead).start);
          const span& value = part.text(i);
          start_[first[p] + i] = static_cast<std::uint32_t>(to);
          std::memcpy(bytes_.data() + to, data + value.start, value.length);
          to += value.length;
        }
      }
    });
    start_[first[count]] = static_cast<std::uint32_t>(bytes[count]);
    if (longest_ <= kPackedLength) {
      packed_.resize(first[count]);
      parallel_ranges(packed_.size(), threads,
                      [&](std::size_t, std::size_t begin, std::size_t end) {
                        for (std::size_t id = begin; id < end; ++id) {
                          std::uint64_t word = 0;
                          std::memcpy(&word, text(static_cast<std::uint32_t>(id)), kPackedLength);
                          const std::uint64_t length = length_of(static_cast<std::uint32_t>(id));
                          // The bytes past the text are the next texts': cleared.
                          word &= (std::uint64_t{1} << (8 * length)) - 1;
                          packed_[id] = length << 56 | word;
                        }
                      });
    }
    return true;
  }

 private:
  std::size_t length_of(std::uint32_t id) const { return start_[id + 1] - start_[id]; }
  big_vector<std::uint64_t> packed_;
  big_vector<std::uint32_t> start_;  // per id, and one more
  big_vector<char> bytes_;
  std::size_t longest_ = 0;
};

// Sizes `v`, whose elements are no longer needed, to n elements, not set.
// An array of half a huge page or more takes a block of whole huge pages:
// the part-filled last page of a block would stay on small pages, each a
// fault of its own at its first touch, where a huge page is one.
template <class T>
void size_on_huge_pages(big_vector<T>& v, std::size_t n) {
  constexpr std::size_t page = fixed_tuning::own_mapping_bytes;
  // Whole pages that hold a whole number of elements.
  constexpr std::size_t unit = page / std::gcd(page, sizeof(T)) * sizeof(T);
  const std::size_t bytes = n * sizeof(T);
  if (bytes >= page / 2 && v.capacity() < n) {
    big_vector<T>().swap(v);
    v.reserve((bytes + unit - 1) / unit * unit / sizeof(T));
  }
  v.resize(n);
}

// A row in a sort by ids (sort_by_id): its number, and its ids at the name
// it is grouped by and at the name it is sorted by.
struct id_entry {
  std::uint32_t row, group, key;
};

// The low bits of the ids that one part of sort_by_id spans: parts of at
// least 1024 ids, and at most about 512 parts, so that the counts of a
// piece of the input and those of one part stay within a thread's cache.
unsigned part_low_bits(std::size_t id_count) {
  unsigned bits = 0;
  while (bits < 32 && (std::size_t{1} << bits) < id_count) ++bits;
  return bits > 19 ? bits - 9 : 10;
}

// Hands the entries in(i), i in [0, n), to put(position, entry) in the
// stable order of their ids field(entry), each below id_count, and when
// `start` is not null sets start[id] to the first position of `id`
// (start[id_count] to n). Two counting sorts, each on up to `pieces`
// threads: the input scattered into `scratch` (n entries) by the ids' high
// bits (stable_scatter); then each part of scratch, the parts shared out by
// the entries they hold, by the low bits. Each writes to a few hundred
// places at a time rather than to n places at random, and all entries of
// one id go to put on one thread.
template <class In, class Field, class Put>
void sort_by_id(std::size_t n, const In& in, const Field& field, std::size_t id_count,
                std::size_t pieces, id_entry* scratch, std::uint32_t* start, const Put& put) {
  const unsigned low = part_low_bits(id_count);
  const std::size_t part_ids = std::size_t{1} << low;
  const std::size_t parts = std::max<std::size_t>(1, (id_count + part_ids - 1) >> low);
  pieces = std::max<std::size_t>(1, pieces);
  const std::vector<std::uint32_t> part_at = stable_scatter<std::uint32_t>(
      n, parts, pieces, [&](std::size_t i) { return field(in(i)) >> low; },
      [&](std::size_t i, std::uint32_t at) { scratch[at] = in(i); });
  // Piece j takes the parts from the one holding entry n * j / pieces: one
  // id of many rows (a hub's) fills a piece alone.
  auto first_part = [&](std::size_t j) {
    if (j == pieces) return parts;
    return static_cast<std::size_t>(
        std::lower_bound(part_at.begin(), part_at.end(), n * j / pieces) - part_at.begin());
  };
  parallel_ranges(pieces, pieces, [&](std::size_t piece, std::size_t, std::size_t) {
    std::vector<std::uint32_t> count(part_ids);
    const std::size_t end_part = first_part(piece + 1);
    for (std::size_t p = first_part(piece); p < end_part; ++p) {
      const std::size_t first_id = p << low;
      const std::size_t ids = std::min(part_ids, id_count - std::min(id_count, first_id));
      std::fill_n(count.begin(), ids, 0);
      const std::uint32_t begin = part_at[p], end = part_at[p + 1];
      for (std::uint32_t i = begin; i < end; ++i) ++count[field(scratch[i]) - first_id];
      std::uint32_t to = begin;
      for (std::size_t id = 0; id < ids; ++id) {
        const std::uint32_t c = count[id];
        count[id] = to;
        if (start != nullptr) start[first_id + id] = to;
        to += c;
      }
      for (std::uint32_t i = begin; i < end; ++i) {
        const id_entry& e = scratch[i];
        put(count[field(e) - first_id]++, e);
      }
    }
  });
  if (start != nullptr) start[id_count] = static_cast<std::uint32_t>(n);
}

// Arrays of id_entry for the sorts of the builds, handed from one build to
// the next: memory never used costs a page fault a page at its first
// touch, more than a pass over it.
class entry_buffers {
 public:
  // An array of n entries, not set.
  big_vector<id_entry> take(std::size_t n) {
    big_vector<id_entry> entries;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::size_t i = 0; i < kept_.size(); ++i) {
        if (kept_[i].capacity() < n) continue;
        entries = std::move(kept_[i]);
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    size_on_huge_pages(entries, n);
    return entries;
  }
  void give(big_vector<id_entry>&& entries) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.push_back(std::move(entries));
  }
  // Lets go of every array kept.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<big_vector<id_entry>> kept_;
};

// An array of entry_buffers for the length of a scope.
class borrowed_entries {
 public:
  borrowed_entries(entry_buffers& from, std::size_t n) : from_(from), entries_(from.take(n)) {}
  ~borrowed_entries() { from_.give(std::move(entries_)); }
  borrowed_entries(const borrowed_entries&) = delete;
  borrowed_entries& operator=(const borrowed_entries&) = delete;
  id_entry* data() { return entries_.data(); }

 private:
  entry_buffers& from_;
  big_vector<id_entry> entries_;
};

class cycle_join {
 public:
  cycle_join(const char* data, relation_list& relations, const join_schema& schema, bool dedupe,
             const join_options& options)
      : data_(data),
        schema_(schema),
        planner_(schema),
        dedupe_(dedupe),
        options_(options),
        threads_(threads_for(options)),
        parts_(threads_ > 1 ? std::max<std::size_t>(1, options.tune.parts_per_thread) * threads_
                            : 1),
        parallel_rows_(options.tune.rows_for_threads()) {
    describe(relations);
  }

  void run(row_writer& out) {
    plan_writing();
    if (!load_rows()) return;
    plan_levels();
    write_in_chunks(out);
  }

 private:
  // Attributes, shared names, ties within a row and the shown columns of
  // every relation.
  void describe(relation_list& relations) {
    const std::vector<std::vector<std::size_t>> shared = shared_attributes(relations, schema_);
    std::size_t count = 0;
    const std::vector<std::size_t> attribute = attributes_of(schema_, count);
    attribute_count_ = count;
    rels_.resize(relations.size());
    std::size_t offset = 0;
    for (std::size_t r = 0; r < relations.size(); ++r) {
      cycle_relation& rel = rels_[r];
      rel.lines = &relations[r].lines;
      rel.width = relations[r].first_commas + 1;
      rel.offset = offset;
      rel.attrs = shared[r];
      rel.attr_column.assign(rel.attrs.size(), npos);
      std::vector<std::size_t> first_column(count, npos);
      for (std::size_t c = 0; c < rel.width; ++c) {
        const std::size_t a = attribute[offset + c];
        if (first_column[a] == npos) {
          first_column[a] = c;
          const std::size_t slot = rel.slot_of(a);
          if (slot != npos) rel.attr_column[slot] = c;
        } else {
          rel.equal_columns.emplace_back(first_column[a], c);
        }
      }
      rel.shown = planner_.shown_of(offset, rel.width);
      offset += rel.width;
    }
  }

  // Keeps each relation's rows that pass its ties within the row and repeat
  // no earlier line, and gives their shared values ids. False when some
  // relation keeps none. A block of lines at a time, each step on all
  // threads over slices of its lines or ranges of parts: the lines are
  // split and their values hashed; the values' records are laid out by the
  // dictionary's part; each thread gives the ids of whole parts, one after
  // another, so that a part's slots stay in its cache while the part's
  // records stream past them, and the ids go back to the values in order;
  // the repeated tuples are found the same way, by part of their keys; and
  // the rows kept are gathered, each slice of lines at its place.
  bool load_rows() {
    // The dictionary in parts by the hash's top bits; an id is first its
    // part and its number there, made dense once all are given.
    constexpr unsigned kLocalBits = 32 - kPartBits;
    constexpr std::size_t kParts = std::size_t{1} << kPartBits;
    // Each part on cache lines of its own: threads filling neighbours would
    // otherwise write the same lines.
    std::vector<own_lines<value_ids>> ids(kParts);
    auto part_of = [](std::uint64_t h) { return static_cast<std::uint8_t>(h >> (64 - kPartBits)); };
    auto seen_part = [](std::uint64_t key) {
      return static_cast<std::uint8_t>(hash_mix(key, 0x9E3779B97F4A7C15ull) >> (64 - kPartBits));
    };
    // The tuples seen in a relation of several blocks, in parts by key;
    // one of a block alone takes each part's from the thread's own table,
    // which stays in its cache from part to part.
    std::vector<own_lines<key_set>> seen;
    std::vector<own_lines<key_set>> thread_seen(threads_);
    part_buckets<value_record> records;
    part_buckets<tuple_record> tuples;
    // Per value of a block: its span, its part, then its id; per line
    // whether it is kept. Kept from block to block and relation to
    // relation: faulted in once.
    big_vector<span> values;
    big_vector<std::uint8_t> value_parts;
    big_vector<std::uint32_t> block_ids;
    big_vector<char> kept;
    std::vector<std::size_t> kept_before;  // per slice: the lines kept in the slices before
    for (cycle_relation& rel : rels_) {
      const line_list& lines = *rel.lines;
      const std::size_t k = rel.attrs.size();
      const std::size_t kBlock =
          std::min(std::max<std::size_t>(1, options_.tune.cycle_block_rows),
                   (value_ids::kMostBlockValues - 1) / std::max<std::size_t>(1, k));
      // A relation whose every column holds a shared name (or one tied to
      // such a column) has its lines told apart by their ids; another one
      // by its bytes.
      const bool by_ids = k > 0 && rel.equal_columns.size() + k == rel.width;
      std::vector<char> repeated;
      if (dedupe_ && !by_ids)
        repeated = find_repeated_lines(data_, lines, lines.size() >= parallel_rows_ ? threads_ : 1);
      const bool check = dedupe_ && by_ids;
      const bool one_block = lines.size() <= kBlock;
      if (check && !one_block && seen.empty()) seen.resize(kParts);
      rel.rows.reserve(lines.size());
      rel.ids.reserve(lines.size() * k);
      const std::size_t most = std::min(kBlock, lines.size());
      if (values.size() < most * k) {
        values.resize(most * k);
        value_parts.resize(most * k);
        block_ids.resize(most * k);
      }
      if (kept.size() < most) kept.resize(most);
      for (std::size_t first = 0; first < lines.size(); first += kBlock) {
        const std::size_t count = std::min(kBlock, lines.size() - first);
        const std::size_t threads = count >= parallel_rows_ / 4 ? threads_ : 1;
        records.reset(threads, kParts, (count + threads - 1) / threads * k);
        // The passes over lines read the arrays through pointers of their
        // own: a store of a byte may alias anything, and pointers read
        // through the captures would be read again after each one.
        const char* const data = data_;
        span* const value_at = values.data();
        std::uint8_t* const part_at = value_parts.data();
        char* const keep = kept.data();
        std::uint32_t* const id_at = block_ids.data();
        const char* const repeat = repeated.empty() ? nullptr : repeated.data() + first;
        parallel_ranges(count, threads, [&](std::size_t slice, std::size_t begin, std::size_t end) {
          auto to = records.fill(slice);
          const std::size_t* const columns = rel.attr_column.data();
          const line_list& block_lines = lines;
          auto add = [&](const span& value, std::size_t v) {
            const std::uint64_t h = value_ids::hash_value(data, value);
            value_at[v] = value;
            part_at[v] = part_of(h);
            to.add(part_of(h), value_ids::record_of(data, value, h, v));
          };
          std::vector<span> split;
          for (std::size_t i = begin; i < end; ++i) {
            char keep_line = repeat == nullptr || !repeat[i];
            if (keep_line) {
              if (rel.equal_columns.empty()) {
                // Only the shared names' values: found in one pass, inline.
                value_walk walk(data, block_lines[first + i]);
                for (std::size_t j = 0; j < k; ++j) add(walk.at(columns[j]), i * k + j);
              } else {
                split.clear();
                split_values(data, block_lines[first + i], rel.width, split);
                for (const auto& [a, b] : rel.equal_columns)
                  keep_line = keep_line && same_bytes(data, split[a], split[b]);
                if (keep_line) {
                  for (std::size_t j = 0; j < k; ++j) add(split[columns[j]], i * k + j);
                }
              }
            }
            keep[i] = keep_line;
          }
        });
        parallel_ranges(
            kParts, threads, [&](std::size_t, std::size_t first_part, std::size_t end_part) {
              for (std::size_t p = first_part; p < end_part; ++p) {
                value_ids& dictionary = ids[p].item;
                const std::size_t before = dictionary.size();
                records.for_each_run(p, [&](value_record* run, std::size_t n) {
                  for (std::size_t at = 0; at < n; ++at) {
                    if (at + kAhead < n) dictionary.prefetch(run[at + kAhead].hash);
                    const std::uint32_t local = dictionary.intern(data, run[at], value_at);
                    if (local >> kLocalBits != 0) throw std::bad_alloc();
                    run[at].hash = static_cast<std::uint32_t>(p << kLocalBits | local);
                  }
                });
                dictionary.settle_texts(before, value_at);
              }
            });
        // The ids back in the values' order, each slice reading its records
        // part by part as it added them; and the tuples' keys by part, made
        // here on all threads when they are of up to two ids, which number
        // no pair (longer ones after, on this thread).
        const bool keys_here = check && k <= 2;
        if (check)
          tuples.reset(keys_here ? threads : 1, kParts,
                       keys_here ? (count + threads - 1) / threads : count);
        parallel_ranges(count, threads, [&](std::size_t slice, std::size_t begin, std::size_t end) {
          auto from = records.read(slice);
          part_buckets<tuple_record>::filler to;
          if (keys_here) to = tuples.fill(slice);
          for (std::size_t i = begin; i < end; ++i) {
            if (!keep[i]) continue;
            std::uint32_t* const line_ids = id_at + i * k;
            for (std::size_t j = 0; j < k; ++j) line_ids[j] = from.next(part_at[i * k + j]).hash;
            if (!keys_here) continue;
            const std::uint64_t key = k == 1 ? line_ids[0] : pack(line_ids[0], line_ids[1]);
            to.add(seen_part(key), tuple_record{key, static_cast<std::uint32_t>(i)});
          }
        });
        if (check) {
          if (!keys_here) {
            auto to = tuples.fill(0);
            for (std::size_t i = 0; i < count; ++i) {
              if (!keep[i]) continue;
              const std::uint64_t key = keys_.make(id_at + i * k, k);
              to.add(seen_part(key), tuple_record{key, static_cast<std::uint32_t>(i)});
            }
          }
          parallel_ranges(kParts, threads,
                          [&](std::size_t thread, std::size_t first_part, std::size_t end_part) {
                            for (std::size_t p = first_part; p < end_part; ++p) {
                              key_set& set = one_block ? thread_seen[thread].item : seen[p].item;
                              // Cleared, and sized, by the thread that fills
                              // it: a thread's set for each part of a block
                              // alone, a part's set at a relation's first
                              // block (by its share of that block).
                              if (one_block || first == 0) {
                                const std::size_t size = tuples.part_size(p);
                                set.reset(one_block ? size : size * (lines.size() / count));
                              }
                              tuples.for_each_run(p, [&](const tuple_record* run, std::size_t n) {
                                for (std::size_t at = 0; at < n; ++at) {
                                  if (at + kAhead < n) set.prefetch(run[at + kAhead].key);
                                  // A repeat: its tuple, and so its line, came before.
                                  if (!set.insert(run[at].key)) keep[run[at].line] = 0;
                                }
                              });
                            }
                          });
        }
        keep_lines(rel, first, count, threads, kept.data(), block_ids.data(), kept_before);
      }
      if (rel.rows.empty()) return false;
      rel.count = rel.rows.size();
      rel.all_lines = rel.count == lines.size();
      if (rel.all_lines) rel.rows = big_vector<std::uint32_t>();
    }
    // Let go of what only the giving of ids needed before the store of
    // texts is made beside the dictionary: a relation's tuples seen alone
    // are as large as the dictionary.
    // (Assigned fresh objects: `= {}` would empty a vector and keep its
    // memory.)
    seen = std::vector<own_lines<key_set>>();
    thread_seen = std::vector<own_lines<key_set>>();
    records = part_buckets<value_record>();
    tuples = part_buckets<tuple_record>();
    values = big_vector<span>();
    value_parts = big_vector<std::uint8_t>();
    block_ids = big_vector<std::uint32_t>();
    kept = big_vector<char>();
    std::vector<std::uint32_t> offset(kParts + 1, 0);
    std::size_t total = 0;
    for (std::size_t p = 0; p < kParts; ++p) {
      total += ids[p].item.size();
      // Ids are 32 bits, kNoId excluded.
      if (total >= kNoId) throw std::bad_alloc();
      offset[p + 1] = static_cast<std::uint32_t>(total);
    }
    id_count_ = offset[kParts];
    for (cycle_relation& rel : rels_) {
      const std::size_t threads = rel.ids.size() >= parallel_rows_ ? threads_ : 1;
      parallel_ranges(rel.ids.size(), threads,
                      [&](std::size_t, std::size_t begin, std::size_t end) {
                        constexpr std::uint32_t kLocal = (std::uint32_t{1} << kLocalBits) - 1;
                        for (std::size_t i = begin; i < end; ++i)
                          rel.ids[i] = offset[rel.ids[i] >> kLocalBits] + (rel.ids[i] & kLocal);
                      });
    }
    store_texts(ids, offset);
    release_unread_lines();
    return true;
  }

  // Appends to rel.rows and rel.ids the lines of the block of `count` lines
  // from line `first` that `kept` marks, with their ids from `block_ids`:
  // on `threads` threads, each slice of lines written where the lines kept
  // before it end. `kept_before` is scratch.
  static void keep_lines(cycle_relation& rel, std::size_t first, std::size_t count,
                         std::size_t threads, const char* kept, const std::uint32_t* block_ids,
                         std::vector<std::size_t>& kept_before) {
    const std::size_t k = rel.attrs.size();
    kept_before.assign(threads + 1, 0);
    parallel_ranges(count, threads, [&](std::size_t slice, std::size_t begin, std::size_t end) {
      std::size_t n = 0;
      for (std::size_t i = begin; i < end; ++i) n += kept[i] != 0;
      kept_before[slice + 1] = n;
    });
    for (std::size_t s = 0; s < threads; ++s) kept_before[s + 1] += kept_before[s];
    const std::size_t rows_before = rel.rows.size();
    rel.rows.resize(rows_before + kept_before[threads]);
    rel.ids.resize((rows_before + kept_before[threads]) * k);
    parallel_ranges(count, threads, [&](std::size_t slice, std::size_t begin, std::size_t end) {
      std::size_t to = rows_before + kept_before[slice];
      for (std::size_t i = begin; i < end; ++i) {
        if (!kept[i]) continue;
        rel.rows[to] = static_cast<std::uint32_t>(first + i);
        std::copy_n(block_ids + i * k, k, rel.ids.data() + to * k);
        ++to;
      }
    });
  }

  // The pieces that the work of a build over `rows` rows is cut into.
  std::size_t pieces_for(std::size_t rows) const { return rows >= parallel_rows_ ? parts_ : 1; }

  // Groups the rows of `rel` by their ids at g.attrs, each group in
  // document order.
  void build_grouping(grouping& g, const cycle_relation& rel) {
    const std::size_t count = rel.count;
    std::vector<std::size_t> picks;
    for (std::size_t a : g.attrs) picks.push_back(rel.slot_of(a));
    // An array over all ids per grouping is kept for groupings with rows
    // in proportion: a document of many relations has many groupings.
    g.direct = g.attrs.size() == 1 && direct_fits(count);
    // A direct grouping's group is the row's id; another's is numbered as
    // first met, in a table filled on this thread with each row's slot
    // fetched ahead. Then the rows are sorted by group.
    big_vector<std::uint32_t> group_of;
    std::size_t groups = 1;
    if (g.direct) {
      groups = id_count_;
    } else if (g.attrs.empty()) {
      size_on_huge_pages(group_of, count);
      std::fill(group_of.begin(), group_of.end(), 0);
    } else {
      size_on_huge_pages(group_of, count);
      const big_vector<std::uint64_t> words = row_words(rel, picks);
      g.groups.reset(count);
      for (std::size_t i = 0; i < count; ++i) {
        if (i + kAhead < count) g.groups.prefetch(words[i + kAhead]);
        group_of[i] = g.groups.insert(words[i], static_cast<std::uint32_t>(g.groups.size()));
      }
      groups = g.groups.size();
    }
    const std::size_t width = rel.attrs.size(), slot = g.direct ? picks[0] : 0;
    const bool direct = g.direct;
    const std::uint32_t* const numbers = group_of.data();
    borrowed_entries scratch(entries_, count);
    size_on_huge_pages(g.start, groups + 1);
    size_on_huge_pages(g.members, count);
    std::uint32_t* const members = g.members.data();
    sort_by_id(
        count,
        [&](std::size_t row) {
          const std::uint32_t group = direct ? rel.ids[row * width + slot] : numbers[row];
          return id_entry{static_cast<std::uint32_t>(row), group, 0};
        },
        [](const id_entry& e) { return e.group; }, groups, pieces_for(count), scratch.data(),
        g.start.data(), [members](std::size_t at, const id_entry& e) { members[at] = e.row; });
  }

  // The tuple_keys word of every row of `rel` at its id slots `picks`: on
  // the threads for up to two names, whose words number no pair.
  big_vector<std::uint64_t> row_words(const cycle_relation& rel,
                                      const std::vector<std::size_t>& picks) {
    const std::size_t count = rel.count;
    big_vector<std::uint64_t> words;
    size_on_huge_pages(words, count);
    const std::size_t pieces = picks.size() <= 2 ? pieces_for(count) : 1;
    parallel_ranges(count, pieces, [&](std::size_t, std::size_t begin, std::size_t end) {
      std::vector<std::uint32_t> tuple(picks.size());
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint32_t* ids = rel.ids_of(i);
        for (std::size_t k = 0; k < picks.size(); ++k) tuple[k] = ids[picks[k]];
        words[i] = keys_.make(tuple.data(), tuple.size());
      }
    });
    return words;
  }

  // Whether an array by id for `rows` rows costs memory in proportion to them.
  bool direct_fits(std::size_t rows) const {
    return id_count_ <=
           options_.tune.cycle_ids_per_direct_row * rows + options_.tune.cycle_direct_ids;
  }

  // Makes `set` the distinct tuples of `rel` at set.attrs.
  void build_member_set(member_set& set, const cycle_relation& rel) {
    std::vector<std::size_t> picks;
    for (std::size_t a : set.attrs) picks.push_back(rel.slot_of(a));
    const std::size_t count = rel.count;
    if (set.attrs.size() == 1 && direct_fits(count)) {
      // The plan reads such a set off a grouping of the same rows by the
      // name (set_from_grouping) when it has one, as it has for every
      // document tried; this is for others.
      const std::size_t width = rel.attrs.size(), slot = picks[0];
      set.present.assign(id_count_, 0);
      for (std::size_t row = 0; row < count; ++row) set.present[rel.ids[row * width + slot]] = 1;
      return;
    }
    // A table filled on this thread, each row's slot fetched ahead.
    const big_vector<std::uint64_t> words = row_words(rel, picks);
    set.tuples.reset(count);
    for (std::size_t row = 0; row < count; ++row) {
      if (row + kAhead < count) set.tuples.prefetch(words[row + kAhead]);
      set.tuples.insert(words[row], 0);
    }
  }

  // Makes f.side: the distinct tuples of `later` at f.members.attrs (the
  // first row of each) grouped by the names bound before the level, each
  // group sorted by the tuples' ids at f.brought. Sorted so, equal tuples
  // follow one another, their rows in document order: with `next_own`,
  // those runs of rows become the next level's groups, group i the rows of
  // side member i.
  void build_side(filter_plan& f, const cycle_relation& later, grouping* next_own) {
    sorted_grouping& g = f.side;
    build_sorted(g, later, f.brought, false);
    const std::size_t groups = g.by.start.size() - 1;
    const std::size_t total = g.by.members.size();
    const std::size_t pieces = pieces_for(total);
    // The groups shared out by their members: piece j takes the groups from
    // first_group[j], its runs numbered from kept_before[j].
    std::vector<std::size_t> first_group(pieces + 1, groups);
    for (std::size_t j = 0; j < pieces; ++j) {
      first_group[j] = static_cast<std::size_t>(
          std::lower_bound(g.by.start.begin(), g.by.start.end() - 1, total * j / pieces) -
          g.by.start.begin());
    }
    const std::uint32_t* const start = g.by.start.data();
    const std::uint64_t* const keys = g.keys.data();
    std::vector<std::uint32_t> kept_before(pieces + 1, 0);
    parallel_ranges(pieces, pieces, [&](std::size_t j, std::size_t, std::size_t) {
      std::uint32_t kept = 0;
      for (std::size_t group = first_group[j]; group < first_group[j + 1]; ++group) {
        if (start[group] == start[group + 1]) continue;
        ++kept;
        for (std::size_t i = start[group] + 1; i < start[group + 1]; ++i)
          kept += keys[i] != keys[i - 1];
      }
      kept_before[j + 1] = kept;
    });
    for (std::size_t j = 0; j < pieces; ++j) kept_before[j + 1] += kept_before[j];
    const std::size_t kept = kept_before[pieces];
    if (kept == total) {
      // No tuple repeats: the side keeps every row, each the next level's
      // group of its own.
      if (next_own == nullptr) return;
      size_on_huge_pages(next_own->members, total);
      size_on_huge_pages(next_own->start, total + 1);
      parallel_ranges(total + 1, pieces, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
          next_own->start[i] = static_cast<std::uint32_t>(i);
        std::copy(g.by.members.begin() + static_cast<std::ptrdiff_t>(begin),
                  g.by.members.begin() + static_cast<std::ptrdiff_t>(std::min(end, total)),
                  next_own->members.begin() + static_cast<std::ptrdiff_t>(begin));
      });
      return;
    }
    big_vector<std::uint32_t> side_start, side_members;
    big_vector<std::uint64_t> side_keys;
    size_on_huge_pages(side_start, groups + 1);
    size_on_huge_pages(side_members, kept);
    size_on_huge_pages(side_keys, kept);
    if (next_own != nullptr) size_on_huge_pages(next_own->start, kept + 1);
    std::uint32_t* const next_start = next_own != nullptr ? next_own->start.data() : nullptr;
    parallel_ranges(pieces, pieces, [&](std::size_t j, std::size_t, std::size_t) {
      std::uint32_t to = kept_before[j];
      for (std::size_t group = first_group[j]; group < first_group[j + 1]; ++group) {
        side_start[group] = to;
        for (std::size_t i = start[group]; i < start[group + 1]; ++i) {
          if (i > start[group] && keys[i] == keys[i - 1]) continue;
          if (next_start != nullptr) next_start[to] = static_cast<std::uint32_t>(i);
          side_members[to] = g.by.members[i];
          side_keys[to] = keys[i];
          ++to;
        }
      }
    });
    side_start[groups] = static_cast<std::uint32_t>(kept);
    if (next_own != nullptr) {
      next_start[kept] = static_cast<std::uint32_t>(total);
      next_own->members = std::move(g.by.members);
    }
    g.by.start = std::move(side_start);
    g.by.members = std::move(side_members);
    g.keys = std::move(side_keys);
  }

  // Groups the rows of `rel` by g.by.attrs and sorts each group by the
  // rows' tuple_keys words at `sort_attrs`, then by row; `with_ids` keeps
  // the members' ids.
  void build_sorted(sorted_grouping& g, const cycle_relation& rel,
                    const std::vector<std::size_t>& sort_attrs, bool with_ids) {
    if (g.by.attrs.size() <= 1 && sort_attrs.size() == 1 && direct_fits(rel.count)) {
      sort_by_ids(g, rel, sort_attrs[0], with_ids);
      return;
    }
    build_grouping(g.by, rel);
    sort_groups(g, rel, sort_attrs);
    if (with_ids) copy_member_ids(g, rel);
  }

  // Sets g.member_ids from each member's row, the rows fetched ahead.
  void copy_member_ids(sorted_grouping& g, const cycle_relation& rel) const {
    const std::size_t k = rel.attrs.size();
    const std::size_t count = g.by.members.size();
    size_on_huge_pages(g.member_ids, count * k);
    const std::uint32_t* const members = g.by.members.data();
    std::uint32_t* const ids = g.member_ids.data();
    parallel_ranges(count, pieces_for(count), [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (i + kAhead < end) __builtin_prefetch(rel.ids_of(members[i + kAhead]));
        std::copy_n(rel.ids_of(members[i]), k, ids + i * k);
      }
    });
  }

  // build_sorted of all rows grouped by at most one name, as an array by
  // id, and sorted by one other: then the keys are ids too, and two stable
  // sorts by id (by key, then by group) put the rows where sorting each
  // group would.
  void sort_by_ids(sorted_grouping& g, const cycle_relation& rel, std::size_t sort_attr,
                   bool with_ids) {
    const std::size_t count = rel.count;
    const std::size_t width = rel.attrs.size();
    const std::size_t key_slot = rel.slot_of(sort_attr);
    const bool grouped = !g.by.attrs.empty();
    const std::size_t group_slot = grouped ? rel.slot_of(g.by.attrs[0]) : 0;
    const std::size_t pieces = pieces_for(count);
    g.by.direct = grouped;
    size_on_huge_pages(g.by.members, count);
    size_on_huge_pages(g.keys, count);
    // A row of two names has its group and its key for ids.
    const bool ids_in_entry = with_ids && grouped && width == 2;
    if (ids_in_entry) size_on_huge_pages(g.member_ids, count * 2);
    std::uint32_t* const members = g.by.members.data();
    std::uint64_t* const keys = g.keys.data();
    std::uint32_t* const member_ids = g.member_ids.data();
    auto put = [=](std::size_t at, const id_entry& e) {
      members[at] = e.row;
      keys[at] = e.key;
      if (ids_in_entry) {
        member_ids[at * 2 + group_slot] = e.group;
        member_ids[at * 2 + key_slot] = e.key;
      }
    };
    auto entry_of = [&](std::size_t row) {
      const std::uint32_t* ids = rel.ids.data() + row * width;
      return id_entry{static_cast<std::uint32_t>(row), grouped ? ids[group_slot] : 0,
                      ids[key_slot]};
    };
    auto by_key = [](const id_entry& e) { return e.key; };
    borrowed_entries scratch(entries_, count);
    if (!grouped) {
      g.by.start.assign({0, static_cast<std::uint32_t>(count)});
      sort_by_id(count, entry_of, by_key, id_count_, pieces, scratch.data(), nullptr, put);
    } else {
      size_on_huge_pages(g.by.start, id_count_ + 1);
      borrowed_entries by_keys(entries_, count);
      id_entry* const keyed = by_keys.data();
      sort_by_id(count, entry_of, by_key, id_count_, pieces, scratch.data(), nullptr,
                 [keyed](std::size_t at, const id_entry& e) { keyed[at] = e; });
      sort_by_id(
          count, [keyed](std::size_t i) { return keyed[i]; },
          [](const id_entry& e) { return e.group; }, id_count_, pieces, scratch.data(),
          g.by.start.data(), put);
    }
    if (with_ids && !ids_in_entry) copy_member_ids(g, rel);
  }

  // Sorts each group of g.by by the rows' tuple_keys words at
  // `sort_attrs`, then by row, and sets g.keys.
  void sort_groups(sorted_grouping& g, const cycle_relation& rel,
                   const std::vector<std::size_t>& sort_attrs) {
    std::vector<std::size_t> picks;
    for (std::size_t a : sort_attrs) picks.push_back(rel.slot_of(a));
    std::vector<std::uint32_t> tuple(picks.size());
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(g.by.members.size());
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      const std::uint32_t* ids = rel.ids_of(g.by.members[i]);
      for (std::size_t k = 0; k < picks.size(); ++k) tuple[k] = ids[picks[k]];
      keyed[i] = {keys_.make(tuple.data(), tuple.size()), g.by.members[i]};
    }
    for (std::size_t group = 0; group + 1 < g.by.start.size(); ++group) {
      std::sort(keyed.begin() + g.by.start[group], keyed.begin() + g.by.start[group + 1]);
    }
    g.keys.resize(keyed.size());
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      g.keys[i] = keyed[i].first;
      g.by.members[i] = keyed[i].second;
    }
  }

  // Each level's own grouping and its filters: for every later relation
  // that shares a name with it that no earlier relation has.
  void plan_levels() {
    const std::size_t n = rels_.size();
    levels_.resize(n);
    std::vector<char> bound(attribute_count_, 0);
    // The indexes are built once all are planned, side by side on the
    // threads when no key needs new pairs numbered (keys of up to two
    // names), which is the only table they share.
    std::vector<std::function<void()>> builds;
    bool short_keys = true;
    auto note = [&](const std::vector<std::size_t>& attrs) {
      short_keys = short_keys && attrs.size() <= 2;
    };
    std::size_t rows = 0;
    for (std::size_t r = 0; r < n; ++r) {
      const cycle_relation& rel = rels_[r];
      level_plan& level = levels_[r];
      rows += rel.count;
      std::vector<std::size_t> fresh;
      for (std::size_t a : rel.attrs) {
        if (bound[a]) {
          level.own.attrs.push_back(a);
        } else {
          fresh.push_back(a);
        }
      }
      note(level.own.attrs);
      for (std::size_t s = r + 1; s < n; ++s) {
        const cycle_relation& later = rels_[s];
        filter_plan f;
        f.relation = s;
        std::vector<std::size_t> before;
        for (std::size_t a : later.attrs) {
          if (std::binary_search(fresh.begin(), fresh.end(), a)) {
            f.brought.push_back(a);
            f.members.attrs.push_back(a);
          } else if (bound[a]) {
            before.push_back(a);
            f.members.attrs.push_back(a);
          }
        }
        if (f.brought.empty()) continue;
        f.side.by.attrs = before;
        f.own.by.attrs = level.own.attrs;
        note(f.members.attrs);
        note(f.brought);
        level.filters.push_back(std::move(f));
      }
      for (std::size_t i = 0; i < level.filters.size(); ++i) {
        builds.push_back([this, r, i] {
          filter_plan& f = levels_[r].filters[i];
          const cycle_relation& later = rels_[f.relation];
          if (needs_members(r) && !set_by_id(f)) build_member_set(f.members, later);
          if (r == 0) return;
          const bool next = f.relation == r + 1 && own_from_previous(r + 1);
          build_side(f, later, next ? &levels_[r + 1].own : nullptr);
          build_sorted(f.own, rels_[r], f.brought, r + 1 < rels_.size());
        });
      }
      if (r > 0 && level.filters.empty() && !own_from_previous(r))
        builds.push_back([this, r] { build_grouping(levels_[r].own, rels_[r]); });
      for (std::size_t a : rel.attrs) bound[a] = 1;
    }
    for (std::size_t r = 1; r + 1 < n; ++r) {
      if (own_from_previous(r + 1)) levels_[r].filters[0].next_is_member = true;
    }
    const std::size_t threads = short_keys && rows >= parallel_rows_ ? threads_ : 1;
    run_all(builds, threads);
    builds.clear();
    // A set by id is read off a grouping of the same rows by the same name
    // when the builds made one.
    for (std::size_t r = 0; r < n; ++r) {
      for (filter_plan& f : levels_[r].filters) {
        if (!needs_members(r) || !set_by_id(f)) continue;
        builds.push_back([this, &f] {
          const grouping* g = grouping_by_id(f.relation, f.members.attrs[0]);
          if (g != nullptr) {
            set_from_grouping(f.members, *g, rels_[f.relation].count);
          } else {
            build_member_set(f.members, rels_[f.relation]);
          }
        });
      }
    }
    for (std::size_t r = 1; r + 1 < n; ++r) {
      const level_plan& next = levels_[r + 1];
      if (!next.filters.empty() || own_from_previous(r + 1)) continue;
      for (filter_plan& f : levels_[r].filters) {
        if (f.relation != r + 1) continue;
        builds.push_back([this, r, &f] {
          const level_plan& next = levels_[r + 1];
          const cycle_relation& later = rels_[r + 1];
          const std::size_t count = f.side.by.members.size();
          size_on_huge_pages(f.next_groups, count);
          parallel_ranges(count, pieces_for(count),
                          [&](std::size_t, std::size_t begin, std::size_t end) {
                            std::vector<std::uint32_t> tuple(next.own.attrs.size());
                            for (std::size_t i = begin; i < end; ++i) {
                              const std::uint32_t* ids = later.ids_of(f.side.by.members[i]);
                              for (std::size_t k = 0; k < tuple.size(); ++k)
                                tuple[k] = ids[later.slot_of(next.own.attrs[k])];
                              f.next_groups[i] = next.own.group_number(tuple.data(), keys_);
                            }
                          });
        });
      }
    }
    // Lookups only: any number of threads.
    run_all(builds, rows >= parallel_rows_ ? threads_ : 1);
    // The sorts' scratch is of no use to the walk, which would hold it
    // through the whole output.
    entries_.release();
  }

  // Whether level r's filters need their relations' tuples: a level's
  // only filter is met by intersection alone, never by its members.
  bool needs_members(std::size_t r) const { return r == 0 || levels_[r].filters.size() > 1; }

  // Whether f.members is of one name and an array by id.
  bool set_by_id(const filter_plan& f) const {
    return f.members.attrs.size() == 1 && direct_fits(rels_[f.relation].count);
  }

  // A grouping of relation s's rows by the one name `attr`, as an array by
  // id, among those the plan built, or null.
  const grouping* grouping_by_id(std::size_t s, std::size_t attr) const {
    auto fits = [&](const grouping& g) {
      return g.direct && g.attrs.size() == 1 && g.attrs[0] == attr;
    };
    for (std::size_t r = 0; r < levels_.size(); ++r) {
      if (r == s && fits(levels_[r].own)) return &levels_[r].own;
      for (const filter_plan& f : levels_[r].filters) {
        if (f.relation == s && fits(f.side.by)) return &f.side.by;
        if (r == s && fits(f.own.by)) return &f.own.by;
      }
    }
    return nullptr;
  }

  // Makes `set` of one name, an array by id, from `g`, the `rows` rows of
  // its relation grouped by that name: an id is present when its group
  // holds a row.
  void set_from_grouping(member_set& set, const grouping& g, std::size_t rows) {
    size_on_huge_pages(set.present, id_count_);
    char* const present = set.present.data();
    const std::uint32_t* const start = g.start.data();
    parallel_ranges(id_count_, pieces_for(rows),
                    [&](std::size_t, std::size_t begin, std::size_t end) {
                      for (std::size_t id = begin; id < end; ++id)
                        present[id] = start[id + 1] > start[id];
                    });
  }

  // Whether level r's rows, grouped, come from the side of level r - 1's
  // only filter (see build_side): r meets no later relation, and every row
  // found at r - 1 came through a member of that side.
  bool own_from_previous(std::size_t r) const {
    return r >= 2 && levels_[r].filters.empty() && levels_[r - 1].filters.size() == 1 &&
           levels_[r - 1].filters[0].relation == r;
  }

  // Runs every task, on up to `threads` threads.
  static void run_all(const std::vector<std::function<void()>>& tasks, std::size_t threads) {
    parallel_ranges(tasks.size(), std::max<std::size_t>(1, std::min(threads, tasks.size())),
                    [&](std::size_t, std::size_t begin, std::size_t end) {
                      for (std::size_t t = begin; t < end; ++t) tasks[t]();
                    });
  }

  walk_state new_walk() const {
    walk_state w;
    w.bound.assign(attribute_count_, 0);
    w.chosen.assign(rels_.size(), 0);
    w.candidates.resize(rels_.size());
    w.next_group.assign(rels_.size(), kNoId);
    w.stamped.assign(rels_.size(), {});
    w.met.assign(rels_.size(), {});
    w.stamped_base.assign(rels_.size(), 0);
    std::size_t widest = 1;
    for (const cycle_relation& rel : rels_) widest = std::max(widest, rel.attrs.size());
    w.scratch.resize(widest);
    return w;
  }

  // Puts row `row` of level r's ids into w.bound.
  void bind(std::size_t r, std::uint32_t row, walk_state& w) const {
    const cycle_relation& rel = rels_[r];
    const std::uint32_t* ids = rel.ids_of(row);
    for (std::size_t k = 0; k < rel.attrs.size(); ++k) w.bound[rel.attrs[k]] = ids[k];
  }

  // Whether row `row` of level r, bound, meets every later relation but
  // filter `skip`'s.
  bool passes(std::size_t r, std::uint32_t row, std::size_t skip, walk_state& w) const {
    bind(r, row, w);
    const level_plan& level = levels_[r];
    for (std::size_t i = 0; i < level.filters.size(); ++i) {
      if (i != skip && !level.filters[i].members.contains(w.bound.data(), keys_, w.scratch.data()))
        return false;
    }
    return true;
  }

  // Level r's rows that fit the rows bound before it and meet every later
  // relation sharing a name with it, increasing. With no such relation they
  // are one group of its own rows. Else the later relation with the fewest
  // tuples that fit is met: its tuples and the level's rows, both sorted by
  // the names this level brings to it, are intersected from the shorter
  // side; the rows found are checked against the other relations.
  void gather(std::size_t r, walk_state& w) const {
    std::vector<walk_state::candidate>& out = w.candidates[r];
    out.clear();
    const level_plan& level = levels_[r];
    if (level.filters.empty()) {
      const std::uint32_t group = w.next_group[r];
      const member_run own = group != kNoId
                                 ? level.own.group(group)
                                 : level.own.lookup(w.bound.data(), keys_, w.scratch.data());
      for (const std::uint32_t* p = own.begin; p != own.end; ++p)
        out.push_back({std::uint64_t{*p} << 32 | kNoId, nullptr});
      return;
    }
    std::size_t best = 0;
    member_run side{nullptr, nullptr};
    for (std::size_t i = 0; i < level.filters.size(); ++i) {
      const member_run run =
          level.filters[i].side.by.lookup(w.bound.data(), keys_, w.scratch.data());
      if (i == 0 || run.size() < side.size()) {
        best = i;
        side = run;
      }
      if (side.size() == 0) return;
    }
    const filter_plan& f = level.filters[best];
    const member_run own = f.own.by.lookup(w.bound.data(), keys_, w.scratch.data());
    if (own.size() == 0) return;
    const std::size_t own_at = static_cast<std::size_t>(own.begin - f.own.by.members.data());
    const std::size_t side_at = static_cast<std::size_t>(side.begin - f.side.by.members.data());
    auto take = [&](std::size_t i, std::size_t j) {
      const std::uint32_t row = own.begin[i];
      if (level.filters.size() > 1 && !passes(r, row, best, w)) return;
      out.push_back(candidate_of(r, f, own_at + i, side_at + j));
    };
    const std::uint32_t* stamp = stamped_side(r, best, side_at, side.size(), own.size(), w);
    if (stamp == nullptr) {
      intersect(f, own_at, own.size(), side_at, side.size(), take);
    } else {
      const std::uint32_t base = w.stamped_base[r];
      const std::uint64_t* own_keys = f.own.keys.data() + own_at;
      for (std::size_t i = 0; i < own.size(); ++i) {
        const std::uint32_t at = stamp[own_keys[i]];
        if (at >= base) take(i, at - base);
      }
    }
    // Sorted by key: put back in document order.
    std::sort(out.begin(), out.end());
  }

  // The stamps of level r's filter `filter`'s side list of `side_size`
  // members from `side_at`, to walk its own list of `own_size` against, or
  // null when that list is galloped through instead. A list is stamped
  // when gather meets it twice in a row, and kept while it is met: at a
  // level below 2, every candidate of one row of relation 1 meets the same
  // list of a later relation that shares relation 1's name.
  const std::uint32_t* stamped_side(std::size_t r, std::size_t filter, std::size_t side_at,
                                    std::size_t side_size, std::size_t own_size,
                                    walk_state& w) const {
    const filter_plan& f = levels_[r].filters[filter];
    const walk_state::side_list list{filter, side_at};
    const bool again = w.met[r] == list;
    w.met[r] = list;
    if (f.brought.size() != 1 || own_size > options_.tune.cycle_walk_per_stamped * side_size)
      return nullptr;
    if (level_stamps.size() < levels_.size()) level_stamps.resize(levels_.size());
    stamp_array& stamps = level_stamps[r];
    if (w.stamped[r] == list) return stamps.at.data();
    if (!again) return nullptr;
    if (stamps.at.size() < id_count_) stamps.at.resize(id_count_, 0);
    if (stamps.base > kNoId - side_size) {
      std::fill(stamps.at.begin(), stamps.at.end(), 0);
      stamps.base = 1;
    }
    const std::uint32_t base = stamps.base;
    stamps.base += static_cast<std::uint32_t>(side_size);
    std::uint32_t* const stamp = stamps.at.data();
    const std::uint64_t* side_keys = f.side.keys.data() + side_at;
    for (std::size_t j = 0; j < side_size; ++j)
      stamp[side_keys[j]] = base + static_cast<std::uint32_t>(j);
    w.stamped[r] = list;
    w.stamped_base[r] = base;
    return stamp;
  }

  // The candidate of level r that filter f finds as own member `own_member`
  // and side member `side_member` (indexes into their members).
  walk_state::candidate candidate_of(std::size_t r, const filter_plan& f, std::size_t own_member,
                                     std::size_t side_member) const {
    const std::uint32_t row = f.own.by.members[own_member];
    const std::uint32_t next = f.next_is_member        ? static_cast<std::uint32_t>(side_member)
                               : f.next_groups.empty() ? kNoId
                                                       : f.next_groups[side_member];
    const std::uint32_t* ids = f.own.member_ids.empty()
                                   ? nullptr
                                   : f.own.member_ids.data() + own_member * rels_[r].attrs.size();
    return {std::uint64_t{row} << 32 | next, ids};
  }

  // The hit of filter f of level 2 (see batch_rows) at own member
  // `own_member` and side member `side_member`, for probe `task`.
  static walk_state::hit hit_of(const filter_plan& f, std::size_t own_member,
                                std::size_t side_member, std::uint32_t task) {
    const std::uint32_t row = f.own.by.members[own_member];
    const std::uint32_t next = f.next_is_member        ? static_cast<std::uint32_t>(side_member)
                               : f.next_groups.empty() ? kNoId
                                                       : f.next_groups[side_member];
    return {std::uint64_t{row} << 32 | next, task,
            static_cast<std::uint32_t>(f.own.keys[own_member])};
  }

  // Calls take(i, j) for every own member own_at + i and side member
  // side_at + j of f with equal keys, in key order: the shorter list is
  // walked and the longer galloped through.
  template <class Take>
  static void intersect(const filter_plan& f, std::size_t own_at, std::size_t own_size,
                        std::size_t side_at, std::size_t side_size, Take&& take) {
    const std::uint64_t* own_keys = f.own.keys.data() + own_at;
    const std::uint64_t* side_keys = f.side.keys.data() + side_at;
    if (side_size <= own_size) {
      // Side keys are distinct; own rows of one key follow one another.
      std::size_t j = 0;
      for (std::size_t i = 0; i < side_size && j < own_size; ++i) {
        j = gallop(own_keys, j, own_size, side_keys[i]);
        for (; j < own_size && own_keys[j] == side_keys[i]; ++j) take(j, i);
      }
    } else {
      std::size_t j = 0;
      for (std::size_t i = 0; i < own_size && j < side_size; ++i) {
        j = gallop(side_keys, j, side_size, own_keys[i]);
        if (j < side_size && side_keys[j] == own_keys[i]) take(i, j);
      }
    }
  }

  // Whether level 2's candidates are found for a batch of relation 1's
  // rows at a time (batch_rows): every later relation it meets, it meets on
  // the same one name, so that its keys are ids and that name is the only
  // one it binds first.
  bool batched() const {
    if (options_.tune.cycle_stamp_batch_rows == 0 || levels_.size() < 2 ||
        levels_[1].filters.empty())
      return false;
    for (const filter_plan& f : levels_[1].filters) {
      if (f.brought.size() != 1 || f.brought[0] != levels_[1].filters[0].brought[0]) return false;
    }
    return true;
  }

  // The filter of level 2 that batch_rows intersects by: the one whose side
  // lists are grouped by the most of relation 1's names, the shortest
  // lists as a rule (the others are met by their members).
  std::size_t batch_filter() const {
    const std::vector<filter_plan>& filters = levels_[1].filters;
    std::size_t best = 0;
    for (std::size_t i = 1; i < filters.size(); ++i) {
      if (filters[i].side.by.attrs.size() > filters[best].side.by.attrs.size()) best = i;
    }
    return best;
  }

  // The result rows that start with relation 1's rows [begin, end), level
  // 2's candidates found for all of them first. The rows are taken in the
  // order of the list each probes (the longer of its two), so that a list
  // probed by many rows (a hub's) is stamped once, by id, and the shorter
  // lists are walked against the stamps; a list probed by few is galloped
  // through instead. The candidates are then put back in the order of the
  // rows and, per row, of the document, checked against the later
  // relations of the other filters (the chord's T beside V), and walked on
  // from there.
  void batch_rows(std::size_t begin, std::size_t end, walk_state& w, row_writer& out) const {
    const std::size_t by = batch_filter();
    const filter_plan& f = levels_[1].filters[by];
    const bool others = levels_[1].filters.size() > 1;
    w.probes.clear();
    for (std::size_t row = begin; row < end; ++row) {
      if (row + kAhead < end) fetch_first_levels(row + kAhead, 0);
      if (row + kAhead / 2 < end) fetch_first_levels(row + kAhead / 2, 1, true);
      const std::uint32_t r0 = static_cast<std::uint32_t>(row);
      if (!passes(0, r0, npos, w)) continue;
      const member_run side = f.side.by.lookup(w.bound.data(), keys_, w.scratch.data());
      if (side.size() == 0) continue;
      const member_run own = f.own.by.lookup(w.bound.data(), keys_, w.scratch.data());
      if (own.size() == 0) continue;
      w.probes.push_back({r0, static_cast<std::uint32_t>(own.begin - f.own.by.members.data()),
                          static_cast<std::uint32_t>(own.size()),
                          static_cast<std::uint32_t>(side.begin - f.side.by.members.data()),
                          static_cast<std::uint32_t>(side.size())});
    }
    const std::size_t count = w.probes.size();
    order_by_list(f, w);
    w.hits.clear();
    stamp_array& stamps = thread_stamps;
    if (stamps.at.size() < id_count_) stamps.at.resize(id_count_, 0);
    // Held here: read through the thread's object, the array's address
    // would be loaded again at every stamp, as the hits written may alias it.
    std::uint32_t* const stamp = stamps.at.data();
    for (std::size_t g = 0; g < count;) {
      const walk_state::probe& head = w.probes[w.probe_order[g]];
      const std::uint64_t list = head.probed();
      std::size_t g_end = g + 1, walked = std::min(head.own_size, head.side_size);
      while (g_end < count && w.probes[w.probe_order[g_end]].probed() == list) {
        const walk_state::probe& p = w.probes[w.probe_order[g_end]];
        walked += std::min(p.own_size, p.side_size);
        ++g_end;
      }
      const bool probes_own = head.side_size <= head.own_size;
      const std::size_t probed_size = probes_own ? head.own_size : head.side_size;
      if (probed_size > options_.tune.cycle_stamp_per_walked * walked) {
        for (std::size_t i = g; i < g_end; ++i) {
          const std::uint32_t t = w.probe_order[i];
          const walk_state::probe& p = w.probes[t];
          intersect(f, p.own_at, p.own_size, p.side_at, p.side_size,
                    [&](std::size_t a, std::size_t b) {
                      w.hits.push_back(hit_of(f, p.own_at + a, p.side_at + b, t));
                    });
        }
        g = g_end;
        continue;
      }
      // Stamp the probed list: per key, its first member there.
      if (stamps.base > kNoId - probed_size) {
        std::fill(stamps.at.begin(), stamps.at.end(), 0);
        stamps.base = 1;
      }
      const std::uint32_t base = stamps.base;
      stamps.base += static_cast<std::uint32_t>(probed_size);
      const std::uint64_t* probed_keys =
          probes_own ? f.own.keys.data() + head.own_at : f.side.keys.data() + head.side_at;
      for (std::size_t j = probed_size; j-- > 0;)
        stamp[probed_keys[j]] = base + static_cast<std::uint32_t>(j);
      for (std::size_t i = g; i < g_end; ++i) {
        const std::uint32_t t = w.probe_order[i];
        const walk_state::probe& p = w.probes[t];
        if (probes_own) {
          const std::uint64_t* side_keys = f.side.keys.data() + p.side_at;
          for (std::size_t b = 0; b < p.side_size; ++b) {
            const std::uint32_t at = stamp[side_keys[b]];
            if (at < base) continue;
            // Own rows of one key follow one another.
            for (std::size_t a = at - base; a < p.own_size && probed_keys[a] == side_keys[b]; ++a)
              w.hits.push_back(hit_of(f, p.own_at + a, p.side_at + b, t));
          }
        } else {
          const std::uint64_t* own_keys = f.own.keys.data() + p.own_at;
          for (std::size_t a = 0; a < p.own_size; ++a) {
            const std::uint32_t at = stamp[own_keys[a]];
            if (at >= base) w.hits.push_back(hit_of(f, p.own_at + a, p.side_at + (at - base), t));
          }
        }
      }
      g = g_end;
    }
    // Back in the order of the rows, then of the document per row.
    w.hit_start.assign(count + 1, 0);
    for (const walk_state::hit& h : w.hits) ++w.hit_start[h.task + 1];
    for (std::size_t i = 0; i < count; ++i) w.hit_start[i + 1] += w.hit_start[i];
    w.found.resize(w.hits.size());
    {
      std::vector<std::uint32_t>& at = w.probe_order;  // reused as fill positions
      at.assign(w.hit_start.begin(), w.hit_start.end() - 1);
      for (const walk_state::hit& h : w.hits) w.found[at[h.task]++] = h;
    }
    // Level 2's ids are those bound before it and the key, its one name
    // that no level before binds (see batched): the walk goes on with no look at its row. The
    // groups of level 3 that candidates lead to are fetched ahead, as each is a miss of its own.
    const std::size_t brought = f.brought[0];
    const bool last = rels_.size() == 2;
    const grouping* next_own = !last && levels_[2].filters.empty() ? &levels_[2].own : nullptr;
    const std::size_t hits = w.found.size();
    auto next_of = [&](std::size_t h) { return static_cast<std::uint32_t>(w.found[h].row_next); };
    const std::uint64_t* const packed =
        !lines_read_ && !texts_.packed().empty() ? texts_.packed().data() : nullptr;
    for (std::size_t t = 0; t < count; ++t) {
      const std::size_t first = w.hit_start[t], end_hit = w.hit_start[t + 1];
      if (first == end_hit) continue;
      std::sort(w.found.begin() + static_cast<std::ptrdiff_t>(first),
                w.found.begin() + static_cast<std::ptrdiff_t>(end_hit));
      w.chosen[0] = w.probes[t].row;
      bind(0, w.probes[t].row, w);
      for (std::size_t h = first; h < end_hit; ++h) {
        // The name level 2 brings is the one whose value changes from hit
        // to hit: its text, when written from its id, is a miss of its own.
        if (packed != nullptr && h + kAhead < hits)
          __builtin_prefetch(packed + w.found[h + kAhead].key);
        if (next_own != nullptr) {
          if (h + kAhead < hits && next_of(h + kAhead) != kNoId)
            __builtin_prefetch(next_own->start.data() + next_of(h + kAhead));
          if (h + kAhead / 2 < hits && next_of(h + kAhead / 2) != kNoId)
            __builtin_prefetch(next_own->members.data() + next_own->start[next_of(h + kAhead / 2)]);
        }
        w.chosen[1] = static_cast<std::uint32_t>(w.found[h].row_next >> 32);
        w.bound[brought] = w.found[h].key;
        if (others && !meets_others(by, w)) continue;
        if (last) {
          hold_row(out, w);
          continue;
        }
        w.next_group[2] = next_of(h);
        walk(2, w, out);
      }
    }
  }

  // Sets w.probe_order to the probes of w.probes by the list each probes,
  // then in their order. A list is numbered by its start: an own list's
  // below the own members' count, a side list's above it, so that a batch
  // of thousands of probes is sorted by a few passes of a counting sort of
  // kRadixBits each, by the digits of that number.
  static void order_by_list(const filter_plan& f, walk_state& w) {
    constexpr unsigned kRadixBits = 11;
    constexpr std::size_t kDigits = std::size_t{1} << kRadixBits;
    const std::size_t count = w.probes.size();
    const std::uint64_t own_lists = f.own.by.members.size();
    const std::uint64_t lists = own_lists + f.side.by.members.size();
    w.probe_order.resize(count);
    if (lists >> 32 != 0) {
      // Numbers past 32 bits: compared as they are.
      for (std::size_t i = 0; i < count; ++i) w.probe_order[i] = static_cast<std::uint32_t>(i);
      std::sort(w.probe_order.begin(), w.probe_order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const std::uint64_t list_a = w.probes[a].probed(), list_b = w.probes[b].probed();
        return list_a != list_b ? list_a < list_b : a < b;
      });
      return;
    }
    w.by_list.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const walk_state::probe& p = w.probes[i];
      const std::uint64_t list = p.side_size <= p.own_size ? p.own_at : own_lists + p.side_at;
      w.by_list[i] = list << 32 | i;
    }
    if (count < kDigits) {
      std::sort(w.by_list.begin(), w.by_list.end());
    } else {
      w.by_list_sorted.resize(count);
      w.radix_count.resize(kDigits);
      for (unsigned shift = 32; shift < 64 && (lists >> (shift - 32)) != 0; shift += kRadixBits) {
        std::fill(w.radix_count.begin(), w.radix_count.end(), 0);
        for (const std::uint64_t entry : w.by_list)
          ++w.radix_count[(entry >> shift) & (kDigits - 1)];
        std::uint32_t at = 0;
        for (std::uint32_t& c : w.radix_count) {
          const std::uint32_t here = c;
          c = at;
          at += here;
        }
        for (const std::uint64_t entry : w.by_list)
          w.by_list_sorted[w.radix_count[(entry >> shift) & (kDigits - 1)]++] = entry;
        w.by_list.swap(w.by_list_sorted);
      }
    }
    for (std::size_t i = 0; i < count; ++i)
      w.probe_order[i] = static_cast<std::uint32_t>(w.by_list[i]);
  }

  // Whether the ids bound for level 2 meet every later relation of its
  // filters but `skip`.
  bool meets_others(std::size_t skip, walk_state& w) const {
    const std::vector<filter_plan>& filters = levels_[1].filters;
    for (std::size_t i = 0; i < filters.size(); ++i) {
      if (i != skip && !filters[i].members.contains(w.bound.data(), keys_, w.scratch.data()))
        return false;
    }
    return true;
  }

  // The first index in [from, size) of increasing `keys` whose key is not
  // below `key` (size when none): steps of doubling length, then halving.
  static std::size_t gallop(const std::uint64_t* keys, std::size_t from, std::size_t size,
                            std::uint64_t key) {
    if (from >= size || keys[from] >= key) return from;
    std::size_t low = from, step = 1;  // keys[low] < key
    while (low + step < size && keys[low + step] < key) {
      low += step;
      step <<= 1;
    }
    std::size_t high = std::min(size, low + step);  // keys[high] >= key, or the end
    while (high - low > 1) {
      const std::size_t mid = low + (high - low) / 2;
      if (keys[mid] < key) {
        low = mid;
      } else {
        high = mid;
      }
    }
    return high;
  }

  // All rows that extend the rows bound at levels below r, in product order.
  void walk(std::size_t r, walk_state& w, row_writer& out) const {
    if (r + 1 == rels_.size()) {
      walk_last(w, out);
      return;
    }
    gather(r, w);
    // Deeper levels use their own candidate lists.
    const std::vector<walk_state::candidate>& candidates = w.candidates[r];
    descend(r, candidates.data(), candidates.data() + candidates.size(), w, out);
  }

  // walk() of the last level, which meets no later relation: its rows are
  // one group of its own, each a result row, held as it is met with no
  // list of candidates between (one row a group, as a rule, in a cycle).
  void walk_last(walk_state& w, row_writer& out) const {
    const std::size_t r = rels_.size() - 1;
    const level_plan& level = levels_[r];
    const std::uint32_t group = w.next_group[r];
    const member_run own = group != kNoId
                               ? level.own.group(group)
                               : level.own.lookup(w.bound.data(), keys_, w.scratch.data());
    for (const std::uint32_t* p = own.begin; p != own.end; ++p) {
      w.chosen[r] = *p;
      hold_row(out, w);
    }
  }

  // All rows that extend the rows bound at levels below r with one of
  // level r's candidates [first, last), in product order.
  void descend(std::size_t r, const walk_state::candidate* first,
               const walk_state::candidate* last_candidate, walk_state& w, row_writer& out) const {
    const bool last = r + 1 == rels_.size();
    const cycle_relation& rel = rels_[r];
    for (const walk_state::candidate* c = first; c != last_candidate; ++c) {
      const std::uint32_t row = static_cast<std::uint32_t>(c->row_next >> 32);
      w.chosen[r] = row;
      if (last) {
        hold_row(out, w);
        continue;
      }
      const std::uint32_t* ids = c->ids ? c->ids : rel.ids_of(row);
      for (std::size_t k = 0; k < rel.attrs.size(); ++k) w.bound[rel.attrs[k]] = ids[k];
      w.next_group[r + 1] = static_cast<std::uint32_t>(c->row_next);
      walk(r + 1, w, out);
    }
  }

  // The result rows that start with relation 1's rows [begin, end) (of
  // those kept).
  void cartesian_product(row_writer& out, std::size_t begin, std::size_t end) const {
    walk_state w = new_walk();
    if (batched()) {
      const std::size_t batch = options_.tune.cycle_stamp_batch_rows;
      for (std::size_t from = begin; from < end; from += batch)
        batch_rows(from, std::min(end, from + batch), w, out);
      write_pending(out, w);
      return;
    }
    const bool alone = rels_.size() == 1;
    for (std::size_t row = begin; row < end; ++row) {
      if (row + kAhead < end) fetch_first_levels(row + kAhead, 0);
      if (row + kAhead / 2 < end) fetch_first_levels(row + kAhead / 2, 1);
      const std::uint32_t r0 = static_cast<std::uint32_t>(row);
      if (!passes(0, r0, npos, w)) continue;
      w.chosen[0] = r0;
      if (alone) {
        hold_row(out, w);
      } else {
        walk(1, w, out);
      }
    }
    write_pending(out, w);
  }

  // Fetches what relation 1's row `row` will look up into the cache: at
  // stage 0 its filters' marks and the group starts of level 2's
  // one-name groupings, at stage 1 (once those starts are in) the groups'
  // keys and members (the keys alone for batch_rows, which reads members
  // only for the candidates found). Each row's lookups are cache misses of
  // their own, which overlap only when issued ahead.
  void fetch_first_levels(std::size_t row, int stage, bool keys_only = false) const {
    const std::uint32_t* ids = rels_[0].ids_of(row);
    const cycle_relation& first = rels_[0];
    if (stage == 0) {
      for (const filter_plan& f : levels_[0].filters) {
        if (!f.members.present.empty())
          __builtin_prefetch(f.members.present.data() + ids[first.slot_of(f.members.attrs[0])]);
      }
    }
    if (levels_.size() < 2) return;
    for (const filter_plan& f : levels_[1].filters) {
      for (const sorted_grouping* g : {&f.side, &f.own}) {
        if (!g->by.direct) continue;
        const std::size_t slot = first.slot_of(g->by.attrs[0]);
        if (slot == npos) continue;
        const std::uint32_t id = ids[slot];
        if (id + 1 >= g->by.start.size()) continue;
        if (stage == 0) {
          __builtin_prefetch(g->by.start.data() + id);
        } else {
          const std::uint32_t at = g->by.start[id];
          __builtin_prefetch(g->keys.data() + at);
          if (keys_only) continue;
          __builtin_prefetch(g->by.members.data() + at);
          if (!g->member_ids.empty())
            __builtin_prefetch(g->member_ids.data() + at * rels_[1].attrs.size());
        }
      }
    }
  }

  // Chooses how result rows are written (pieces_): a relation whose every
  // shown column holds a shared name has its values written from their ids
  // (texts_, filled by load_rows), which the walk holds bound when a row is
  // complete; another one from its line.
  void plan_writing() {
    std::size_t count = 0;
    const std::vector<std::size_t> attribute = attributes_of(schema_, count);
    const selection_planner::position_rules rules = planner_.rules();
    pieces_.clear();
    for (std::size_t r = 0; r < rels_.size(); ++r) {
      const cycle_relation& rel = rels_[r];
      if (rel.shown.mode == shown_mode::none) continue;
      bool by_ids = true;
      for (std::size_t c = 0; c < rel.width; ++c) {
        if (rules.shown(rel.offset + c) && rel.slot_of(attribute[rel.offset + c]) == npos)
          by_ids = false;
      }
      if (!by_ids) {
        pieces_.push_back({true, r});
        continue;
      }
      for (std::size_t c = 0; c < rel.width; ++c) {
        if (rules.shown(rel.offset + c)) pieces_.push_back({false, attribute[rel.offset + c]});
      }
    }
    lines_read_ = false;
    ids_written_ = false;
    for (const row_piece& piece : pieces_) {
      lines_read_ = lines_read_ || piece.from_line;
      ids_written_ = ids_written_ || !piece.from_line;
    }
  }

  // Fills texts_ from the dictionary's parts when rows are written from
  // ids; when the texts do not fit it, every relation is written from its
  // lines.
  template <class Parts>
  void store_texts(const Parts& parts, const std::vector<std::uint32_t>& first) {
    if (!ids_written_) return;
    const std::size_t threads = id_count_ >= parallel_rows_ ? threads_ : 1;
    if (texts_.build(data_, parts, first, threads)) return;
    pieces_.clear();
    for (std::size_t r = 0; r < rels_.size(); ++r) {
      if (rels_[r].shown.mode != shown_mode::none) pieces_.push_back({true, r});
    }
    lines_read_ = !pieces_.empty();
    ids_written_ = false;
  }

  // Lets go of the line lists of the relations whose rows are not written
  // from their lines: every later phase reads their ids alone, and the
  // lists are 8 bytes a line through the whole output.
  void release_unread_lines() {
    std::vector<char> read(rels_.size(), 0);
    for (const row_piece& piece : pieces_) {
      if (piece.from_line) read[piece.index] = 1;
    }
    for (std::size_t r = 0; r < rels_.size(); ++r) {
      if (!read[r]) *rels_[r].lines = line_list();
    }
  }

  // Adds the result row that w.chosen and w.bound name: written at once
  // when every value is written from its id, else held with the rows of
  // the relations written from their lines.
  void hold_row(row_writer& out, walk_state& w) const {
    if (!lines_read_) {
      write_from_ids(out, w.bound.data());
      return;
    }
    for (const row_piece& piece : pieces_)
      w.pending.push_back(piece.from_line ? w.chosen[piece.index] : w.bound[piece.index]);
    if (w.pending.size() >= std::max<std::size_t>(1, options_.tune.cycle_pending_rows) *
                                std::max<std::size_t>(1, pieces_.size()))
      write_pending(out, w);
  }

  // Writes the result row whose every value is written from its id, the
  // ids by attribute in `bound`. Short texts are copied kSlack bytes at a
  // time, a fixed size that needs no call, into room reserved for the
  // longest row.
  void write_from_ids(row_writer& out, const std::uint32_t* bound) const {
    const big_vector<std::uint64_t>& packed = texts_.packed();
    if (!packed.empty() && !pieces_.empty()) {
      char* const room = out.reserve(pieces_.size() * (id_texts::kPackedLength + 2));
      if (room != nullptr) {
        char* p = room;
        for (const row_piece& piece : pieces_) {
          const std::uint64_t word = packed[bound[piece.index]];
          std::memcpy(p, &word, 8);
          p += word >> 56;
          *p++ = ',';
        }
        p[-1] = '\n';
        out.commit(static_cast<std::size_t>(p - room));
        return;
      }
    }
    const std::size_t longest = texts_.longest();
    if (longest <= id_texts::kSlack && !pieces_.empty()) {
      char* const room = out.reserve(pieces_.size() * (longest + 1) + id_texts::kSlack);
      if (room != nullptr) {
        char* p = room;
        for (const row_piece& piece : pieces_) {
          const std::uint32_t id = bound[piece.index];
          std::memcpy(p, texts_.text(id), id_texts::kSlack);
          p += texts_.length(id);
          *p++ = ',';
        }
        p[-1] = '\n';
        out.commit(static_cast<std::size_t>(p - room));
        return;
      }
    }
    bool first = true;
    for (const row_piece& piece : pieces_) {
      if (!first) out.put(',');
      out.append(texts_.text(bound[piece.index]), texts_.length(bound[piece.index]));
      first = false;
    }
    out.put('\n');
  }

  // Writes the pending rows: the line entries of the relations written from
  // their lines, then their lines' bytes, fetched for all rows first, as
  // each is a cache miss of its own.
  void write_pending(row_writer& out, walk_state& w) const {
    const std::size_t n = pieces_.size();
    if (n == 0) return;
    const std::size_t rows = w.pending.size() / n;
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t p = 0; p < n; ++p) {
        if (pieces_[p].from_line && !rels_[pieces_[p].index].all_lines)
          __builtin_prefetch(&rels_[pieces_[p].index].rows[w.pending[i * n + p]]);
      }
    }
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t p = 0; p < n; ++p) {
        if (!pieces_[p].from_line) continue;
        const cycle_relation& rel = rels_[pieces_[p].index];
        rel.lines->prefetch(rel.line_of(w.pending[i * n + p]));
      }
    }
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t p = 0; p < n; ++p) {
        if (!pieces_[p].from_line) continue;
        const cycle_relation& rel = rels_[pieces_[p].index];
        __builtin_prefetch(data_ + (*rel.lines)[rel.line_of(w.pending[i * n + p])].start);
      }
    }
    for (std::size_t i = 0; i < rows; ++i) write_row(out, &w.pending[i * n]);
    w.pending.clear();
  }

  // The result row that `held` names, a number per piece (see hold_row):
  // the values at positions that are not superseded, joined by ",", and a
  // line feed.
  void write_row(row_writer& out, const std::uint32_t* held) const {
    for (std::size_t p = 0; p < pieces_.size(); ++p) {
      if (p > 0) out.put(',');
      if (pieces_[p].from_line) {
        const cycle_relation& rel = rels_[pieces_[p].index];
        write_shown(out, data_, planner_, rel.shown, (*rel.lines)[rel.line_of(held[p])]);
      } else {
        out.append(texts_.text(held[p]), texts_.length(held[p]));
      }
    }
    out.put('\n');
  }

  // Relation 1's kept rows in chunks that worker threads take in turn,
  // their outputs written in chunk order: the product order.
  void write_in_chunks(row_writer& out) const {
    const std::size_t rows = rels_[0].count;
    std::size_t all_rows = 0;
    for (const cycle_relation& rel : rels_) all_rows += rel.count;
    // A row of relation 1 here may stand for much work (a hub of a graph
    // with thousands of cycles through it): chunks are small enough that
    // every thread gets some sixteen of them.
    const std::size_t chunk_rows = engine::heavy_row_chunk_rows(rows, threads_, options_.tune);
    const std::size_t threads =
        all_rows >= parallel_rows_ && rows >= options_.tune.threads_from_chunks * chunk_rows
            ? threads_
            : 1;
    if (threads <= 1) {
      cartesian_product(out, 0, rows);
      return;
    }
    engine::walk_in_chunks(rows, chunk_rows, threads, options_.tune, out,
                           [&](row_writer& writer, std::size_t, std::size_t begin,
                               std::size_t end) { cartesian_product(writer, begin, end); });
  }

  const char* data_;
  const join_schema& schema_;
  const selection_planner planner_;  // the shown positions of `schema_`
  const bool dedupe_;
  const join_options options_;
  const std::size_t threads_;
  // Several parts a thread for work on threads, so that threads slowed by
  // other work on the machine take fewer of them.
  const std::size_t parts_;
  const std::size_t parallel_rows_;  // relations at least this long use all threads
  std::size_t attribute_count_ = 0;
  std::size_t id_count_ = 0;
  std::vector<cycle_relation> rels_;
  std::vector<level_plan> levels_;
  tuple_keys keys_;
  // A result row, in order, is its pieces joined by ",": a relation's shown
  // values read from its line (index: the relation), or one value written
  // from its id (index: the attribute).
  struct row_piece {
    bool from_line;
    std::size_t index;
  };
  std::vector<row_piece> pieces_;
  bool lines_read_ = false;   // some piece is from a line
  bool ids_written_ = false;  // some piece is from an id
  id_texts texts_;
  entry_buffers entries_;
};

}  // namespace

bool takes_cycles(const relation_list& relations, const join_schema& schema,
                  const join_options& options) {
  using choice = tuning::cycle_choice;
  if (options.tune.cycle_engine == choice::never) return false;
  if (relations.size() > options.tune.cycle_most_relations) return false;
  std::size_t width = 0;
  for (const relation_lines& rel : relations) width += rel.first_commas + 1;
  if (width != schema.attribute_names.size()) return false;
  if (options.tune.cycle_engine == choice::always) return true;
  return relations.size() > 2 && cyclic(shared_attributes(relations, schema));
}

void join_cycles(const char* data, relation_list& relations, const join_schema& schema, bool dedupe,
                 const join_options& options, row_writer& out) {
  cycle_join join(data, relations, schema, dedupe, options);
  const engine::end_of_run end(options);
  join.run(out);
}

}  // namespace natjoin
