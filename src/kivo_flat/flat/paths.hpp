// Path resolution: turns a reference written inside a model into the symbol
// path it denotes under an instance prefix, and the per-thread name index
// that makes the name classification of large models constant-time.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_flat/flat/ordered.hpp"
#include "kivo_hir/records.hpp"

namespace kivo_flat::flat::paths {

using ordered::Path;
// A resolved path whose segments borrow from the prefix, the reference, the
// model's declarations or constant texts.
using PathRef = std::vector<std::string_view>;

// The symbol path of `segments` (a non-empty reference as written in
// `model`) under the instance path `prefix`. Never fails: a name the model
// does not declare stays as written, without the prefix.
PathRef resolve_path_ref(std::span<const std::string> segments, std::span<const std::string> prefix,
                         const kivo_hir::Model& model);
// resolve_path_ref writing into `out`, whose storage is reused.
void resolve_path_ref_into(PathRef& out, std::span<const std::string> segments,
                           std::span<const std::string> prefix, const kivo_hir::Model& model);
// The symbol of `segments` resolved under `prefix`: the path of
// resolve_path_ref_into (written into `scratch`) found or added in
// `symbols`. A reference to one declared member of a model whose name index
// is on top of this thread's stack is answered from the symbol that index
// remembers for it under the same prefix and table (see note_member_sym),
// without hashing the path again; the first such reference remembers it.
kivo_core::SymId resolve_sym(PathRef& scratch, std::span<const std::string> segments,
                             std::span<const std::string> prefix, const kivo_hir::Model& model,
                             kivo_core::sym::Symbols& symbols);
// resolve_sym without adding or remembering a symbol: the symbol when
// `symbols` already holds the resolved path, else none. It changes nothing,
// so several threads may call it at once while nobody changes `symbols` or
// the index it reads (this thread's top index, else the one lent to it).
std::optional<kivo_core::SymId> find_sym(PathRef& scratch, std::span<const std::string> segments,
                                         std::span<const std::string> prefix, const kivo_hir::Model& model,
                                         const kivo_core::sym::Symbols& symbols);
// Remembers, for resolve_sym, the symbols from `first_sym` on whose path is
// `prefix` followed by one declared member of `model` (the members an
// instance at `prefix` declared), when the model's name index is on top of
// this thread's stack (else nothing).
void note_member_syms(std::span<const std::string> prefix, const kivo_hir::Model& model,
                      const kivo_core::sym::Symbols& symbols, size_t first_sym);
// resolve_path_ref with owned segments.
Path resolve_path(std::span<const std::string> segments, std::span<const std::string> prefix,
                  const kivo_hir::Model& model);

// The prefix followed by the tail, without classification.
Path path_of(std::span<const std::string> prefix, std::span<const std::string_view> tail);

// A dotted text split at every "." (empty pieces kept).
std::vector<std::string> split_dots(std::string_view text);

// The path of a declaration: prefix, head, then the pieces of `name` split at
// every "." and every "__", empty pieces dropped.
PathRef decl_path_ref(std::span<const std::string> prefix, std::string_view head,
                      std::string_view name);

// Pushes the name index of `model` on this thread's stack when the model has
// 32 or more names (variables, parameters, selectors, ports, instances);
// returns whether it pushed. Wrap the result in a ModelNameIndexGuard, and
// keep the model alive and unmoved while the guard lives.
bool push_model_name_index(const kivo_hir::Model& model);

// The name index of one model made ahead: its storage is taken on the
// thread that will push it (so that it goes back to that thread's heap),
// and its names may be entered on any thread (entering reads the model and
// writes the index only). Pushing it then is the same as
// push_model_name_index of the model.
class PreparedNameIndex {
 public:
  PreparedNameIndex();
  ~PreparedNameIndex();
  PreparedNameIndex(PreparedNameIndex&&) noexcept;
  PreparedNameIndex& operator=(PreparedNameIndex&&) noexcept;

  // The storage of the index push_model_name_index would push for `model`,
  // no name entered yet; none below its threshold.
  static PreparedNameIndex start(const kivo_hir::Model& model);
  // Enters the model's names, allocating nothing; once only.
  void fill() noexcept;

 private:
  friend bool push_model_name_index(PreparedNameIndex prepared);
  struct Built;
  std::unique_ptr<Built> built_;
};

// Pushes a prepared and filled index on this thread's stack, when there is
// one; returns whether it pushed (wrap it as for push_model_name_index).
bool push_model_name_index(PreparedNameIndex prepared);

// Pops this thread's top index on destruction when it was pushed.
class ModelNameIndexGuard {
 public:
  explicit ModelNameIndexGuard(bool pushed) : pushed_(pushed) {}
  ModelNameIndexGuard(const ModelNameIndexGuard&) = delete;
  ModelNameIndexGuard& operator=(const ModelNameIndexGuard&) = delete;
  ModelNameIndexGuard(ModelNameIndexGuard&& o) noexcept : pushed_(o.pushed_) { o.pushed_ = false; }
  ModelNameIndexGuard& operator=(ModelNameIndexGuard&&) = delete;
  ~ModelNameIndexGuard();

 private:
  bool pushed_;
};

// A read-only loan of one thread's top index to other threads, so that
// workers resolving for that thread classify names in constant time
// without building an index of their own. The lending thread keeps the
// index alive and unchanged (it neither pushes, pops nor resolves through
// resolve_sym) while any loan of it is in use.
class IndexLoan {
 public:
  // The top of the calling thread's stack, if any.
  static IndexLoan of_this_thread();

 private:
  friend class IndexLoanGuard;
  const void* index_ = nullptr;
};

// Makes `loan` the index this thread reads while its own stack is empty
// (classification and find_sym; resolve_sym never changes a lent index),
// until destruction.
class IndexLoanGuard {
 public:
  explicit IndexLoanGuard(IndexLoan loan);
  IndexLoanGuard(const IndexLoanGuard&) = delete;
  IndexLoanGuard& operator=(const IndexLoanGuard&) = delete;
  ~IndexLoanGuard();

 private:
  const void* previous_;
};

// The depth of this thread's index stack (for tests and diagnostics).
size_t model_name_index_depth();

}  // namespace kivo_flat::flat::paths
