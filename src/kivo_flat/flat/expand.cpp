// Expansion helpers for equations that stand for many rows.
#include "kivo_flat/flat/expand.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kivo_core/text.hpp"
#include "kivo_flat/flat/elements.hpp"
#include "kivo_flat/flat/equations.hpp"
#include "kivo_flat/flat/limits.hpp"
#include "kivo_flat/flat/resolve.hpp"
#include "kivo_flat/flat/paths.hpp"
#include "kivo_flat/flat/sugar.hpp"
#include "kivo_flat/flat/surface_walk.hpp"

namespace kivo_flat::flat::expand {

namespace rx = kivo_core::rexpr;
namespace sx = kivo_core::surface_expr;
namespace sx = kivo_core::surface_expr;

// Folds the array elements into one expression by the reduction's name. A name other than min,
// max, size, product or mean is summed. The fold runs from the left, so elements a, b, c under
// mean give ((a + b) + c) / 3. With no elements, product gives 1, while size, mean and the sum
// give 0.
RExpr reduction(std::string_view name, std::span<const SymId> elements) {
  // These two stay a single call over all elements instead of a chain of binary operations, and an
  // empty span gives a call without arguments.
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
    // The divisor is 1 for an empty array, so its mean is 0 / 1 and not 0 / 0.
    const double n = elements.empty() ? 1.0 : static_cast<double>(elements.size());
    return RExpr::div(std::move(acc), RExpr::constant(n));
  }
  return acc;
}

// Evaluates an index template such as i - 1 for a given i, in integers. Anything outside the
// accepted forms gives none, including a name other than the bare "i". For i = 5 the template i -
// 1 puts 5 and then 1 on the value stack, and the Sub frame replaces both with 4.
std::optional<int64_t> template_index(const Expr& tmpl, int64_t i) {
  // Post-order on an explicit stack; only numbers, "i", Add and Sub qualify.
  struct Frame {
    const Expr* e;
    // Counts the operands already scheduled: at 0 the left one goes next, at 1 the right one, and
    // at 2 both values are on the stack and can be combined.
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
      // Casting a double outside the int64 range is undefined, so NaN becomes 0 and large values
      // are clamped before the cast. The upper literal rounds to 2^63 as a double, hence >=.
      // Fractions are cut towards zero: 2.7 gives 2.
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
      // The stage must be raised before the push, since growing the vector can move the frames and
      // leave f dangling.
      ++f.stage;
      work.push_back({next, 0});
      continue;
    }
    // The right operand was pushed last, so it comes off first. That order matters for Sub.
    // Unsigned arithmetic makes an overflow wrap, where signed arithmetic would be undefined.
    const uint64_t b = static_cast<uint64_t>(values.back());
    values.pop_back();
    const uint64_t a = static_cast<uint64_t>(values.back());
    values.back() = static_cast<int64_t>(e.is<sx::Add>() ? a + b : a - b);
    work.pop_back();
  }
  return values.back();
}

// Makes a copy of the node over new children, which must be in child_at order and as many as the
// node has. If each child is the very node already there, the original comes back, so unchanged
// subtrees stay shared. Otherwise the children are moved out of kids, and the caller must not read
// them afterwards.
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

// Replaces a symbol by a number in place. The symbols are scanned first, so an expression that
// does not mention the symbol keeps its node and costs no rebuild.
void substitute_sym(RExpr& expr, SymId sym, double value) {
  bool found = false;
  expr.for_each_sym([&](SymId s) { found = found || s == sym; });
  if (!found) return;
  expr = rx::map_postorder<RExpr>(expr, [&](const RExpr& node, std::span<RExpr> kids) -> RExpr {
    switch (node.kind()) {
      case rx::Kind::Sym:
        return node.get_if<rx::Sym>()->sym == sym ? RExpr::constant(value) : node;
      case rx::Kind::Der:
        // The symbol is now a constant, so its time derivative is zero.
        return node.get_if<rx::Der>()->sym == sym ? RExpr::constant(0.0) : node;
      case rx::Kind::Const:
      case rx::Kind::Bool:
        return node;
      default:
        return rebuild_with(node, kids);
    }
  });
}

// Builds the expression for element k, counted from 1, of an array-valued expression. References
// to names in arrays get the element suffix, matrix products and array literals are reduced to
// their element k, and other references stay as they are, so a scalar takes part unchanged in each
// element. k must be at least 1, because the literal case subtracts 1 from an unsigned value.
Result<Expr, FlatError> elementwise(const Expr& expr, uint64_t k,
                                    const types::PathMap<std::vector<SymId>>& arrays,
                                    std::span<const std::string> scope, const kivo_hir::Model& model,
                                    const Flat& flat) {
  using surface_walk::Enter;
  // The walk's callback cannot return an error, so the first one is parked here. From then on each
  // visited node is kept as it is, and the error is returned once the walk ends.
  std::optional<FlatError> error;
  Expr out = surface_walk::map_surface(
      expr,
      [&](const Expr& e) -> Enter {
        if (error) return Enter::keep();
        switch (e.kind()) {
          case sx::Kind::Ref: {
            // The lookup uses the resolved path, and the replacement carries that full path too.
            // With k = 2, a reference resolved to a.q becomes a.q_2.
            types::Path path = paths::resolve_path(e.get_if<sx::Ref>()->segments, scope, model);
            if (!arrays.contains(path)) return Enter::keep();
            path.back() += fmt::format("_{}", k);
            return Enter::replace(Expr::ref(std::move(path)));
          }
          case sx::Kind::Mul: {
            const auto& m = *e.get_if<sx::Mul>();
            // A product without a matrix operand works element by element, so its factors are
            // handled separately. With a matrix operand, one element depends on a whole row or
            // column, and sugar::at has to build it from the entire product.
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
              // Rows of unequal length have no row and column numbering, so such a literal is not
              // picked from; the walk goes into its entries instead.
              if (row.size() != c) return Enter::descend();
            }
            // Elements are numbered row by row. With 3 columns, k = 5 gives row 4 / 3 = 1 and
            // column 4 % 3 = 1, both from 0. Empty rows count as one column to avoid dividing by
            // zero. A position outside the literal yields 0.
            const uint64_t cols = c == 0 ? 1 : c;
            const uint64_t row = (k - 1) / cols, col = (k - 1) % cols;
            if (row < rows.size() && col < rows[row].size()) return Enter::replace(rows[row][col]);
            return Enter::replace(Expr::num(0.0));
          }
          case sx::Kind::Num:
          case sx::Kind::Bool:
          case sx::Kind::Str:
          // Indexed references and comprehensions are left whole, so an array name inside them
          // gets no element suffix.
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

namespace {

constexpr std::string_view kWhite = " \t\n\r\f\v";

std::string_view trimmed(std::string_view t) {
  const size_t b = t.find_first_not_of(kWhite);
  if (b == std::string_view::npos) return {};
  return t.substr(b, t.find_last_not_of(kWhite) - b + 1);
}

// An optional sign, then digits only; none on anything else or overflow.
std::optional<int64_t> parse_i64(std::string_view t) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  uint64_t mag = 0;
  // A negative number may reach 2^63, one more than a positive one, so that the smallest int64 can
  // be read.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying: mag * 10 + d stays within the limit exactly when mag
    // is at most (limit - d) / 10, rounded down.
    if (mag > (limit - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  // Negating in unsigned arithmetic also works for a magnitude of 2^63, which has no positive
  // int64 counterpart.
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

// A placeholder is written as a call named "@"; its arguments play no part in this test.
bool has_placeholder(const Expr& e) {
  bool found = false;
  e.for_each_call([&](const std::string& name, std::span<const Expr>) { found = found || name == "@"; });
  return found;
}

}  // namespace

// Lists the values a loop runs over: numbers for a literal range with both ends included, or
// one-segment references for the members of a declared set, in the set's order. "2..1999" gives
// 1998 numbers. Text containing ".." is read as a range and never looked up as a set, and a range
// whose upper bound is below its lower one is an error, not an empty list.
Result<std::vector<Expr>, FlatError> for_tokens(std::string_view range,
                                                const types::OrderedMap<std::string, std::vector<std::string>>& sets) {
  const std::string quoted = kivo_core::text::debug_quoted(range);
  auto bad = [&](std::string detail) { return kivo_core::err(FlatError(FlatError::BadForRange{std::move(detail)})); };
  const std::string_view text = trimmed(range);
  if (const size_t dots = text.find(".."); dots != std::string_view::npos) {
    const auto lo = parse_i64(trimmed(text.substr(0, dots)));
    if (!lo) {
      return bad(fmt::format("range {}: lower bound must be an integer literal (parameterised bounds are not "
                             "expanded yet)", quoted));
    }
    const auto hi = parse_i64(trimmed(text.substr(dots + 2)));
    if (!hi) {
      return bad(fmt::format("range {}: upper bound must be an integer literal (parameterised bounds are not "
                             "expanded yet)", quoted));
    }
    if (*hi < *lo) {
      return bad(fmt::format("range {}: lower bound {} > upper bound {} (would expand to zero equations)", quoted,
                             *lo, *hi));
    }
    // The difference is taken unsigned because it can exceed int64 when the bounds lie far apart.
    // Since it is one less than the count, >= in the test below refuses counts above the limit.
    // The error reports count + 1, except at UINT64_MAX, where adding 1 would wrap to 0.
    const uint64_t count = static_cast<uint64_t>(*hi) - static_cast<uint64_t>(*lo);  // one less than the count
    if (count >= limits::kMaxGeneratedCount) {
      return kivo_core::err(limits::count_error(fmt::format("<for in={}>", quoted),
                                                count == UINT64_MAX ? count : count + 1));
    }
    std::vector<Expr> out;
    out.reserve(static_cast<size_t>(count) + 1);
    // The exit test sits before the increment, so an upper bound equal to the largest int64 does
    // not overflow i.
    for (int64_t i = *lo;; ++i) {
      out.push_back(Expr::num(static_cast<double>(i)));
      if (i == *hi) break;
    }
    return out;
  }
  if (const auto* members = sets.get(std::string(text))) {
    std::vector<Expr> out;
    out.reserve(members->size());
    for (const std::string& m : *members) out.push_back(Expr::ref({m}));
    return out;
  }
  return bad(fmt::format("range {}: neither `lo..hi` integer literals nor a declared ordered set", quoted));
}

// Replaces references made of exactly this one segment; a dotted path that merely contains the
// name is left alone. Comprehensions are not entered, so the same name used inside one is not
// replaced.
Expr substitute_ref(const Expr& expr, std::string_view name, const Expr& replacement) {
  using surface_walk::Enter;
  return surface_walk::map_surface(
      expr,
      [&](const Expr& e) {
        const auto* r = e.get_if<sx::Ref>();
        if (r && r->segments.size() == 1 && r->segments[0] == name) return Enter::replace(replacement);
        return surface_walk::is_leaf_or_comprehension(e) ? Enter::keep() : Enter::descend();
      },
      [](const Expr&, Expr rebuilt) { return rebuilt; });
}

namespace {

// The number a loop index stands for once the loop value (a number) is in:
// a number, the loop variable, or negation or one of the five operators over
// those two, computed as sugar expansion folds them; none for anything else.
std::optional<double> loop_index_value(const Expr& e, std::string_view name, double value) {
  // Operands must themselves be a number or the loop variable, so only one operation deep is
  // accepted. With value 4, i + 1 gives 5, but (i + 1) + 1 gives none, as its left side is not a
  // leaf.
  auto leaf = [&](const Expr& x) -> std::optional<double> {
    if (const auto* n = x.get_if<sx::Num>()) return n->value;
    const auto* r = x.get_if<sx::Ref>();
    if (r && r->segments.size() == 1 && r->segments[0] == name) return value;
    return std::nullopt;
  };
  if (auto v = leaf(e)) return v;
  if (const auto* n = e.get_if<sx::Neg>()) {
    auto a = leaf(n->operand);
    if (!a) return std::nullopt;
    return -*a;
  }
  const Expr* l = nullptr;
  const Expr* r = nullptr;
  switch (e.kind()) {
    case sx::Kind::Add: l = &e.get<sx::Add>().left, r = &e.get<sx::Add>().right; break;
    case sx::Kind::Sub: l = &e.get<sx::Sub>().left, r = &e.get<sx::Sub>().right; break;
    case sx::Kind::Mul: l = &e.get<sx::Mul>().left, r = &e.get<sx::Mul>().right; break;
    case sx::Kind::Div: l = &e.get<sx::Div>().left, r = &e.get<sx::Div>().right; break;
    case sx::Kind::Pow: l = &e.get<sx::Pow>().left, r = &e.get<sx::Pow>().right; break;
    default: return std::nullopt;
  }
  const auto a = leaf(*l);
  if (!a) return std::nullopt;
  const auto b = leaf(*r);
  if (!b) return std::nullopt;
  switch (e.kind()) {
    case sx::Kind::Add: return *a + *b;
    case sx::Kind::Sub: return *a - *b;
    case sx::Kind::Mul: return *a * *b;
    case sx::Kind::Div: return *a / *b;
    default: return std::pow(*a, *b);
  }
}

}  // namespace

// Puts the loop value in place of the loop variable and folds array indices that become numbers,
// so q[i-1] with i = 2 turns into q[1]. Simple indices are folded on the way down; an index
// expression nested more deeply is rebuilt first and then folded on the way up. A value that is
// not a number, such as a set member, skips the shortcut.
Expr substitute_loop_value(const Expr& expr, std::string_view name, const Expr& value) {
  using surface_walk::Enter;
  const auto* number = value.get_if<sx::Num>();
  return surface_walk::map_surface(
      expr,
      [&](const Expr& e) {
        const auto* r = e.get_if<sx::Ref>();
        if (r && r->segments.size() == 1 && r->segments[0] == name) return Enter::replace(value);
        // An index into a named array whose indices all become numbers is
        // built once, folded, without entering it.
        const auto* ix = e.get_if<sx::Index>();
        const auto* base = ix ? ix->base.get_if<sx::Ref>() : nullptr;
        // If the indexed name is itself the loop variable, the base has to be replaced as well, so
        // the shortcut is passed over and the walk goes into the node.
        if (number && base && !(base->segments.size() == 1 && base->segments[0] == name)) {
          bool all = true, same = true;
          for (const Expr& i : ix->indices) {
            all = all && loop_index_value(i, name, number->value).has_value();
            same = same && i.is<sx::Num>();
          }
          // Indices that are numbers already need no change, so the original node is kept and
          // stays shared.
          if (all && same) return Enter::keep();
          if (all) {
            std::vector<Expr> indices;
            indices.reserve(ix->indices.size());
            for (const Expr& i : ix->indices) {
              indices.push_back(i.is<sx::Num>() ? i : Expr::num(*loop_index_value(i, name, number->value)));
            }
            return Enter::replace(Expr::index(ix->base, std::move(indices)));
          }
        }
        return surface_walk::is_leaf_or_comprehension(e) ? Enter::keep() : Enter::descend();
      },
      [](const Expr& original, Expr rebuilt) {
        const auto* ix = rebuilt.get_if<sx::Index>();
        // An index the substitution did not touch is returned as it was, even if its indices could
        // be folded, so the folding is confined to what the loop value changed.
        if (!ix || rebuilt.identity() == original.identity()) return rebuilt;
        bool fold = false;
        for (const Expr& i : ix->indices) fold = fold || (!i.is<sx::Num>() && sugar::number_op(i));
        if (!fold) return rebuilt;
        std::vector<Expr> indices;
        indices.reserve(ix->indices.size());
        for (const Expr& i : ix->indices) {
          const auto v = i.is<sx::Num>() ? std::nullopt : sugar::number_op(i);
          indices.push_back(v ? Expr::num(*v) : i);
        }
        return Expr::index(ix->base, std::move(indices));
      });
}

// Expands an equation containing the "@" placeholder into one equation per cell of a domain. False
// means nothing was pushed and the equation is left to the caller, either because it has no
// placeholder or because the model has no distributed variable. An error at one cell ends the
// expansion at once, with the rows of earlier cells already in flat.
Result<bool, FlatError> mol_expand(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                   std::span<const std::string> prefix,
                                   const kivo_syntax::ast::Equation& eq, Flat& flat) {
  // The equation's own test first: scanning the model's variables for every
  // equation would make a model of many variables and rows quadratic.
  if (!has_placeholder(eq.lhs) && !has_placeholder(eq.rhs)) return false;
  const kivo_hir::Var* dist = nullptr;
  // The first variable with a distribution decides the domain, taken from the first entry of its
  // list, and its name goes into each placeholder substitution.
  for (const auto& v : model.vars) {
    if (!v.dist().empty()) {
      dist = &v;
      break;
    }
  }
  if (!dist) return false;
  const std::optional<uint64_t> extent = hir.domain_extent(dist->dist()[0]);
  // The extent is one less than the number of cells, so an extent of 10 gives 11 cells. A domain
  // without a known extent is expanded as a single cell.
  uint64_t n = 1;
  if (extent) {
    if (*extent >= limits::kMaxGeneratedCount) {
      return kivo_core::err(limits::count_error(fmt::format("domain `{}`", dist->dist()[0]),
                                                *extent == UINT64_MAX ? *extent : *extent + 1));
    }
    n = *extent + 1;
  }
  for (uint64_t j = 1; j <= n; ++j) {
    const auto jj = static_cast<int64_t>(j);
    kivo_syntax::ast::Equation cell;
    cell.desc = eq.desc;
    cell.span = eq.span;
    cell.lhs = sugar::subst_placeholder(eq.lhs, jj, static_cast<int64_t>(n), dist->name, prefix);
    cell.rhs = sugar::subst_placeholder(eq.rhs, jj, static_cast<int64_t>(n), dist->name, prefix);
    // After substitution a cell may still be an array equation, so that expansion is tried first.
    // If it reports the cell as handled, pushing the cell again below would duplicate its rows.
    KIVO_TRY_ASSIGN(const bool handled, sugar::expand_array_equation(hir, model, prefix, cell, flat));
    if (handled) continue;
    // Resolving takes the flat model as mutable and may add symbols, so the two sides are resolved
    // in separate statements. As arguments of one call their order would be unspecified, and
    // symbol numbering could vary.
    RExpr l = resolve::resolve(hir, flat, cell.lhs, prefix, model);
    RExpr r = resolve::resolve(hir, flat, cell.rhs, prefix, model);
    KIVO_TRY(equations::push_eq(flat, RExpr::sub(std::move(l), std::move(r))));
  }
  return true;
}

}  // namespace kivo_flat::flat::expand
