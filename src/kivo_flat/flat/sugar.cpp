// Surface sugar expansion on an explicit work stack, and the small surface
// rewrites (literal folding, constant conditionals, substitutions).
#include "kivo_flat/flat/sugar.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kivo_core/text.hpp"
#include "kivo_flat/flat/dof.hpp"
#include "kivo_flat/flat/equations.hpp"
#include "kivo_flat/flat/expand.hpp"
#include "kivo_flat/flat/limits.hpp"
#include "kivo_flat/flat/paths.hpp"
#include "kivo_flat/flat/surface_walk.hpp"

namespace kivo_flat::flat::sugar {

namespace sx = kivo_core::surface_expr;
using surface_walk::Enter;
using surface_walk::is_leaf_or_comprehension;
using surface_walk::map_surface;

namespace {

// Gives the name of a one-part reference and null for anything else, a.b included. The pointer
// leads into the expression and must not outlive it.
const std::string* single_segment(const Expr& e) {
  const auto* r = e.get_if<sx::Ref>();
  return (r && r->segments.size() == 1) ? &r->segments[0] : nullptr;
}

// Halves away from zero, saturating at both ends of int64; NaN gives 0.
int64_t round_i64(double x) {
  // NaN has to be caught first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  // As a double this literal is 2^63, the first value that no longer fits, so >= keeps every value
  // from overflowing the cast. Ordinary values round as 2.5 to 3 and -2.5 to -3.
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

std::string debug_option(const std::optional<double>& v) {
  return v ? fmt::format("Some({})", kivo_core::text::debug_number(*v)) : std::string("None");
}

// The value of one arithmetic node over number operands; none otherwise.
std::optional<double> arith_of_numbers(const Expr& e) {
  // Operands must already be literals: (1+2)*3 gives none here, because the left side is still an
  // operator. Callers that need nested folding work from the bottom up.
  auto num = [](const Expr& x) -> std::optional<double> {
    if (const auto* n = x.get_if<sx::Num>()) return n->value;
    return std::nullopt;
  };
  auto bin = [&](const Expr& l, const Expr& r, auto op) -> std::optional<double> {
    auto a = num(l);
    if (!a) return std::nullopt;
    auto b = num(r);
    if (!b) return std::nullopt;
    return op(*a, *b);
  };
  switch (e.kind()) {
    case sx::Kind::Neg: {
      auto a = num(e.get<sx::Neg>().operand);
      if (!a) return std::nullopt;
      return -*a;
    }
    case sx::Kind::Add: return bin(e.get<sx::Add>().left, e.get<sx::Add>().right, [](double a, double b) { return a + b; });
    case sx::Kind::Sub: return bin(e.get<sx::Sub>().left, e.get<sx::Sub>().right, [](double a, double b) { return a - b; });
    case sx::Kind::Mul: return bin(e.get<sx::Mul>().left, e.get<sx::Mul>().right, [](double a, double b) { return a * b; });
    // A zero divisor is not singled out; by IEEE rules 1/0 folds to infinity and 0/0 to NaN.
    case sx::Kind::Div: return bin(e.get<sx::Div>().left, e.get<sx::Div>().right, [](double a, double b) { return a / b; });
    case sx::Kind::Pow: return bin(e.get<sx::Pow>().left, e.get<sx::Pow>().right, [](double a, double b) { return std::pow(a, b); });
    default: return std::nullopt;
  }
}

// fold_arith(subst_end(ix, end)), without a walk for the usual forms: a
// number, or one operator over numbers (what a loop value leaves in u[i-1]).
Expr folded_index(const Expr& ix, std::optional<uint64_t> end) {
  if (ix.is<sx::Num>()) return ix;
  // With i = 3, u[i-1] arrives as 3-1 and becomes 2. Neither this form nor a plain number can hold
  // `end`, so the substitution is skipped.
  if (auto v = arith_of_numbers(ix)) return Expr::num(*v);
  return fold_arith(equations::subst_end(ix, end));
}

// elems must not be empty, since the first element seeds the result. The tree leans left: the sum
// of a, b, c is (a+b)+c and the minimum is min(min(a,b),c). mean takes the adding branch like sum
// and is then divided by the count, here 3.
Expr fold_reduction(std::string_view name, const std::vector<Expr>& elems) {
  Expr acc = elems[0];
  for (size_t i = 1; i < elems.size(); ++i) {
    if (name == "product") acc = Expr::mul(std::move(acc), elems[i]);
    else if (name == "min" || name == "max") acc = Expr::call(std::string(name), {std::move(acc), elems[i]});
    else acc = Expr::add(std::move(acc), elems[i]);
  }
  if (name == "mean") acc = Expr::div(std::move(acc), Expr::num(static_cast<double>(elems.size())));
  return acc;
}

// The expansion machine. Each frame expands one node; its children's
// outcomes sit on `results` from `base` on, in the order they were opened.
class Expander {
 public:
  // Keeps references to the model, scope and flat model, so all three must outlive the expander.
  Expander(const kivo_hir::Model& model, std::span<const std::string> scope, const Flat& flat)
      : model_(model), scope_(scope), flat_(flat) {
    work_.reserve(16);
    results_.reserve(16);
    pending_.reserve(32);
  }

  // Drives the stacks until the root's outcome is the only result. The root must stay alive
  // throughout, as frames hold raw pointers into it. An error abandons the stacks as they are, so
  // an expander is good for one run.
  Rewrite run(const Expr& root) {
    open(&root);
    while (!work_.empty()) {
      Frame& top = work_.back();
      if (top.next < top.n_kids) {
        const Expr* child = pending_[top.first_kid + top.next++];
        // Opening may grow work_ and move its frames, so top is not touched after this call.
        open(child);
        continue;
      }
      auto done = finish(work_.back());
      if (!done) return kivo_core::err(std::move(done).error());
      // When finish returns false, the frame has added children and stays on top; the next pass of
      // the loop opens them.
      if (*done) {
        // Cutting the list back to where this frame's part began leaves the parent's children at
        // the end again.
        pending_.resize(work_.back().first_kid);
        work_.pop_back();
      }
    }
    Out& out = results_.back();
    // No expression means that nothing changed and the caller can keep the one it has.
    if (!out.changed) return std::optional<Expr>();
    return std::optional<Expr>(std::move(out.e));
  }

 private:
  // The outcome for one node. With changed false, e is the source node itself, which lets parents
  // keep their own node instead of rebuilding it.
  struct Out {
    Expr e;
    bool changed = false;
  };
  struct Frame {
    const Expr* e = nullptr;
    int stage = 0;
    // This frame's children to open are pending_[first_kid, first_kid +
    // n_kids): one list shared by all frames, so a node costs no list of
    // its own. A frame adds children only while it is on top, when the list
    // ends with its own.
    size_t first_kid = 0;
    size_t n_kids = 0;
    size_t next = 0;
    size_t base = 0;  // first result of this frame's children
    int64_t i = 0, hi = 0;
    bool more = false;  // comprehension: another loop value to expand
    std::vector<Expr> elems;
  };

  // Leaves get their result at once and never a frame. Other nodes record where their results and
  // pending children begin, before any child is opened.
  void open(const Expr* e) {
    switch (e->kind()) {
      case sx::Kind::Num:
      case sx::Kind::Bool:
      case sx::Kind::Str:
      case sx::Kind::Ref:
        results_.push_back({*e, false});
        return;
      default:
        break;
    }
    Frame f;
    f.e = e;
    f.base = results_.size();
    f.first_kid = pending_.size();
    // Only the condition is opened at first. A branch ruled out by a constant condition is never
    // expanded, so a linspace in it that could not be resolved raises no error.
    if (const auto* c = e->get_if<sx::IfElse>()) {
      pending_.push_back(&c->cond);
    } else if (const auto* c = e->get_if<sx::Comprehension>()) {
      // Only the bounds are opened; the body waits until it is known whether the loop can be
      // unrolled.
      pending_.push_back(&c->lo);
      pending_.push_back(&c->hi);
    } else {
      surface_walk::children_of(*e, pending_);
    }
    f.n_kids = pending_.size() - f.first_kid;
    work_.push_back(std::move(f));
  }

  // One more child for the frame on top.
  void add_kid(Frame& f, const Expr* e) {
    pending_.push_back(e);
    ++f.n_kids;
  }

  // Replaces this frame's child results with the frame's own outcome.
  void settle(Frame& f, Out out) {
    // The outcome is taken by value, so it is complete before this resize destroys the child
    // results it was made from.
    results_.resize(f.base);
    results_.push_back(std::move(out));
  }

  // The children's results run from base to the end of the list, which holds only while this frame
  // is on top. The span is invalid once results_ changes size.
  std::span<Out> kids_of(const Frame& f) {
    return std::span<Out>(results_.data() + f.base, results_.size() - f.base);
  }

  // The node over its expanded children (the node itself when none changed).
  Out rebuilt(const Frame& f) {
    // Child results must be in the order of the node's children. An undecided if-else meets this
    // by opening condition, then-branch and else-branch in turn.
    std::span<Out> kids = kids_of(f);
    bool changed = false;
    for (const Out& k : kids) changed = changed || k.changed;
    if (!changed) return {*f.e, false};
    std::vector<Expr> es;
    es.reserve(kids.size());
    for (Out& k : kids) es.push_back(k.e);
    return {surface_walk::rebuild(*f.e, es), true};
  }

  // True when the frame is complete; false when it opened more children.
  kivo_core::Result<bool, FlatError> finish(Frame& f) {
    switch (f.e->kind()) {
      case sx::Kind::Call: return finish_call(f);
      case sx::Kind::Index: return finish_index(f);
      case sx::Kind::IfElse: return finish_ifelse(f);
      case sx::Kind::Comprehension: return finish_comprehension(f);
      default: settle(f, rebuilt(f)); return true;
    }
  }

  kivo_core::Result<bool, FlatError> finish_call(Frame& f) {
    const auto& call = *f.e->get_if<sx::Call>();
    // With any other number of arguments linspace is treated as an ordinary call and stays.
    if (call.name == "linspace" && call.args.size() == 3) {
      std::span<Out> k = kids_of(f);
      const auto lo = dof::eval_shell(model_, scope_, k[0].e, flat_);
      const auto hi = dof::eval_shell(model_, scope_, k[1].e, flat_);
      const auto n = dof::eval_shell(model_, scope_, k[2].e, flat_);
      // Written as a negated >= so that a NaN count is refused too; the test *n < 1.0 would let it
      // pass.
      if (!lo || !hi || !n || !(*n >= 1.0)) {
        return kivo_core::err(FlatError(FlatError::Structure{fmt::format(
            "linspace: bounds/count (lo={}, hi={}, n={}) do not all resolve to numbers (count ≥ 1) — the "
            "call would only fail later at eval time",
            debug_option(lo), debug_option(hi), debug_option(n))}));
      }
      const int64_t count = round_i64(*n);
      // The check comes before the reservation, so a huge count is judged before memory is asked
      // for. An infinite count has become the largest int64 by now, and the cast is harmless
      // because count is at least 1.
      if (auto err = limits::check_count("linspace", static_cast<uint64_t>(count))) return kivo_core::err(std::move(*err));
      std::vector<Expr> row;
      row.reserve(static_cast<size_t>(count));
      for (int64_t i = 0; i < count; ++i) {
        // A single point is the lower bound, which also avoids dividing by count - 1 = 0. For
        // bounds 0 and 1 with 5 points the values are 0, 0.25, 0.5, 0.75 and 1.
        const double x = count == 1 ? *lo
                                    : *lo + (static_cast<double>(i) * (*hi - *lo)) /
                                                static_cast<double>(count - 1);
        row.push_back(Expr::num(x));
      }
      std::vector<std::vector<Expr>> rows;
      rows.push_back(std::move(row));
      settle(f, {Expr::array(std::move(rows)), true});
      return true;
    }
    // The arguments are expanded by now, so a comprehension inside sum(...) already appears as an
    // array literal.
    Out out = rebuilt(f);
    // min(a, b) with two arguments stays a call. size is a reduction by name but combines no
    // elements, so it is left out here.
    if (call.args.size() == 1 && is_reduction(call.name) && call.name != "size") {
      const auto* arg = out.e.get_if<sx::Call>()->args[0].get_if<sx::Array>();
      if (arg) {
        std::vector<Expr> elems;
        // Rows are joined in order: [[a, b], [c]] reduces over a, b, c. The elements are copied,
        // so replacing out afterwards does not disturb them.
        for (const auto& row : arg->rows) elems.insert(elems.end(), row.begin(), row.end());
        // A reduction over an empty array stays a call, since fold_reduction needs a first
        // element.
        if (!elems.empty()) out = {fold_reduction(call.name, elems), true};
      }
    }
    settle(f, std::move(out));
    return true;
  }

  kivo_core::Result<bool, FlatError> finish_index(Frame& f) {
    std::span<Out> k = kids_of(f);
    if (finish_number_index(f, k)) return true;
    const Expr base = k[0].e;
    const auto* elems = array_elems(base, model_, scope_, flat_);
    std::optional<uint64_t> end;
    // `end` stands for the element count, and has no value when the base is not a known array.
    if (elems) end = elems->size();
    std::vector<Expr> indices;
    indices.reserve(k.size() - 1);
    for (size_t i = 1; i < k.size(); ++i) indices.push_back(folded_index(k[i].e, end));
    if (elems && indices.size() == 1) {
      const auto* range = indices[0].get_if<sx::Call>();
      // A range over a known array is spelled out: u[2:4] becomes the one-row array [u[2], u[3],
      // u[4]].
      if (range && range->name == ":" && range->args.size() == 2) {
        const auto lo = dof::eval_shell(model_, scope_, range->args[0], flat_);
        const auto hi = lo ? dof::eval_shell(model_, scope_, range->args[1], flat_) : std::nullopt;
        if (lo && hi) {
          const int64_t a = round_i64(*lo), b = round_i64(*hi);
          // A reversed or out-of-range slice is no error here; it falls through and remains an
          // index with a range. Testing a first makes b positive before its cast to unsigned.
          if (1 <= a && a <= b && static_cast<uint64_t>(b) <= elems->size()) {
            std::vector<Expr> row;
            row.reserve(static_cast<size_t>(b - a + 1));
            for (int64_t j = a; j <= b; ++j) row.push_back(Expr::index(base, {Expr::num(static_cast<double>(j))}));
            std::vector<std::vector<Expr>> rows;
            rows.push_back(std::move(row));
            settle(f, {Expr::array(std::move(rows)), true});
            return true;
          }
        }
      }
    }
    settle(f, {Expr::index(base, std::move(indices)), true});
    return true;
  }

  // Indices that are numbers, or one operator over numbers (what a loop
  // value leaves in u[i-1]), hold no `end` and no range: they fold without
  // the array's element list, and an index that is already all numbers stays
  // the same node. False, with nothing settled, for any other index.
  bool finish_number_index(Frame& f, std::span<Out> k) {
    const auto& ix = f.e->get<sx::Index>();
    // Identity asks whether it is the same node, not an equal one, so the test costs no walk
    // through the expression.
    bool same = k[0].e.identity() == ix.base.identity();
    for (size_t i = 1; i < k.size(); ++i) {
      const Expr& e = k[i].e;
      if (e.is<sx::Num>()) {
        same = same && e.identity() == ix.indices[i - 1].identity();
      } else if (!arith_of_numbers(e)) {
        // Leaves before anything is settled, because finish_index goes on to read the same child
        // results.
        return false;
      } else {
        same = false;
      }
    }
    if (same) {
      settle(f, {*f.e, false});
      return true;
    }
    std::vector<Expr> indices;
    indices.reserve(k.size() - 1);
    for (size_t i = 1; i < k.size(); ++i) indices.push_back(folded_index(k[i].e, std::nullopt));
    settle(f, {Expr::index(k[0].e, std::move(indices)), true});
    return true;
  }

  kivo_core::Result<bool, FlatError> finish_ifelse(Frame& f) {
    const auto& c = *f.e->get_if<sx::IfElse>();
    if (f.stage == 0) {
      // Sees the expanded condition alone, without model or scope, so only conditions that are
      // constant in themselves are decided here.
      const auto v = dof::const_eval(kids_of(f)[0].e);
      if (v) {
        // Stage 1 waits for the chosen branch alone, stage 2 for both. Any nonzero value picks the
        // then-branch.
        f.stage = 1;
        add_kid(f, *v != 0.0 ? &c.then_value : &c.else_value);
      } else {
        f.stage = 2;
        add_kid(f, &c.then_value);
        add_kid(f, &c.else_value);
      }
      return false;
    }
    if (f.stage == 1) {
      // Result 0 is still the condition, so the chosen branch is result 1.
      Out chosen = std::move(kids_of(f)[1]);
      // Reported as changed even when the branch itself did not change, because the conditional
      // around it is gone.
      settle(f, {std::move(chosen.e), true});
      return true;
    }
    settle(f, rebuilt(f));
    return true;
  }

  kivo_core::Result<bool, FlatError> finish_comprehension(Frame& f) {
    // Stage 0 reads the bounds. If both are numbers, stage 1 expands the body once per loop value;
    // otherwise stage 2 expands it a single time and keeps the comprehension.
    const auto& c = *f.e->get_if<sx::Comprehension>();
    if (f.stage == 0) {
      std::span<Out> k = kids_of(f);
      const auto lo = dof::eval_shell(model_, scope_, k[0].e, flat_);
      const auto hi = lo ? dof::eval_shell(model_, scope_, k[1].e, flat_) : std::nullopt;
      if (lo && hi) {
        f.i = round_i64(*lo);
        f.hi = round_i64(*hi);
        if (f.i <= f.hi) {
          // Unsigned subtraction, since the distance between two int64 bounds may not fit in
          // int64. Bounds 2 and 4 give 3. The full int64 range has 2^64 values, which wraps to 0
          // and is therefore passed on as UINT64_MAX.
          const uint64_t count = static_cast<uint64_t>(f.hi) - static_cast<uint64_t>(f.i) + 1;
          if (auto err = limits::check_count("comprehension", count == 0 ? UINT64_MAX : count)) {
            return kivo_core::err(std::move(*err));
          }
          f.elems.reserve(static_cast<size_t>(count));
        }
        // When the lower bound exceeds the upper one, no body is opened and the result is an array
        // with one empty row.
        f.more = f.i <= f.hi;
        f.stage = 1;
      } else {
        f.stage = 2;
        add_kid(f, &c.body);
        return false;
      }
    } else if (f.stage == 1) {
      // The fresh expansion of the body for loop value f.i is the last result.
      Out body = std::move(results_.back());
      // Taking the body off again leaves only the two bounds on the list, so it does not grow with
      // the number of loop values.
      results_.pop_back();
      // The order matters: the loop value goes in first, conditions that depend on it can then be
      // decided, and the arithmetic left over is folded last. With value 3, u[i-1] becomes u[3-1]
      // and then u[2].
      f.elems.push_back(fold_arith(fold_ifelse(subst_loopvar(body.e, c.var, f.i), model_, scope_, flat_)));
      if (f.i == f.hi) f.more = false;  // compared before stepping: no overflow at the top of int64
      else ++f.i;
    } else {
      // Children were expanded as lower, upper, body.
      std::span<Out> k = kids_of(f);
      if (!k[0].changed && !k[1].changed && !k[2].changed) {
        settle(f, {*f.e, false});
      } else {
        // The results lie as lower, upper, body, while the constructor takes the body first.
        settle(f, {Expr::comprehension(k[2].e, c.var, k[0].e, k[1].e), true});
      }
      return true;
    }
    if (f.more) {
      add_kid(f, &c.body);  // one more fresh expansion of the body
      return false;
    }
    std::vector<std::vector<Expr>> rows;
    rows.push_back(std::move(f.elems));
    settle(f, {Expr::array(std::move(rows)), true});
    return true;
  }

  const kivo_hir::Model& model_;
  std::span<const std::string> scope_;
  const Flat& flat_;
  std::vector<Frame> work_;
  std::vector<Out> results_;
  std::vector<const Expr*> pending_;
};

}  // namespace

bool is_reduction(std::string_view name) {
  return name == "sum" || name == "product" || name == "mean" || name == "min" || name == "max" ||
         name == "size";
}

// Null means that the expression is not a reference, that the model has no arrays, or that the
// resolved path is not one of them. The pointer leads into flat.arrays and is only good while that
// map is unchanged.
const std::vector<SymId>* array_elems(const Expr& expr, const kivo_hir::Model& model,
                                     std::span<const std::string> scope, const Flat& flat) {
  const auto* ref = expr.get_if<sx::Ref>();
  if (!ref || flat.arrays.empty()) return nullptr;
  const types::Path path = paths::resolve_path(ref->segments, scope, model);
  return flat.arrays.get(path);
}

// Each call gets its own expander, so no state carries over from one expression to the next.
// Errors come from an unresolved linspace or from a failed count check.
Rewrite expand_sugar(const Expr& expr, const kivo_hir::Model& model, std::span<const std::string> scope,
                     const Flat& flat) {
  return Expander(model, scope, flat).run(expr);
}

std::optional<double> number_op(const Expr& expr) { return arith_of_numbers(expr); }

std::optional<double> const_arith(const Expr& expr) {
  // A boolean anywhere in the tree rules out a value, whatever const_eval would make of it.
  bool has_bool = false;
  expr.for_each_node([&](const Expr& e) { has_bool = has_bool || e.is<sx::Bool>(); });
  if (has_bool) return std::nullopt;
  return dof::const_eval(expr);
}

// Works from the bottom up, so (1+2)*3 becomes 3*3 and then 9. Nothing is regrouped: (x+1)+2
// stays, because its left side is not a number. Fields and comprehensions are kept without looking
// inside.
Expr fold_arith(const Expr& expr) {
  return map_surface(
      expr,
      [](const Expr& e) {
        return (is_leaf_or_comprehension(e) || e.is<sx::Field>()) ? Enter::keep() : Enter::descend();
      },
      [](const Expr&, Expr rebuilt) {
        if (auto v = arith_of_numbers(rebuilt)) return Expr::num(*v);
        return rebuilt;
      });
}

// Unlike the expander's own test, conditions are judged with the model and scope. Inner
// conditionals are settled before the outer one, and an undecidable one stays with its parts
// rewritten.
Expr fold_ifelse(const Expr& expr, const kivo_hir::Model& model, std::span<const std::string> scope,
                 const Flat& flat) {
  return map_surface(
      expr, [](const Expr& e) { return is_leaf_or_comprehension(e) ? Enter::keep() : Enter::descend(); },
      [&](const Expr&, Expr rebuilt) {
        if (const auto* c = rebuilt.get_if<sx::IfElse>()) {
          switch (dof::eval_cond(model, scope, c->cond, flat)) {
            case dof::Truth::True: return c->then_value;
            case dof::Truth::False: return c->else_value;
            case dof::Truth::Undecidable: break;
          }
        }
        return rebuilt;
      });
}

Expr subst_loopvar(const Expr& expr, std::string_view var, int64_t i) {
  return map_surface(
      expr,
      [&](const Expr& e) {
        // Tested before the leaf check, which would keep every reference as it is. Only a
        // reference that consists of the name alone matches, so i.x stays when i is the variable.
        if (const std::string* s = single_segment(e); s && *s == var) {
          return Enter::replace(Expr::num(static_cast<double>(i)));
        }
        // A comprehension is not entered, so names inside it are left as they are.
        return is_leaf_or_comprehension(e) ? Enter::keep() : Enter::descend();
      },
      [](const Expr&, Expr rebuilt) { return rebuilt; });
}

Expr subst_placeholder(const Expr& expr, int64_t k, int64_t n, std::string_view base,
                       std::span<const std::string> prefix) {
  return map_surface(
      expr,
      [&](const Expr& e) {
        if (const auto* c = e.get_if<sx::Call>(); c && c->name == "@" && c->args.size() == 1) {
          // An index that template_index cannot give falls back to k.
          const int64_t idx = expand::template_index(c->args[0], k).value_or(k);
          // The prefix goes in front of one generated name. With base "s" and n = 3, index 2 gives
          // s_2, while 0 or 4 lies outside 1..n and gives s_in.
          std::vector<std::string> path(prefix.begin(), prefix.end());
          path.push_back(1 <= idx && idx <= n ? fmt::format("{}_{}", base, idx) : fmt::format("{}_in", base));
          return Enter::replace(Expr::ref(std::move(path)));
        }
        return is_leaf_or_comprehension(e) ? Enter::keep() : Enter::descend();
      },
      [](const Expr&, Expr rebuilt) { return rebuilt; });
}

}  // namespace kivo_flat::flat::sugar
