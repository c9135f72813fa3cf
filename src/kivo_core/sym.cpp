// The symbol interning table: find by path, list or dotted name, find-or-add,
// and reading names back.
#include "kivo_core/sym.hpp"

#include <stdexcept>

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

template <class Texts>
bool same_components(const std::vector<std::string>& stored, const Texts& given) {
  if (stored.size() != given.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (std::string_view(stored[i]) != std::string_view(given[i])) return false;
  }
  return true;
}

}  // namespace

// ---- HashIndex ----

template <class Eq>
std::optional<SymId> Symbols::HashIndex::find(uint64_t hash, Eq&& is_equal) const {
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  // The table is never full, so every run ends at a free slot.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.id_plus_one == 0) return std::nullopt;
    if (s.hash == hash) {
      const SymId id(s.id_plus_one - 1);
      if (is_equal(id)) return id;
    }
  }
}

void Symbols::HashIndex::reserve_one() {
  if ((used_ + 1) * 4 <= slots_.size() * 3) return;
  // Allocate before touching the current slots, so a failure leaves them intact.
  std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
  old.swap(slots_);  // `old` now holds the previous slots
  if (old.empty()) return;
  // Start the re-insertion just after a free slot: no run spans a free slot,
  // so every run is visited front to back (even one that wraps around the
  // end), and symbols sharing a hash keep their order in the new table.
  size_t start = 0;
  while (old[start].id_plus_one != 0) ++start;
  for (size_t k = 1; k <= old.size(); ++k) {
    const Slot& s = old[(start + k) & (old.size() - 1)];
    if (s.id_plus_one != 0) place(s.hash, s.id_plus_one);
  }
}

void Symbols::HashIndex::insert(uint64_t hash, SymId id) noexcept {
  place(hash, id.value + 1);
  ++used_;
}

void Symbols::HashIndex::place(uint64_t hash, uint32_t id_plus_one) noexcept {
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].id_plus_one != 0) i = (i + 1) & mask;
  slots_[i] = Slot{hash, id_plus_one};
}

std::vector<SymId> Symbols::HashIndex::list(uint64_t hash) const {
  std::vector<SymId> out;
  find(hash, [&](SymId id) {
    out.push_back(id);
    return false;
  });
  return out;
}

// ---- Symbols ----

const std::vector<std::string>& Symbols::stored(SymId id) const {
  if (id.value >= paths_.size()) {
    throw std::logic_error(fmt::format(
        "internal error: symbol {} is beyond the symbol table of {} symbols", id.value,
        paths_.size()));
  }
  return paths_[id.value];
}

std::optional<SymId> Symbols::lookup(std::span<const std::string> components) const {
  const uint64_t key = index_key(hash_path(components).first);
  return by_hash_.find(key, [&](SymId id) { return same_components(stored(id), components); });
}

std::optional<SymId> Symbols::lookup(std::span<const std::string_view> components) const {
  const uint64_t key = index_key(hash_path(components).first);
  return by_hash_.find(key, [&](SymId id) { return same_components(stored(id), components); });
}

std::optional<SymId> Symbols::probe(std::string_view dotted) const {
  siphash::SipHash13 h;
  size_t count = 0;
  for_each_piece(dotted, [&](std::string_view piece) {
    h.write(piece);
    h.write_u8(0xFF);
    ++count;
  });
  return by_hash_.find(index_key(h.finish()), [&](SymId id) {
    const std::vector<std::string>& path = stored(id);
    if (path.size() != count) return false;
    size_t i = 0;
    bool equal = true;
    for_each_piece(dotted, [&](std::string_view piece) {
      equal = equal && std::string_view(path[i++]) == piece;
    });
    return equal;
  });
}

SymId Symbols::add(uint64_t hash, std::vector<std::string> components) {
  // Room in the index first: once the path is appended nothing may throw,
  // or the symbol would be missing from its hash list.
  by_hash_.reserve_one();
  const SymId id(static_cast<uint32_t>(paths_.size()));
  paths_.push_back(std::move(components));
  by_hash_.insert(index_key(hash), id);
  return id;
}

SymId Symbols::intern(std::vector<std::string> components) {
  const uint64_t hash = hash_path(components).first;
  if (auto found = by_hash_.find(index_key(hash), [&](SymId id) {
        return same_components(stored(id), components);
      })) {
    return *found;
  }
  return add(hash, std::move(components));
}

SymId Symbols::intern(std::string_view component) {
  return intern_refs(std::span<const std::string_view>(&component, 1));
}

SymId Symbols::intern_strs(std::span<const std::string> prefix,
                           std::span<const std::string_view> more) {
  siphash::SipHash13 h;
  for (const std::string& c : prefix) {
    h.write(c);
    h.write_u8(0xFF);
  }
  for (std::string_view c : more) {
    h.write(c);
    h.write_u8(0xFF);
  }
  const uint64_t hash = h.finish();
  if (auto found = by_hash_.find(index_key(hash), [&](SymId id) {
        const std::vector<std::string>& path = stored(id);
        if (path.size() != prefix.size() + more.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i) {
          if (path[i] != prefix[i]) return false;
        }
        for (size_t i = 0; i < more.size(); ++i) {
          if (std::string_view(path[prefix.size() + i]) != more[i]) return false;
        }
        return true;
      })) {
    return *found;
  }
  std::vector<std::string> owned;
  owned.reserve(prefix.size() + more.size());
  owned.insert(owned.end(), prefix.begin(), prefix.end());
  owned.insert(owned.end(), more.begin(), more.end());
  return add(hash, std::move(owned));
}

SymId Symbols::intern_refs(std::span<const std::string_view> components) {
  const uint64_t hash = hash_path(components).first;
  if (auto found = by_hash_.find(index_key(hash), [&](SymId id) {
        return same_components(stored(id), components);
      })) {
    return *found;
  }
  return add(hash, std::vector<std::string>(components.begin(), components.end()));
}

const std::vector<std::string>& Symbols::path(SymId id) const { return stored(id); }

void Symbols::append_joined(std::string& out, const std::vector<std::string>& path,
                            std::string_view sep) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (i != 0) out += sep;
    out += path[i];
  }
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
  out.reserve(paths_.size());
  for_each_flat_name([&](SymId id, const std::string& name) { out.emplace_back(id, name); });
  return out;
}

std::vector<SymId> Symbols::by_hash(uint64_t hash) const {
  return by_hash_.list(index_key(hash));
}

}  // namespace kivo_core::sym
