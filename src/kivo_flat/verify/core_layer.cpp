// Core-layer checks: I12 (pure call left), I14 (simplify not idempotent on the
// sampled rows) and I15 (depth guard), all walks on explicit stacks.
#include "kivo_flat/verify/core_layer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <string>
#include <utility>
#include <vector>

#include "kivo_flat/flat/row_runs.hpp"
#include "kivo_hir/hir.hpp"

namespace kivo_flat::verify::core_layer {

using kivo_core::RExpr;
using kivo_core::diag::Findings;
using kivo_core::diag::Severity;
using kivo_core::diag::VerifyError;
namespace rx = kivo_core::rexpr;

std::size_t expr_depth(const RExpr& e) {
  std::vector<std::pair<const RExpr*, std::size_t>> stack;
  stack.emplace_back(&e, 1);
  std::size_t deepest = 0;
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (depth > kDepthGuard) return depth;
    if (depth > deepest) deepest = depth;
    const std::size_t n = node->is_leaf() ? 0 : node->arity();
    for (std::size_t i = 0; i < n; ++i) stack.emplace_back(&rx::child_at(*node, i), depth + 1);
  }
  return deepest;
}

namespace {

// Calls f(name) for every Call node of the row in text order and says
// whether some node lies deeper than the guard; one walk on the caller's
// stack, so a run over all rows allocates once.
template <class F>
bool walk_calls_and_depth(const RExpr& root, std::vector<std::pair<const RExpr*, std::size_t>>& stack, F&& f) {
  stack.clear();
  stack.emplace_back(&root, 1);
  bool too_deep = false;
  // Children are pushed last-first so the calls come in text order; the
  // payloads are read directly, the walk visits every node of every row.
  const auto push_args = [&](const std::vector<RExpr>& args, std::size_t depth) {
    for (std::size_t i = args.size(); i-- > 0;) stack.emplace_back(&args[i], depth);
  };
  const auto push_two = [&](const RExpr& left, const RExpr& right, std::size_t depth) {
    stack.emplace_back(&right, depth);
    stack.emplace_back(&left, depth);
  };
  while (!stack.empty()) {
    const auto [e, depth] = stack.back();
    stack.pop_back();
    if (depth > kDepthGuard) too_deep = true;
    const std::size_t below = depth + 1;
    switch (e->kind()) {
      case rx::Kind::Const:
      case rx::Kind::Bool:
      case rx::Kind::Sym:
      case rx::Kind::Der:
        break;
      case rx::Kind::OpaqueDerivative:
        push_args(e->get<rx::OpaqueDerivative>().args, below);
        break;
      case rx::Kind::Call: {
        const auto& c = e->get<rx::Call>();
        f(c.name);
        push_args(c.args, below);
        break;
      }
      case rx::Kind::Neg:
        stack.emplace_back(&e->get<rx::Neg>().operand, below);
        break;
      case rx::Kind::IfElse: {
        const auto& c = e->get<rx::IfElse>();
        stack.emplace_back(&c.else_value, below);
        stack.emplace_back(&c.then_value, below);
        stack.emplace_back(&c.cond, below);
        break;
      }
      case rx::Kind::Add: push_two(e->get<rx::Add>().left, e->get<rx::Add>().right, below); break;
      case rx::Kind::Sub: push_two(e->get<rx::Sub>().left, e->get<rx::Sub>().right, below); break;
      case rx::Kind::Mul: push_two(e->get<rx::Mul>().left, e->get<rx::Mul>().right, below); break;
      case rx::Kind::Div: push_two(e->get<rx::Div>().left, e->get<rx::Div>().right, below); break;
      case rx::Kind::Pow: push_two(e->get<rx::Pow>().left, e->get<rx::Pow>().right, below); break;
    }
  }
  return too_deep;
}

}  // namespace

namespace {

// What one row gave: the pure functions it calls, in text order, and
// whether simplifying it twice changed it or it lies too deep.
struct RowFinding {
  std::size_t row = 0;
  std::vector<std::string> pure_calls;
  bool not_idempotent = false;
  bool too_deep = false;
};

// The rows [from, to) that give a finding, in order. Reads the rows and
// the model set only.
std::vector<RowFinding> check_rows(const kivo_hir::Hir& hir, const kivo_flat::flat::Flat& flat, bool any_pure,
                                   std::size_t from, std::size_t to) {
  std::vector<RowFinding> out;
  std::vector<std::pair<const RExpr*, std::size_t>> stack;
  RowFinding found;
  for (std::size_t i = from; i < to; ++i) {
    const RExpr& row = flat.eqs[i];
    found.pure_calls.clear();
    found.too_deep = walk_calls_and_depth(row, stack, [&](const std::string& name) {
      if (!any_pure) return;
      const auto* fn = hir.function(name);
      if (fn && fn->kind == kivo_syntax::ast::FunctionKind::Pure) found.pure_calls.push_back(name);
    });
    found.not_idempotent = false;
    if (i < kSimplifySample) {
      const RExpr s1 = row.simplify();
      found.not_idempotent = !(s1.simplify() == s1);
    }
    if (found.pure_calls.empty() && !found.not_idempotent && !found.too_deep) continue;
    found.row = i;
    out.push_back(std::move(found));
    found = RowFinding{};
  }
  return out;
}

}  // namespace

std::vector<VerifyError> check_core(const kivo_hir::Hir& hir, const kivo_flat::flat::Flat& flat) {
  Findings f("verify_core");
  // Without a pure function in the document no call can be one left over.
  const bool any_pure = std::any_of(hir.functions.begin(), hir.functions.end(), [](const auto& fn) {
    return fn.kind == kivo_syntax::ast::FunctionKind::Pure;
  });
  // Runs of rows are checked at once; their findings are added in row
  // order, as one pass over the rows adds them.
  const auto parts = kivo_flat::flat::row_runs::map_runs(flat.eqs.size(), [&](std::size_t from, std::size_t to) {
    return check_rows(hir, flat, any_pure, from, to);
  });
  for (const std::vector<RowFinding>& part : parts) {
    for (const RowFinding& row : part) {
      const std::string location = fmt::format("equation {}", row.row);
      for (const std::string& name : row.pure_calls)
        f.add(Severity::Error, "I12", location, fmt::format("pure function `{}` was not inlined", name),
              "the flatten pass must macro-expand pure functions");
      if (row.not_idempotent)
        f.add(Severity::Error, "I14", location, "`simplify` is not idempotent",
              "fix the rewrite (a second pass changed the expression)");
      if (row.too_deep)
        f.add(Severity::Error, "I15", location, fmt::format("expression exceeds the depth guard ({})", kDepthGuard),
              "a rewrite likely introduced a cycle");
    }
  }
  return std::move(f).into_items();
}

}  // namespace kivo_flat::verify::core_layer
