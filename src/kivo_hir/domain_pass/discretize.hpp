// The domain pass: distributed models of a document become lumped models by
// the method of lines, with one quantity per grid node and one equation per
// node, and spatial operators replaced by the domain's scheme.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_hir/domain_pass/schemes.hpp"
#include "kivo_syntax/ast/document.hpp"

namespace kivo_hir::domain_pass {

// Deepest distributed equation the stencil rewrite accepts; it follows the
// equation's structure, so this bounds the call stack it needs.
inline constexpr size_t kMaxRewriteDepth = 2000;

// The most nodes a grid may have: one domain, the grid of a variable over two
// domains, and the nodes one equation expands over. Every node becomes a
// declaration or an equation, so a larger count is refused before anything
// is allocated for it.
inline constexpr uint64_t kMaxGridNodes = 1'000'000;

namespace ast = kivo_syntax::ast;
using kivo_core::Result;

// Scheme objects by name. Ordered maps throughout the pass keep every result
// independent of hashing.
class DiscretizationRegistry {
 public:
  // FvmUpwindScheme, BfdmScheme and CfdmScheme, registered in that order.
  static DiscretizationRegistry default_();
  // Inserts under scheme->name(), replacing (and dropping) an earlier one.
  void register_(std::unique_ptr<DiscretizationScheme> scheme);
  // Exact, case-sensitive lookup; null when not registered.
  const DiscretizationScheme* get(std::string_view name) const;

 private:
  std::map<std::string, std::unique_ptr<DiscretizationScheme>, std::less<>> schemes_;
};

// Domain name -> grid; a later domain of the same name replaces an earlier.
using GridTable = std::map<std::string, DomainGrid, std::less<>>;
// Distributed variable -> its domains, in declared order (one or two).
using DistTable = std::map<std::string, std::vector<std::string>, std::less<>>;
// Domain -> active node index (1-based).
using IndexEnv = std::map<std::string, uint64_t, std::less<>>;

// A set of names that remembers first insertion, so that walks over it are
// in order of first appearance.
class NameSet {
 public:
  // True when the name was new.
  bool insert(const std::string& name);
  bool contains(std::string_view name) const { return index_.find(name) != index_.end(); }
  const std::vector<std::string>& items() const { return order_; }
  bool empty() const { return order_.empty(); }

 private:
  std::vector<std::string> order_;
  std::set<std::string, std::less<>> index_;
};

// The classified `domain` tag of one equation.
struct DomainTag {
  enum class Kind { Interior, Start, End };
  Kind kind = Kind::Interior;
  std::string domain;
};

// No value when no model is a domain model; otherwise the rewritten document
// or the first failure text.
Result<std::optional<ast::Document>, std::string> discretize_document(
    const ast::Document& doc, const DiscretizationRegistry& registry);

// One model rewritten, or an unchanged copy when it is no domain model.
Result<ast::Model, std::string> discretize_model(const ast::Model& model,
                                                 const std::vector<ast::Domain>& domains,
                                                 const GridTable& grids,
                                                 const DiscretizationRegistry& registry);

// One expression with distributed references, axis names, boundary points
// and operators replaced at the nodes that `env` selects.
Result<kivo_core::Expr, std::string> rewrite_expr(const kivo_core::Expr& e, const IndexEnv& env,
                                                  const DistTable& dist, const GridTable& grids,
                                                  const DiscretizationRegistry& registry);

// Whether the model needs the pass.
bool model_uses_symbolic_domains(const ast::Model& model, const std::vector<ast::Domain>& domains);
// A `partial`, `partial2` or `integral` call with two arguments anywhere.
bool expr_uses_domain_ops(const kivo_core::Expr& e);
// A one-segment reference to one of the names, outside indexing bases.
bool expr_uses_bare_dist_or_axis(const kivo_core::Expr& e, const std::set<std::string>& dist_names,
                                 const std::set<std::string>& domain_names);
// Adds, in order of first appearance, every distributed variable that is not
// bound by an `integral`.
void collect_free_dist_vars(const kivo_core::Expr& e, const DistTable& dist, NameSet& out);
// Adds the domain names of `partial` and `partial2` calls.
void collect_partial_domains(const kivo_core::Expr& e, NameSet& partial1, NameSet& partial2);

}  // namespace kivo_hir::domain_pass
