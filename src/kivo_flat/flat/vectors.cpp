// Array and vector equations and the element functions they use, on
// explicit work stacks.
#include <fmt/format.h>

#include "kivo_flat/flat/equations.hpp"
#include "kivo_flat/flat/expand.hpp"
#include "kivo_flat/flat/dof.hpp"
#include "kivo_flat/flat/paths.hpp"
#include "kivo_flat/flat/resolve.hpp"
#include "kivo_flat/flat/sugar.hpp"
#include "kivo_flat/flat/surface_walk.hpp"

namespace kivo_flat::flat::sugar {

namespace sx = kivo_core::surface_expr;
using kivo_core::rexpr::RExpr;

namespace {

// Returns the element symbols when the expression is a bare reference to a known array, else null.
// Something like -x or x + 1 is not an array here, even if x is. The pointer refers to data held
// by flat, so it must not be used after that entry changes.
const std::vector<SymId>* array_of(const Expr& e, std::span<const std::string> scope,
                                   const kivo_hir::Model& model, const Flat& flat) {
  const auto* ref = e.get_if<sx::Ref>();
  if (!ref || flat.arrays.empty()) return nullptr;
  const types::Path path = paths::resolve_path(ref->segments, scope, model);
  return flat.arrays.get(path);
}

// Builds a surface index such as x[2] or A[2,1] with one-based numbers. The name is not resolved
// here; resolve::resolve does that later for the whole element.
Expr element_index(const Expr& base, std::vector<uint64_t> idx) {
  std::vector<Expr> ix;
  ix.reserve(idx.size());
  for (uint64_t i : idx) ix.push_back(Expr::num(static_cast<double>(i)));
  return Expr::index(base, std::move(ix));
}

FlatError ragged(size_t len, uint64_t k) {
  return FlatError::Structure{fmt::format(
      "vector literal has {} element(s) but index {} was requested — ragged LHS/RHS in a vector equation; "
      "the missing entry was previously zero-padded",
      len, k)};
}

}  // namespace

// Adds from the left, so three terms give ((t1 + t2) + t3). An empty list gives the constant 0,
// which keeps a product over no columns a valid expression.
Expr sum_terms(std::vector<Expr> terms) {
  if (terms.empty()) return Expr::num(0.0);
  Expr acc = std::move(terms[0]);
  for (size_t i = 1; i < terms.size(); ++i) acc = Expr::add(std::move(acc), std::move(terms[i]));
  return acc;
}

// Gives {rows, columns} for a bare reference to an array with exactly two dimensions, so {2, 3}
// for a 2 by 3 matrix. Anything computed from a matrix gives none and is handled like an ordinary
// operand.
std::optional<std::pair<uint64_t, uint64_t>> mat_dims(const Expr& expr, std::span<const std::string> scope,
                                                      const kivo_hir::Model& model, const Flat& flat) {
  const auto* ref = expr.get_if<sx::Ref>();
  if (!ref || flat.array_dims.empty()) return std::nullopt;
  const types::Path path = paths::resolve_path(ref->segments, scope, model);
  const auto* dims = flat.array_dims.get(path);
  if (!dims || dims->size() != 2) return std::nullopt;
  return std::pair<uint64_t, uint64_t>{(*dims)[0], (*dims)[1]};
}

// Finds the length in post-order: each frame opens its operands one at a time, then replaces their
// results by its own. None means that no operand the rules look at has a length, as for a plain
// scalar.
std::optional<uint64_t> vector_len(const Expr& expr, std::span<const std::string> scope,
                                   const kivo_hir::Model& model, const Flat& flat) {
  using Len = std::optional<uint64_t>;
  // The operands of e are pending[first] to pending[first + n - 1], and next counts those already
  // opened.
  struct Frame {
    const Expr* e;
    size_t first;
    size_t n;
    size_t next;
  };
  std::vector<Frame> work;
  std::vector<const Expr*> pending;
  std::vector<Len> results;
  work.reserve(16);
  pending.reserve(16);
  results.reserve(16);
  // Only operators, calls and conditionals take their length from their
  // operands; an index, a field, a literal array or a comprehension is not
  // entered, so the references under u[i] are never looked up.
  auto open = [&](const Expr* e) {
    const size_t first = pending.size();
    switch (e->kind()) {
      case sx::Kind::Neg:
      case sx::Kind::Add:
      case sx::Kind::Sub:
      case sx::Kind::Mul:
      case sx::Kind::Div:
      case sx::Kind::Pow:
      case sx::Kind::Call:
      case sx::Kind::IfElse:
        surface_walk::children_of(*e, pending);
        break;
      default:
        break;
    }
    work.push_back({e, first, pending.size() - first, 0});
  };
  open(&expr);
  while (!work.empty()) {
    Frame& top = work.back();
    if (top.next < top.n) {
      // The operand is copied out and next advanced before open runs, because open pushes to work
      // and can leave top dangling.
      const Expr* c = pending[top.first + top.next++];
      open(c);
      continue;
    }
    const Frame f = top;
    work.pop_back();
    // Every finished operand has left exactly one result, so the last n results belong to this
    // frame, in operand order.
    const size_t base = results.size() - f.n;
    std::span<Len> kids(results.data() + base, f.n);
    // The left operand wins when both have a length; the two are not compared. With a scalar on
    // the left, a + w takes the 4 of w.
    auto either = [&]() -> Len { return kids[0] ? kids[0] : kids[1]; };
    Len len;
    const Expr& e = *f.e;
    switch (e.kind()) {
      case sx::Kind::Ref:
        if (const auto* elems = array_of(e, scope, model, flat)) len = elems->size();
        break;
      case sx::Kind::Neg: len = kids[0]; break;
      case sx::Kind::Add:
      case sx::Kind::Sub:
      case sx::Kind::Div:
      case sx::Kind::Pow: len = either(); break;
      case sx::Kind::Mul: {
        // A matrix factor decides before the operand lengths do. With A of 2 by 3, A * v has
        // length 2 although v has 3, and vv * A has length 3. If both factors are matrices, the
        // rows of the left one count.
        const auto& m = *e.get_if<sx::Mul>();
        if (auto d = mat_dims(m.left, scope, model, flat)) len = d->first;
        else if (auto d2 = mat_dims(m.right, scope, model, flat)) len = d2->second;
        else len = either();
        break;
      }
      case sx::Kind::Call:
        for (const Len& k : kids) {
          if (k) {
            len = k;
            break;
          }
        }
        break;
      case sx::Kind::Array: {
        const auto& rows = e.get_if<sx::Array>()->rows;
        // Only a literal with a single row is a vector; [1, 2; 3, 4] gets no length.
        if (rows.size() == 1) len = rows[0].size();
        break;
      }
      // kids[0] is the condition. Its length is ignored, so an array in the test does not make the
      // conditional a vector.
      case sx::Kind::IfElse: len = kids[1] ? kids[1] : kids[2]; break;
      default: break;
    }
    // Operand results and operand pointers are dropped before the own result goes in. This keeps
    // both stacks contiguous for the parent frame.
    results.resize(base);
    pending.resize(f.first);
    results.push_back(len);
  }
  return results.back();
}

// Builds the k-th element, counted from one, as a surface expression. Scalars are repeated
// unchanged, so x + 1 at 2 becomes x[2] + 1. Only a ragged literal makes it fail.
kivo_core::Result<Expr, FlatError> at(const Expr& expr, uint64_t k, std::span<const std::string> scope,
                                      const kivo_hir::Model& model, const Flat& flat) {
  // Same takes every operand at the frame's own k. MatLeft and MatRight instead take the vector
  // factor at each column or row number and sum the products.
  enum class Rule : uint8_t { Same, MatLeft, MatRight };
  struct Frame {
    const Expr* e = nullptr;
    uint64_t k = 0;
    Rule rule = Rule::Same;
    std::vector<std::pair<const Expr*, uint64_t>> kids;
    size_t next = 0;
    size_t base = 0;
  };
  std::vector<Frame> work;
  std::vector<Expr> results;
  // Pushes a leaf result, or a frame whose children are still to do.
  auto open = [&](const Expr* e, uint64_t kk) -> std::optional<FlatError> {
    Frame f;
    f.e = e;
    f.k = kk;
    f.base = results.size();
    switch (e->kind()) {
      case sx::Kind::Ref:
        results.push_back(array_of(*e, scope, model, flat) ? element_index(*e, {kk}) : *e);
        return std::nullopt;
      case sx::Kind::Array: {
        const auto& rows = e->get_if<sx::Array>()->rows;
        if (rows.size() != 1) break;
        // Zero is tested first because kk - 1 would wrap around. For two elements, index 2 passes
        // as 1 < 2, and index 3 is refused.
        if (kk == 0 || kk - 1 >= rows[0].size()) return ragged(rows[0].size(), kk);
        results.push_back(rows[0][kk - 1]);
        return std::nullopt;
      }
      case sx::Kind::Mul: {
        const auto& m = *e->get_if<sx::Mul>();
        // The matrix rule needs k within the rows; otherwise the right factor is tried. For A of 2
        // by 3 and k = 2, the right factor is opened at 1, 2 and 3.
        if (auto d = mat_dims(m.left, scope, model, flat); d && kk <= d->first) {
          f.rule = Rule::MatLeft;
          for (uint64_t j = 1; j <= d->second; ++j) f.kids.emplace_back(&m.right, j);
        } else if (auto d2 = mat_dims(m.right, scope, model, flat); d2 && kk <= d2->second) {
          f.rule = Rule::MatRight;
          for (uint64_t j = 1; j <= d2->first; ++j) f.kids.emplace_back(&m.left, j);
        } else {
          f.kids = {{&m.left, kk}, {&m.right, kk}};
        }
        work.push_back(std::move(f));
        return std::nullopt;
      }
      case sx::Kind::Neg:
      case sx::Kind::Add:
      case sx::Kind::Sub:
      case sx::Kind::Div:
      case sx::Kind::Pow:
      case sx::Kind::Call:
      case sx::Kind::IfElse: {
        std::vector<const Expr*> kids;
        surface_walk::children_of(*e, kids);
        for (const Expr* c : kids) f.kids.emplace_back(c, kk);
        work.push_back(std::move(f));
        return std::nullopt;
      }
      default:
        break;
    }
    // Numbers, index expressions and literals with several rows end up here and are used whole for
    // every k.
    results.push_back(*e);
    return std::nullopt;
  };
  if (auto err = open(&expr, k)) return kivo_core::err(std::move(*err));
  while (!work.empty()) {
    Frame& top = work.back();
    if (top.next < top.kids.size()) {
      // A copy of the pair, not a reference: open may push to work and move the frame that holds
      // it.
      const auto [c, kk] = top.kids[top.next++];
      if (auto err = open(c, kk)) return kivo_core::err(std::move(*err));
      continue;
    }
    Frame f = std::move(work.back());
    work.pop_back();
    // Leaves push their result without a frame, so the operand results are simply all entries from
    // base upwards, in operand order.
    std::span<Expr> kids(results.data() + f.base, results.size() - f.base);
    Expr out;
    if (f.rule == Rule::MatLeft || f.rule == Rule::MatRight) {
      const auto& m = *f.e->get_if<sx::Mul>();
      std::vector<Expr> terms;
      terms.reserve(kids.size());
      for (size_t j = 0; j < kids.size(); ++j) {
        const uint64_t jj = j + 1;
        // The matrix factor stays on its own side. Row 2 of A * v starts with A[2,1] * v[1], and
        // column 3 of vv * A with vv[1] * A[1,3].
        terms.push_back(f.rule == Rule::MatLeft
                            ? Expr::mul(element_index(m.left, {f.k, jj}), std::move(kids[j]))
                            : Expr::mul(std::move(kids[j]), element_index(m.right, {jj, f.k})));
      }
      out = sum_terms(std::move(terms));
    } else {
      // Always a fresh node: the k-th element is a new expression.
      switch (f.e->kind()) {
        case sx::Kind::Neg: out = Expr::neg(std::move(kids[0])); break;
        case sx::Kind::Add: out = Expr::add(std::move(kids[0]), std::move(kids[1])); break;
        case sx::Kind::Sub: out = Expr::sub(std::move(kids[0]), std::move(kids[1])); break;
        case sx::Kind::Mul: out = Expr::mul(std::move(kids[0]), std::move(kids[1])); break;
        case sx::Kind::Div: out = Expr::div(std::move(kids[0]), std::move(kids[1])); break;
        case sx::Kind::Pow: out = Expr::pow(std::move(kids[0]), std::move(kids[1])); break;
        case sx::Kind::IfElse: out = Expr::if_else(std::move(kids[0]), std::move(kids[1]), std::move(kids[2])); break;
        // Only Call can arrive here, as open makes frames for no other kind than those listed
        // above and Call.
        default: {
          std::vector<Expr> args(std::make_move_iterator(kids.begin()), std::make_move_iterator(kids.end()));
          out = Expr::call(f.e->get_if<sx::Call>()->name, std::move(args));
          break;
        }
      }
    }
    results.resize(f.base);
    results.push_back(std::move(out));
  }
  return std::move(results.back());
}

kivo_core::Result<bool, FlatError> expand_vector_equation(const kivo_hir::Hir& hir,
                                                         const kivo_hir::Model& model,
                                                         std::span<const std::string> scope,
                                                         const kivo_syntax::ast::Equation& eq,
                                                         Flat& flat) {
  // The left side alone sets the number of rows. [a, b] = [c, d, e] gives two rows and never reads
  // e, while a right literal that is too short fails in at. False tells the caller that this is no
  // vector equation.
  const std::optional<uint64_t> n = vector_len(eq.lhs, scope, model, flat);
  if (!n) return false;
  for (uint64_t k = 1; k <= *n; ++k) {
    KIVO_TRY_ASSIGN(Expr left, at(eq.lhs, k, scope, model, flat));
    KIVO_TRY_ASSIGN(Expr right, at(eq.rhs, k, scope, model, flat));
    RExpr l = resolve::resolve(hir, flat, left, scope, model);
    RExpr r = resolve::resolve(hir, flat, right, scope, model);
    KIVO_TRY(equations::push_eq(flat, RExpr::sub(std::move(l), std::move(r))));
  }
  return true;
}

kivo_core::Result<bool, FlatError> expand_array_equation(const kivo_hir::Hir& hir,
                                                        const kivo_hir::Model& model,
                                                        std::span<const std::string> scope,
                                                        const kivo_syntax::ast::Equation& eq,
                                                        Flat& flat) {
  const std::vector<SymId>* lhs = array_of(eq.lhs, scope, model, flat);
  if (!lhs) return false;
  // Copied because flat is handed on to further calls while the symbols are still being read.
  const std::vector<SymId> left = *lhs;
  std::vector<RExpr> rows;
  rows.reserve(left.size());
  const std::vector<SymId>* rhs = array_of(eq.rhs, scope, model, flat);
  const auto* call = eq.rhs.get_if<sx::Call>();
  std::optional<double> fill;
  if (call && call->args.size() == 1 && (call->name == "ones" || call->name == "zeros")) {
    // The argument must evaluate to a value, but that value is not compared with the array size: a
    // z of five elements with zeros(3) still gets five rows. When it does not evaluate, the call
    // is expanded by element like any other expression.
    if (dof::eval_shell(model, scope, call->args[0], flat)) fill = call->name == "ones" ? 1.0 : 0.0;
  }
  // Different lengths do not fail here but go to the element branch, where x = w with 3 and 4
  // elements uses the first three of w.
  if (rhs && rhs->size() == left.size()) {
    for (size_t i = 0; i < left.size(); ++i) rows.push_back(RExpr::sub(RExpr::sym(left[i]), RExpr::sym((*rhs)[i])));
  } else if (fill) {
    for (SymId s : left) rows.push_back(RExpr::sub(RExpr::sym(s), RExpr::constant(*fill)));
  } else {
    std::vector<Expr> elems;
    elems.reserve(left.size());
    for (size_t i = 1; i <= left.size(); ++i) {
      KIVO_TRY_ASSIGN(Expr e, expand::elementwise(eq.rhs, i, flat.arrays, scope, model, flat));
      elems.push_back(std::move(e));
    }
    for (size_t i = 0; i < left.size(); ++i) {
      rows.push_back(RExpr::sub(RExpr::sym(left[i]), resolve::resolve(hir, flat, elems[i], scope, model)));
    }
  }
  // Pushing starts only after every row was built, so an error from elementwise returns before any
  // row of this equation is pushed.
  for (RExpr& r : rows) KIVO_TRY(equations::push_eq(flat, std::move(r)));
  return true;
}

}  // namespace kivo_flat::flat::sugar
