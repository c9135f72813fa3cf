// The domain pass: detection of domain models, grid and distribution tables,
// node declarations, equation expansion over index environments and the
// rewriting of operators, distributed references and axis names.
#include "kivo_hir/domain_pass/discretize.hpp"

#include <algorithm>
#include <atomic>
#include <span>
#include <system_error>
#include <thread>

#include <utility>

#include <fmt/core.h>
#include <fmt/format.h>

namespace kivo_hir::domain_pass {
namespace {

namespace se = kivo_core::surface_expr;
using kivo_core::err;

// Turns models written over continuous domains into plain equations between grid nodes.
// discretize_document builds the grid table and passes each model to discretize_model, which
// expands the distributed declarations, gathers tags and derivative domains, and then rewrites
// each equation once per combination of node indices. Declarations have to be expanded first,
// because the distribution table they fill tells the rewrite which names receive node suffixes.
// rewrite_expr carries the active indices in an IndexEnv; for operators it hands the scheme a node
// callback that enters the rewrite again with another index. Scans use explicit stacks while the
// rewrite recurses, so depth is checked before rewriting.
bool is_operator_call(const se::Call& c) {
  return c.args.size() == 2 && (c.name == "partial" || c.name == "partial2" || c.name == "integral");
}

// Returns the name of a plain one-part reference and null for anything else, including dotted
// references such as x.start. The pointer reaches into e, so it is valid only as long as e is.
const std::string* single_segment(const Expr& e) {
  const se::Ref* r = e.get_if<se::Ref>();
  return r != nullptr && r->segments.size() == 1 ? &r->segments[0] : nullptr;
}

// Calls f on every direct child of e. Comprehensions and leaves have none
// here: the pass never looks inside a comprehension. An indexing yields its
// base first only when `with_index_base` is set.
template <class F>
void for_each_child(const Expr& e, bool with_index_base, F&& f) {
  switch (e.kind()) {
    case se::Kind::Neg: f(e.get_if<se::Neg>()->operand); break;
    case se::Kind::Add: f(e.get_if<se::Add>()->left), f(e.get_if<se::Add>()->right); break;
    case se::Kind::Sub: f(e.get_if<se::Sub>()->left), f(e.get_if<se::Sub>()->right); break;
    case se::Kind::Mul: f(e.get_if<se::Mul>()->left), f(e.get_if<se::Mul>()->right); break;
    case se::Kind::Div: f(e.get_if<se::Div>()->left), f(e.get_if<se::Div>()->right); break;
    case se::Kind::Pow: f(e.get_if<se::Pow>()->left), f(e.get_if<se::Pow>()->right); break;
    case se::Kind::Call:
      // Only the arguments are children. The called name is not visited, so u in u(x.end) does not
      // count as a bare use of u in the walks built on this.
      for (const Expr& a : e.get_if<se::Call>()->args) f(a);
      break;
    case se::Kind::Index: {
      const se::Index* ix = e.get_if<se::Index>();
      if (with_index_base) f(ix->base);
      for (const Expr& a : ix->indices) f(a);
      break;
    }
    case se::Kind::Field: f(e.get_if<se::Field>()->base); break;
    case se::Kind::Array:
      for (const auto& row : e.get_if<se::Array>()->rows)
        for (const Expr& a : row) f(a);
      break;
    case se::Kind::IfElse: {
      const se::IfElse* c = e.get_if<se::IfElse>();
      f(c->cond), f(c->then_value), f(c->else_value);
      break;
    }
    default: break;
  }
}

bool any_child(const Expr& e, bool with_index_base, const auto& pred) {
  bool found = false;
  for_each_child(e, with_index_base, [&](const Expr& c) {
    if (!found && pred(c)) found = true;
  });
  return found;
}

std::string dist_outside_context(std::string_view var, std::string_view domain) {
  return fmt::format(
      "distributed variable `{0}` on domain `{1}` used outside `{1}` context (wrap in "
      "`integral(..., {1})` or tag equation with `domain=\"{1}\"`)",
      var, domain);
}

// A derivative stencil on too few nodes is no derivative (a first
// difference of one node is 0, a three-point formula on two nodes mixes
// first differences), so such grids are refused.
std::optional<std::string> too_few_nodes(std::string_view op, const DomainGrid& g) {
  // Any operator name other than "partial2" is measured against the first-derivative minimum, so
  // callers pass only the two derivative names.
  const uint64_t need = op == "partial2" ? kMinNodesPartial2 : kMinNodesPartial1;
  if (g.intervals >= need) return std::nullopt;
  return fmt::format("`{0}(..., {1})` needs at least {2} grid nodes on domain `{1}` (got {3})", op,
                     g.name, need, g.intervals);
}

std::string unknown_scheme(std::string_view method, std::string_view domain) {
  return fmt::format("unknown discretization scheme `{}` on domain `{}`", method, domain);
}

using ExprResult = Result<Expr, std::string>;

Result<std::vector<Expr>, std::string> rewrite_list(const std::vector<Expr>& xs,
                                                    const IndexEnv& env, const DistTable& dist,
                                                    const GridTable& grids,
                                                    const DiscretizationRegistry& reg) {
  std::vector<Expr> out;
  out.reserve(xs.size());
  for (const Expr& x : xs) {
    // The first failing element ends the list and its error is passed on; elements after it are
    // not rewritten.
    KIVO_TRY_ASSIGN(Expr r, rewrite_expr(x, env, dist, grids, reg));
    out.push_back(std::move(r));
  }
  return out;
}

// Runs a scheme operation with the node callback: the operand rewritten with
// `domain` at node k. The first failing node is kept and reported after the
// scheme finishes; failing nodes contribute the number 0 meanwhile.
template <class Op>
ExprResult with_node_callback(const Expr& operand, const std::string& domain, const IndexEnv& env,
                              const DistTable& dist, const GridTable& grids,
                              const DiscretizationRegistry& reg, Op&& op) {
  // NodeFn has to return an expression and cannot report an error, so the failure is kept outside
  // the callback and checked once the scheme is done.
  std::optional<std::string> failure;
  const NodeFn node = [&](uint64_t k) -> Expr {
    // The environment is copied for each node, so the caller's index on this domain is untouched
    // and indices on other domains stay active. For operand u*x at node 3 the copy maps x to 3,
    // giving u_3 times the coordinate of node 3.
    IndexEnv at = env;
    at[domain] = k;
    ExprResult r = rewrite_expr(operand, at, dist, grids, reg);
    if (r.ok()) return std::move(r).value();
    // Later failures are dropped, so the message belongs to the first node the scheme asked for
    // that failed.
    if (!failure) failure = std::move(r).error();
    return Expr::num(0.0);
  };
  Expr result = op(node);
  if (failure) return err(std::move(*failure));
  return result;
}

ExprResult rewrite_ref(const std::string& n, const Expr& e, const IndexEnv& env,
                       const DistTable& dist, const GridTable& grids,
                       const DiscretizationRegistry& reg) {
  // Distributed variables are looked up before axis names, so a variable that shares its name with
  // a domain is treated as the variable.
  if (const auto d = dist.find(n); d != dist.end()) {
    std::string name = n;
    // Suffixes follow the declared order of the domains, as in expand_decls; the two must agree or
    // the name will match no declaration. With T over x and y, x at 2 and y at 3, the result is
    // T_2_3.
    for (const std::string& dom : d->second) {
      const auto at = env.find(dom);
      if (at == env.end()) return err(dist_outside_context(n, dom));
      name += fmt::format("_{}", at->second);
    }
    return Expr::ref({std::move(name)});
  }
  const auto g = grids.find(n);
  const auto at = env.find(n);
  // A name that is no domain, or a domain without an active index, is returned as written and is
  // not an error.
  if (g == grids.end() || at == env.end()) return e;
  const DiscretizationScheme* s = reg.get(g->second.method);
  if (s == nullptr) return err(unknown_scheme(g->second.method, n));
  // Where a node lies depends on the scheme, since cell-centred and other grids place the same
  // index at different coordinates.
  return Expr::length(node_coordinate(g->second, s->cell_centered(), at->second), 1);
}

ExprResult rewrite_call(const se::Call& c, const IndexEnv& env, const DistTable& dist,
                        const GridTable& grids, const DiscretizationRegistry& reg) {
  // Boundary point u(d.start) / u(d.end).
  if (c.args.size() == 1 && dist.count(c.name) != 0) {
    const se::Ref* r = c.args[0].get_if<se::Ref>();
    // Only a two-part argument whose first part is a known domain is a boundary point. Any other
    // one-argument call falls through to the ordinary call at the end.
    if (r != nullptr && r->segments.size() == 2 && grids.count(r->segments[0]) != 0) {
      const std::string& dom = r->segments[0];
      const std::string& suffix = r->segments[1];
      uint64_t index = 0;
      if (suffix == "start")
        index = 1;
      else if (suffix == "end")
        index = grids.find(dom)->second.intervals;
      else
        return err(fmt::format("unknown boundary point `{}.{}` in `{}(...)`; expected `.start` or "
                               "`.end`",
                               dom, suffix, c.name));
      // Only this domain is pinned. For T over x and y, T(x.end) still needs an active index on y,
      // and rewrite_ref reports an error if there is none.
      IndexEnv at = env;
      at[dom] = index;
      return rewrite_ref(c.name, Expr::ref({c.name}), at, dist, grids, reg);
    }
  }

  if (c.args.size() == 2 && (c.name == "partial" || c.name == "partial2")) {
    // The second argument is read as a name and is not rewritten; otherwise an axis with an active
    // index would turn into its coordinate before it could be recognised.
    const std::string* d = single_segment(c.args[1]);
    if (d == nullptr)
      return err(fmt::format("`{}` second argument must be a domain identifier, got `{}`", c.name,
                             c.args[1]));
    const auto g = grids.find(*d);
    if (g == grids.end())
      return err(fmt::format("`{0}(..., {1})`: unknown domain `{1}`", c.name, *d));
    const DiscretizationScheme* s = reg.get(g->second.method);
    if (s == nullptr) return err(unknown_scheme(g->second.method, *d));
    // The derivative is taken at the node the equation is being expanded for. An operator's domain
    // does not by itself make an equation expand, so partial(3, x) in an untagged equation without
    // distributed variables ends in this error.
    const auto at = env.find(*d);
    if (at == env.end())
      return err(fmt::format("`{0}(..., {1})` used without an active index on `{1}`", c.name, *d));
    if (auto refused = too_few_nodes(c.name, g->second)) return err(std::move(*refused));
    const uint64_t i = at->second;
    const bool first = c.name == "partial";
    // The operand is rewritten anew for each node the scheme asks for. Nested derivatives
    // therefore multiply: every node of the outer stencil builds a whole inner stencil.
    return with_node_callback(c.args[0], *d, env, dist, grids, reg, [&](const NodeFn& u) {
      return first ? s->discretize_partial1(g->second, i, u)
                   : s->discretize_partial2(g->second, i, u);
    });
  }

  if (c.args.size() == 2 && c.name == "integral") {
    const std::string* d = single_segment(c.args[1]);
    if (d == nullptr)
      return err(fmt::format("`integral` second argument must be a domain identifier, got `{}`",
                             c.args[1]));
    const auto g = grids.find(*d);
    if (g == grids.end())
      return err(fmt::format("`integral(..., {0})`: unknown domain `{0}`", *d));
    const DiscretizationScheme* s = reg.get(g->second.method);
    if (s == nullptr) return err(unknown_scheme(g->second.method, *d));
    // No active index on the domain is needed, since the callback sets one for each node the
    // scheme visits. An index already active there is hidden inside the operand only.
    return with_node_callback(c.args[0], *d, env, dist, grids, reg, [&](const NodeFn& u) {
      return s->discretize_integral(g->second, u);
    });
  }

  // Other calls keep their name and have their arguments rewritten, so sin(u) at node 2 of x
  // becomes sin(u_2).
  KIVO_TRY_ASSIGN(auto args, rewrite_list(c.args, env, dist, grids, reg));
  return Expr::call(c.name, std::move(args));
}

template <class Bin>
ExprResult rewrite_binary(const Bin& b, Expr (*make)(Expr, Expr), const IndexEnv& env,
                          const DistTable& dist, const GridTable& grids,
                          const DiscretizationRegistry& reg) {
  // The left side goes first, so its error is the one reported when both sides fail.
  KIVO_TRY_ASSIGN(Expr l, rewrite_expr(b.left, env, dist, grids, reg));
  KIVO_TRY_ASSIGN(Expr r, rewrite_expr(b.right, env, dist, grids, reg));
  return make(std::move(l), std::move(r));
}

// --- model-level helpers ---

std::string bracketed_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  // Gives the list form used in messages, for example ["x", "y", "z"].
  for (const std::string& s : items) quoted.push_back(fmt::format("\"{}\"", s));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// Replaces every distributed declaration by its node declarations, in place,
// and records it in the distribution table.
Result<std::vector<ast::VarDecl>, std::string> expand_decls(const ast::Model& m,
                                                            const std::vector<ast::VarDecl>& decls,
                                                            const GridTable& grids,
                                                            DistTable& dist) {
  std::vector<ast::VarDecl> out;
  for (const ast::VarDecl& v : decls) {
    if (v.dist().empty()) {
      // Undistributed declarations pass through unchanged and keep their place among the expanded
      // ones.
      out.push_back(v);
      continue;
    }
    if (v.dist().size() > 2)
      return err(fmt::format("model `{}` variable `{}`: at most 2 orthogonal domains supported (got {})",
                             m.name, v.name, bracketed_list(v.dist())));
    for (const std::string& d : v.dist())
      if (grids.find(d) == grids.end())
        return err(fmt::format("model `{}` variable `{}`: unknown distribution domain `{}`", m.name,
                               v.name, d));
    // The entry is what later makes rewrite_ref add suffixes to this name. Parameters and
    // variables share one table, so a later distributed declaration of the same name replaces the
    // earlier entry.
    dist[v.name] = v.dist();
    // One copy serves as the pattern for all nodes: only its name changes, so type, role, bounds
    // and start value are the same at every node. Its domain list is cleared because a node is an
    // ordinary variable.
    ast::VarDecl copy = v;
    copy.extras().dist.clear();
    // Each domain is within the bound; their product may not be.
    const uint64_t n1 = grids.find(v.dist()[0])->second.intervals;
    if (v.dist().size() == 1) {
      for (uint64_t i = 0; i < n1; ++i) {
        // Node names count from 1 while the loop counts from 0: T on a domain of 3 intervals gives
        // T_1, T_2 and T_3.
        copy.name = fmt::format("{}_{}", v.name, i + 1);
        out.push_back(copy);
      }
    } else {
      const uint64_t n2 = grids.find(v.dist()[1])->second.intervals;
      if (n1 * n2 > kMaxGridNodes)
        return err(fmt::format(
            "model `{}` variable `{}`: the grid over `{}` ({} nodes) and `{}` ({} nodes) has {} "
            "nodes, more than the {} a grid may have",
            m.name, v.name, v.dist()[0], n1, v.dist()[1], n2, n1 * n2, kMaxGridNodes));
      // The first domain varies slowest, so a 2 by 2 grid lists T_1_1, T_1_2, T_2_1, T_2_2.
      for (uint64_t i = 0; i < n1; ++i)
        for (uint64_t j = 0; j < n2; ++j) {
          copy.name = fmt::format("{}_{}_{}", v.name, i + 1, j + 1);
          out.push_back(copy);
        }
    }
  }
  return out;
}

Result<std::optional<DomainTag>, std::string> classify_tag(const ast::Model& m,
                                                           const std::optional<std::string>& tag,
                                                           const GridTable& grids) {
  // An untagged equation is valid and gives an empty tag; its expansion then depends on the
  // distributed variables it uses.
  if (!tag) return std::optional<DomainTag>{};
  const std::string& t = *tag;
  // The split is at the first dot: "x" is an interior tag, "x.start" a boundary tag, and
  // "x.start.y" fails with the suffix "start.y".
  const size_t dot = t.find('.');
  if (dot == std::string::npos) {
    if (grids.find(t) == grids.end())
      return err(fmt::format("model `{}`: equation domain tag `{}` references unknown domain",
                             m.name, t));
    return std::optional<DomainTag>(DomainTag{DomainTag::Kind::Interior, t});
  }
  const std::string dom = t.substr(0, dot);
  const std::string suffix = t.substr(dot + 1);
  if (grids.find(dom) == grids.end())
    return err(fmt::format("model `{}`: boundary tag `{}` references unknown domain `{}`", m.name,
                           t, dom));
  if (suffix == "start") return std::optional<DomainTag>(DomainTag{DomainTag::Kind::Start, dom});
  if (suffix == "end") return std::optional<DomainTag>(DomainTag{DomainTag::Kind::End, dom});
  return err(fmt::format(
      "model `{}`: invalid boundary tag `{}` (unknown suffix `.{}`; expected `.start` or `.end`)",
      m.name, t, suffix));
}

// lo..hi, both included; empty when lo > hi.
std::vector<uint64_t> index_range(uint64_t lo, uint64_t hi) {
  std::vector<uint64_t> out;
  if (lo > hi) return out;
  out.reserve(hi - lo + 1);
  for (uint64_t i = 0; i < hi - lo + 1; ++i) out.push_back(lo + i);
  return out;
}

// Fails when the product of the index lists exceeds the grid bound; the lists
// are known to be within it one by one.
std::optional<std::string> too_many_equation_nodes(const ast::Model& m,
                                                   const std::vector<std::string>& domains,
                                                   const std::vector<std::vector<uint64_t>>& lists) {
  uint64_t nodes = 1;
  bool over = false;
  for (const auto& l : lists) {
    // An empty list makes the product zero, whatever the other lists hold, so there is nothing to
    // refuse.
    if (l.empty()) return std::nullopt;
    // Dividing the bound avoids overflow in the product. With a bound of 100 and lists of 20 and
    // 6, 100 / 6 is 16 and 20 is above it, so the list is refused without computing 120.
    if (nodes > kMaxGridNodes / l.size()) over = true;
    if (!over) nodes *= l.size();
  }
  if (!over && nodes <= kMaxGridNodes) return std::nullopt;
  std::vector<std::string> parts;
  for (size_t k = 0; k < lists.size(); ++k)
    parts.push_back(fmt::format("`{}` ({} nodes)", domains[k], lists[k].size()));
  return fmt::format("model `{}`: an equation over {} expands into more than the {} nodes a grid "
                     "may have",
                     m.name, fmt::join(parts, ", "), kMaxGridNodes);
}

}  // namespace

// --- registry and name set ---

DiscretizationRegistry DiscretizationRegistry::default_() {
  // The names under which these three register are the method names a domain may give; the message
  // for an unknown method in discretize_document repeats them and has to be kept in step.
  DiscretizationRegistry r;
  r.register_(std::make_unique<FvmUpwindScheme>());
  r.register_(std::make_unique<BfdmScheme>());
  r.register_(std::make_unique<CfdmScheme>());
  return r;
}

// The registry takes ownership. Registering a second scheme under the same name destroys the
// first, and pointers obtained from get for that name then dangle.
void DiscretizationRegistry::register_(std::unique_ptr<DiscretizationScheme> scheme) {
  std::string key(scheme->name());
  schemes_[std::move(key)] = std::move(scheme);
}

// The scheme stays owned by the registry; null means the name is unknown, and callers turn that
// into an error message.
const DiscretizationScheme* DiscretizationRegistry::get(std::string_view name) const {
  const auto it = schemes_.find(name);
  return it == schemes_.end() ? nullptr : it->second.get();
}

bool NameSet::insert(const std::string& name) {
  // A name already present is refused before it reaches the list, so items keep the order of first
  // insertion without repeats. That order decides how equations are expanded and which error is
  // reported first.
  if (!index_.insert(name).second) return false;
  order_.push_back(name);
  return true;
}

// --- predicates and collectors ---

// The walks below keep their own stack: equations can be hundreds of
// thousands of nodes deep (a long sum parses into a left-deep chain), and
// every document's equations are scanned for domain operators.

// Pushes the children of e in reverse, so they are popped in child order.
void push_children_reversed(std::vector<const Expr*>& stack, const Expr& e,
                            bool with_index_base) {
  // Only the children added here are reversed; entries already waiting on the stack keep their
  // order. For a + b the stack ends with b below a, so a is visited first. The stack holds
  // pointers into the expression, which must outlive the walk.
  const size_t base = stack.size();
  for_each_child(e, with_index_base, [&](const Expr& c) { stack.push_back(&c); });
  std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
}

namespace {

// The walks of the scan below over one scratch stack, so that scanning every
// equation of a large model allocates once rather than once per expression.
// Whether any node is an operator call: the order of the visit does not
// matter, so children go on the stack as they come, and leaves (numbers,
// truth values, strings, references) never go on it.
bool uses_domain_ops(const Expr& root, std::vector<const Expr*>& stack) {
  // This relies on the leaf kinds standing at the start of the enumeration up to Ref; the
  // assertion below fixes the order of the other three against Ref.
  const auto is_leaf = [](const Expr& e) { return e.kind() <= se::Kind::Ref; };
  static_assert(se::Kind::Num < se::Kind::Ref && se::Kind::Bool < se::Kind::Ref && se::Kind::Str < se::Kind::Ref);
  if (is_leaf(root)) return false;
  // Assigning drops whatever an earlier walk left behind after an early return but keeps the
  // allocated storage.
  stack.assign(1, &root);
  while (!stack.empty()) {
    const Expr& e = *stack.back();
    stack.pop_back();
    if (const se::Call* c = e.get_if<se::Call>(); c != nullptr && is_operator_call(*c)) return true;
    // Index bases are visited too, so an operator inside the indexed part is found as well.
    for_each_child(e, true, [&stack, &is_leaf](const Expr& c) {
      if (!is_leaf(c)) stack.push_back(&c);
    });
  }
  return false;
}

bool uses_bare_dist_or_axis(const Expr& root, const std::set<std::string>& dist_names,
                            const std::set<std::string>& domain_names, std::vector<const Expr*>& stack) {
  stack.assign(1, &root);
  while (!stack.empty()) {
    const Expr& e = *stack.back();
    stack.pop_back();
    if (const std::string* n = single_segment(e)) {
      if (dist_names.count(*n) != 0 || domain_names.count(*n) != 0) return true;
      continue;
    }
    // Index bases are skipped: in u[i] the explicit index means u is not a bare use, while names
    // inside the index itself are still examined.
    push_children_reversed(stack, e, false);
  }
  return false;
}

}  // namespace

bool expr_uses_domain_ops(const Expr& root) {
  std::vector<const Expr*> stack;
  return uses_domain_ops(root, stack);
}

bool expr_uses_bare_dist_or_axis(const Expr& root, const std::set<std::string>& dist_names,
                                 const std::set<std::string>& domain_names) {
  std::vector<const Expr*> stack;
  return uses_bare_dist_or_axis(root, dist_names, domain_names, stack);
}

// Adds to out without clearing it, so a caller can gather both sides of an equation into one set,
// left side first.
void collect_free_dist_vars(const Expr& root, const DistTable& dist, NameSet& out) {
  std::vector<const Expr*> stack{&root};
  while (!stack.empty()) {
    const Expr& e = *stack.back();
    stack.pop_back();
    if (const std::string* n = single_segment(e)) {
      if (dist.find(*n) != dist.end()) out.insert(*n);
      continue;
    }
    // An integral runs over its domain by itself and must not expand the equation. For T over x
    // and y, integral(T, x) therefore adds neither domain; the index on y has to come from a tag
    // or from another variable in the equation.
    if (const se::Call* c = e.get_if<se::Call>(); c != nullptr && c->name == "integral" &&
                                                  c->args.size() == 2)
      continue;
    push_children_reversed(stack, e, true);
  }
}

void collect_partial_domains(const Expr& root, NameSet& partial1, NameSet& partial2) {
  std::vector<const Expr*> stack{&root};
  while (!stack.empty()) {
    const Expr& e = *stack.back();
    stack.pop_back();
    if (const se::Call* c = e.get_if<se::Call>(); c != nullptr && c->args.size() == 2) {
      // A second argument that is no plain name is passed over here; the rewrite reports it if it
      // gets that far.
      if (const std::string* d = single_segment(c->args[1])) {
        if (c->name == "partial") partial1.insert(*d);
        if (c->name == "partial2") partial2.insert(*d);
      }
    }
    // The walk goes on into the arguments, so nested derivatives and those inside an integral are
    // gathered too.
    push_children_reversed(stack, e, true);
  }
}

size_t expr_depth(const Expr& root) {
  // Each entry carries its own depth, so the order of the visit does not matter. A leaf counts 1
  // and a + b*c counts 3; a comprehension counts as a leaf because its inside is not visited.
  std::vector<std::pair<const Expr*, size_t>> stack{{&root, 1}};
  size_t deepest = 0;
  while (!stack.empty()) {
    auto [e, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    const size_t child_depth = d + 1;
    for_each_child(*e, true, [&](const Expr& c) { stack.emplace_back(&c, child_depth); });
  }
  return deepest;
}

namespace {

// Whether any of `eqs` carries a domain tag or applies a domain operator.
// A long list is looked through on several threads, one contiguous part
// each; each stops once any has found one.
bool any_uses_domain_ops(std::span<const ast::Equation> eqs) {
  constexpr size_t kLeastPerThread = 8192;
  // At most 8 threads, no more than the machine reports, and at least 8192 equations for each.
  // 20000 equations give 20000 / 8192 = 2 parts, and short lists stay on the calling thread. The
  // inner maximum covers hardware_concurrency returning 0.
  const size_t k = std::min<size_t>({8, std::max(1u, std::thread::hardware_concurrency()),
                                     std::max<size_t>(1, eqs.size() / kLeastPerThread)});
  // Rounded up so that the parts cover the whole list: 16385 equations in 2 parts give 8193 and
  // 8192, the last part being cut to what is left.
  const size_t per = (eqs.size() + k - 1) / k;
  std::atomic<bool> found{false};
  const auto look = [&](size_t part) {
    // Each part has its own scratch stack, so the flag is the only thing the threads write in
    // common.
    std::vector<const Expr*> stack;
    const size_t begin = std::min(eqs.size(), part * per);
    for (const ast::Equation& eq : eqs.subspan(begin, std::min(per, eqs.size() - begin))) {
      // Relaxed order is enough, as the flag guards no other data; a late sight of it only costs
      // some extra scanning.
      if (found.load(std::memory_order_relaxed)) return;
      if (eq.domain || uses_domain_ops(eq.lhs, stack) || uses_domain_ops(eq.rhs, stack)) {
        found.store(true, std::memory_order_relaxed);
        return;
      }
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(k - 1);
  // Part 0 is kept for the calling thread. The counter lives outside the try block so that, after
  // a failed start, it names the first part without a thread.
  size_t spawned = 1;
  try {
    for (; spawned < k; ++spawned) workers.emplace_back(look, spawned);
  } catch (const std::system_error&) {
    // No thread to be had: the parts from `spawned` on are looked through here.
  }
  look(0);
  for (size_t part = spawned; part < k; ++part) look(part);
  // The workers use look and the flag by reference, so they must all have ended before this
  // function returns; joining also makes the final read of the flag see their stores.
  for (std::thread& w : workers) w.join();
  return found.load(std::memory_order_relaxed);
}

}  // namespace

bool model_uses_symbolic_domains(const ast::Model& m, const std::vector<ast::Domain>& domains) {
  // A tag or operator counts even when the document declares no domains, so that the later steps
  // can report the unknown domain.
  if (any_uses_domain_ops(m.equations)) return true;
  std::vector<const Expr*> stack;
  if (domains.empty()) return false;
  std::set<std::string> dist_names;
  for (const auto* list : {&m.parameters, &m.variables})
    for (const ast::VarDecl& v : *list)
      if (!v.dist().empty()) dist_names.insert(v.name);
  // An axis name on its own does not make a model symbolic: without any distributed declaration, a
  // reference that happens to be called x is an ordinary name.
  if (dist_names.empty()) return false;
  std::set<std::string> domain_names;
  for (const ast::Domain& d : domains) domain_names.insert(d.name);
  for (const ast::Equation& eq : m.equations)
    if (uses_bare_dist_or_axis(eq.lhs, dist_names, domain_names, stack) ||
        uses_bare_dist_or_axis(eq.rhs, dist_names, domain_names, stack))
      return true;
  return false;
}

// --- rewriting ---

Result<Expr, std::string> rewrite_expr(const Expr& e, const IndexEnv& env, const DistTable& dist,
                                       const GridTable& grids,
                                       const DiscretizationRegistry& reg) {
  // The recursion follows the expression's nesting, and discretize_model checks that depth first;
  // a new caller has to bound it likewise.
  switch (e.kind()) {
    case se::Kind::Ref:
      if (const std::string* n = single_segment(e)) return rewrite_ref(*n, e, env, dist, grids, reg);
      // Dotted references are not distributed names and stay as they are.
      return e;
    case se::Kind::Call: return rewrite_call(*e.get_if<se::Call>(), env, dist, grids, reg);
    case se::Kind::Neg: {
      KIVO_TRY_ASSIGN(Expr x, rewrite_expr(e.get_if<se::Neg>()->operand, env, dist, grids, reg));
      return Expr::neg(std::move(x));
    }
    case se::Kind::Add: return rewrite_binary(*e.get_if<se::Add>(), &Expr::add, env, dist, grids, reg);
    case se::Kind::Sub: return rewrite_binary(*e.get_if<se::Sub>(), &Expr::sub, env, dist, grids, reg);
    case se::Kind::Mul: return rewrite_binary(*e.get_if<se::Mul>(), &Expr::mul, env, dist, grids, reg);
    case se::Kind::Div: return rewrite_binary(*e.get_if<se::Div>(), &Expr::div, env, dist, grids, reg);
    case se::Kind::Pow: return rewrite_binary(*e.get_if<se::Pow>(), &Expr::pow, env, dist, grids, reg);
    case se::Kind::Index: {
      const se::Index* ix = e.get_if<se::Index>();
      KIVO_TRY_ASSIGN(Expr base, rewrite_expr(ix->base, env, dist, grids, reg));
      KIVO_TRY_ASSIGN(auto indices, rewrite_list(ix->indices, env, dist, grids, reg));
      return Expr::index(std::move(base), std::move(indices));
    }
    case se::Kind::Field: {
      const se::Field* f = e.get_if<se::Field>();
      KIVO_TRY_ASSIGN(Expr base, rewrite_expr(f->base, env, dist, grids, reg));
      // Only the base is rewritten; the field name is a label and is not looked up as a variable
      // or an axis.
      return Expr::field(std::move(base), f->name);
    }
    case se::Kind::Array: {
      std::vector<std::vector<Expr>> rows;
      for (const auto& row : e.get_if<se::Array>()->rows) {
        KIVO_TRY_ASSIGN(auto r, rewrite_list(row, env, dist, grids, reg));
        rows.push_back(std::move(r));
      }
      return Expr::array(std::move(rows));
    }
    case se::Kind::IfElse: {
      const se::IfElse* c = e.get_if<se::IfElse>();
      // Both branches are rewritten whatever the condition says, so an error in a branch that
      // would never be taken still fails the expression.
      KIVO_TRY_ASSIGN(Expr cond, rewrite_expr(c->cond, env, dist, grids, reg));
      KIVO_TRY_ASSIGN(Expr then_value, rewrite_expr(c->then_value, env, dist, grids, reg));
      KIVO_TRY_ASSIGN(Expr else_value, rewrite_expr(c->else_value, env, dist, grids, reg));
      return Expr::if_else(std::move(cond), std::move(then_value), std::move(else_value));
    }
    default: return e;  // numbers, booleans, texts and comprehensions
  }
}

// --- models and documents ---

Result<ast::Model, std::string> discretize_model(const ast::Model& m,
                                                 const std::vector<ast::Domain>& domains,
                                                 const GridTable& grids,
                                                 const DiscretizationRegistry& reg) {
  // Nothing is checked on this way out: a model with distributed declarations that no equation
  // uses keeps them unexpanded.
  if (!model_uses_symbolic_domains(m, domains)) return m;

  // Declarations: parameters first, then variables, each list in order.
  DistTable dist;
  // Both calls fill the same table, and both must run before any equation is rewritten, since
  // equations may mix parameters and variables.
  KIVO_TRY_ASSIGN(auto parameters, expand_decls(m, m.parameters, grids, dist));
  KIVO_TRY_ASSIGN(auto variables, expand_decls(m, m.variables, grids, dist));

  // Equation tags and the model-wide domain sets.
  std::vector<std::optional<DomainTag>> tags;
  // These sets cover the whole model, not one variable: a boundary equation on a domain shortens
  // the range of every untagged equation that takes a derivative there, whichever variable it
  // concerns.
  NameSet first_set, second_set, start_set, end_set;
  for (const ast::Equation& eq : m.equations) {
    KIVO_TRY_ASSIGN(auto tag, classify_tag(m, eq.domain, grids));
    if (tag && tag->kind == DomainTag::Kind::Start) start_set.insert(tag->domain);
    if (tag && tag->kind == DomainTag::Kind::End) end_set.insert(tag->domain);
    // One entry is stored per equation, empty ones included, so that the expansion loop can use
    // the same position in both lists.
    tags.push_back(std::move(tag));
    collect_partial_domains(eq.lhs, first_set, second_set);
    collect_partial_domains(eq.rhs, first_set, second_set);
  }

  // Boundary validation, in order of first use: first-derivative domains,
  // then the remaining second-derivative ones.
  NameSet derivative_domains;
  for (const std::string& d : first_set.items()) derivative_domains.insert(d);
  // Domains already entered through a first derivative are not added twice, so each domain is
  // validated once with both of its flags.
  for (const std::string& d : second_set.items()) derivative_domains.insert(d);
  for (const std::string& d : derivative_domains.items()) {
    const auto g = grids.find(d);
    if (g == grids.end())
      return err(fmt::format("model `{0}`: `partial(..., {1})` references unknown domain `{1}`",
                             m.name, d));
    const DiscretizationScheme* s = reg.get(g->second.method);
    if (s == nullptr) return err(unknown_scheme(g->second.method, d));
    if (auto bad = s->validate_boundaries(m.name, d, first_set.contains(d), second_set.contains(d),
                                          start_set.contains(d), end_set.contains(d)))
      return err(std::move(*bad));
    // A second derivative on a too coarse grid is refused wherever it is
    // used, even where its equations would vanish; a degenerate first
    // difference is refused only where it would be generated.
    if (second_set.contains(d))
      if (auto refused = too_few_nodes("partial2", g->second))
        return err(fmt::format("model `{}`: {}", m.name, *refused));
  }

  // Expansion.
  std::vector<ast::Equation> equations;
  for (size_t q = 0; q < m.equations.size(); ++q) {
    const ast::Equation& eq = m.equations[q];
    const std::optional<DomainTag>& tag = tags[q];
    // Unlike the model-wide sets, these describe one equation and decide whether that equation
    // gives up the boundary nodes.
    NameSet own1, own2, free;
    collect_partial_domains(eq.lhs, own1, own2);
    collect_partial_domains(eq.rhs, own1, own2);
    collect_free_dist_vars(eq.lhs, dist, free);
    collect_free_dist_vars(eq.rhs, dist, free);

    NameSet expansion;
    // The tag's domain goes in first and so varies slowest; domains of the free variables follow
    // in order of first use. With tag y and T over x and y the order is y, x.
    if (tag) expansion.insert(tag->domain);
    for (const std::string& v : free.items())
      for (const std::string& d : dist.find(v)->second) expansion.insert(d);

    std::vector<std::vector<uint64_t>> lists;
    for (const std::string& d : expansion.items()) {
      // The lookup cannot fail: tag domains were checked by classify_tag and variable domains by
      // expand_decls.
      const uint64_t n = grids.find(d)->second.intervals;
      if (tag && tag->domain == d && tag->kind == DomainTag::Kind::Start) {
        lists.push_back({1});
      } else if (tag && tag->domain == d && tag->kind == DomainTag::Kind::End) {
        lists.push_back({n});
      } else if (own1.contains(d) || own2.contains(d)) {
        // Boundary nodes with boundary equations are left to them; the
        // range never leaves 1..N, so tiny grids may have no interior node.
        const uint64_t lo = start_set.contains(d) ? 2 : 1;
        const uint64_t hi = end_set.contains(d) ? n - 1 : n;
        lists.push_back(index_range(lo, hi));
      } else {
        // An equation without a derivative on this domain holds at all nodes, even where boundary
        // equations exist.
        lists.push_back(index_range(1, n));
      }
    }

    bool any_empty = false;
    for (const auto& l : lists) any_empty = any_empty || l.empty();
    // An equation with no node left in one of its domains produces nothing; it is dropped
    // silently, before the size and depth checks.
    if (any_empty) continue;
    if (auto refused = too_many_equation_nodes(m, expansion.items(), lists))
      return err(std::move(*refused));

    // The stencil rewrite follows the equation's structure; refuse an
    // equation too deep for it instead of running out of stack.
    const size_t depth = std::max(expr_depth(eq.lhs), expr_depth(eq.rhs));
    if (depth > kMaxRewriteDepth)
      return kivo_core::err(fmt::format(
          "model `{}`: a distributed equation is nested {} levels deep; the domain pass rewrites "
          "at most {} levels — split the equation into shorter ones",
          m.name, depth, kMaxRewriteDepth));

    // Cartesian product, the first expansion domain varying slowest.
    std::vector<size_t> pos(lists.size(), 0);
    for (;;) {
      IndexEnv env;
      for (size_t k = 0; k < lists.size(); ++k) env[expansion.items()[k]] = lists[k][pos[k]];
      KIVO_TRY_ASSIGN(Expr lhs, rewrite_expr(eq.lhs, env, dist, grids, reg));
      KIVO_TRY_ASSIGN(Expr rhs, rewrite_expr(eq.rhs, env, dist, grids, reg));
      // The generated equation has no domain tag because its nodes are now part of its names;
      // description, scope and span still point to the equation it came from.
      equations.push_back(
          ast::Equation{eq.desc, std::nullopt, eq.scope, std::move(lhs), std::move(rhs), eq.span});
      // The last position moves first; each one that reaches its end returns to 0 and carries to
      // the one before. When k gets to 0 all have wrapped and the product is complete. With no
      // expansion domain this is so at once, and the equation is written exactly once.
      size_t k = lists.size();
      while (k > 0 && ++pos[k - 1] == lists[k - 1].size()) pos[--k] = 0;
      if (k == 0) break;
    }
  }

  // The copy carries over everything else in the model; only the three lists replaced below have
  // been rewritten.
  ast::Model out = m;
  out.parameters = std::move(parameters);
  out.variables = std::move(variables);
  out.equations = std::move(equations);
  return out;
}

Result<std::optional<ast::Document>, std::string> discretize_document(
    const ast::Document& doc, const DiscretizationRegistry& reg) {
  bool any = false;
  for (const ast::Model& m : doc.models) any = any || model_uses_symbolic_domains(m, doc.domains);
  // An empty result tells the caller that the document can be used as it is. Domains are then not
  // checked, so an unknown method in an unused domain goes unreported.
  if (!any) return std::optional<ast::Document>{};

  GridTable grids;
  for (const ast::Domain& d : doc.domains) {
    const std::string method = d.method.value_or("fvm_upwind");
    if (reg.get(method) == nullptr)
      return err(fmt::format(
          "domain `{}` specifies unknown discretization method `{}` (built-in methods: "
          "fvm_upwind, bfdm, cfdm)",
          d.name, method));
    // Bounding each domain here, before any expansion, is what the product checks for two domains
    // and for equations build on.
    if (d.intervals > kMaxGridNodes)
      return err(fmt::format("domain `{}` has {} intervals, more than the {} grid nodes a domain may "
                             "have",
                             d.name, d.intervals, kMaxGridNodes));
    // A domain without bounds runs from 0 to 1. If two domains share a name, the later one
    // replaces the earlier.
    grids[d.name] = DomainGrid{d.name, method, d.lower_bound.value_or(0.0),
                               d.upper_bound.value_or(1.0), d.intervals};
  }

  std::vector<ast::Model> models;
  models.reserve(doc.models.size());
  for (const ast::Model& m : doc.models) {
    // Models without symbolic domains come back unchanged, so positions in the list are kept; the
    // first failing model ends the whole document.
    KIVO_TRY_ASSIGN(ast::Model r, discretize_model(m, doc.domains, grids, reg));
    models.push_back(std::move(r));
  }
  ast::Document out = doc;
  out.models = std::move(models);
  return std::optional<ast::Document>(std::move(out));
}

}  // namespace kivo_hir::domain_pass
