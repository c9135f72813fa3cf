// Expansion helpers for equations that stand for many rows.
#include "kivo_flat/flat/expand.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kivo_flat/flat/elements.hpp"
#include "kivo_flat/flat/paths.hpp"
#include "kivo_flat/flat/sugar.hpp"
#include "kivo_flat/flat/surface_walk.hpp"

namespace kivo_flat::flat::expand {

namespace rx = kivo_core::rexpr;
namespace sx = kivo_core::surface_expr;
namespace sx = kivo_core::surface_expr;

RExpr reduction(std::string_view name, std::span<const SymId> elements) {
  if (name == "min" || name == "max") {
    std::vector<RExpr> args;
    args.reserve(elements.size());
    for (SymId s : elements) args.push_back(RExpr::sym(s));
    return RExpr::call(std::string(name), std::move(args));
  }
  if (name == "size") return RExpr::constant(static_cast<double>(elements.size()));
  const bool product = name == "product";
  if (elements.empty() && product) return RExpr::constant(1.0);
  RExpr acc = elements.empty() ? RExpr::constant(0.0) : RExpr::sym(elements[0]);
  for (size_t i = 1; i < elements.size(); ++i) {
    acc = product ? RExpr::mul(std::move(acc), RExpr::sym(elements[i]))
                  : RExpr::add(std::move(acc), RExpr::sym(elements[i]));
  }
  if (name == "mean") {
    const double n = elements.empty() ? 1.0 : static_cast<double>(elements.size());
    return RExpr::div(std::move(acc), RExpr::constant(n));
  }
  return acc;
}

std::optional<int64_t> template_index(const Expr& tmpl, int64_t i) {
  // Post-order on an explicit stack; only numbers, "i", Add and Sub qualify.
  struct Frame {
    const Expr* e;
    int stage;
  };
  std::vector<Frame> work{{&tmpl, 0}};
  std::vector<int64_t> values;
  while (!work.empty()) {
    Frame& f = work.back();
    const Expr& e = *f.e;
    if (const auto* n = e.get_if<sx::Num>()) {
      const double x = n->value;
      int64_t v = 0;
      if (std::isnan(x)) v = 0;
      else if (x >= 9223372036854775807.0) v = std::numeric_limits<int64_t>::max();
      else if (x <= -9223372036854775808.0) v = std::numeric_limits<int64_t>::min();
      else v = static_cast<int64_t>(x);
      values.push_back(v);
      work.pop_back();
      continue;
    }
    if (const auto* r = e.get_if<sx::Ref>()) {
      if (r->segments.size() != 1 || r->segments[0] != "i") return std::nullopt;
      values.push_back(i);
      work.pop_back();
      continue;
    }
    const Expr* l = nullptr;
    const Expr* rt = nullptr;
    if (const auto* a = e.get_if<sx::Add>()) l = &a->left, rt = &a->right;
    else if (const auto* s = e.get_if<sx::Sub>()) l = &s->left, rt = &s->right;
    else return std::nullopt;
    if (f.stage < 2) {
      const Expr* next = f.stage == 0 ? l : rt;
      ++f.stage;
      work.push_back({next, 0});
      continue;
    }
    const uint64_t b = static_cast<uint64_t>(values.back());
    values.pop_back();
    const uint64_t a = static_cast<uint64_t>(values.back());
    values.back() = static_cast<int64_t>(e.is<sx::Add>() ? a + b : a - b);
    work.pop_back();
  }
  return values.back();
}

RExpr rebuild_with(const RExpr& node, std::span<RExpr> kids) {
  bool same = true;
  for (size_t i = 0; i < kids.size(); ++i) {
    if (kids[i].identity() != rx::child_at(node, i).identity()) same = false;
  }
  if (same) return node;
  auto k = rx::take_children(kids);
  switch (node.kind()) {
    case rx::Kind::Call: return RExpr::call(node.get_if<rx::Call>()->name, std::move(k));
    case rx::Kind::OpaqueDerivative: {
      const auto* o = node.get_if<rx::OpaqueDerivative>();
      return RExpr::opaque_derivative(o->name, std::move(k), o->sym, o->k);
    }
    case rx::Kind::IfElse: return RExpr::if_else(std::move(k[0]), std::move(k[1]), std::move(k[2]));
    case rx::Kind::Neg: return RExpr::neg(std::move(k[0]));
    case rx::Kind::Add: return RExpr::add(std::move(k[0]), std::move(k[1]));
    case rx::Kind::Sub: return RExpr::sub(std::move(k[0]), std::move(k[1]));
    case rx::Kind::Mul: return RExpr::mul(std::move(k[0]), std::move(k[1]));
    case rx::Kind::Div: return RExpr::div(std::move(k[0]), std::move(k[1]));
    case rx::Kind::Pow: return RExpr::pow(std::move(k[0]), std::move(k[1]));
    default: return node;
  }
}

void substitute_sym(RExpr& expr, SymId sym, double value) {
  bool found = false;
  expr.for_each_sym([&](SymId s) { found = found || s == sym; });
  if (!found) return;
  expr = rx::map_postorder<RExpr>(expr, [&](const RExpr& node, std::span<RExpr> kids) -> RExpr {
    switch (node.kind()) {
      case rx::Kind::Sym:
        return node.get_if<rx::Sym>()->sym == sym ? RExpr::constant(value) : node;
      case rx::Kind::Der:
        return node.get_if<rx::Der>()->sym == sym ? RExpr::constant(0.0) : node;
      case rx::Kind::Const:
      case rx::Kind::Bool:
        return node;
      default:
        return rebuild_with(node, kids);
    }
  });
}

Result<Expr, FlatError> elementwise(const Expr& expr, uint64_t k,
                                    const types::PathMap<std::vector<SymId>>& arrays,
                                    std::span<const std::string> scope, const kivo_hir::Model& model,
                                    const Flat& flat) {
  using surface_walk::Enter;
  std::optional<FlatError> error;
  Expr out = surface_walk::map_surface(
      expr,
      [&](const Expr& e) -> Enter {
        if (error) return Enter::keep();
        switch (e.kind()) {
          case sx::Kind::Ref: {
            types::Path path = paths::resolve_path(e.get_if<sx::Ref>()->segments, scope, model);
            if (!arrays.contains(path)) return Enter::keep();
            path.back() += fmt::format("_{}", k);
            return Enter::replace(Expr::ref(std::move(path)));
          }
          case sx::Kind::Mul: {
            const auto& m = *e.get_if<sx::Mul>();
            if (!elements::is_matrix(m.left, scope, model, flat) &&
                !elements::is_matrix(m.right, scope, model, flat)) {
              return Enter::descend();
            }
            auto r = sugar::at(e, k, scope, model, flat);
            if (!r) {
              error = std::move(r).error();
              return Enter::keep();
            }
            return Enter::replace(std::move(r).value());
          }
          case sx::Kind::Array: {
            const auto& rows = e.get_if<sx::Array>()->rows;
            if (rows.empty()) return Enter::descend();
            const size_t c = rows[0].size();
            for (const auto& row : rows) {
              if (row.size() != c) return Enter::descend();
            }
            const uint64_t cols = c == 0 ? 1 : c;
            const uint64_t row = (k - 1) / cols, col = (k - 1) % cols;
            if (row < rows.size() && col < rows[row].size()) return Enter::replace(rows[row][col]);
            return Enter::replace(Expr::num(0.0));
          }
          case sx::Kind::Num:
          case sx::Kind::Bool:
          case sx::Kind::Str:
          case sx::Kind::Index:
          case sx::Kind::Comprehension:
            return Enter::keep();
          default:
            return Enter::descend();
        }
      },
      [](const Expr&, Expr rebuilt) { return rebuilt; });
  if (error) return kivo_core::err(std::move(*error));
  return out;
}

}  // namespace kivo_flat::flat::expand
