// Conversion of declared partial derivatives to resolved expressions.
#include "kivo_eval/partial_expr.hpp"

#include <algorithm>
#include <vector>

namespace kivo_eval::partial_expr {

namespace se = kivo_core::surface_expr;
using kivo_core::RExpr;
using se::Expr;

// Converts a surface expression bottom-up with two stacks: work holds the nodes still open,
// results holds converted children waiting for their parent. A frame first sends its children down
// one at a time, then takes their results off the end of results and puts back a single one. For x
// * 2 with inputs {x} and args {A}, results grows to [A, 2] and then shrinks to the one product.
std::optional<RExpr> to_rexpr(const Expr& expr, std::span<const std::string> inputs,
                              std::span<const RExpr> args) {
  // Post-order on an explicit stack. Every node kind that converts at all
  // needs all of its children, so the first absent child ends the whole walk.
  struct Frame {
    const Expr* e;
    size_t next = 0;
  };
  auto child_count = [](const Expr& e) -> size_t {
    switch (e.kind()) {
      case se::Kind::Neg: return 1;
      case se::Kind::Add:
      case se::Kind::Sub:
      case se::Kind::Mul:
      case se::Kind::Div:
      case se::Kind::Pow: return 2;
      case se::Kind::IfElse: return 3;
      case se::Kind::Call: return e.get_if<se::Call>()->args.size();
      default: return 0;
    }
  };
  auto child = [](const Expr& e, size_t i) -> const Expr& {
    switch (e.kind()) {
      case se::Kind::Neg: return e.get<se::Neg>().operand;
      case se::Kind::Add: return i ? e.get<se::Add>().right : e.get<se::Add>().left;
      case se::Kind::Sub: return i ? e.get<se::Sub>().right : e.get<se::Sub>().left;
      case se::Kind::Mul: return i ? e.get<se::Mul>().right : e.get<se::Mul>().left;
      case se::Kind::Div: return i ? e.get<se::Div>().right : e.get<se::Div>().left;
      case se::Kind::Pow: return i ? e.get<se::Pow>().right : e.get<se::Pow>().left;
      case se::Kind::IfElse: {
        const auto& c = e.get<se::IfElse>();
        return i == 0 ? c.cond : i == 1 ? c.then_value : c.else_value;
      }
      // Only Call reaches this branch: the other remaining kinds report no children, so the walk
      // never asks for one.
      default: return e.get<se::Call>().args[i];
    }
  };
  std::vector<Frame> work{{&expr}};
  std::vector<RExpr> results;
  while (!work.empty()) {
    Frame& top = work.back();
    const Expr& e = *top.e;
    const size_t n = child_count(e);
    if (top.next < n) {
      // The child pointer is taken and next is advanced before the push, because push_back may
      // reallocate work and leave top dangling.
      const Expr* c = &child(e, top.next++);
      work.push_back({c});
      continue;
    }
    // Children finish left to right, so the last n results are this node's operands in source
    // order. A leaf has n = 0 and takes nothing.
    const size_t base = results.size() - n;
    // Moves the slot out, so each index may be asked for only once per node.
    auto kid = [&](size_t i) { return std::move(results[base + i]); };
    std::optional<RExpr> r;
    switch (e.kind()) {
      case se::Kind::Num: r = RExpr::constant(e.get_if<se::Num>()->value); break;
      case se::Kind::Bool: r = RExpr::boolean(e.get_if<se::Bool>()->value); break;
      case se::Kind::Ref: {
        const auto& segs = e.get_if<se::Ref>()->segments;
        if (segs.size() != 1 || inputs.empty()) break;
        // If a name is repeated in inputs, its first position decides the argument.
        const auto it = std::find(inputs.begin(), inputs.end(), segs[0]);
        if (it == inputs.end()) break;
        const size_t i = static_cast<size_t>(it - inputs.begin());
        if (i < args.size()) r = args[i];
        break;
      }
      case se::Kind::Neg: r = RExpr::neg(kid(0)); break;
      case se::Kind::Add: r = RExpr::add(kid(0), kid(1)); break;
      case se::Kind::Sub: r = RExpr::sub(kid(0), kid(1)); break;
      case se::Kind::Mul: r = RExpr::mul(kid(0), kid(1)); break;
      case se::Kind::Div: r = RExpr::div(kid(0), kid(1)); break;
      case se::Kind::Pow: r = RExpr::pow(kid(0), kid(1)); break;
      case se::Kind::IfElse: r = RExpr::if_else(kid(0), kid(1), kid(2)); break;
      case se::Kind::Call: {
        std::vector<RExpr> out;
        out.reserve(n);
        for (size_t i = 0; i < n; ++i) out.push_back(kid(i));
        r = RExpr::call(e.get_if<se::Call>()->name, std::move(out));
        break;
      }
      default:  // Str, Index, Field, Array, Comprehension
        break;
    }
    if (!r) return std::nullopt;
    // Drops the moved-from operand slots so that the parent finds exactly one result for this
    // node.
    results.resize(base);
    results.push_back(std::move(*r));
    work.pop_back();
  }
  return std::move(results.back());
}

}  // namespace kivo_eval::partial_expr
