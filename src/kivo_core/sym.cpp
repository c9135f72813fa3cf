// The symbol interning table: find by path, list or dotted name, find-or-add,
// and reading names back.
#include "kivo_core/sym.hpp"

#include "kivo_core/text_hash.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <fmt/format.h>

namespace kivo_core::sym {

namespace {

// Walks the pieces of a dotted name between the "." separators without
// copying: "a..b" has the pieces a, "", b and "" has the one piece "".
template <class F>
void for_each_piece(std::string_view dotted, F&& f) {
  for (;;) {
    const size_t dot = dotted.find('.');
    if (dot == std::string_view::npos) {
      f(dotted);
      return;
    }
    f(dotted.substr(0, dot));
    dotted.remove_prefix(dot + 1);
  }
}

// Whether the stored path equals the given texts, component by component.
template <class Given>
bool same_components(PathView stored, const Given& given) {
  if (stored.size() != given.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (stored[i] != std::string_view(given[i])) return false;
  }
  return true;
}

// The text table's hash of one component (not the path hash).
inline uint64_t text_hash(std::string_view text) { return short_text_hash(text); }

// A text-index slot: the high half of the text's hash above its number + 1
// (0 marks a free slot). The same half chooses the home slot, so growing the
// index re-files every slot from the slot alone, without reading any text.
uint32_t slot_tag(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }
uint64_t index_slot(uint32_t tag, uint32_t n) {
  return (static_cast<uint64_t>(tag) << 32) | (static_cast<uint64_t>(n) + 1);
}

constexpr size_t kTextBlock = 64 * 1024;

// Frees a large table's storage and gives its whole pages back to the
// system at once: the allocator keeps a freed block of some MB among the
// live ones, resident until a trim, which would give back every other free
// page too (and have the next stages fault them in again). The pages are
// dropped before the block is freed; the allocator writes only into its
// first and last bytes, which are left alone.
template <class T>
void free_giving_back(std::vector<T>& v) {
#if defined(__linux__)
  constexpr size_t kPage = 4096;
  constexpr size_t kWorthIt = size_t{1} << 20;
  const size_t bytes = v.capacity() * sizeof(T);
  if (bytes >= kWorthIt) {
    const auto at = reinterpret_cast<uintptr_t>(v.data());
    const uintptr_t first = (at + kPage) & ~(kPage - 1);
    const uintptr_t last = (at + bytes - kPage) & ~(kPage - 1);
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
#endif
  std::vector<T>().swap(v);
}


// Room for `more` further elements, growing geometrically (a plain reserve
// of the exact size would copy the whole vector on every append). The check
// is inline and the growth out of line: nearly every call finds room.
template <class T>
[[gnu::noinline]] void grow_more(std::vector<T>& v, size_t more) {
  v.reserve(std::max(v.size() + more, v.capacity() * 2 + 16));
}
template <class T>
inline void reserve_more(std::vector<T>& v, size_t more) {
  if (v.size() + more > v.capacity()) grow_more(v, more);
}

// Room for `more` further elements when that is more than the capacity
// (for sizes known ahead): exactly that many, or twice the capacity when
// that is more, so that many reservations in a row do not each copy.
template <class T>
void reserve_exact(std::vector<T>& v, size_t more) {
  if (v.size() + more > v.capacity()) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

}  // namespace

// ---- HashIndex ----

template <class Eq>
std::optional<SymId> Symbols::HashIndex::find(uint64_t hash, Eq&& is_equal) const {
  if (slots_.empty()) return std::nullopt;
  const size_t n = slots_.size();
  const uint32_t bits = static_cast<uint32_t>(hash);
  // The table is never full, so every run ends at a free slot.
  for (size_t i = home_slot(bits, n);; i = next_slot(i, n)) {
    const Slot& s = slots_[i];
    if (s.id_plus_one == 0) return std::nullopt;
    if (s.bits == bits) {
      const SymId id(s.id_plus_one - 1);
      if (is_equal(id)) return id;
    }
  }
}

void Symbols::HashIndex::reserve(size_t more) {
  if ((used_ + more) * 4 <= slots_.size() * 3) return;
  const size_t grown = grown_slots(used_ + more, slots_.size(), 16);
  // Home slots come from 32 hash bits, so the table stops at 2^32 slots
  // (over three thousand million symbols).
  if (grown > (size_t{1} << 32)) throw std::length_error("symbol table: too many symbols");
  // Allocate before touching the current slots, so a failure leaves them intact.
  std::vector<Slot> old(grown);
  old.swap(slots_);  // `old` now holds the previous slots
  if (old.empty()) return;
  // Start the re-insertion just after a free slot: no run spans a free slot,
  // so every run is visited front to back (even one that wraps around the
  // end), and symbols sharing a hash keep their order in the new table.
  size_t start = 0;
  while (old[start].id_plus_one != 0) ++start;
  for (size_t k = 1, i = start; k <= old.size(); ++k) {
    i = next_slot(i, old.size());
    const Slot& s = old[i];
    if (s.id_plus_one != 0) place(s.bits, s.id_plus_one);
  }
}

void Symbols::HashIndex::release() {
  free_giving_back(slots_);
  used_ = 0;
}

void Symbols::HashIndex::insert(uint64_t hash, SymId id) noexcept {
  place(static_cast<uint32_t>(hash), id.value + 1);
  ++used_;
}

void Symbols::HashIndex::prefetch(uint64_t hash) const noexcept {
  __builtin_prefetch(&slots_[home_slot(static_cast<uint32_t>(hash), slots_.size())], 1);
}

void Symbols::HashIndex::place(uint32_t bits, uint32_t id_plus_one) noexcept {
  const size_t n = slots_.size();
  size_t i = home_slot(bits, n);
  while (slots_[i].id_plus_one != 0) i = next_slot(i, n);
  slots_[i] = Slot{bits, id_plus_one};
}

// ---- Texts ----

Symbols::Texts::Texts(const Texts& other) { *this = other; }

Symbols::Texts& Symbols::Texts::operator=(const Texts& other) {
  if (this == &other) return *this;
  Texts copy;
  copy.views_.reserve(other.views_.size());
  for (std::string_view v : other.views_) copy.views_.push_back(copy.store(v));
  copy.index_ = other.index_;  // the same texts under the same numbers
  *this = std::move(copy);
  return *this;
}

Symbols::Texts::Texts(Texts&& other) noexcept { *this = std::move(other); }

Symbols::Texts& Symbols::Texts::operator=(Texts&& other) noexcept {
  if (this == &other) return *this;
  views_ = std::move(other.views_);
  index_ = std::move(other.index_);
  blocks_ = std::move(other.blocks_);
  block_left_ = std::exchange(other.block_left_, 0);
  block_at_ = std::exchange(other.block_at_, nullptr);
  other.views_.clear();
  other.index_.clear();
  other.blocks_.clear();
  return *this;
}

std::string_view Symbols::Texts::store(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > block_left_) {
    if (text.size() * 4 > kTextBlock) {
      // A long text gets a block of its own; the current block stays open.
      blocks_.push_back(std::make_unique<char[]>(text.size()));
      std::memcpy(blocks_.back().get(), text.data(), text.size());
      return {blocks_.back().get(), text.size()};
    }
    blocks_.push_back(std::make_unique<char[]>(kTextBlock));
    block_at_ = blocks_.back().get();
    block_left_ = kTextBlock;
  }
  char* at = block_at_;
  std::memcpy(at, text.data(), text.size());
  block_at_ += text.size();
  block_left_ -= text.size();
  return {at, text.size()};
}

void Symbols::Texts::grow_index(size_t slots) {
  // Home slots come from 32 hash bits, so the index stops at 2^32 slots.
  if (slots > (size_t{1} << 32)) throw std::length_error("symbol table: too many texts");
  std::vector<uint64_t> bigger(slots, 0);
  for (const uint64_t slot : index_) {
    if (slot == 0) continue;
    size_t i = home_slot(static_cast<uint32_t>(slot >> 32), slots);
    while (bigger[i] != 0) i = next_slot(i, slots);
    bigger[i] = slot;
  }
  index_.swap(bigger);
}

std::optional<uint32_t> Symbols::Texts::find(std::string_view text) const {
  if (index_.empty()) return std::nullopt;
  const size_t slots = index_.size();
  const uint32_t tag = slot_tag(text_hash(text));
  for (size_t i = home_slot(tag, slots); index_[i] != 0; i = next_slot(i, slots)) {
    if (static_cast<uint32_t>(index_[i] >> 32) != tag) continue;
    const uint32_t n = static_cast<uint32_t>(index_[i]) - 1;
    if (views_[n] == text) return n;
  }
  return std::nullopt;
}

void Symbols::Texts::prefetch(std::string_view text) const noexcept {
  if (index_.empty()) return;
  __builtin_prefetch(&index_[home_slot(slot_tag(text_hash(text)), index_.size())], 1);
}

void Symbols::Texts::reserve(size_t more) {
  reserve_exact(views_, more);
  const size_t texts = views_.size() + more;
  if (texts * 4 > index_.size() * 3) grow_index(grown_slots(texts, index_.size(), 64));
}

void Symbols::Texts::release_index() { free_giving_back(index_); }

void Symbols::Texts::restore_index() {
  std::vector<uint64_t> fresh(grown_slots(views_.size(), 0, 64), 0);
  const size_t slots = fresh.size();
  for (size_t n = 0; n < views_.size(); ++n) {
    const uint32_t tag = slot_tag(text_hash(views_[n]));
    size_t i = home_slot(tag, slots);
    while (fresh[i] != 0) i = next_slot(i, slots);
    fresh[i] = index_slot(tag, static_cast<uint32_t>(n));
  }
  index_.swap(fresh);
}

uint32_t Symbols::Texts::intern(std::string_view text) {
  if ((views_.size() + 1) * 4 > index_.size() * 3) grow_index(grown_slots(views_.size() + 1, index_.size(), 64));
  const size_t slots = index_.size();
  const uint32_t tag = slot_tag(text_hash(text));
  size_t i = home_slot(tag, slots);
  // Slots of other texts are passed on their tag alone, without reading the
  // text, so a probe run costs one cache line until the match.
  for (; index_[i] != 0; i = next_slot(i, slots)) {
    if (static_cast<uint32_t>(index_[i] >> 32) != tag) continue;
    const uint32_t n = static_cast<uint32_t>(index_[i]) - 1;
    if (views_[n] == text) return n;
  }
  reserve_more(views_, 1);  // may throw before anything changes
  const uint32_t n = static_cast<uint32_t>(views_.size());
  views_.push_back(store(text));
  index_[i] = index_slot(tag, n);
  return n;
}

// ---- Symbols ----

Symbols& Symbols::operator=(Symbols&& other) noexcept {
  if (this == &other) return *this;
  texts_ = std::move(other.texts_);
  ids_ = std::move(other.ids_);
  ends_ = std::move(other.ends_);
  scratch_ = std::move(other.scratch_);
  recent_ = other.recent_;
  by_hash_ = std::move(other.by_hash_);
  pending_hash_ = other.pending_hash_;
  pending_ = std::exchange(other.pending_, 0);
  remap_ = other.remap_;
  index_released_ = std::exchange(other.index_released_, false);
  other.ids_.clear();
  other.ends_.clear();
  other.scratch_.clear();
  other.recent_ = Recent();
  other.by_hash_ = HashIndex();
  return *this;
}

void Symbols::reserve(size_t symbols, size_t components, size_t texts) {
  if (index_released_) restore_index();
  reserve_exact(ids_, components);
  reserve_exact(ends_, symbols);
  // The pending symbols are filed before the ones to come.
  by_hash_.reserve(pending_ + symbols);
  texts_.reserve(texts);
}

void Symbols::release_index() {
  by_hash_.release();
  pending_ = 0;
  texts_.release_index();
  // The next find-or-add starts with nothing remembered, as in a new table.
  recent_ = Recent();
  index_released_ = true;
}

void Symbols::restore_index() {
  texts_.restore_index();
  by_hash_.reserve(size());
  for (uint32_t n = 0; n < size(); ++n) by_hash_.insert(index_key(hash_path(view(n)).first), SymId(n));
  index_released_ = false;
}

PathView Symbols::stored(SymId id) const {
  if (id.value >= size()) {
    throw std::logic_error(fmt::format(
        "internal error: symbol {} is beyond the symbol table of {} symbols", id.value, size()));
  }
  return view(id.value);
}

std::optional<SymId> Symbols::lookup(std::span<const std::string> components) const {
  const uint64_t hash = hash_path(components).first;
  return find(hash, [&](SymId id) { return same_components(stored(id), components); });
}

std::optional<SymId> Symbols::lookup(std::span<const std::string_view> components) const {
  const uint64_t hash = hash_path(components).first;
  return find(hash, [&](SymId id) { return same_components(stored(id), components); });
}

std::optional<SymId> Symbols::probe(std::string_view dotted) const {
  siphash::SipHash13 h;
  size_t count = 0;
  for_each_piece(dotted, [&](std::string_view piece) {
    h.write(piece);
    h.write_u8(0xFF);
    ++count;
  });
  return find(h.finish(), [&](SymId id) {
    const PathView path = stored(id);
    if (path.size() != count) return false;
    size_t i = 0;
    bool equal = true;
    for_each_piece(dotted, [&](std::string_view piece) {
      equal = equal && path[i++] == piece;
    });
    return equal;
  });
}

template <class Eq>
std::optional<SymId> Symbols::find(uint64_t hash, Eq&& is_equal) const {
  if (index_released_) {
    // No index: the first symbol in id order whose path is the one sought
    // (a path is held once, so it is the symbol the index would give).
    for (uint32_t n = 0; n < size(); ++n) {
      if (is_equal(SymId(n))) return SymId(n);
    }
    return std::nullopt;
  }
  if (auto found = by_hash_.find(index_key(hash), is_equal)) return found;
  if (pending_ == 0) return std::nullopt;
  const uint32_t first_pending = static_cast<uint32_t>(size() - pending_);
  for (size_t k = 0; k < pending_; ++k) {
    const SymId id(first_pending + static_cast<uint32_t>(k));
    if (pending_hash_[k] == hash && is_equal(id)) return id;
  }
  return std::nullopt;
}

void Symbols::file_pending() noexcept {
  for (size_t k = 0; k < pending_; ++k) by_hash_.prefetch(index_key(pending_hash_[k]));
  const uint32_t first_pending = static_cast<uint32_t>(size() - pending_);
  for (size_t k = 0; k < pending_; ++k)
    by_hash_.insert(index_key(pending_hash_[k]), SymId(first_pending + static_cast<uint32_t>(k)));
  pending_ = 0;
}

SymId Symbols::add_scratch(uint64_t hash) {
  // Room everywhere first: once the path is appended nothing may throw, or
  // the symbol would be missing from its hash list.
  if (pending_ == kPending) {
    by_hash_.reserve(kPending);
    file_pending();
  }
  reserve_more(ids_, scratch_.size());
  reserve_more(ends_, 1);
  const SymId id(static_cast<uint32_t>(size()));
  ids_.insert(ids_.end(), scratch_.begin(), scratch_.end());
  ends_.push_back(static_cast<uint32_t>(ids_.size()));
  pending_hash_[pending_++] = hash;
  return id;
}

template <class At>
SymId Symbols::intern_path(size_t n, At&& at) {
  if (index_released_) restore_index();
  // The leading components shared with the latest path: compared as texts
  // (both sides are usually in cache), then taken by text number.
  size_t shared = 0;
  const size_t can_share = std::min(recent_.size, n);
  while (shared < can_share && texts_[recent_.ids[shared]] == std::string_view(at(shared))) ++shared;
  // Only the shared components stay remembered until this path is known.
  recent_.size = shared;
  if (shared < recent_.fresh_depth || size() - recent_.fresh_first > kFreshScan) recent_.fresh_depth = 0;
  // The components remembered for the next path: all but the last.
  const size_t keep = std::min(n == 0 ? 0 : n - 1, kRecentDepth);
  siphash::SipHash13 h = shared == 0 ? siphash::SipHash13() : recent_.after[shared - 1];
  for (size_t i = shared; i < n; ++i) {
    h.write(std::string_view(at(i)));
    h.write_u8(0xFF);
    if (i < keep) recent_.after[i] = h;
  }
  const uint64_t hash = h.finish();
  auto remember = [&](const uint32_t* ids) {
    std::copy(ids + shared, ids + std::max(keep, shared), recent_.ids.begin() + static_cast<std::ptrdiff_t>(shared));
    recent_.size = keep;
  };
  const auto shared_end = recent_.ids.begin() + static_cast<std::ptrdiff_t>(shared);
  // The text numbers of the path as far as its texts exist. A text the
  // table lacks means the path is absent: it is added without a search
  // (the first member of a new instance costs no probe of the index).
  scratch_.assign(recent_.ids.begin(), shared_end);
  // A path looked for in the index has its slot fetched while the texts
  // are looked up, so that a path that exists costs about one cache miss,
  // not two in a row. Some symbol is filed, so the index is not empty.
  const bool scan_fresh = recent_.fresh_depth != 0 && n - shared <= kRecentDepth;
  if (!scan_fresh && size() > pending_) by_hash_.prefetch(index_key(hash));
  size_t known = shared;
  for (; known < n; ++known) {
    const std::optional<uint32_t> t = texts_.find(std::string_view(at(known)));
    if (!t) break;
    scratch_.push_back(*t);
  }
  const auto is_path = [&](const PathView& path) {
    return path.size() == n && std::equal(scratch_.begin(), scratch_.end(), path.ids_);
  };
  if (known < n) {
    // Absent.
  } else if (scan_fresh) {
    // Only symbols from fresh_first on can hold the path; the candidates
    // are told apart by text number.
    for (uint32_t id = recent_.fresh_first; id < size(); ++id) {
      const PathView path = view(id);
      if (is_path(path)) {
        remember(path.ids_);
        return SymId(id);
      }
    }
  } else if (auto found = find(hash, [&](SymId id) { return is_path(stored(id)); })) {
    remember(stored(*found).ids_);
    return *found;
  }
  // The first remembered component whose text this path uses first; the
  // texts from the first absent one on are added in order.
  size_t new_text_at = kRecentDepth;
  for (size_t i = known; i < n; ++i) {
    const size_t texts_before = texts_.size();
    scratch_.push_back(texts_.intern(std::string_view(at(i))));
    if (texts_.size() != texts_before && i < keep && new_text_at == kRecentDepth) new_text_at = i;
  }
  const SymId id = add_scratch(hash);
  remember(scratch_.data());
  if (recent_.fresh_depth == 0 && new_text_at != kRecentDepth) {
    recent_.fresh_depth = new_text_at + 1;
    recent_.fresh_first = id.value;
  }
  return id;
}

SymId Symbols::intern(const std::vector<std::string>& components) {
  return intern_path(components.size(), [&](size_t i) -> std::string_view { return components[i]; });
}

SymId Symbols::intern(std::string_view component) {
  return intern_refs(std::span<const std::string_view>(&component, 1));
}

SymId Symbols::intern_strs(std::span<const std::string> prefix,
                           std::span<const std::string_view> more) {
  const size_t p = prefix.size();
  return intern_path(p + more.size(),
                     [&](size_t i) -> std::string_view { return i < p ? std::string_view(prefix[i]) : more[i - p]; });
}

SymId Symbols::intern_strs(PathView prefix, std::span<const std::string_view> more) {
  // The prefix may point into ids_, which may grow: its texts are read
  // before anything is added, and the texts themselves never move.
  const size_t p = prefix.size();
  return intern_path(p + more.size(), [&](size_t i) -> std::string_view { return i < p ? prefix[i] : more[i - p]; });
}

SymId Symbols::intern_refs(std::span<const std::string_view> components) {
  return intern_path(components.size(), [&](size_t i) { return components[i]; });
}

PathView Symbols::path(SymId id) const { return stored(id); }

std::vector<std::vector<std::string>> Symbols::paths() const {
  std::vector<std::vector<std::string>> out;
  out.reserve(size());
  for (uint32_t n = 0; n < size(); ++n) out.push_back(view(n).to_vector());
  return out;
}

std::string Symbols::dotted(SymId id) const {
  std::string out;
  append_joined(out, stored(id), ".");
  return out;
}

std::string Symbols::flat_name(SymId id) const {
  std::string out;
  append_joined(out, stored(id), "__");
  return out;
}

std::vector<std::pair<SymId, std::string>> Symbols::flat_names() const {
  std::vector<std::pair<SymId, std::string>> out;
  out.reserve(size());
  for_each_flat_name([&](SymId id, const std::string& name) { out.emplace_back(id, name); });
  return out;
}

std::vector<SymId> Symbols::by_hash(uint64_t hash) const {
  // The slots keep 32 bits of the hash; the rest is checked on the path.
  const uint64_t key = index_key(hash);
  std::vector<SymId> out;
  if (index_released_) {
    for (uint32_t n = 0; n < size(); ++n) {
      if (index_key(hash_path(view(n)).first) == key) out.push_back(SymId(n));
    }
    return out;
  }
  by_hash_.find(key, [&](SymId id) {
    if (index_key(hash_path(stored(id)).first) == key) out.push_back(id);
    return false;
  });
  // The pending symbols come after every filed one.
  const uint32_t first_pending = static_cast<uint32_t>(size() - pending_);
  for (size_t k = 0; k < pending_; ++k) {
    if (index_key(pending_hash_[k]) == key) out.push_back(SymId(first_pending + static_cast<uint32_t>(k)));
  }
  return out;
}

}  // namespace kivo_core::sym
