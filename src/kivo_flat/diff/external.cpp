// Derivatives through declared external functions: outer partials from the
// declarations, the chain rule over a call, declared-expression conversion.
#include "kivo_flat/diff/external.hpp"

#include <algorithm>
#include <type_traits>

#include "kivo_flat/diff/presence.hpp"
#include "kivo_eval/partial_expr.hpp"

namespace kivo_flat::diff::external {

namespace reg = kivo_eval::registry;
namespace se = kivo_core::surface_expr;
using namespace kivo_core::rexpr;

namespace {

// Matches a literal constant only, -0.0 included. A tree such as 0 * x is not recognised, so
// extern_partial keeps its term.
bool is_zero(const RExpr& e) {
  const Const* c = e.get_if<Const>();
  return c && c->value == 0.0;
}

// Moves the terms out of the caller's vector, which must hold at least one because terms[0] is
// read unchecked; extern_partial handles the empty case first. Three terms give ((t0 + t1) + t2).
RExpr sum_left(std::vector<RExpr>& terms) {
  RExpr acc = std::move(terms[0]);
  for (size_t i = 1; i < terms.size(); ++i) acc = RExpr::add(std::move(acc), std::move(terms[i]));
  return acc;
}

// A declared partial held as a tree over input positions: Sym(i) stands for
// input i, so it becomes a copy of argument i (absent beyond the arguments).
// Derivative nodes have no meaning in a declaration and make it absent.
std::optional<RExpr> substitute_positions(const RExpr& expr, std::span<const RExpr> args) {
  // Children are mapped before their parent, so kids already holds substituted subtrees when a
  // node is rebuilt.
  return map_postorder<std::optional<RExpr>>(
      expr, [&](const RExpr& node, std::span<std::optional<RExpr>> kids) -> std::optional<RExpr> {
        // One absent child makes the whole tree absent. This check also makes the dereferences of
        // kids below valid.
        for (const auto& k : kids)
          if (!k) return std::nullopt;
        switch (node.kind()) {
          case Kind::Const:
          case Kind::Bool:
            return node;
          case Kind::Sym: {
            // The index is an input position here, not an entry of a symbol table: with arguments
            // (u, v), Sym(1) becomes v and Sym(5) makes the result absent.
            const uint32_t i = node.get_if<Sym>()->sym.index();
            if (i >= args.size()) return std::nullopt;
            return args[i];
          }
          case Kind::Der:
          case Kind::OpaqueDerivative:
            return std::nullopt;
          case Kind::Neg: return RExpr::neg(std::move(*kids[0]));
          case Kind::Add: return RExpr::add(std::move(*kids[0]), std::move(*kids[1]));
          case Kind::Sub: return RExpr::sub(std::move(*kids[0]), std::move(*kids[1]));
          case Kind::Mul: return RExpr::mul(std::move(*kids[0]), std::move(*kids[1]));
          case Kind::Div: return RExpr::div(std::move(*kids[0]), std::move(*kids[1]));
          case Kind::Pow: return RExpr::pow(std::move(*kids[0]), std::move(*kids[1]));
          case Kind::IfElse:
            return RExpr::if_else(std::move(*kids[0]), std::move(*kids[1]), std::move(*kids[2]));
          case Kind::Call: {
            std::vector<RExpr> out;
            out.reserve(kids.size());
            for (auto& k : kids) out.push_back(std::move(*k));
            // Only the arguments are substituted; the function name is kept.
            return RExpr::call(node.get_if<Call>()->name, std::move(out));
          }
        }
        return std::nullopt;
      });
}

// The declared partial expression in terms of the call's arguments. The
// document writes it as a surface expression over the input names; a
// registry that stores it already resolved keeps it over input positions.
[[maybe_unused]] std::optional<RExpr> declared_partial(const kivo_core::Expr& expr,
                                      std::span<const std::string> inputs,
                                      std::span<const RExpr> args) {
  // The type of the stored expression selects the overload at compile time. The other one then has
  // no caller, hence maybe_unused on both.
  return convert_partial(expr, inputs, args);
}
[[maybe_unused]] std::optional<RExpr> declared_partial(const RExpr& expr, std::span<const std::string>,
                                      std::span<const RExpr> args) {
  return substitute_positions(expr, args);
}

}  // namespace

// Tries the sources in a fixed order: declared zero, first declared partial, registered derivative
// function, forward difference. A zero therefore wins over a partial declared for the same input.
std::optional<RExpr> extern_outer(const ExternDeriv& info, std::string_view name,
                                  std::span<const RExpr> args, size_t k) {
  if (k >= info.inputs.size()) return std::nullopt;
  const std::string& input = info.inputs[k];
  if (std::find(info.zero_inputs.begin(), info.zero_inputs.end(), input) != info.zero_inputs.end())
    return RExpr::constant(0.0);
  // A matching partial ends the search even when its conversion is absent; there is no fall-back
  // to the sources below.
  for (const auto& [wrt_name, expr] : info.partials)
    if (wrt_name == input) return declared_partial(expr, info.inputs, args);
  const bool first_order_symbol =
      std::find(info.symbol_orders.begin(), info.symbol_orders.end(), 1u) !=
      info.symbol_orders.end();
  // A listed order 1 is not enough: if the registry has no symbol for it, control goes on to the
  // forward difference.
  if (first_order_symbol && args.size() == 1) {
    if (auto d = reg::extern_deriv_symbol(name, 1)) return RExpr::call(std::move(*d), {args[0]});
  }
  // The forward difference reads argument k; an index beyond the call has
  // nothing to perturb.
  if (info.mode == 1 && k < args.size()) {
    const RExpr& x = args[k];
    // The step is itself a tree, used in both the shift and the divisor. In relative form with
    // fd_step 1e-6, x = 3 gives 3e-6, while x = 0 still gives 1e-6 because max keeps the factor at
    // 1 or more.
    const RExpr h =
        info.fd_relative
            ? RExpr::mul(RExpr::constant(info.fd_step),
                         RExpr::call("max", {RExpr::call("abs", {x}), RExpr::constant(1.0)}))
            : RExpr::constant(info.fd_step);
    std::vector<RExpr> shifted(args.begin(), args.end());
    shifted[k] = RExpr::add(x, h);
    std::vector<RExpr> plain(args.begin(), args.end());
    return RExpr::div(RExpr::sub(RExpr::call(std::string(name), std::move(shifted)),
                                 RExpr::call(std::string(name), std::move(plain))),
                      h);
  }
  // Modes without a difference quotient end here too; extern_partial then chooses between an
  // opaque node and absence.
  return std::nullopt;
}

std::optional<RExpr> extern_partial(std::string_view name, std::span<const RExpr> args, SymId wrt,
                                    const ArgPartial& arg_partial, std::span<const bool> mentioned) {
  // A non-empty mentioned is indexed by argument, so it must cover all of args.
  auto mentions_arg = [&](size_t i) {
    return mentioned.empty() ? mentions(args[i], wrt) : mentioned[i];
  };
  auto opaque = [&] {
    return RExpr::opaque_derivative(std::string(name), std::vector<RExpr>(args.begin(), args.end()),
                                    wrt, 1);
  };
  const std::optional<ExternDeriv> info = reg::extern_deriv(name);
  if (!info) {
    // Without a declaration nothing is known about the single arguments, so one that mentions wrt
    // makes the whole derivative opaque.
    for (size_t i = 0; i < args.size(); ++i)
      if (mentions_arg(i)) return opaque();
    return RExpr::constant(0.0);
  }
  std::vector<RExpr> terms;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!mentions_arg(i)) continue;
    // The outer factor comes first, so that an argument whose factor is zero never has its own
    // partial requested.
    std::optional<RExpr> g = extern_outer(*info, name, args, i);
    if (!g) {
      // The opaque node stands for the whole partial, so terms collected from earlier arguments
      // are dropped, not added to it.
      if (info->mode == 2) return opaque();
      return std::nullopt;
    }
    if (is_zero(*g)) continue;
    std::optional<RExpr> p = arg_partial(i);
    // An absent argument partial makes the result absent in every mode, opaque mode included.
    if (!p) return std::nullopt;
    terms.push_back(RExpr::mul(std::move(*g), std::move(*p)));
  }
  // Reached with no terms when no argument mentions wrt or when each outer factor was zero.
  if (terms.empty()) return RExpr::constant(0.0);
  return sum_left(terms);
}

std::optional<RExpr> convert_partial(const kivo_core::Expr& expr,
                                     std::span<const std::string> inputs,
                                     std::span<const RExpr> args) {
  // A name before :: is looked up among types and namespaces only, so this finds the struct
  // although a function has the same name.
  return convert_partial::rec(expr, inputs, args);
}

std::optional<RExpr> convert_partial::rec(const kivo_core::Expr& expr,
                                          std::span<const std::string> inputs,
                                          std::span<const RExpr> args) {
  return kivo_eval::partial_expr::to_rexpr(expr, inputs, args);
}

}  // namespace kivo_flat::diff::external

namespace kivo_flat::extern_ffi {

std::vector<std::string> declared_names() { return kivo_eval::registry::extern_declared_names(); }

bool all_deterministic() { return kivo_eval::registry::extern_all_deterministic(); }

}  // namespace kivo_flat::extern_ffi
