// NameMap: a lookup table that remembers the order in which its keys were
// first entered, so that every walk over a name table of the resolved model
// set follows insertion order and never the order of a hash table.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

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
