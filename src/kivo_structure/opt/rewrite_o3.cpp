// O3, constant folding: parameter values and operations over constants,
// built-in calls and conditionals with a constant condition. No algebraic
// identity is applied and a division by zero is never folded.
#include <cmath>
#include <span>

#include "kivo_eval/eval.hpp"
#include "kivo_structure/opt/rewrite.hpp"
#include "kivo_structure/rebuild.hpp"

namespace kivo_structure::opt::rewrite {
namespace {

namespace rx = kivo_core::rexpr;
using rx::Kind;

// Null for anything but a Const node, a Bool included. The pointer refers into `e` and lasts no
// longer than that node.
const double* const_of(const RExpr& e) {
  const auto* c = e.get_if<rx::Const>();
  return c ? &c->value : nullptr;
}

}  // namespace

// Children are folded before their parent, so constants travel upwards in one pass. With p = 2, p
// + 1 first becomes 2 + 1 and then 3, which counts as two rules.
RExpr fold_expr(const RExpr& e, const ParamMap& params, uint64_t& count) {
  // Shared by the calls met during the walk to reuse its storage, hence the clear before each use.
  std::vector<double> args;
  return rx::map_postorder<RExpr>(e, [&](const RExpr& node, std::span<RExpr> kids) -> RExpr {
    switch (node.kind()) {
      case Kind::Sym: {
        auto it = params.find(node.get_if<rx::Sym>()->sym);
        if (it == params.end()) return node;
        ++count;
        return RExpr::constant(it->second);
      }
      case Kind::Neg:
        if (const double* a = const_of(kids[0])) {
          ++count;
          return RExpr::constant(-*a);
        }
        break;
      case Kind::Add:
      case Kind::Sub:
      case Kind::Mul:
      case Kind::Div:
      case Kind::Pow: {
        const double* a = const_of(kids[0]);
        const double* b = const_of(kids[1]);
        if (a == nullptr || b == nullptr) break;
        double v = 0.0;
        switch (node.kind()) {
          case Kind::Add: v = *a + *b; break;
          case Kind::Sub: v = *a - *b; break;
          case Kind::Mul: v = *a * *b; break;
          case Kind::Div:
            // The comparison also holds for -0.0. A NaN divisor is not equal to zero, so that
            // division is folded to NaN.
            if (*b == 0.0) return rebuild::with_children(node, kids);
            v = *a / *b;
            break;
          default: v = std::pow(*a, *b); break;
        }
        ++count;
        return RExpr::constant(v);
      }
      case Kind::Call: {
        const auto* call = node.get_if<rx::Call>();
        bool all_const = true;
        args.clear();
        for (const RExpr& k : kids) {
          const double* a = const_of(k);
          if (a == nullptr) {
            all_const = false;
            break;
          }
          args.push_back(*a);
        }
        // A call that fails the arity check or yields no value is kept, but with its folded
        // arguments: ext(p) becomes ext(2) and counts only the parameter.
        if (all_const && purity::builtin_arity_ok(call->name, kids.size())) {
          const auto r = kivo_eval::builtin_checked(call->name, args);
          if (r.ok() && r.value()) {
            ++count;
            return RExpr::constant(*r.value());
          }
        }
        break;
      }
      case Kind::IfElse:
        if (const double* c = const_of(kids[0])) {
          ++count;
          // NaN selects the first branch and a zero of either sign the second. Both branches were
          // folded beforehand, so rules fired in the dropped one stay in the count.
          return (*c != 0.0 || std::isnan(*c)) ? std::move(kids[1]) : std::move(kids[2]);
        }
        break;
      // A derivative ends up here, so Der(p) keeps its symbol even when p is a parameter.
      default:
        break;
    }
    return rebuild::with_children(node, kids);
  });
}

// No row is removed and the parameter table stays, so the balance of the model does not change.
// The count adds up over the rows.
O3Result run_o3(const Flat& flat) {
  O3Result out{flat, 0, {}};
  for (RExpr& row : out.flat.eqs) row = fold_expr(row, flat.params, out.count);
  return out;
}

}  // namespace kivo_structure::opt::rewrite
