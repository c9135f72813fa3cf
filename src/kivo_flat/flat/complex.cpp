// Complex lowering of resolved rows on explicit work stacks.
#include "kivo_flat/flat/complex.hpp"

#include <cmath>
#include <limits>

#include "kivo_flat/flat/limits.hpp"

namespace kivo_flat::flat::complex {

namespace rx = kivo_core::rexpr;

namespace {

// The largest magnitude of an integral power of a complex expression: each
// multiplication doubles the size of the tree that its evaluation walks.
constexpr uint64_t kMaxComplexPower = 1024;

RExpr zero() { return RExpr::constant(0.0); }

// Decides whether a part counts as absent. The products and sums built below leave many zero
// terms, so the test runs on the simplified form. A part that is zero but does not simplify to the
// constant 0 counts as present.
bool simplifies_to_zero(const RExpr& e) {
  const RExpr s = e.simplify();
  const auto* c = s.get_if<rx::Const>();
  return c && c->value == 0.0;
}

// The exponent of an integral power: Const(k) or Neg(Const(k)), k finite and whole.
std::optional<int64_t> integral_exponent(const RExpr& e) {
  bool negate = false;
  const RExpr* c = &e;
  if (const auto* n = e.get_if<rx::Neg>()) {
    negate = true;
    c = &n->operand;
  }
  const auto* k = c->get_if<rx::Const>();
  // A fraction such as 2.5 leaves 0.5 after truncation and is refused, as is a symbol or any other
  // expression.
  if (!k || !std::isfinite(k->value) || k->value - std::trunc(k->value) != 0.0) return std::nullopt;
  double v = negate ? -k->value : k->value;
  // Casting a double outside the int64_t range is undefined, so such values are clamped to the
  // nearest limit. The clamped exponent still exceeds the power limit in to_complex and is
  // reported there.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Converted children; none marks a failed conversion, which propagates.
using Slot = std::optional<Cx>;

}  // namespace

RExpr build_op(Op op, RExpr a, RExpr b) {
  return op == Op::Add ? RExpr::add(std::move(a), std::move(b)) : RExpr::sub(std::move(a), std::move(b));
}

// The product rule (a.re + i a.im)(b.re + i b.im), e.g. 1+2i times 3+4i gives 3 - 8 = -5 and 4 + 6
// = 10. Each part of a and b is used twice, which is what makes repeated products grow.
Cx cx_mul(const Cx& a, const Cx& b) {
  return {RExpr::sub(RExpr::mul(a.re, b.re), RExpr::mul(a.im, b.im)),
          RExpr::add(RExpr::mul(a.re, b.im), RExpr::mul(a.im, b.re))};
}

// Multiplies |n| times starting from 1, with no limit of its own; to_complex checks the exponent
// before calling. An exponent of 0 gives 1 for any z.
Cx cx_powi(const Cx& z, int64_t n) {
  if (n == 0) return {RExpr::constant(1.0), zero()};
  Cx p{RExpr::constant(1.0), RExpr::constant(0.0)};
  // Negating n + 1 rather than n avoids overflow at the smallest int64_t, whose magnitude does not
  // fit in the signed type.
  const uint64_t reps = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  for (uint64_t i = 0; i < reps; ++i) p = cx_mul(p, z);
  if (n > 0) return p;
  // A negative power is the reciprocal of p, formed as its conjugate over its squared magnitude.
  // For z = i and n = -1, p is (0, 1) and d is 1, which gives (0, -1).
  RExpr d = RExpr::add(RExpr::mul(p.re, p.re), RExpr::mul(p.im, p.im));
  return {RExpr::div(p.re, d), RExpr::div(RExpr::neg(p.im), d)};
}

// real is not in the list, so by itself it does not mark a row as complex, although to_complex
// does handle it.
bool is_complex_call_name(std::string_view name) {
  return name == "im" || name == "conj" || name == "imag" || name == "complex";
}

// A row counts as complex when it mentions a symbol that has parts or contains one of the complex
// calls. The symbol check is skipped when there are no parts.
bool is_complex(const RExpr& expr, const ComplexParts& parts) {
  if (!parts.empty()) {
    bool found = false;
    expr.for_each_sym([&](SymId s) { found = found || parts.contains(s); });
    if (found) return true;
  }
  // The walk calls nothing that walks again, so one stack per thread serves
  // every row.
  thread_local std::vector<const RExpr*> stack;
  // Needed because the early return below leaves entries of the previous row on the stack, and
  // these may point to expressions that no longer exist.
  stack.clear();
  stack.push_back(&expr);
  while (!stack.empty()) {
    const RExpr* e = stack.back();
    stack.pop_back();
    if (e->is_leaf() || e->is<rx::OpaqueDerivative>()) continue;
    if (const auto* c = e->get_if<rx::Call>(); c && is_complex_call_name(c->name)) return true;
    for (size_t i = 0; i < e->arity(); ++i) stack.push_back(&rx::child_at(*e, i));
  }
  return false;
}

// Has three outcomes: the two parts, none when the expression has no complex form here (a Bool, an
// if-else, a non-integral power, a call on an argument with an imaginary part), and an error when
// a power exceeds the limit.
kivo_core::Result<std::optional<Cx>, FlatError> to_complex(const RExpr& expr, const ComplexParts& parts) {
  std::optional<FlatError> error;
  // Real arguments' parts of a call or opaque derivative; none when some
  // argument has an imaginary part.
  auto real_args = [](std::span<Slot> kids) -> std::optional<std::vector<RExpr>> {
    std::vector<RExpr> out;
    out.reserve(kids.size());
    for (Slot& k : kids) {
      if (!simplifies_to_zero(k->im)) return std::nullopt;
      out.push_back(std::move(k->re));
    }
    return out;
  };
  Slot r = rx::map_postorder<Slot>(expr, [&](const RExpr& node, std::span<Slot> kids) -> Slot {
    // After an error the remaining nodes do no work. The error itself is returned once the walk is
    // over, as the callback can hand back nothing but a slot.
    if (error) return std::nullopt;
    for (const Slot& k : kids) {
      if (!k) return std::nullopt;
    }
    switch (node.kind()) {
      case rx::Kind::Const: return Cx{node, zero()};
      case rx::Kind::Bool: return std::nullopt;
      case rx::Kind::Sym: {
        const SymId s = node.get_if<rx::Sym>()->sym;
        // The first of the pair is the real part and the second the imaginary part. A symbol
        // without parts is taken as real.
        if (const auto* p = parts.get(s)) return Cx{RExpr::sym(p->first), RExpr::sym(p->second)};
        return Cx{node, zero()};
      }
      case rx::Kind::Der: {
        const auto* d = node.get_if<rx::Der>();
        if (const auto* p = parts.get(d->sym)) {
          // Differentiation acts on each part separately, at the same order.
          return Cx{RExpr::der(p->first, d->order), RExpr::der(p->second, d->order)};
        }
        return Cx{node, zero()};
      }
      case rx::Kind::OpaqueDerivative: {
        auto args = real_args(kids);
        if (!args) return std::nullopt;
        const auto* o = node.get_if<rx::OpaqueDerivative>();
        return Cx{RExpr::opaque_derivative(o->name, std::move(*args), o->sym, o->k), zero()};
      }
      case rx::Kind::Neg: return Cx{RExpr::neg(std::move(kids[0]->re)), RExpr::neg(std::move(kids[0]->im))};
      case rx::Kind::Add:
      case rx::Kind::Sub: {
        const Op op = node.kind() == rx::Kind::Add ? Op::Add : Op::Sub;
        return Cx{build_op(op, std::move(kids[0]->re), std::move(kids[1]->re)),
                  build_op(op, std::move(kids[0]->im), std::move(kids[1]->im))};
      }
      case rx::Kind::Mul: return cx_mul(*kids[0], *kids[1]);
      case rx::Kind::Div: {
        const Cx& a = *kids[0];
        const Cx& b = *kids[1];
        // Multiplies by the conjugate of b and divides by its squared magnitude. For (1+2i) /
        // (3+4i), d is 25, the real part (3 + 8) / 25 = 0.44 and the imaginary part (6 - 4) / 25 =
        // 0.08.
        RExpr d = RExpr::add(RExpr::pow(b.re, RExpr::constant(2.0)), RExpr::pow(b.im, RExpr::constant(2.0)));
        return Cx{RExpr::div(RExpr::add(RExpr::mul(a.re, b.re), RExpr::mul(a.im, b.im)), d),
                  RExpr::div(RExpr::sub(RExpr::mul(a.im, b.re), RExpr::mul(a.re, b.im)), d)};
      }
      case rx::Kind::Pow: {
        // The exponent is read from the original node, since its converted form is not needed for
        // repeated multiplication.
        const auto n = integral_exponent(node.get_if<rx::Pow>()->right);
        if (!n) return std::nullopt;
        const uint64_t mag = *n < 0 ? static_cast<uint64_t>(-(*n + 1)) + 1 : static_cast<uint64_t>(*n);
        // Exceeding the limit is an error rather than none, because none would let the caller
        // treat the row as merely not convertible.
        if (mag > kMaxComplexPower) {
          error = FlatError::Structure{fmt::format(
              "complex power: exponent {} exceeds the limit of {} multiplications that flattening can "
              "generate",
              *n, kMaxComplexPower)};
          return std::nullopt;
        }
        return cx_powi(*kids[0], *n);
      }
      case rx::Kind::Call: {
        const auto* c = node.get_if<rx::Call>();
        // These names have their complex meaning at this number of arguments alone. With another
        // count they fall through to the general case below, which keeps the call if all its
        // arguments are real.
        if (c->args.size() == 1) {
          if (c->name == "conj") return Cx{std::move(kids[0]->re), RExpr::neg(std::move(kids[0]->im))};
          if (c->name == "real") return Cx{std::move(kids[0]->re), zero()};
          if (c->name == "imag" || c->name == "im") return Cx{std::move(kids[0]->im), zero()};
        }
        if (c->args.size() == 2 && c->name == "complex") {
          return Cx{std::move(kids[0]->re), std::move(kids[1]->re)};
        }
        auto args = real_args(kids);
        if (!args) return std::nullopt;
        return Cx{RExpr::call(c->name, std::move(*args)), zero()};
      }
      case rx::Kind::IfElse: return std::nullopt;
    }
    return std::nullopt;
  });
  if (error) return kivo_core::err(std::move(*error));
  return r;
}

kivo_core::Result<std::optional<std::vector<RExpr>>, FlatError> lower_complex_eq(
    const RExpr& row, const ComplexParts& parts) {
  using Rows = std::optional<std::vector<RExpr>>;
  // An empty result means that no rows were produced, either because the row is real or because it
  // could not be converted.
  if (!is_complex(row, parts)) return Rows();
  // A difference at the top is taken as the two sides of an equation, which allows the left side
  // to decide how many rows come out.
  if (const auto* sub = row.get_if<rx::Sub>()) {
    auto left = to_complex(sub->left, parts);
    if (!left) return kivo_core::err(std::move(left).error());
    auto right = to_complex(sub->right, parts);
    if (!right) return kivo_core::err(std::move(right).error());
    if (!*left || !*right) return Rows();
    Cx& l = **left;
    Cx& r = **right;
    // Must be computed before the parts of l are moved. With y a real symbol, y - real(z) has no
    // imaginary part on the left and gives one row, the difference of the real parts.
    const bool real_left = simplifies_to_zero(l.im);
    RExpr re = RExpr::sub(std::move(l.re), std::move(r.re));
    if (real_left) return Rows(std::vector<RExpr>{std::move(re)});
    return Rows(std::vector<RExpr>{std::move(re), RExpr::sub(std::move(l.im), std::move(r.im))});
  }
  auto whole = to_complex(row, parts);
  if (!whole) return kivo_core::err(std::move(whole).error());
  if (!*whole) return Rows();
  // A row that is not a difference has no left side to judge by, so it gives both rows even when
  // the imaginary part is zero.
  return Rows(std::vector<RExpr>{std::move((*whole)->re), std::move((*whole)->im)});
}

}  // namespace kivo_flat::flat::complex
