// Path resolution of references under an instance prefix, and the per-thread
// stack of model-name indexes.
#include "kivo_flat/flat/paths.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <functional>
#include <optional>

#include "kivo_core/sym.hpp"
#include "kivo_flat/flat/row_runs.hpp"

namespace kivo_flat::flat::paths {

namespace {

constexpr size_t kIndexThreshold = 32;  // models with at least this many names get an index
constexpr std::string_view kNoPortVar = "<no port-var>";
// How many names ahead a walk over many names fetches their index slots.
constexpr size_t kFetchAhead = 8;

// The hash of a declared name, inline: the bytes are read as whole words
// (a short name as two overlapping four-byte words, or as its first,
// middle and last byte, which together cover every byte), each folded in
// with a multiplication, then the splitmix64 finaliser so that both halves
// (the home slot and the tag) are well mixed. The length is mixed in first,
// so overlapping reads tell names apart.
inline uint64_t load_u64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline uint64_t load_u32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}
inline uint64_t name_hash(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t h = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(n);
  uint64_t last = 0;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      h = (h ^ load_u64(p + i)) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    last = load_u64(p + n - 8);
  } else if (n >= 4) {
    last = (load_u32(p) << 32) | load_u32(p + n - 4);
  } else if (n > 0) {
    const auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
    last = (byte(0) << 16) | (byte(n >> 1) << 8) | byte(n - 1);
  }
  h ^= last;
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 31;
  return h;
}

// Names borrow from the model record, which outlives its index entry. One
// table answers all three questions (declared member, port, instance) with
// one hash of the name. The table is open-addressed over a flat array (8-byte
// slots holding part of the hash and the entry number), so building it
// allocates three arrays whatever the number of names and a lookup touches
// one slot and one entry.
//
// An entry is 16 bytes: the name is held as its position among the model's
// declarations (vars, params, selectors, ports, instances, in that order)
// and read from the model when a slot's hash bits match, so that the index
// of a model with a million members, which lives while that model's
// instance is expanded, adds little to the peak.
class ModelNameIndex {
 public:
  // A name with its kinds and the symbol remembered for it (see remembered).
  class Entry {
   public:
    static constexpr uint32_t kNoPort = (1u << 30) - 1;  // a model holds far fewer ports
    explicit Entry(uint32_t name) : name_(name) {}
    bool declared() const { return (flags_ & kDeclared) != 0; }
    bool instance() const { return (flags_ & kInstance) != 0; }
    uint32_t port() const { return flags_ & kNoPort; }
    void set_declared() { flags_ |= kDeclared; }
    void set_instance() { flags_ |= kInstance; }
    void set_port(uint32_t port) { flags_ = (flags_ & ~kNoPort) | port; }
    uint32_t name() const { return name_; }

    uint32_t sym_era = 0;  // the era `sym` was remembered in; 0: none
    kivo_core::SymId sym;

   private:
    static constexpr uint32_t kDeclared = 1u << 31;
    static constexpr uint32_t kInstance = 1u << 30;
    uint32_t name_;
    uint32_t flags_ = kNoPort;
  };
  static_assert(sizeof(Entry) == 16, "an index entry is sixteen bytes");

  explicit ModelNameIndex(const kivo_hir::Model* owner, size_t names) : owner_(owner) {
    entries_.reserve(names);
    slots_.assign(kivo_core::sym::grown_slots(names, 0, 16), Slot{});
    ends_[0] = static_cast<uint32_t>(owner->vars.size());
    ends_[1] = ends_[0] + static_cast<uint32_t>(owner->params.size());
    ends_[2] = ends_[1] + static_cast<uint32_t>(owner->selectors.size());
    ends_[3] = ends_[2] + static_cast<uint32_t>(owner->ports.size());
  }

  const kivo_hir::Model* owner() const { return owner_; }

  // The entry of the declaration at position `at` (see Entry), added with no
  // kind when its name is absent; an earlier declaration of the same name
  // keeps the entry.
  Entry& at(uint32_t at) {
    const std::string_view name = name_of(at);
    const uint64_t h = name_hash(name);
    const size_t n = slots_.size();
    for (size_t i = kivo_core::sym::home_slot(static_cast<uint32_t>(h), n);; i = kivo_core::sym::next_slot(i, n)) {
      Slot& s = slots_[i];
      if (s.entry_plus_one == 0) {
        entries_.emplace_back(at);
        s = Slot{static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(entries_.size())};
        return entries_.back();
      }
      Entry& e = entries_[s.entry_plus_one - 1];
      if (s.tag == static_cast<uint32_t>(h >> 32) && name_of(e.name()) == name) return e;
    }
  }

  // Starts fetching the home slot of `name`, for a caller that knows the
  // names it will look for or add a few steps ahead (a probe is a cache
  // miss in the index of a model with very many names).
  void prefetch(std::string_view name) const noexcept {
    __builtin_prefetch(&slots_[kivo_core::sym::home_slot(static_cast<uint32_t>(name_hash(name)), slots_.size())]);
  }
  void prefetch_at(uint32_t at) const noexcept { prefetch(name_of(at)); }

  Entry* find(std::string_view name) {
    return const_cast<Entry*>(static_cast<const ModelNameIndex*>(this)->find(name));
  }
  const Entry* find(std::string_view name) const {
    const uint64_t h = name_hash(name);
    const size_t n = slots_.size();
    for (size_t i = kivo_core::sym::home_slot(static_cast<uint32_t>(h), n);; i = kivo_core::sym::next_slot(i, n)) {
      const Slot& s = slots_[i];
      if (s.entry_plus_one == 0) return nullptr;
      const Entry& e = entries_[s.entry_plus_one - 1];
      if (s.tag == static_cast<uint32_t>(h >> 32) && name_of(e.name()) == name) return &e;
    }
  }

  // find(name) for a name whose entry likely lies next to entry `near`
  // (the one found last): an instance's members are declared in the order
  // an equation list and the symbol table name them, so the entries just
  // after and about the last one are compared first, by name and without
  // hashing, and only a miss probes the table. On return `near` is the
  // entry found, else unchanged. Each name has one entry, so the answer is
  // find's.
  const Entry* find_near(std::string_view name, uint32_t& near) const {
    static constexpr int64_t kTried[] = {1, 0, -1};
    for (const int64_t step : kTried) {
      const int64_t k = static_cast<int64_t>(near) + step;
      if (k < 0 || k >= static_cast<int64_t>(entries_.size())) continue;
      const Entry& e = entries_[static_cast<size_t>(k)];
      if (name_of(e.name()) == name) {
        near = static_cast<uint32_t>(k);
        return &e;
      }
    }
    const Entry* e = find(name);
    if (e != nullptr) near = static_cast<uint32_t>(e - entries_.data());
    return e;
  }
  Entry* find_near(std::string_view name, uint32_t& near) {
    return const_cast<Entry*>(static_cast<const ModelNameIndex*>(this)->find_near(name, near));
  }

  // The remembered symbols hold for one symbol table and one prefix at a
  // time, those of the current era; another table or prefix starts a new
  // era, which forgets them all at once.
  uint32_t era_for(const kivo_core::sym::Symbols& symbols, std::span<const std::string> prefix) {
    if (era_ != 0 && table_ == &symbols &&
        std::equal(prefix.begin(), prefix.end(), prefix_.begin(), prefix_.end()))
      return era_;
    table_ = &symbols;
    prefix_.assign(prefix.begin(), prefix.end());
    return ++era_;
  }
  // The current era when it belongs to `symbols` and `prefix`, else 0;
  // changes nothing.
  uint32_t current_era(const kivo_core::sym::Symbols& symbols, std::span<const std::string> prefix) const {
    if (era_ != 0 && table_ == &symbols && std::equal(prefix.begin(), prefix.end(), prefix_.begin(), prefix_.end()))
      return era_;
    return 0;
  }
  // The symbol remembered for `e` in `era`, when it still lies in the table.
  std::optional<kivo_core::SymId> remembered(const Entry& e, uint32_t era) const {
    if (e.sym_era != era || e.sym.value >= table_->size()) return std::nullopt;
    return e.sym;
  }

 private:
  struct Slot {
    uint32_t tag = 0;             // the high half of the name's hash
    uint32_t entry_plus_one = 0;  // 0: free
  };
  // The name of the declaration at position `at`.
  std::string_view name_of(uint32_t at) const {
    if (at < ends_[0]) return owner_->vars[at].name;
    if (at < ends_[1]) return owner_->params[at - ends_[0]].name;
    if (at < ends_[2]) return owner_->selectors[at - ends_[1]].name;
    if (at < ends_[3]) return owner_->ports[at - ends_[2]].name;
    return owner_->instances[at - ends_[3]].name;
  }

  // At most two thirds full: sized for every name the model declares up front.
  std::vector<Slot> slots_;
  std::vector<Entry> entries_;
  const kivo_hir::Model* owner_ = nullptr;
  // Where the vars, params, selectors and ports end among the positions.
  std::array<uint32_t, 4> ends_{};
  // The table and prefix of the remembered symbols.
  const kivo_core::sym::Symbols* table_ = nullptr;
  std::vector<std::string> prefix_;
  uint32_t era_ = 0;
};

std::vector<ModelNameIndex>& index_stack() {
  thread_local std::vector<ModelNameIndex> stack;
  return stack;
}

// The index another thread lent to this one (see IndexLoanGuard).
thread_local const ModelNameIndex* lent_index = nullptr;

// The entry this thread found last through find_near, in whichever index:
// only where the next search starts, so one left by another index costs
// nothing but a miss.
thread_local uint32_t near_entry = 0;

// The index this thread reads: the top of its own stack, else the lent one.
const ModelNameIndex* read_index() {
  const auto& stack = index_stack();
  return !stack.empty() ? &stack.back() : lent_index;
}

struct Classification {
  bool declared = false;
  std::optional<size_t> port;
  bool instance = false;
};

Classification classify(std::string_view head, const kivo_hir::Model& model) {
  Classification c;
  const ModelNameIndex* index = read_index();
  if (index != nullptr && index->owner() == &model) {
    if (const ModelNameIndex::Entry* e = index->find(head)) {
      c.declared = e->declared();
      if (e->port() != ModelNameIndex::Entry::kNoPort) c.port = e->port();
      c.instance = e->instance();
    }
    return c;
  }
  for (const auto& v : model.vars) c.declared = c.declared || v.name == head;
  if (!c.declared) {
    for (const auto& p : model.params) c.declared = c.declared || p.name == head;
  }
  if (!c.declared) {
    for (const auto& s : model.selectors) c.declared = c.declared || s.name == head;
  }
  for (size_t i = 0; i < model.ports.size(); ++i) {
    if (model.ports[i].name == head) {
      c.port = i;
      break;
    }
  }
  for (const auto& inst : model.instances) {
    if (inst.name == head) {
      c.instance = true;
      break;
    }
  }
  return c;
}

// Writes the resolved path into `out` (cleared first, its capacity kept).
// `rest` holds the segments after the head (texts or borrowed views).
template <class Rest>
void resolve_path_core(PathRef& out, std::string_view head, std::span<const Rest> rest,
                       std::span<const std::string> prefix, const kivo_hir::Model& model) {
  const Classification c = classify(head, model);
  out.clear();
  auto prefixed = [&](size_t extra) {
    out.reserve(prefix.size() + 1 + extra);
    out.assign(prefix.begin(), prefix.end());
    out.push_back(head);
  };
  auto append_rest = [&] {
    for (const Rest& r : rest) out.emplace_back(r);
  };
  if (c.declared) {
    prefixed(rest.size());
    append_rest();
    return;
  }
  if (!c.port && !c.instance) {
    if (head == "time" && rest.empty()) {
      out.emplace_back("t");
      return;
    }
    out.reserve(1 + rest.size());
    out.push_back(head);
    append_rest();
    return;
  }
  if (c.port && rest.empty()) {
    const auto& vars = model.ports[*c.port].vars;
    if (vars.empty()) {
      out.push_back(head);
      out.push_back(kNoPortVar);
      return;
    }
    prefixed(1);
    if (vars.size() == 1) out.push_back(vars[0].name);
    return;
  }
  prefixed(rest.size());
  append_rest();
}

// Appends the pieces of `text` split at every occurrence of `sep`.
void split_into(std::vector<std::string_view>& out, std::string_view text, std::string_view sep,
                bool drop_empty) {
  size_t start = 0;
  while (true) {
    const size_t at = text.find(sep, start);
    const std::string_view piece = text.substr(start, at == std::string_view::npos ? at : at - start);
    if (!drop_empty || !piece.empty()) out.push_back(piece);
    if (at == std::string_view::npos) return;
    start = at + sep.size();
  }
}

}  // namespace

void resolve_path_ref_into(PathRef& out, std::span<const std::string> segments,
                           std::span<const std::string> prefix, const kivo_hir::Model& model) {
  if (segments.empty()) {
    out.clear();
    return;
  }
  if (segments.size() == 1) {
    const std::string_view only = segments[0];
    if (only.find("__") == std::string_view::npos) {
      resolve_path_core(out, only, std::span<const std::string_view>(), prefix, model);
      return;
    }
    std::vector<std::string_view> pieces;
    split_into(pieces, only, "__", false);
    resolve_path_core(out, pieces[0], std::span<const std::string_view>(pieces).subspan(1), prefix, model);
    return;
  }
  resolve_path_core(out, std::string_view(segments[0]), segments.subspan(1), prefix, model);
}

namespace {

// The index of `model` when it is on top of this thread's stack.
ModelNameIndex* top_index_of(const kivo_hir::Model& model) {
  auto& stack = index_stack();
  return !stack.empty() && stack.back().owner() == &model ? &stack.back() : nullptr;
}

}  // namespace

kivo_core::SymId resolve_sym(PathRef& scratch, std::span<const std::string> segments,
                             std::span<const std::string> prefix, const kivo_hir::Model& model,
                             kivo_core::sym::Symbols& symbols) {
  // One piece without "__" that the model declares resolves to the prefix
  // followed by the piece itself.
  if (segments.size() == 1 && segments[0].find("__") == std::string::npos) {
    if (ModelNameIndex* index = top_index_of(model)) {
      ModelNameIndex::Entry* e = index->find_near(segments[0], near_entry);
      if (e != nullptr && e->declared()) {
        const uint32_t era = index->era_for(symbols, prefix);
        if (auto sym = index->remembered(*e, era)) return *sym;
        resolve_path_ref_into(scratch, segments, prefix, model);
        e->sym = symbols.intern_refs(scratch);
        e->sym_era = era;
        return e->sym;
      }
    }
  }
  resolve_path_ref_into(scratch, segments, prefix, model);
  return symbols.intern_refs(scratch);
}

std::optional<kivo_core::SymId> find_sym(PathRef& scratch, std::span<const std::string> segments,
                                         std::span<const std::string> prefix, const kivo_hir::Model& model,
                                         const kivo_core::sym::Symbols& symbols) {
  if (segments.size() == 1 && segments[0].find("__") == std::string::npos) {
    const ModelNameIndex* index = read_index();
    if (index != nullptr && index->owner() == &model) {
      const ModelNameIndex::Entry* e = index->find_near(segments[0], near_entry);
      if (e != nullptr && e->declared()) {
        if (const uint32_t era = index->current_era(symbols, prefix); era != 0) {
          if (auto sym = index->remembered(*e, era)) return sym;
        }
      }
    }
  }
  resolve_path_ref_into(scratch, segments, prefix, model);
  return symbols.lookup(std::span<const std::string_view>(scratch));
}

void note_member_syms(std::span<const std::string> prefix, const kivo_hir::Model& model,
                      const kivo_core::sym::Symbols& symbols, size_t first_sym) {
  ModelNameIndex* index = top_index_of(model);
  if (index == nullptr || first_sym >= symbols.size()) return;
  const uint32_t era = index->era_for(symbols, prefix);
  // The members were declared in order, so each is looked for next to the
  // one before. An instance of very many members is noted in runs of its
  // symbols on several threads: distinct symbols under one prefix end in
  // distinct names, so each run writes entries of its own.
  (void)row_runs::map_runs(symbols.size() - first_sym, [&](size_t from, size_t to) {
    uint32_t near = 0;
    for (size_t id = first_sym + from; id < first_sym + to; ++id) {
      const kivo_core::sym::PathView path = symbols.path(kivo_core::SymId(static_cast<uint32_t>(id)));
      if (path.size() != prefix.size() + 1 || !std::equal(prefix.begin(), prefix.end(), path.begin())) continue;
      ModelNameIndex::Entry* e = index->find_near(path.back(), near);
      if (e == nullptr || !e->declared()) continue;
      e->sym_era = era;
      e->sym = kivo_core::SymId(static_cast<uint32_t>(id));
    }
    return 0;
  });
}

PathRef resolve_path_ref(std::span<const std::string> segments, std::span<const std::string> prefix,
                         const kivo_hir::Model& model) {
  PathRef out;
  resolve_path_ref_into(out, segments, prefix, model);
  return out;
}

Path resolve_path(std::span<const std::string> segments, std::span<const std::string> prefix,
                  const kivo_hir::Model& model) {
  const PathRef r = resolve_path_ref(segments, prefix, model);
  return Path(r.begin(), r.end());
}

Path path_of(std::span<const std::string> prefix, std::span<const std::string_view> tail) {
  Path out;
  out.reserve(prefix.size() + tail.size());
  out.assign(prefix.begin(), prefix.end());
  // An empty piece stands for no level: the system's own members sit under
  // the empty prefix with no instance name before them.
  for (std::string_view t : tail)
    if (!t.empty()) out.emplace_back(t);
  return out;
}

PathRef decl_path_ref(std::span<const std::string> prefix, std::string_view head,
                      std::string_view name) {
  PathRef out(prefix.begin(), prefix.end());
  if (!head.empty()) out.push_back(head);
  std::vector<std::string_view> dotted;
  split_into(dotted, name, ".", false);
  for (std::string_view piece : dotted) split_into(out, piece, "__", true);
  return out;
}

struct PreparedNameIndex::Built {
  explicit Built(ModelNameIndex built) : index(std::move(built)) {}
  ModelNameIndex index;
};

PreparedNameIndex::PreparedNameIndex() = default;
PreparedNameIndex::~PreparedNameIndex() = default;
PreparedNameIndex::PreparedNameIndex(PreparedNameIndex&&) noexcept = default;
PreparedNameIndex& PreparedNameIndex::operator=(PreparedNameIndex&&) noexcept = default;

namespace {

// The storage of the index of `model`, when it has enough names for one.
std::optional<ModelNameIndex> sized_index(const kivo_hir::Model& model) {
  const size_t n = model.vars.size() + model.params.size() + model.selectors.size() + model.ports.size() +
                   model.instances.size();
  // Positions and port numbers take 30 bits; a larger model is classified
  // by scanning.
  if (n < kIndexThreshold || n >= ModelNameIndex::Entry::kNoPort) return std::nullopt;
  return std::optional<ModelNameIndex>(std::in_place, &model, n);
}

// Enters every name of the index's model, within the room it was made with.
void enter_names(ModelNameIndex& ix) noexcept {
  const kivo_hir::Model& model = *ix.owner();
  const size_t n_declared = model.vars.size() + model.params.size() + model.selectors.size();
  const size_t n = n_declared + model.ports.size() + model.instances.size();
  const auto enter = [&](uint32_t at) -> ModelNameIndex::Entry& {
    if (at + kFetchAhead < n) ix.prefetch_at(at + static_cast<uint32_t>(kFetchAhead));
    return ix.at(at);
  };
  uint32_t at = 0;
  for (size_t i = 0; i < n_declared; ++i) enter(at++).set_declared();
  for (size_t i = 0; i < model.ports.size(); ++i) {
    ModelNameIndex::Entry& e = enter(at++);
    if (e.port() == ModelNameIndex::Entry::kNoPort) e.set_port(static_cast<uint32_t>(i));
  }
  for (size_t i = 0; i < model.instances.size(); ++i) enter(at++).set_instance();
}

}  // namespace

PreparedNameIndex PreparedNameIndex::start(const kivo_hir::Model& model) {
  PreparedNameIndex out;
  if (std::optional<ModelNameIndex> ix = sized_index(model)) out.built_ = std::make_unique<Built>(std::move(*ix));
  return out;
}

void PreparedNameIndex::fill() noexcept {
  if (built_) enter_names(built_->index);
}

bool push_model_name_index(PreparedNameIndex prepared) {
  if (!prepared.built_) return false;
  index_stack().push_back(std::move(prepared.built_->index));
  return true;
}

bool push_model_name_index(const kivo_hir::Model& model) {
  std::optional<ModelNameIndex> ix = sized_index(model);
  if (!ix) return false;
  enter_names(*ix);
  index_stack().push_back(std::move(*ix));
  return true;
}

ModelNameIndexGuard::~ModelNameIndexGuard() {
  if (!pushed_) return;
  auto& stack = index_stack();
  if (!stack.empty()) stack.pop_back();
}

IndexLoan IndexLoan::of_this_thread() {
  IndexLoan loan;
  auto& stack = index_stack();
  if (!stack.empty()) loan.index_ = &stack.back();
  return loan;
}

IndexLoanGuard::IndexLoanGuard(IndexLoan loan) : previous_(lent_index) {
  lent_index = static_cast<const ModelNameIndex*>(loan.index_);
}

IndexLoanGuard::~IndexLoanGuard() { lent_index = static_cast<const ModelNameIndex*>(previous_); }

size_t model_name_index_depth() { return index_stack().size(); }

std::vector<std::string> split_dots(std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    out.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace kivo_flat::flat::paths
