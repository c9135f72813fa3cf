// NameMap: a lookup table that remembers the order in which its keys were
// first entered, so that every walk over a name table of the resolved model
// set follows insertion order and never the order of a hash table.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo_core/text_hash.hpp"

namespace kivo_hir {

// Hash of texts that also accepts string views, so lookups by view copy
// nothing.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class K>
using NameMapHash = std::conditional_t<std::is_same_v<K, std::string>, TextHash, std::hash<K>>;

template <class K, class V, class Hash = NameMapHash<K>>
class NameMap {
 public:
  using Entry = std::pair<K, V>;

  // The value entered for `key`, or null.
  template <class Q>
  const V* find(const Q& key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  template <class Q>
  bool contains(const Q& key) const {
    return index_.find(key) != index_.end();
  }

  // Enters `key` with `value`, or replaces the value of a key already
  // present; a replaced key keeps its place in the order.
  void insert_or_assign(K key, V value) {
    const auto it = index_.find(key);
    if (it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
  }

  // Enters `key` with `value` unless it is present; true when entered.
  bool try_emplace(K key, V value) {
    if (index_.find(key) != index_.end()) return false;
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
    return true;
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    entries_.clear();
    index_.clear();
  }

  // Entries in the order their keys were first entered.
  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<K, size_t, Hash, std::equal_to<>> index_;
};

}  // namespace kivo_hir

namespace kivo_hir {

// An open-addressing table of positions in some list of named records,
// keyed by the names the positions denote: slots hold a hash tag and the
// position only, names are read through a `name_at(pos)` callback, so the
// list may grow and move while it is indexed. One flat array, no node per
// entry: lookups over large lists stay within few cache lines.
class PositionTable {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  size_t size() const { return size_; }

  // Room for `n` entries without growing.
  void reserve(size_t n) {
    if (n * 2 > slots_.size()) rehash(n * 2);
  }

  // The position entered for `name`, or kAbsent.
  template <class NameAt>
  uint32_t find(std::string_view name, const NameAt& name_at) const {
    if (slots_.empty()) return kAbsent;
    const uint32_t tag = tag_of(name);
    for (size_t i = tag & mask(); slots_[i] != 0; i = (i + 1) & mask()) {
      const uint32_t pos = static_cast<uint32_t>(slots_[i]) - 1;
      if (static_cast<uint32_t>(slots_[i] >> 32) == tag && name_at(pos) == name) return pos;
    }
    return kAbsent;
  }

  // Asks for the slot a find or insert of `name` starts at, ahead of that
  // call: over a large table nearly every probe waits for memory, and a loop
  // that asks a few names ahead overlaps those waits. Only a hint.
  void prefetch(std::string_view name) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[tag_of(name) & mask()]);
  }

  // Enters `pos` for `name` unless the name is present; the position now
  // entered for the name, and whether it was added.
  template <class NameAt>
  std::pair<uint32_t, bool> insert(std::string_view name, uint32_t pos, const NameAt& name_at) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(std::max<size_t>(16, slots_.size() * 2));
    const uint32_t tag = tag_of(name);
    size_t i = tag & mask();
    for (; slots_[i] != 0; i = (i + 1) & mask()) {
      const uint32_t old = static_cast<uint32_t>(slots_[i]) - 1;
      if (static_cast<uint32_t>(slots_[i] >> 32) == tag && name_at(old) == name) return {old, false};
    }
    slots_[i] = slot(tag, pos);
    ++size_;
    return {pos, true};
  }

  // Enters `pos` for `name`, replacing the position entered before.
  template <class NameAt>
  void assign(std::string_view name, uint32_t pos, const NameAt& name_at) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(std::max<size_t>(16, slots_.size() * 2));
    const uint32_t tag = tag_of(name);
    size_t i = tag & mask();
    for (; slots_[i] != 0; i = (i + 1) & mask()) {
      const uint32_t old = static_cast<uint32_t>(slots_[i]) - 1;
      if (static_cast<uint32_t>(slots_[i] >> 32) == tag && name_at(old) == name) break;
    }
    if (slots_[i] == 0) ++size_;
    slots_[i] = slot(tag, pos);
  }

 private:
  // Read in place in a few loads: names are mostly short, and a library
  // hash call per lookup would cost more than the lookup's probes.
  static uint32_t tag_of(std::string_view name) { return static_cast<uint32_t>(kivo_core::short_text_hash(name)); }
  static uint64_t slot(uint32_t tag, uint32_t pos) {
    return (static_cast<uint64_t>(tag) << 32) | (static_cast<uint64_t>(pos) + 1);
  }
  size_t mask() const { return slots_.size() - 1; }

  // Grows to a power of two of at least `want` slots; the tag alone places
  // an entry, so no name is read.
  void rehash(size_t want) {
    size_t n = 16;
    while (n < want) n *= 2;
    if (n <= slots_.size()) return;
    std::vector<uint64_t> old(n, 0);
    old.swap(slots_);
    for (uint64_t s : old) {
      if (s == 0) continue;
      size_t i = static_cast<uint32_t>(s >> 32) & mask();
      while (slots_[i] != 0) i = (i + 1) & mask();
      slots_[i] = s;
    }
  }

  std::vector<uint64_t> slots_;
  size_t size_ = 0;
};

}  // namespace kivo_hir
