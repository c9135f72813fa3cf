// Resolution of one model type or system: extends and extendsFrom bases,
// merging by name, redeclaration checks and extendsFrom overrides.
#pragma once

#include <iosfwd>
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

// Merges `incoming` into `acc` by name: a record whose name is present
// replaces the entry in place, others append; so the later record wins and
// keeps the first one's position.
template <class R>
void merge(std::vector<R>& acc, std::vector<R> incoming) {
  NameMap<std::string, size_t> at;
  for (size_t i = 0; i < acc.size(); ++i) at.insert_or_assign(acc[i].name, i);
  for (R& r : incoming) {
    if (const size_t* pos = at.find(r.name)) {
      acc[*pos] = std::move(r);
    } else {
      at.insert_or_assign(r.name, acc.size());
      acc.push_back(std::move(r));
    }
  }
}

// Appends the incoming records whose names `acc` lacks on entry; what the
// model already has always wins. Names appended here are not indexed, so
// two incoming records of one name are both appended.
template <class R>
void merge_yield(std::vector<R>& acc, std::vector<R> incoming) {
  NameMap<std::string, size_t> at;
  for (size_t i = 0; i < acc.size(); ++i) at.try_emplace(acc[i].name, i);
  for (R& r : incoming)
    if (!at.contains(r.name)) acc.push_back(std::move(r));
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

// The models whose resolution is in progress, innermost last, with a count
// per name so that the cycle test does not scan the list.
// The deepest chain of bases (through extends and extendsFrom) a model may
// stand on.
inline constexpr size_t kMaxBaseDepth = 256;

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
  ModelResolver(const Hir& hir, const kivo_syntax::ast::Document& doc, std::ostream& notes,
                bool reuse_set);
  ~ModelResolver();

  Result<Model, HirError> resolve_model(const kivo_syntax::ast::Model& model, ResolveStack& stack);

  // Folds the extendsFrom entries of `model` into `acc` (bases yield to what
  // the model has; overrides become set rows).
  Result<void, HirError> apply_extends_from(const kivo_syntax::ast::Model& model,
                                            ResolveStack& stack, DeclAccumulators& acc);

 private:
  struct Memo;
  enum class Mode { Full, Members };

  // Notes of partitions without instances are appended to `notes`, the
  // bases' first.
  Result<Model, HirError> resolve_in(const kivo_syntax::ast::Model& model, ResolveStack& stack,
                                     Mode mode, std::string& notes);
  Result<void, HirError> fold_extends_from(const kivo_syntax::ast::Model& model,
                                           ResolveStack& stack, Mode mode, DeclAccumulators& acc,
                                           std::string& notes, std::vector<size_t>& bases);
  // The resolved base of that document position, from the set, the memory
  // or a fresh resolution.
  Result<std::shared_ptr<const Model>, HirError> base(size_t pos, ResolveStack& stack, Mode mode,
                                                      std::string& notes);
  Result<const Model*, HirError> member_view(ModelId id);
  std::optional<size_t> position_of(const kivo_syntax::ast::Model& model) const;

  const Hir& hir_;
  const kivo_syntax::ast::Document& doc_;
  std::ostream& notes_;
  bool reuse_set_;
  NameMap<std::string, size_t> first_by_name_;
  std::vector<bool> name_repeated_;  // per position: its name is borne by two models
  std::unique_ptr<Memo> memo_;
};

// One model with a fresh resolver; `stack` holds the names in progress.
Result<Model, HirError> resolve_model(const Hir& hir, const kivo_syntax::ast::Document& doc,
                                      const kivo_syntax::ast::Model& model,
                                      std::vector<std::string>& stack);

}  // namespace kivo_hir
