// The methods of Flat and the text forms of its small types.
#include "kivo_flat/flat/types.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "kivo_core/siphash.hpp"

#include "kivo_core/units/dim.hpp"

namespace kivo_flat::flat::types {

namespace {

// The model names of every scope made so far, each held once. A thread
// keeps the few it met last, so a network whose instances take turns among
// some model types takes the lock only for a name new to the thread.
const std::string* shared_model_name(std::string_view name) {
  struct Recent {
    std::array<const std::string*, 4> texts{};
    size_t next = 0;
  };
  thread_local Recent recent;
  // Slots start null and are replaced in turn. A hit leaves the order alone, so a name in steady
  // use is still dropped once four new ones have come in.
  for (const std::string* t : recent.texts)
    if (t != nullptr && *t == name) return t;
  // The transparent hash and equality let find take the string_view as it is, so a std::string is
  // built only when a name is first added.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view t) const noexcept { return std::hash<std::string_view>{}(t); }
  };
  using Names = std::unordered_set<std::string, Hash, std::equal_to<>>;
  static std::mutex mu;
  static Names* const names = new Names();  // outlives every scope, so never destroyed
  const std::string* text;
  {
    const std::lock_guard lock(mu);
    auto it = names->find(name);
    if (it == names->end()) it = names->emplace(name).first;
    // Set elements keep their address when the table rehashes, so the pointer stays good after the
    // lock is released. Comparing two ModelNames by pointer relies on each text being held once.
    text = &*it;
  }
  recent.texts[recent.next] = text;
  recent.next = (recent.next + 1) % recent.texts.size();
  return text;
}

std::string join_dotted(const ScopePath& path) {
  std::string out;
  bool first = true;
  for (const std::string_view c : path) {
    if (!first) out += '.';
    first = false;
    out += c;
  }
  return out;
}

}  // namespace

// The empty name is a shared text like the others, so text_ is never null and a default ModelName
// equals ModelName("").
ModelName::ModelName() : text_(shared_model_name({})) {}

ModelName::ModelName(std::string_view name) : text_(shared_model_name(name)) {}

ScopePath::ScopePath(std::span<const std::string> components) {
  size_t bytes = 0;
  // One length byte plus one per 128 bytes of text is never too little, so packing does not
  // reallocate. A 300-byte component counts 303 and takes 302.
  for (const std::string& c : components) bytes += c.size() + 1 + c.size() / 128;
  packed_.reserve(bytes);
  for (const std::string& c : components) {
    size_t n = c.size();
    // A length of 300 gives 0xAC (44 with the top bit set), then 2; the iterator reads back 44 +
    // (2 << 7) = 300.
    while (n >= 0x80) {
      packed_.push_back(static_cast<char>((n & 0x7F) | 0x80));
      n >>= 7;
    }
    // An empty component still writes this one zero byte, which keeps the path {""} different from
    // the empty path.
    packed_.push_back(static_cast<char>(n));
    packed_ += c;
  }
}

size_t ScopePath::size() const {
  size_t n = 0;
  // The count is not stored, so this walks the whole path.
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

std::vector<std::string> ScopePath::to_vector() const { return std::vector<std::string>(begin(), end()); }

std::string_view to_text(VarRole r) {
  switch (r) {
    case VarRole::State: return "State";
    case VarRole::Algebraic: return "Algebraic";
    case VarRole::Discrete: return "Discrete";
  }
  return "?";
}

std::optional<CmpOp> CmpOp::of(std::string_view op) {
  if (op == "<") return CmpOp(Lt);
  if (op == "<=") return CmpOp(Le);
  if (op == ">") return CmpOp(Gt);
  if (op == ">=") return CmpOp(Ge);
  return std::nullopt;
}

std::string_view CmpOp::symbol() const {
  switch (value) {
    case Lt: return "<";
    case Le: return "<=";
    case Gt: return ">";
    case Ge: return ">=";
  }
  return "?";
}

std::string Flat::scope_label(ScopeId id) const {
  if (id.index() >= scopes.size()) {
    throw std::logic_error("Flat::scope_label: scope identifier outside the scope list");
  }
  const Scope& s = scopes[id.index()];
  if (s.path.empty()) return s.name;
  return join_dotted(s.path);
}

std::optional<std::string> Flat::declared_dim(SymId sym) const {
  if (const auto* u = declared_units.get(sym)) {
    // The wildcard check comes first, so a symbol that is also declared dimensionless still gives
    // none.
    if (u->dim.wild) return std::nullopt;
    return kivo_core::units::dim::to_text(u->dim);
  }
  if (declared_dimensionless.contains(sym)) return std::string("1");
  return std::nullopt;
}

std::optional<ScopeId> ScopeIndex::find(uint64_t hash, std::span<const std::string> path,
                                        const std::vector<Scope>& scopes) const {
  // Slots match on only 32 hash bits, so the full comparison decides. Lists of different length
  // compare unequal.
  return find_if(hash, [&](ScopeId id) {
    const ScopePath& p = scopes[id.index()].path;
    return std::equal(p.begin(), p.end(), path.begin(), path.end(),
                      [](std::string_view a, const std::string& b) { return a == b; });
  });
}

void ScopeIndex::reserve(size_t more) {
  // With 16 slots the 12th entry fits (48 <= 48) and the 13th grows the table. An empty table
  // fails the test too, so place finds a free slot after any reserve.
  if ((used_ + more) * 4 <= slots_.size() * 3) return;
  const size_t grown = kivo_core::sym::grown_slots(used_ + more, slots_.size(), 16);
  // Home slots come from 32 hash bits, so the table stops at 2^32 slots.
  if (grown > (size_t{1} << 32)) throw std::length_error("scope table: too many scopes");
  // The new table is allocated before the swap, so a failed allocation leaves the index as it was.
  // Entries are placed again from their stored bits, without reading paths, and used_ does not
  // change.
  std::vector<Slot> old(grown);
  old.swap(slots_);
  for (const Slot& s : old)
    if (s.id_plus_one != 0) place(s.bits, s.id_plus_one);
}

void ScopeIndex::insert(uint64_t hash, ScopeId id) noexcept {
  place(static_cast<uint32_t>(hash), id.value + 1);
  ++used_;
}

void ScopeIndex::place(uint32_t bits, uint32_t id_plus_one) noexcept {
  const size_t n = slots_.size();
  size_t i = kivo_core::sym::home_slot(bits, n);
  while (slots_[i].id_plus_one != 0) i = kivo_core::sym::next_slot(i, n);
  slots_[i] = Slot{bits, id_plus_one};
}

std::optional<ScopeId> Flat::find_scope(std::span<const std::string> path) const {
  return scope_index.find(Symbols::hash_path(path).first, path, scopes);
}

namespace {

// The scope whose path is the longest prefix of `path` (any random-access
// list of texts). Scope paths are unique, so at most one scope has each
// prefix length: probing the prefixes from the longest down finds the answer
// in O(depth) lookups, independent of the number of scopes. The hashes of all
// prefixes come from one pass over the path.
template <class Seq>
std::optional<ScopeId> longest_scope_prefix(const ScopeIndex& index, const std::vector<Scope>& scopes,
                                            const Seq& path) {
  if (index.empty()) return std::nullopt;
  constexpr size_t kShort = 16;
  uint64_t short_hashes[kShort + 1];
  std::vector<uint64_t> long_hashes;
  uint64_t* hashes = short_hashes;
  if (path.size() > kShort) {
    long_hashes.resize(path.size() + 1);
    hashes = long_hashes.data();
  }
  // These hashes must equal Symbols::hash_path of the same prefix, under which register_scope
  // files scopes; otherwise the lookups miss. hashes[k] covers the first k components, and
  // hashes[0] the empty path.
  kivo_core::siphash::SipHash13 h;
  hashes[0] = h.finish();
  for (size_t i = 0; i < path.size(); ++i) {
    h.write(std::string_view(path[i]));
    h.write_u8(0xFF);
    hashes[i + 1] = h.finish();
  }
  // A path of two components is tried at lengths 2, 1 and 0; length 0 finds the system scope if
  // one is registered.
  for (size_t len = path.size() + 1; len-- > 0;) {
    auto id = index.find_if(hashes[len], [&](ScopeId s) {
      size_t i = 0;
      for (const std::string_view c : scopes[s.index()].path) {
        // The length test must come first: a longer stored path would otherwise read past the end
        // of `path`.
        if (i == len || c != std::string_view(path[i])) return false;
        ++i;
      }
      return i == len;
    });
    if (id) return id;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ScopeId> Flat::scope_of_path(std::span<const std::string> path) const {
  return longest_scope_prefix(scope_index, scopes, path);
}

std::optional<ScopeId> Flat::scope_of_path(kivo_core::sym::PathView path) const {
  return longest_scope_prefix(scope_index, scopes, path);
}

ScopeId Flat::register_scope(std::span<const std::string> path, std::string_view name) {
  const uint64_t hash = Symbols::hash_path(path).first;
  if (auto id = scope_index.find(hash, path, scopes)) return *id;
  // Room in the index is made before the scope is appended. The insert after push_back then cannot
  // throw, so no scope is left without its index entry.
  scope_index.reserve_one();
  ScopeId id(static_cast<uint32_t>(scopes.size()));
  scopes.push_back(Scope{ScopePath(path), ModelName(name)});
  scope_index.insert(hash, id);
  return id;
}

std::vector<std::pair<std::string, std::string>> Flat::declared_unit_paths() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(declared_units.size() + declared_dimensionless.size());
  for (const auto& [sym, unit] : declared_units) {
    // A wildcard symbol is left out here and skipped below as well, so it is not listed even when
    // declared dimensionless.
    if (unit.dim.wild) continue;
    out.emplace_back(symbols.dotted(sym), kivo_core::units::dim::to_text(unit.dim));
  }
  for (SymId sym : declared_dimensionless) {
    if (declared_units.contains(sym)) continue;
    out.emplace_back(symbols.dotted(sym), "1");
  }
  return out;
}

void Flat::push_eq(RExpr row) {
  // The copy must be taken before the move below empties `row`.
  if (!folded_deferred_) folded_eqs.push_back(row);  // a handle copy: both lists share the node
  eqs.push_back(std::move(row));
}

void Flat::defer_folded_rows() { folded_deferred_ = true; }

void Flat::catch_up_folded_rows() {
  if (!folded_deferred_) return;
  folded_deferred_ = false;
  if (folded_eqs.size() >= eqs.size()) return;
  folded_eqs.reserve(eqs.size());
  // With 2 folded rows and 5 rows in eqs, this appends eqs[2] to eqs[4]. Rows are matched by
  // position, so eqs must only be appended to during a deferral.
  folded_eqs.insert(folded_eqs.end(), eqs.begin() + static_cast<std::ptrdiff_t>(folded_eqs.size()), eqs.end());
}

std::optional<ScopeId> Flat::scope_of(SymId sym) const {
  // The explicit entry wins because an auxiliary symbol with a one-segment name would otherwise
  // fall to the system scope.
  if (const ScopeId* id = sym_scope.get(sym)) return *id;
  return scope_of_path(symbols.path(sym));
}

}  // namespace kivo_flat::flat::types
