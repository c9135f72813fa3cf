// Symbols: the interning table that turns a symbol path (a list of texts such
// as pump, inlet, p) into a dense SymId, keyed by a SipHash-1-3 path hash.
// Each distinct text is stored once; a path is held as a list of text numbers.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/ids.hpp"
#include "kivo_core/siphash.hpp"

namespace kivo_core::sym {

// Any sequence of texts: std::string, std::string_view, const char*, ...
template <class R>
concept TextRange = std::ranges::input_range<R> &&
                    std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>;

class Symbols;

// The open-addressed indexes of symbols, texts, scopes and model names work
// over any number of slots, not only powers of two: 32 hash bits choose the
// home slot scaled to the table, and a probe run wraps at its end. So a table
// sized ahead for a known number of entries (a large network's symbols) has
// room for them and little more, while one that grows entry by entry still
// doubles.
inline size_t home_slot(uint32_t bits, size_t slots) {
  return static_cast<size_t>((static_cast<uint64_t>(bits) * slots) >> 32);
}
inline size_t next_slot(size_t i, size_t slots) { return i + 1 == slots ? 0 : i + 1; }
// The slots for `entries` when an index that grows at three quarters full
// must grow: room for them at two thirds full, or twice the `current` slots
// (`first` when there are none) when that is more.
inline size_t grown_slots(size_t entries, size_t current, size_t first) {
  return std::max(entries + entries / 2 + 1, current == 0 ? first : 2 * current);
}

// A borrowed view of one symbol's path: its components as texts, in order.
// The texts themselves live as long as the table; the view (its list of
// components) stays valid until the next find-or-add into the same table.
class PathView {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    iterator() = default;
    std::string_view operator*() const { return texts_[*at_]; }
    std::string_view operator[](difference_type n) const { return texts_[at_[n]]; }
    iterator& operator++() { ++at_; return *this; }
    iterator operator++(int) { iterator old = *this; ++at_; return old; }
    iterator& operator--() { --at_; return *this; }
    iterator operator--(int) { iterator old = *this; --at_; return old; }
    iterator& operator+=(difference_type n) { at_ += n; return *this; }
    iterator& operator-=(difference_type n) { at_ -= n; return *this; }
    friend iterator operator+(iterator it, difference_type n) { return it += n; }
    friend iterator operator+(difference_type n, iterator it) { return it += n; }
    friend iterator operator-(iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(iterator a, iterator b) { return a.at_ - b.at_; }
    friend bool operator==(iterator a, iterator b) { return a.at_ == b.at_; }
    friend auto operator<=>(iterator a, iterator b) { return a.at_ <=> b.at_; }

   private:
    friend class PathView;
    iterator(const std::string_view* texts, const uint32_t* at) : texts_(texts), at_(at) {}
    const std::string_view* texts_ = nullptr;
    const uint32_t* at_ = nullptr;
  };
  using const_iterator = iterator;
  using value_type = std::string_view;
  using size_type = size_t;

  PathView() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view operator[](size_t i) const { return texts_[ids_[i]]; }
  std::string_view front() const { return texts_[ids_[0]]; }
  std::string_view back() const { return texts_[ids_[size_ - 1]]; }
  // The table's number of component i's text: components of paths of one
  // table are equal exactly when their numbers are.
  uint32_t text_number(size_t i) const { return ids_[i]; }
  iterator begin() const { return iterator(texts_, ids_); }
  iterator end() const { return iterator(texts_, ids_ + size_); }

  // An owned copy of the components.
  std::vector<std::string> to_vector() const { return std::vector<std::string>(begin(), end()); }
  operator std::vector<std::string>() const { return to_vector(); }

  friend bool operator==(const PathView& a, const PathView& b) {
    return std::ranges::equal(a, b);
  }
  friend bool operator==(const PathView& a, const std::vector<std::string>& b) {
    return std::ranges::equal(a, b, [](std::string_view x, const std::string& y) { return x == y; });
  }

 private:
  friend class Symbols;
  PathView(const std::string_view* texts, const uint32_t* ids, size_t size)
      : texts_(texts), ids_(ids), size_(size) {}

  const std::string_view* texts_ = nullptr;  // the table's texts, by text number
  const uint32_t* ids_ = nullptr;            // this path's text numbers
  size_t size_ = 0;
};

// The table never removes or changes an entry, so a SymId stays valid for
// the life of the table that issued it. Reads are const; the find-or-add
// operations (intern, intern_strs, intern_refs) need exclusive access.
//
// Storage: every distinct component text is kept once and numbered; a path is
// the list of its components' text numbers, and all paths sit end to end in
// one array. A large network's paths repeat the same few texts (p, v, i) under
// many instance names, so this holds a path in a few bytes per component
// instead of one owned string each.
class Symbols {
 public:
  Symbols() = default;
  Symbols(const Symbols&) = default;
  Symbols& operator=(const Symbols&) = default;
  // A moved-from table is empty and usable.
  Symbols(Symbols&& other) noexcept { *this = std::move(other); }
  Symbols& operator=(Symbols&& other) noexcept;

  // The path hash and the component count. Each component's bytes are fed
  // followed by one 0xFF byte, as one continuous SipHash-1-3 stream under the
  // zero key; 0xFF never occurs in UTF-8, so ("ab") and ("a", "b") differ.
  // The range is walked once.
  template <TextRange R>
  static std::pair<uint64_t, size_t> hash_path(R&& components) {
    siphash::SipHash13 h;
    size_t count = 0;
    for (auto&& c : components) {
      h.write(std::string_view(c));
      h.write_u8(0xFF);
      ++count;
    }
    return {h.finish(), count};
  }
  static std::pair<uint64_t, size_t> hash_path(std::initializer_list<std::string_view> components) {
    return hash_path(std::span<const std::string_view>(components.begin(), components.size()));
  }

  // Find: the symbol whose path equals the given components, or nothing.
  // Never inserts and never allocates.
  std::optional<SymId> lookup(std::span<const std::string> components) const;
  std::optional<SymId> lookup(std::span<const std::string_view> components) const;
  std::optional<SymId> lookup(std::initializer_list<std::string_view> components) const {
    return lookup(std::span<const std::string_view>(components.begin(), components.size()));
  }

  // Find by dotted name, split at every ".": "pump.inlet.p" looks for
  // (pump, inlet, p), and "" for the one-component path whose component is
  // empty (never the empty path). Never inserts and never allocates.
  std::optional<SymId> probe(std::string_view dotted) const;

  // Find-or-add of an owned path.
  SymId intern(const std::vector<std::string>& components);
  // Find-or-add of the one-component path (text).
  SymId intern(std::string_view component);
  // Find-or-add of borrowed texts; they are copied only on a miss.
  SymId intern(std::initializer_list<std::string_view> components) {
    return intern_refs(std::span<const std::string_view>(components.begin(), components.size()));
  }
  SymId intern(std::span<const std::string_view> components) { return intern_refs(components); }

  // Find-or-add of a borrowed path (typically one already in the table)
  // followed by further components. Hashes first; copies only on a miss.
  SymId intern_strs(std::span<const std::string> prefix,
                    std::span<const std::string_view> more);
  SymId intern_strs(std::span<const std::string> prefix,
                    std::initializer_list<std::string_view> more = {}) {
    return intern_strs(prefix, std::span<const std::string_view>(more.begin(), more.size()));
  }
  // The same with the prefix read from this table (path() of some symbol):
  // its components are compared and copied by text number.
  SymId intern_strs(PathView prefix, std::span<const std::string_view> more);
  SymId intern_strs(PathView prefix, std::initializer_list<std::string_view> more = {}) {
    return intern_strs(prefix, std::span<const std::string_view>(more.begin(), more.size()));
  }

  // Find-or-add of a list of borrowed texts; copies only on a miss.
  SymId intern_refs(std::span<const std::string_view> components);

  size_t size() const { return ends_.size(); }
  bool empty() const { return size() == 0; }

  // Makes room for about `symbols` further symbols holding `components`
  // components in all, `texts` of them new texts, so that a large network
  // whose size is known ahead grows its lists once instead of doubling
  // them (every doubling copies and touches fresh memory). Only capacity
  // changes: identifiers, paths and the order of symbols are unaffected.
  void reserve(size_t symbols, size_t components, size_t texts);

  // Frees the indexes by path hash and by text, several MB for a large
  // network, for a table that from here on is read by id (paths and names
  // back). Every find still gives its answer: a lookup or probe then walks
  // the symbols in order, and the next find-or-add or reserve builds the
  // indexes again first.
  void release_index();
  bool index_released() const { return index_released_; }

  // Starts fetching the text-index slot of `component`, so that a caller
  // about to intern many paths with new last components (an instance's
  // declarations) can ask a few of them ahead and find each slot in cache.
  // Only a hint: nothing changes.
  void prefetch_text(std::string_view component) const noexcept { texts_.prefetch(component); }

  // All paths as owned lists; element n is the path of symbol n (for
  // inspection; allocates every path).
  std::vector<std::vector<std::string>> paths() const;
  // The path of one symbol; an identifier beyond the table is an internal
  // error (std::logic_error).
  PathView path(SymId id) const;
  // The components joined with "." (pump.inlet.p).
  std::string dotted(SymId id) const;
  // The components joined with "__" (pump__inlet__p).
  std::string flat_name(SymId id) const;

  // Every symbol with its flat name, in identifier order.
  std::vector<std::pair<SymId, std::string>> flat_names() const;
  // Calls f(SymId, const std::string& flat_name) for every symbol in
  // identifier order, building each name in one reused buffer.
  template <class F>
  void for_each_flat_name(F&& f) const {
    std::string buf;
    for (size_t i = 0; i < size(); ++i) {
      buf.clear();
      append_joined(buf, view(static_cast<uint32_t>(i)), "__");
      f(SymId(static_cast<uint32_t>(i)), static_cast<const std::string&>(buf));
    }
  }

  // The symbols filed under one path hash, in interning order (for
  // inspection; allocates). Distinct paths whose hashes collide share a list.
  std::vector<SymId> by_hash(uint64_t hash) const;

 private:
  friend struct SymbolsTestAccess;

  // Tests build tables whose index keys are remapped to force collisions.
  using KeyRemap = uint64_t (*)(uint64_t);
  explicit Symbols(KeyRemap remap) : remap_(remap) {}

  // Open-addressing map from path hash to symbols, with linear probing and no
  // deletions. Each slot holds the low 32 bits of a symbol's hash (which also
  // choose its home slot) and its id, 8 bytes, so that the index of a large
  // network stays small and a probe touches one cache line. A slot whose bits
  // match is confirmed by comparing the symbol's path, so the symbols under one
  // hash are those whose bits match and whose path has that hash; they lie
  // along its probe run in insertion order: a later insertion always lands
  // further along the run, and growing re-inserts every run in its order.
  class HashIndex {
   public:
    // The first symbol under `hash` for which is_equal(id) holds; is_equal
    // sees every symbol whose hash has the same low 32 bits.
    template <class Eq>
    std::optional<SymId> find(uint64_t hash, Eq&& is_equal) const;
    // Makes room for `more` further entries so that as many inserts cannot throw.
    void reserve(size_t more);
    // Empties the index and frees its slots.
    void release();
    // Files id under hash, after the symbols already there; reserve first.
    void insert(uint64_t hash, SymId id) noexcept;
    // Starts fetching the home slot of `hash` (the table is not empty).
    void prefetch(uint64_t hash) const noexcept;

   private:
    struct Slot {
      uint32_t bits = 0;         // the low 32 bits of the hash
      uint32_t id_plus_one = 0;  // 0: the slot is free (so ids go up to 2^32 - 2)
    };
    void place(uint32_t bits, uint32_t id_plus_one) noexcept;

    std::vector<Slot> slots_;  // at most 3/4 full (any number of slots)
    size_t used_ = 0;
  };

  // The distinct component texts, numbered in order of first use. Their bytes
  // sit in fixed blocks that never move, so a text handed out stays valid for
  // the life of the table.
  class Texts {
   public:
    Texts() = default;
    Texts(const Texts& other);
    Texts& operator=(const Texts& other);
    Texts(Texts&& other) noexcept;
    Texts& operator=(Texts&& other) noexcept;

    // The number of `text`, adding it when absent.
    uint32_t intern(std::string_view text);
    // The number of `text`, or none; never adds nor allocates.
    std::optional<uint32_t> find(std::string_view text) const;
    // Starts fetching the index slot where `text` is looked for.
    void prefetch(std::string_view text) const noexcept;
    size_t size() const { return views_.size(); }
    // Room for `more` further texts without growing the list or the index.
    void reserve(size_t more);
    // Frees the index; the texts and their numbers stay.
    void release_index();
    // Files every text in a fresh index (after release_index).
    void restore_index();
    const std::string_view* data() const { return views_.data(); }
    std::string_view operator[](uint32_t n) const { return views_[n]; }

   private:
    std::string_view store(std::string_view text);
    void grow_index(size_t slots);

    std::vector<std::string_view> views_;
    // By hash, linear probing, at most 3/4 full: (hash tag << 32) | (text
    // number + 1); 0 is free.
    std::vector<uint64_t> index_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t block_left_ = 0;
    char* block_at_ = nullptr;
  };

  // The first components of the latest path found or added, at most
  // kRecentDepth of them and never its last one, with the path hash's state
  // after each. The next path that begins with the same components (another
  // member of the same instance) hashes, compares and stores only the rest:
  // its leading texts are neither hashed nor looked up again.
  static constexpr size_t kRecentDepth = 8;
  //
  // When a remembered component's text was first used by symbol
  // `fresh_first`, every path that holds that text is that symbol or a later
  // one: a path that shares the first `fresh_depth` components (the next
  // member of an instance just begun) is looked for among those few symbols
  // by text number, never in the index.
  static constexpr size_t kFreshScan = 32;
  struct Recent {
    std::array<uint32_t, kRecentDepth> ids{};             // text numbers
    std::array<siphash::SipHash13, kRecentDepth> after{};  // after[i]: state after component i
    size_t size = 0;
    size_t fresh_depth = 0;  // 0: no fresh text is remembered
    uint32_t fresh_first = 0;
  };

  // Builds the indexes freed by release_index again, filing the symbols in
  // id order as they were first filed.
  void restore_index();

  // Find-or-add of the path whose n components are at(0) .. at(n - 1).
  template <class At>
  SymId intern_path(size_t n, At&& at);

  // The symbol under `hash` for which is_equal(id) holds: in the index, then
  // among the pending symbols.
  template <class Eq>
  std::optional<SymId> find(uint64_t hash, Eq&& is_equal) const;
  // Files the pending symbols in the index, the slots of all of them fetched
  // together; the index has room for them.
  void file_pending() noexcept;

  uint64_t index_key(uint64_t hash) const { return remap_ ? remap_(hash) : hash; }
  PathView view(uint32_t n) const {
    const uint32_t begin = n == 0 ? 0 : ends_[n - 1];
    return PathView(texts_.data(), ids_.data() + begin, ends_[n] - begin);
  }
  PathView stored(SymId id) const;
  // Appends the path whose text numbers are in scratch_, which the caller
  // found absent, filed under its path hash.
  SymId add_scratch(uint64_t hash);

  template <class Seq>
  static void append_joined(std::string& out, const Seq& path, std::string_view sep) {
    bool first = true;
    for (auto&& c : path) {
      if (!first) out += sep;
      first = false;
      out += std::string_view(c);
    }
  }

  Texts texts_;
  std::vector<uint32_t> ids_;          // every path's text numbers, end to end
  std::vector<uint32_t> ends_;         // path n ends at ids_[ends_[n]], path n + 1 starts there
  std::vector<uint32_t> scratch_;      // the text numbers of a path being added
  Recent recent_;
  HashIndex by_hash_;
  // The latest symbols are filed in by_hash_ kPending at a time, so that the
  // index's cache misses of a run of new symbols overlap instead of coming
  // one after another; until then their path hashes wait here, those of
  // symbols size() - pending_ .. size() - 1 in order.
  static constexpr size_t kPending = 16;
  std::array<uint64_t, kPending> pending_hash_{};
  size_t pending_ = 0;
  KeyRemap remap_ = nullptr;
  bool index_released_ = false;  // by_hash_ and the text index are empty
};

}  // namespace kivo_core::sym
