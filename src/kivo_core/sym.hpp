// Symbols: the interning table that turns a symbol path (a list of texts such
// as pump, inlet, p) into a dense SymId, keyed by a SipHash-1-3 path hash.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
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

// The table never removes or changes an entry, so a SymId stays valid for the
// life of the table that issued it. Reads are const; the find-or-add
// operations (intern, intern_strs, intern_refs) need exclusive access.
// References returned by path() stay valid until the next find-or-add.
class Symbols {
 public:
  Symbols() = default;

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

  // Find-or-add taking an owned path: on a miss the argument itself is moved
  // into the table.
  SymId intern(std::vector<std::string> components);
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

  // Find-or-add of a list of borrowed texts; copies only on a miss.
  SymId intern_refs(std::span<const std::string_view> components);

  size_t size() const { return paths_.size(); }
  bool empty() const { return paths_.empty(); }

  // All paths; element n is the path of symbol n.
  const std::vector<std::vector<std::string>>& paths() const { return paths_; }
  // The path of one symbol; an identifier beyond the table is an internal
  // error (std::logic_error).
  const std::vector<std::string>& path(SymId id) const;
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
    for (size_t i = 0; i < paths_.size(); ++i) {
      buf.clear();
      append_joined(buf, paths_[i], "__");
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
  // deletions. Most hashes name exactly one symbol, so each slot holds one
  // (hash, id) pair and the symbols sharing a hash are the slots with that hash
  // along its probe run, in insertion order: a later insertion always lands
  // further along the run, and growing re-inserts every run in its order.
  class HashIndex {
   public:
    // The first symbol under `hash` for which is_equal(id) holds.
    template <class Eq>
    std::optional<SymId> find(uint64_t hash, Eq&& is_equal) const;
    // Makes room for one more entry so that the following insert cannot throw.
    void reserve_one();
    // Files id under hash, after the symbols already there; reserve_one first.
    void insert(uint64_t hash, SymId id) noexcept;
    std::vector<SymId> list(uint64_t hash) const;

   private:
    struct Slot {
      uint64_t hash = 0;
      uint32_t id_plus_one = 0;  // 0: the slot is free (so ids go up to 2^32 - 2)
    };
    void place(uint64_t hash, uint32_t id_plus_one) noexcept;

    std::vector<Slot> slots_;  // empty or a power of two, at most 3/4 full
    size_t used_ = 0;
  };

  uint64_t index_key(uint64_t hash) const { return remap_ ? remap_(hash) : hash; }
  const std::vector<std::string>& stored(SymId id) const;
  // Appends a path that the caller found absent, filed under its path hash.
  SymId add(uint64_t hash, std::vector<std::string> components);

  static void append_joined(std::string& out, const std::vector<std::string>& path,
                            std::string_view sep);

  std::vector<std::vector<std::string>> paths_;
  HashIndex by_hash_;
  KeyRemap remap_ = nullptr;
};

}  // namespace kivo_core::sym
