// Expression queries of the optimisation passes, all on explicit stacks.
#include "kivo_structure/opt/purity.hpp"

#include <array>
#include <span>
#include <vector>

#include "kivo_eval/eval.hpp"

namespace kivo_structure::opt::purity {
namespace {

namespace rx = kivo_core::rexpr;
using kivo_flat::flat::types::VarRole;

// Calls f on every node, parents before children; f returns false to stop.
template <class F>
void walk_nodes(const RExpr& root, F&& f) {
  // The stack holds pointers into the tree, so f must not change it during the walk. A false from
  // f ends the whole walk, not just the current subtree.
  std::vector<const RExpr*> stack{&root};
  while (!stack.empty()) {
    const RExpr* e = stack.back();
    stack.pop_back();
    if (!f(*e)) return;
    const std::size_t n = e->is_leaf() ? 0 : e->arity();
    // Children are pushed last to first, so the first child is popped next and nodes come in
    // left-to-right order.
    for (std::size_t i = n; i-- > 0;) stack.push_back(&rx::child_at(*e, i));
  }
}

}  // namespace

void syms_of(const RExpr& e, SymSet& out) {
  e.for_each_sym([&](SymId s) { out.insert(s); });
}

void deriv_syms(const RExpr& e, SymSet& out) {
  e.for_each_deriv([&](SymId s, uint32_t) { out.insert(s); });
}

std::size_t node_count(const RExpr& e) {
  // Children are counted before their parent, and a leaf has no child counts to add. For x + 2 * p
  // the product gives 1 + 1 + 1 = 3 and the sum 1 + 1 + 3 = 5.
  return rx::map_postorder<std::size_t>(e, [](const RExpr&, std::span<std::size_t> kids) {
    std::size_t n = 1;
    for (std::size_t k : kids) n += k;
    return n;
  });
}

SymSet unknowns(const Flat& flat) {
  SymSet out;
  for (const auto& v : flat.vars)
    if (v.role != VarRole::Discrete) out.insert(v.sym);
  return out;
}

// Pure built-ins count as calls here too, unlike in const_binding_with_impure_call.
bool contains_any_call(const RExpr& e) {
  bool found = false;
  walk_nodes(e, [&](const RExpr& n) {
    if (n.kind() == rx::Kind::Call || n.kind() == rx::Kind::OpaqueDerivative) found = true;
    return !found;
  });
  return found;
}

bool builtin_arity_ok(std::string_view name, std::size_t argc) {
  static constexpr std::array<std::string_view, 16> kBinary = {
      "<", ">", "<=", ">=", "==", "!=", "eq", "ne", "lt", "le", "gt", "ge", "and", "or", "mod", "homotopy"};
  static constexpr std::array<std::string_view, 5> kTernary = {"sat", "mid", "clamp", "ifelse", "relaxation"};
  for (auto n : kBinary)
    if (n == name) return argc == 2;
  if (name == "not") return argc == 1;
  for (auto n : kTernary)
    if (n == name) return argc == 3;
  if (name == "min" || name == "max") return argc != 0;
  // Names outside the tables land here as well, so a true result does not prove that the name is a
  // built-in; is_pure_builtin asks the evaluator for that.
  return argc == 1;
}

bool is_pure_builtin(std::string_view name, std::size_t argc) {
  if (!builtin_arity_ok(name, argc)) return false;
  // The zeros are only probe arguments: the computed value is discarded, and what counts is
  // whether the evaluator returns one.
  const std::vector<double> args(argc == 0 ? 1 : argc, 0.0);
  const auto r = kivo_eval::builtin_checked(name, args);
  return r.ok() && r.value().has_value();
}

bool const_binding_with_impure_call(const RExpr& e) {
  SymSet syms, derivs;
  syms_of(e, syms);
  deriv_syms(e, derivs);
  // A symbol or derivative anywhere settles the answer as false: x + ext(1) is not constant, while
  // ext(1) goes on to the call check. Opaque derivatives end here too, so the walk below needs to
  // look at Call nodes only.
  if (!syms.empty() || !derivs.empty()) return false;
  bool impure = false;
  walk_nodes(e, [&](const RExpr& n) {
    if (const auto* c = n.get_if<rx::Call>(); c && !is_pure_builtin(c->name, c->args.size())) impure = true;
    return !impure;
  });
  return impure;
}

}  // namespace kivo_structure::opt::purity
