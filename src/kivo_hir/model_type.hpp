// Resolution of one model type or system: extends and extendsFrom bases,
// merging by name, redeclaration checks and extendsFrom overrides.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_hir/decls.hpp"
#include "kivo_hir/errors.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_hir/name_map.hpp"
#include "kivo_hir/records.hpp"
#include "kivo_syntax/ast/document.hpp"

namespace kivo_hir {

// One record list of a model under resolution with the position of each
// name in it, kept for the whole merge so that folding in a base costs only
// the base's records. The index holds positions, never texts, so the list
// may grow (and its records move) while it is indexed; a name borne twice
// is indexed at its later position. The index is built when a merge first
// needs it: a list that only ever takes one set of records never builds it.
template <class R>
class MergeList {
 public:
  auto name_at() const {
    return [this](uint32_t pos) { return std::string_view(list_[pos].name); };
  }

  explicit MergeList(std::vector<R>& list) : list_(list) {}
  MergeList(const MergeList&) = delete;
  MergeList& operator=(const MergeList&) = delete;

  // Merges `incoming` by name: a record whose name is present replaces the
  // entry in place, others append; so the later record wins and keeps the
  // first one's position. `unique` says the caller knows that no two
  // incoming records share a name.
  void merge(std::vector<R> incoming, bool unique = false) {
    if (list_.empty()) {
      if (unique) {
        // Nothing to replace: the records are taken as they are, unindexed.
        list_ = std::move(incoming);
        indexed_ = false;
      } else {
        take(std::move(incoming));
      }
      return;
    }
    ensure_index();
    // Growth stays geometric when many small bases merge one by one.
    const size_t want = list_.size() + incoming.size();
    if (want > list_.capacity()) list_.reserve(std::max(want, 2 * list_.capacity()));
    index_.reserve(want);
    for (R& r : incoming) {
      // Entered at the end; a name already present takes the record back
      // to its own place.
      list_.push_back(std::move(r));
      const auto [at, added] =
          index_.insert(list_.back().name, uint32_t(list_.size() - 1), name_at());
      if (!added) {
        list_[at] = std::move(list_.back());
        list_.pop_back();
      }
    }
  }

  // Appends the incoming records whose names the list lacks on entry; what
  // the model already has always wins. Two incoming records of one name are
  // both appended.
  void merge_yield(std::vector<R> incoming) {
    ensure_index();
    const size_t first_new = list_.size();
    for (R& r : incoming)
      if (index_.find(r.name, name_at()) == PositionTable::kAbsent) list_.push_back(std::move(r));
    for (size_t i = first_new; i < list_.size(); ++i)
      index_.assign(list_[i].name, uint32_t(i), name_at());
  }

 private:
  // Indexes every record of the list, a repeated name at its later position.
  void ensure_index() {
    if (indexed_) return;
    index_ = PositionTable();
    index_.reserve(list_.size());
    for (size_t i = 0; i < list_.size(); ++i) index_.assign(list_[i].name, uint32_t(i), name_at());
    indexed_ = true;
  }

  // merge into an empty list: the records stay in the incoming buffer, so a
  // large declaration list is neither moved record by record nor held twice.
  // A repeated name still replaces the earlier record in its place.
  void take(std::vector<R> incoming) {
    list_ = std::move(incoming);
    index_ = PositionTable();
    index_.reserve(list_.size());
    indexed_ = true;
    size_t kept = 0;
    // The slot of the name a few records on is asked for ahead of its
    // insert (see PositionTable::prefetch).
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < list_.size(); ++i) {
      if (i + kAhead < list_.size()) index_.prefetch(list_[i + kAhead].name);
      if (i != kept) list_[kept] = std::move(list_[i]);
      const auto [at, added] = index_.insert(list_[kept].name, uint32_t(kept), name_at());
      if (added) {
        ++kept;
      } else {
        list_[at] = std::move(list_[kept]);
      }
    }
    list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(kept), list_.end());
  }

  std::vector<R>& list_;
  PositionTable index_;
  bool indexed_ = false;
};

// One list of a syntax record (a model, the document): moved out of it when
// the caller handed the record over (`own`, the same record; its list is
// left empty), copied otherwise.
template <class Owner, class T>
std::vector<T> copied_or_taken(const Owner& record, Owner* own, std::vector<T> Owner::*list) {
  if (!own) return record.*list;
  std::vector<T> out = std::move(own->*list);
  std::vector<T>().swap(own->*list);
  return out;
}

// One override of an extendsFrom entry: member(key = value).
struct ExtendsOverride {
  std::string member;
  std::string key;
  Expr value;
};

struct ExtendsFromEntry {
  std::string base;
  std::vector<ExtendsOverride> overrides;
};

// Parses `Base(member(key = expr, …), …)`; a malformed piece or pair fails
// with BadExtendsMod carrying the entry as written.
Result<ExtendsFromEntry, HirError> parse_extends_from(std::string_view entry);

// Every parameter, variable and instance of `model` marked redeclare must
// have a same-named entry in `base`.
Result<void, HirError> check_redeclare(const kivo_syntax::ast::Model& model, const Model& base);

// The most bases (through extends and extendsFrom) a chain under one model
// may pass; bases resolve recursively, so a deeper chain is refused before
// it can exhaust the stack.
inline constexpr size_t kMaxBaseDepth = 256;

// The models whose resolution is in progress, innermost last, with a count
// per name so that the cycle test does not scan the list.

class ResolveStack {
 public:
  ResolveStack() = default;
  explicit ResolveStack(const std::vector<std::string>& names);
  bool contains(std::string_view name) const;
  void push(const std::string& name);
  void pop();
  bool empty() const { return names_.empty(); }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> count_;
};

// Resolves the models of one document against one resolved set under
// construction, remembering results so that a base reached along many
// paths (a diamond) is resolved once. A remembered result is the one a
// fresh resolution would give: resolution reads only name tables that do
// not change while models resolve, and a result is not reused where a fresh
// resolution would re-enter a model name on the stack.
class ModelResolver {
 public:
  // `reuse_set` lets bases that precede the current model in the document
  // be read from `hir.models` (the driver resolves in document order).
  // Notes on partitions without instances go to the diagnostics sink.
  ModelResolver(const Hir& hir, const kivo_syntax::ast::Document& doc, bool reuse_set);
  // The same over a document the caller hands over and no longer reads:
  // the models the driver resolves give up their records to the results
  // (see resolve_in), in place of copies. Bases reuse the set.
  ModelResolver(const Hir& hir, kivo_syntax::ast::Document& owned);
  ~ModelResolver();

  // The caller has checked that no model of the document repeats a name
  // among its own parameters, variables, ports or instances (see the
  // driver's member check), so those lists merge without a repeat search.
  void assume_unique_members() { unique_members_ = true; }

  Result<Model, HirError> resolve_model(const kivo_syntax::ast::Model& model, ResolveStack& stack);

  // Folds the extendsFrom entries of `model` into `acc` (bases yield to what
  // the model has; overrides become set rows).
  Result<void, HirError> apply_extends_from(const kivo_syntax::ast::Model& model,
                                            ResolveStack& stack, DeclAccumulators& acc);

 private:
  struct Memo;
  struct Merging;
  enum class Mode { Full, Members };

  // Notes of partitions without instances are appended to `notes`, the
  // bases' first.
  Result<Model, HirError> resolve_in(const kivo_syntax::ast::Model& model, ResolveStack& stack,
                                     Mode mode, std::string& notes);
  Result<void, HirError> fold_extends_from(const kivo_syntax::ast::Model& model,
                                           ResolveStack& stack, Mode mode, DeclAccumulators& acc,
                                           Merging& merging, std::string& notes,
                                           std::vector<size_t>& bases);
  // The resolved base of that document position, from the set, the memory
  // or a fresh resolution.
  Result<std::shared_ptr<const Model>, HirError> base(size_t pos, ResolveStack& stack, Mode mode,
                                                      std::string& notes);
  Result<const Model*, HirError> member_view(ModelId id);
  std::optional<size_t> position_of(const kivo_syntax::ast::Model& model) const;

  const Hir& hir_;
  const kivo_syntax::ast::Document& doc_;
  bool reuse_set_;
  kivo_syntax::ast::Document* owned_ = nullptr;  // the same document, when handed over
  // No two models share a name and none declares partitions: the records
  // of a handed-over model may be moved (see resolve_in).
  bool may_take_ = true;
  bool unique_members_ = false;
  NameMap<std::string, size_t> first_by_name_;
  std::vector<bool> name_repeated_;  // per position: its name is borne by two models
  std::unique_ptr<Memo> memo_;
};

// One model with a fresh resolver; `stack` holds the names in progress.
Result<Model, HirError> resolve_model(const Hir& hir, const kivo_syntax::ast::Document& doc,
                                      const kivo_syntax::ast::Model& model,
                                      std::vector<std::string>& stack);

}  // namespace kivo_hir
