// OrderedMap and OrderedSet: hash containers that iterate in insertion order,
// so that nothing observable in the flat model depends on hash order.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/sym.hpp"

namespace kivo_flat::flat::ordered {

// A symbol path as a key: one text per segment.
using Path = std::vector<std::string>;

// The path hash of the symbol table (fixed key, so equal in every process).
// Transparent: a borrowed span of segments finds a Path key without a copy.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::span<const std::string> p) const noexcept {
    return static_cast<size_t>(kivo_core::sym::Symbols::hash_path(p).first);
  }
  size_t operator()(const Path& p) const noexcept { return (*this)(std::span<const std::string>(p)); }
};
struct PathEq {
  using is_transparent = void;
  bool operator()(std::span<const std::string> a, std::span<const std::string> b) const noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
};

// Entries live in a vector in insertion order; a hash index maps each key to
// its slot. Erasing leaves an empty slot (so erase is O(1) and keeps the
// order of the others); the slots are compacted once more than half are
// empty. Inserting a key that was erased appends it at the end.
//
// The index is one flat open-addressing table (linear probing, at most 70 %
// full) of 32-bit slot numbers, each with 32 bits of its key's mixed hash:
// no heap node and no second copy of the key per entry, a probe compares
// keys only when the hash bits agree, and growing the table never hashes a
// key again. Erasing from the table shifts the following run back, so there
// are no tombstones.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class OrderedMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;

 private:
  using Slots = std::vector<std::optional<value_type>>;

  template <bool Const>
  class Iter {
    using SlotIt = std::conditional_t<Const, typename Slots::const_iterator, typename Slots::iterator>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = OrderedMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iter() = default;
    Iter(SlotIt it, SlotIt end) : it_(it), end_(end) { skip(); }
    // A mutable iterator converts to a const one.
    template <bool C = Const, class = std::enable_if_t<C>>
    Iter(const Iter<false>& o) : it_(o.it_), end_(o.end_) {}

    reference operator*() const { return **it_; }
    pointer operator->() const { return &**it_; }
    Iter& operator++() {
      ++it_;
      skip();
      return *this;
    }
    Iter operator++(int) {
      Iter t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.it_ == b.it_; }

   private:
    friend class OrderedMap;
    template <bool>
    friend class Iter;
    void skip() {
      while (it_ != end_ && !it_->has_value()) ++it_;
    }
    SlotIt it_{};
    SlotIt end_{};
  };

 public:
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  OrderedMap() = default;
  OrderedMap(const OrderedMap&) = default;
  OrderedMap(OrderedMap&& other) noexcept
      : slots_(std::move(other.slots_)), table_(std::move(other.table_)), live_(std::exchange(other.live_, 0)) {
    other.slots_.clear();
    other.table_.clear();
  }
  // Copy-and-swap: the slots hold `const K` and cannot be assigned in place.
  OrderedMap& operator=(const OrderedMap& other) {
    if (this != &other) {
      OrderedMap copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  OrderedMap& operator=(OrderedMap&& other) noexcept {
    if (this != &other) {
      slots_ = std::move(other.slots_);
      table_ = std::move(other.table_);
      live_ = std::exchange(other.live_, 0);
      other.slots_.clear();
      other.table_.clear();
    }
    return *this;
  }

  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  // The entries the map holds before its lists grow (erased ones count too).
  size_t capacity() const { return slots_.capacity(); }
  void reserve(size_t n) {
    slots_.reserve(n);
    reserve_index(n);
  }
  void clear() {
    slots_.clear();
    std::fill(table_.begin(), table_.end(), Bucket{});
    live_ = 0;
  }

  iterator begin() { return iterator(slots_.begin(), slots_.end()); }
  iterator end() { return iterator(slots_.end(), slots_.end()); }
  const_iterator begin() const { return const_iterator(slots_.cbegin(), slots_.cend()); }
  const_iterator end() const { return const_iterator(slots_.cend(), slots_.cend()); }

  iterator find(const K& key) {
    const uint32_t p = find_pos(key);
    if (p == kNone) return end();
    return iterator(slots_.begin() + static_cast<std::ptrdiff_t>(p), slots_.end());
  }
  const_iterator find(const K& key) const {
    const uint32_t p = find_pos(key);
    if (p == kNone) return end();
    return const_iterator(slots_.cbegin() + static_cast<std::ptrdiff_t>(p), slots_.cend());
  }
  bool contains(const K& key) const { return find_pos(key) != kNone; }
  size_t count(const K& key) const { return contains(key) ? 1 : 0; }

  // The value of a key, or nullptr.
  // Lookup by a key of another type, when Hash and Eq are transparent.
  template <class Q, class H = Hash, class = typename H::is_transparent>
  const V* get_as(const Q& key) const {
    const uint32_t p = find_pos(key);
    return p == kNone ? nullptr : &slots_[p]->second;
  }

  V* get(const K& key) {
    const uint32_t p = find_pos(key);
    return p == kNone ? nullptr : &slots_[p]->second;
  }
  const V* get(const K& key) const {
    const uint32_t p = find_pos(key);
    return p == kNone ? nullptr : &slots_[p]->second;
  }

  V& at(const K& key) {
    V* v = get(key);
    if (!v) throw std::out_of_range("OrderedMap::at: key not present");
    return *v;
  }
  const V& at(const K& key) const {
    const V* v = get(key);
    if (!v) throw std::out_of_range("OrderedMap::at: key not present");
    return *v;
  }

  // Inserts (key, V(args...)) unless the key is present; a present key keeps
  // its value and its place.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    const uint32_t tag = tag_of(key);
    if (const size_t b = find_bucket(key, tag); b != kNoBucket) {
      return {iterator(slots_.begin() + static_cast<std::ptrdiff_t>(table_[b].pos), slots_.end()), false};
    }
    if (slots_.size() >= kNone) throw std::length_error("OrderedMap: too many entries");
    // The table grows first: if the entry's construction then throws, the
    // table holds the same entries as before, only with more room.
    reserve_index(live_ + 1);
    slots_.emplace_back(std::in_place, std::piecewise_construct, std::forward_as_tuple(key),
                        std::forward_as_tuple(std::forward<Args>(args)...));
    place(Bucket{static_cast<uint32_t>(slots_.size() - 1), tag});
    ++live_;
    return {iterator(slots_.end() - 1, slots_.end()), true};
  }
  std::pair<iterator, bool> insert(value_type kv) { return try_emplace(kv.first, std::move(kv.second)); }
  std::pair<iterator, bool> emplace(const K& key, V value) { return try_emplace(key, std::move(value)); }

  // Sets the value of a key; a present key keeps its place.
  template <class M>
  std::pair<iterator, bool> insert_or_assign(const K& key, M&& value) {
    auto r = try_emplace(key, std::forward<M>(value));
    if (!r.second) r.first->second = std::forward<M>(value);
    return r;
  }

  V& operator[](const K& key) { return try_emplace(key).first->second; }

  size_t erase(const K& key) {
    const size_t b = find_bucket(key, tag_of(key));
    if (b == kNoBucket) return 0;
    slots_[table_[b].pos].reset();
    unplace(b);
    --live_;
    if (slots_.size() > 16 && live_ * 2 < slots_.size()) compact();
    return 1;
  }

  // Same keys with equal values, in the same order.
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    if (a.size() != b.size()) return false;
    auto j = b.begin();
    for (const auto& kv : a) {
      if (!(Eq{}(kv.first, j->first) && kv.second == j->second)) return false;
      ++j;
    }
    return true;
  }

 private:
  // One index entry: the entry's slot and 32 bits of its key's mixed hash.
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr size_t kNoBucket = SIZE_MAX;
  struct Bucket {
    uint32_t pos = kNone;
    uint32_t tag = 0;
  };

  // Fibonacci mixing spreads even an identity hash (small integer ids) over
  // the whole table. The mixing moves blocks of kBlock consecutive hash
  // values as a whole and keeps their order inside the block, so that keys
  // numbered close together (the symbols of one instance, entered one after
  // another) share a few cache lines of the table instead of one random line
  // each; hashes that are already random are as spread as before. A tag is
  // the block's mixed bits above the hash's low kBlockBits bits; the home
  // bucket (home()) takes the block part from the top of the mixed bits,
  // where consecutive blocks land evenly apart at every table size, so that
  // the blocks of a run of ids seldom overlap one another.
  static constexpr unsigned kBlockBits = 4;
  template <class Q>
  static uint32_t tag_of(const Q& key) noexcept {
    const uint64_t h = static_cast<uint64_t>(Hash{}(key));
    const auto block = static_cast<uint32_t>(((h >> kBlockBits) * 0x9E3779B97F4A7C15ull) >> 32);
    return (block & ~kLow) | (static_cast<uint32_t>(h) & kLow);
  }
  static constexpr uint32_t kLow = (uint32_t{1} << kBlockBits) - 1;

  // The first bucket to probe for a tag in a table of 2^k buckets: the top
  // k - kBlockBits bits of the tag, then its kBlockBits low bits.
  size_t home(uint32_t tag) const noexcept {
    const size_t mask = table_.size() - 1;
    const auto k = static_cast<unsigned>(std::countr_zero(table_.size()));
    const uint64_t t = tag;
    return static_cast<size_t>(((t >> (32 + kBlockBits - k)) << kBlockBits) | (t & kLow)) & mask;
  }

  // The bucket holding `key` (whose tag is `tag`), or kNoBucket.
  template <class Q>
  size_t find_bucket(const Q& key, uint32_t tag) const {
    if (live_ == 0) return kNoBucket;
    const size_t mask = table_.size() - 1;
    for (size_t i = home(tag);; i = (i + 1) & mask) {
      const Bucket& b = table_[i];
      if (b.pos == kNone) return kNoBucket;
      if (b.tag == tag && Eq{}(slots_[b.pos]->first, key)) return i;
    }
  }
  template <class Q>
  uint32_t find_pos(const Q& key) const {
    const size_t b = find_bucket(key, tag_of(key));
    return b == kNoBucket ? kNone : table_[b].pos;
  }

  // Puts an entry known to be absent into the first free bucket of its run.
  void place(Bucket e) noexcept {
    const size_t mask = table_.size() - 1;
    size_t i = home(e.tag);
    while (table_[i].pos != kNone) i = (i + 1) & mask;
    table_[i] = e;
  }

  // Empties bucket `i`, moving back each later entry of the run that may
  // take the freed bucket (its home bucket is not between the gap and it).
  void unplace(size_t i) noexcept {
    const size_t mask = table_.size() - 1;
    for (size_t j = (i + 1) & mask; table_[j].pos != kNone; j = (j + 1) & mask) {
      const size_t h = home(table_[j].tag);
      if (((j - h) & mask) >= ((j - i) & mask)) {
        table_[i] = table_[j];
        i = j;
      }
    }
    table_[i] = Bucket{};
  }

  // Grows the table, if need be, to hold `n` entries at most 70 % full.
  void reserve_index(size_t n) {
    if (n * 10 <= table_.size() * 7) return;
    size_t cap = std::max<size_t>(table_.size(), 8);
    while (n * 10 > cap * 7) cap *= 2;
    std::vector<Bucket> old(cap);
    old.swap(table_);
    for (const Bucket& e : old) {
      if (e.pos != kNone) place(e);
    }
  }

  void compact() {
    std::vector<uint32_t> moved_to(slots_.size(), kNone);
    Slots kept;
    kept.reserve(live_);
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i]) continue;
      moved_to[i] = static_cast<uint32_t>(kept.size());
      kept.emplace_back(std::move(slots_[i]));
    }
    for (Bucket& e : table_) {
      if (e.pos != kNone) e.pos = moved_to[e.pos];
    }
    slots_ = std::move(kept);
  }

  Slots slots_;
  std::vector<Bucket> table_;  // empty, or a power of two of buckets
  size_t live_ = 0;
};

// A set that iterates in insertion order.
template <class K, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class OrderedSet {
  struct Unit {
    friend bool operator==(Unit, Unit) { return true; }
  };
  using Map = OrderedMap<K, Unit, Hash, Eq>;

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = K;
    using difference_type = std::ptrdiff_t;
    using reference = const K&;
    using pointer = const K*;

    const_iterator() = default;
    explicit const_iterator(typename Map::const_iterator it) : it_(it) {}
    const K& operator*() const { return it_->first; }
    const K* operator->() const { return &it_->first; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++it_;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.it_ == b.it_; }

   private:
    typename Map::const_iterator it_;
  };
  using iterator = const_iterator;

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  size_t capacity() const { return map_.capacity(); }
  void reserve(size_t n) { map_.reserve(n); }
  void clear() { map_.clear(); }
  const_iterator begin() const { return const_iterator(map_.begin()); }
  const_iterator end() const { return const_iterator(map_.end()); }
  bool contains(const K& k) const { return map_.contains(k); }
  size_t count(const K& k) const { return map_.count(k); }
  // True when the key was new.
  bool insert(const K& k) { return map_.try_emplace(k).second; }
  size_t erase(const K& k) { return map_.erase(k); }
  friend bool operator==(const OrderedSet& a, const OrderedSet& b) { return a.map_ == b.map_; }

 private:
  Map map_;
};

}  // namespace kivo_flat::flat::ordered
