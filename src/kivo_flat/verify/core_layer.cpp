// Core-layer checks: I12 (pure call left), I14 (simplify not idempotent on the
// sampled rows) and I15 (depth guard), all walks on explicit stacks.
#include "kivo_flat/verify/core_layer.hpp"

#include <fmt/format.h>

#include <utility>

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
  while (!stack.empty()) {
    const auto [e, depth] = stack.back();
    stack.pop_back();
    if (depth > kDepthGuard) too_deep = true;
    if (const auto* c = e->get_if<rx::Call>()) f(c->name);
    const std::size_t n = e->is_leaf() ? 0 : e->arity();
    // Children pushed last-first so the calls come in text order.
    for (std::size_t i = n; i-- > 0;) stack.emplace_back(&rx::child_at(*e, i), depth + 1);
  }
  return too_deep;
}

}  // namespace

std::vector<VerifyError> check_core(const kivo_hir::Hir& hir, const kivo_flat::flat::Flat& flat) {
  Findings f("verify_core");
  std::vector<std::pair<const RExpr*, std::size_t>> stack;
  for (std::size_t i = 0; i < flat.eqs.size(); ++i) {
    const RExpr& row = flat.eqs[i];
    const auto location = [i] { return fmt::format("equation {}", i); };
    const bool too_deep = walk_calls_and_depth(row, stack, [&](const std::string& name) {
      const auto* fn = hir.function(name);
      if (fn && fn->kind == kivo_syntax::ast::FunctionKind::Pure)
        f.add(Severity::Error, "I12", location(), fmt::format("pure function `{}` was not inlined", name),
              "the flatten pass must macro-expand pure functions");
    });
    if (i < kSimplifySample) {
      const RExpr s1 = row.simplify();
      if (!(s1.simplify() == s1))
        f.add(Severity::Error, "I14", location(), "`simplify` is not idempotent",
              "fix the rewrite (a second pass changed the expression)");
    }
    if (too_deep)
      f.add(Severity::Error, "I15", location(),
            fmt::format("expression exceeds the depth guard ({})", kDepthGuard),
            "a rewrite likely introduced a cycle");
  }
  return std::move(f).into_items();
}

}  // namespace kivo_flat::verify::core_layer
