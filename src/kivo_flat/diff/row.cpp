// Row partials: one post-order pass carrying sparse (column, partial) lists,
// with the rules and zero dropping of the single partial, so both agree.
#include "kivo_flat/diff/row.hpp"

#include <map>
#include <stdexcept>
#include <unordered_map>

#include "kivo_eval/registry.hpp"
#include "kivo_flat/diff/external.hpp"
#include "kivo_flat/diff/partial.hpp"

namespace kivo_flat::diff::partial {

namespace reg = kivo_eval::registry;
using namespace kivo_core::rexpr;

namespace {

using Opt = std::optional<RExpr>;

// One column's partial below a node. Invariants of a list: columns strictly
// increase; a missing column has the partial zero; a present partial is
// never Const(0.0).
struct Entry {
  // Index into the caller's column list, not a symbol id.
  size_t col;
  // Empty when the partial cannot be formed. Such an entry has to stay in the list, because
  // leaving the column out would turn it into a zero.
  Opt p;
};
using List = std::vector<Entry>;

bool is_zero(const RExpr& e) {
  const Const* c = e.get_if<Const>();
  return c && c->value == 0.0;
}

// Marks states that can_sparse_row_diff rules out; reaching one throws std::logic_error instead of
// yielding a wrong partial.
[[noreturn]] void unreachable(const char* what) {
  throw std::logic_error(std::string("internal error: entered unreachable code: ") + what);
}

// Rewrites every present partial of list with f, in place; zero partials
// leave the list.
template <class F>
List rewrite(List list, F&& f) {
  // Write position of an in-place compaction. It never passes i, so no entry is overwritten before
  // it is read, and the column order is kept.
  size_t out = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    Entry& e = list[i];
    // Absent entries are kept without calling f: the negation or power of something underivable is
    // still underivable.
    if (e.p) {
      if (is_zero(*e.p)) continue;
      e.p = f(std::move(*e.p));
    }
    // The test avoids moving an entry onto itself.
    if (out != i) list[out] = std::move(e);
    ++out;
  }
  list.resize(out);
  return list;
}

// combine(p, q) of a two-operand node; a missing partial is none.
RExpr combine(Kind kind, const RExpr& a, const RExpr& b, Opt p, Opt q) {
  // At least one of p and q must be present: with q missing, p is dereferenced unchecked. The
  // trees match those partial_in builds for the same kinds.
  switch (kind) {
    case Kind::Add:
      if (!q) return std::move(*p);
      if (!p) return std::move(*q);
      return RExpr::add(std::move(*p), std::move(*q));
    case Kind::Sub:
      if (!q) return std::move(*p);
      if (!p) return RExpr::neg(std::move(*q));
      return RExpr::sub(std::move(*p), std::move(*q));
    case Kind::Mul:
      if (!q) return RExpr::mul(std::move(*p), b);
      if (!p) return RExpr::mul(a, std::move(*q));
      return RExpr::add(RExpr::mul(std::move(*p), b), RExpr::mul(a, std::move(*q)));
    default:  // Div
      if (!q) return RExpr::div(std::move(*p), b);
      if (!p)
        return RExpr::div(RExpr::neg(RExpr::mul(a, std::move(*q))),
                          RExpr::pow(b, RExpr::constant(2.0)));
      return RExpr::div(RExpr::sub(RExpr::mul(std::move(*p), b), RExpr::mul(a, std::move(*q))),
                        RExpr::pow(b, RExpr::constant(2.0)));
  }
}

// Walks both lists in step, relying on strictly increasing columns, and so produces a list with
// the same property. With left columns {0, 2} and right {1, 2}, column 0 combines p alone, column
// 1 q alone, and column 2 both.
List merge(Kind kind, const RExpr& a, const RExpr& b, List& left, List& right) {
  List out;
  out.reserve(std::max(left.size(), right.size()));
  // Upholds the rule that a present partial is never Const(0.0), which combine relies on to treat
  // a missing side as zero.
  auto push = [&](size_t col, RExpr e) {
    if (!is_zero(e)) out.push_back({col, std::move(e)});
  };
  size_t i = 0;
  size_t j = 0;
  while (i < left.size() || j < right.size()) {
    // The end-of-list test comes first so that right[j] is not read past the end.
    if (j == right.size() || (i < left.size() && left[i].col < right[j].col)) {
      Entry& l = left[i++];
      if (!l.p) out.push_back({l.col, std::nullopt});
      else push(l.col, combine(kind, a, b, std::move(l.p), std::nullopt));
    } else if (i == left.size() || right[j].col < left[i].col) {
      Entry& r = right[j++];
      if (!r.p) out.push_back({r.col, std::nullopt});
      else push(r.col, combine(kind, a, b, std::nullopt, std::move(r.p)));
    } else {
      Entry& l = left[i++];
      Entry& r = right[j++];
      // One underivable side makes the column absent even if the other side has a partial, as in
      // partial_in.
      if (!l.p || !r.p) out.push_back({l.col, std::nullopt});
      else push(l.col, combine(kind, a, b, std::move(l.p), std::move(r.p)));
    }
  }
  return out;
}

// The chain rule for all columns at once. The ordered map hands the columns back in increasing
// order, as the list invariant demands.
List call_list(const Call& call, std::span<List> kids) {
  // Column -> the call's terms for it, in argument order; absent when the
  // call's partial by that column cannot be formed.
  std::map<size_t, std::optional<std::vector<RExpr>>> acc;
  const std::span<const RExpr> args(call.args);
  for (size_t i = 0; i < kids.size(); ++i) {
    List& list = kids[i];
    // No column depends on this argument, so no rule is looked up and a function without one does
    // no harm here.
    if (list.empty()) continue;
    bool any_present = false;
    for (const Entry& e : list) any_present = any_present || e.p.has_value();
    Opt fi;
    // Formed once per argument and shared by its columns. It is not requested when all entries are
    // absent, as it could not change them.
    if (any_present) fi = external::builtin_partial(call.name, args, i);
    for (Entry& e : list) {
      if (!e.p || !fi) {
        // Absence sticks: it discards terms already collected for the column, and terms from later
        // arguments are then ignored.
        acc[e.col] = std::nullopt;
        continue;
      }
      auto it = acc.find(e.col);
      if (it == acc.end()) {
        std::vector<RExpr> terms;
        // fi is copied because the argument's other columns still need it; the entry's partial is
        // used once and can be moved.
        terms.push_back(RExpr::mul(*fi, std::move(*e.p)));
        acc.emplace(e.col, std::move(terms));
      } else if (it->second) {
        it->second->push_back(RExpr::mul(*fi, std::move(*e.p)));
      }
    }
  }
  List out;
  out.reserve(acc.size());
  for (auto& [col, terms] : acc) {
    if (!terms) {
      out.push_back({col, std::nullopt});
      continue;
    }
    // A present term list was created with one term, so index 0 exists. The sum nests to the left
    // like the one in call_partial.
    RExpr sum = std::move((*terms)[0]);
    for (size_t t = 1; t < terms->size(); ++t) sum = RExpr::add(std::move(sum), std::move((*terms)[t]));
    out.push_back({col, std::move(sum)});
  }
  return out;
}

// Visits the row once for all columns instead of once per column. The row must have passed
// can_sparse_row_diff, since other nodes throw here.
List single_pass(const RExpr& row, const std::unordered_map<SymId, size_t>& col_of,
                 double der_coeff) {
  auto step = [&](const RExpr& node, std::span<List> kids) -> List {
    const RExpr& v = node;
    switch (node.kind()) {
      case Kind::Const:
      case Kind::Bool:
        return {};
      case Kind::Sym: {
        auto it = col_of.find(v.get<Sym>().sym);
        if (it == col_of.end()) return {};
        return {Entry{it->second, RExpr::constant(1.0)}};
      }
      case Kind::Der: {
        const auto& d = v.get<Der>();
        // A NaN coefficient is not equal to 0.0 and so is kept.
        if (d.order != 1 || der_coeff == 0.0) return {};
        auto it = col_of.find(d.sym);
        if (it == col_of.end()) return {};
        return {Entry{it->second, RExpr::constant(der_coeff)}};
      }
      case Kind::Neg:
        return rewrite(std::move(kids[0]), [](RExpr p) { return RExpr::neg(std::move(p)); });
      case Kind::Pow: {
        const auto& p = v.get<Pow>();
        const Const* n = p.right.get_if<Const>();
        if (!n) unreachable("non-constant Pow filtered by can_sparse_row_diff");
        const double e = n->value;
        // Only the base's list matters, as a literal exponent contributes none. For x^3 the entry
        // 1 becomes (3 * ((x^2) * 1)), the same tree as in partial_in.
        return rewrite(std::move(kids[0]), [&](RExpr d) {
          return RExpr::mul(RExpr::constant(e),
                            RExpr::mul(RExpr::pow(p.left, RExpr::constant(e - 1.0)), std::move(d)));
        });
      }
      case Kind::Add:
      case Kind::Sub:
      case Kind::Mul:
      case Kind::Div:
        return merge(node.kind(), child_at(node, 0), child_at(node, 1), kids[0], kids[1]);
      case Kind::Call:
        return call_list(v.get<Call>(), kids);
      case Kind::OpaqueDerivative:
      case Kind::IfElse:
        unreachable("filtered by can_sparse_row_diff");
    }
    unreachable("filtered by can_sparse_row_diff");
  };
  return map_postorder<List>(row, step);
}

// The fallback: one full walk per column, without limits on node kinds or repeated columns.
std::vector<Opt> column_by_column(const RExpr& row, std::span<const SymId> cols, double der_coeff) {
  std::vector<Opt> out;
  out.reserve(cols.size());
  for (SymId c : cols) out.push_back(partial_in(row, c, der_coeff));
  return out;
}

}  // namespace

// Accepts rows whose nodes single_pass can handle and stops at the first that it cannot. The
// explicit stack keeps deep rows from exhausting the call stack.
bool can_sparse_row_diff(const RExpr& row) {
  std::vector<const RExpr*> stack{&row};
  while (!stack.empty()) {
    const RExpr& e = *stack.back();
    stack.pop_back();
    switch (e.kind()) {
      case Kind::Const:
      case Kind::Bool:
      case Kind::Sym:
      case Kind::Der:
        break;
      case Kind::OpaqueDerivative:
      case Kind::IfElse:
        return false;
      case Kind::Pow: {
        const auto* p = e.get_if<Pow>();
        // Must be a literal Const, so even a negated constant sends the row to the fallback. The
        // exponent needs no visit of its own.
        if (!p->right.is<Const>()) return false;
        stack.push_back(&p->left);
        break;
      }
      case Kind::Call: {
        const auto* c = e.get_if<Call>();
        // The partials of these calls are built around one particular wrt, which a pass over all
        // columns does not have.
        if (reg::extern_is_extern(c->name) || reg::is_property_function(c->name)) return false;
        for (const RExpr& a : c->args) stack.push_back(&a);
        break;
      }
      default:  // Neg, Add, Sub, Mul, Div
        for (size_t i = 0, n = e.arity(); i < n; ++i) stack.push_back(&child_at(e, i));
        break;
    }
  }
  return true;
}

// Element i of the result is the partial by cols[i]: Const(0.0) when the row does not depend on
// it, empty when it cannot be formed.
std::vector<Opt> partials_row(const RExpr& row, std::span<const SymId> cols, double der_coeff) {
  if (cols.size() == 1) return {partial_in(row, cols[0], der_coeff)};
  if (cols.empty()) return {};
  if (!can_sparse_row_diff(row)) return column_by_column(row, cols, der_coeff);
  std::unordered_map<SymId, size_t> col_of;
  col_of.reserve(cols.size());
  // The map holds one index per symbol, so a repeated column would leave its later slot at zero.
  // For {x, y, x} the third emplace fails and the fallback fills all three slots.
  for (size_t i = 0; i < cols.size(); ++i)
    if (!col_of.emplace(cols[i], i).second) return column_by_column(row, cols, der_coeff);
  List root = single_pass(row, col_of, der_coeff);
  // Columns missing from the list are zero, so that is the starting value; an absent entry then
  // overwrites it with nullopt.
  std::vector<Opt> out(cols.size(), RExpr::constant(0.0));
  for (Entry& e : root) {
    if (e.col >= out.size()) unreachable("column index beyond the column list");
    out[e.col] = std::move(e.p);
  }
  return out;
}

}  // namespace kivo_flat::diff::partial
