// The array rules of the resolution checks: dimension entries (I25a),
// reduction axes (I25b), operand shapes of arithmetic (I25c) and constant
// indices (I25d). Each builds its per-model tables once and only adds
// findings; an expression it cannot classify is skipped.
#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivo_hir/check/check.hpp"
#include "kivo_hir/check/expr_walk.hpp"
#include "kivo_hir/check/shape.hpp"

namespace kivo_hir::check {

namespace se = kivo_core::surface_expr;
using shape::ArrayDims;
using shape::Shape;

namespace {

// The model's arrays by name, parameters first so that a variable of the
// same name replaces the parameter.
ArrayDims model_arrays(const Model& m) {
  // Declarations without dimensions are left out, so an empty table tells the rules that the model
  // has no arrays and can be skipped.
  ArrayDims out;
  for (const auto* list : {&m.params, &m.vars})
    for (const Var& v : *list)
      if (!v.dims().empty()) out.insert_or_assign(v.name, v.dims());
  return out;
}

// A number truncated toward zero into the signed 64-bit range, saturating at
// its limits; NaN is 0.
int64_t saturated_int(double v) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // NaN is handled first because both range comparisons below are false for it, and casting it to
  // an integer would be undefined.
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  // The bound is 2^63 itself because the highest int64_t has no exact double. Anything from there
  // up, such as 1e30, becomes that highest value.
  if (t >= 9223372036854775808.0) return kMax;  // 2^63
  if (t <= -9223372036854775808.0) return kMin;
  // The value now lies strictly inside the range, so the cast is defined: 1.9 gives 1 and -0.9
  // gives 0.
  return static_cast<int64_t>(t);
}

// The integer a number literal or a negated number literal spells; none for
// any other expression. The negation saturates too, so the lowest value
// turns into the highest instead of overflowing.
std::optional<int64_t> constant_int(const Expr& e) {
  if (const auto* n = e.get_if<se::Num>()) return saturated_int(n->value);
  // One negation directly around a literal is unwrapped. A double negation or a negated sum gives
  // none, and the callers then skip the expression.
  if (const auto* neg = e.get_if<se::Neg>())
    if (const auto* n = neg->operand.get_if<se::Num>()) {
      // The literal is truncated before it is negated, so -0.9 becomes 0 and -1.9 becomes -1.
      const int64_t k = saturated_int(n->value);
      return k == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -k;
    }
  return std::nullopt;
}

// The name of a one-segment reference, or none.
std::optional<std::string_view> plain_name(const Expr& e) {
  // A dotted reference such as q.x has two segments and gives none. The result is a view into the
  // expression, so the expression must outlive it.
  const auto* r = e.get_if<se::Ref>();
  if (r == nullptr || r->segments.size() != 1) return std::nullopt;
  return std::string_view(r->segments.front());
}

// Names are compared exactly, so a call such as mean(x, 5) is no reduction and its arguments go
// unchecked by the axis rule.
bool is_reduction(std::string_view name) {
  return name == "sum" || name == "min" || name == "max" || name == "prod" || name == "product";
}

// The operator text and both operands of a binary arithmetic node.
struct Binary {
  std::string_view op;
  // Both pointers borrow from the node handed to arithmetic(), so a Binary must not be kept longer
  // than that expression.
  const Expr* left;
  const Expr* right;
};

// Only the node itself is classified: (x + y) * 2 gives "*" with the whole sum as its left
// operand.
std::optional<Binary> arithmetic(const Expr& e) {
  if (const auto* n = e.get_if<se::Add>()) return Binary{"+", &n->left, &n->right};
  if (const auto* n = e.get_if<se::Sub>()) return Binary{"-", &n->left, &n->right};
  if (const auto* n = e.get_if<se::Mul>()) return Binary{"*", &n->left, &n->right};
  if (const auto* n = e.get_if<se::Div>()) return Binary{"/", &n->left, &n->right};
  if (const auto* n = e.get_if<se::Pow>()) return Binary{"^", &n->left, &n->right};
  return std::nullopt;
}

// Looks up each entry of one declaration in its trimmed form but prints it as written, so stray
// blanks stay visible in the message.
void check_dims_of(const Model& m, const Var& v, const Scope& ordered_sets, const Scope& decls,
                   Findings& findings) {
  for (const std::string& entry : v.dims()) {
    const std::string_view t = shape::trimmed(entry);
    // An empty entry is reported here and skipped, so it does not also produce the unknown-name
    // finding below.
    if (t.empty()) {
      findings.add(Severity::Error, "I25a", fmt::format("{}.{}", m.name, v.name),
                   fmt::format("empty array dimension in `array=\"{}\"`", entry),
                   "every entry in `array=\"...\"` must be non-empty (canonical "
                   "spelling)");
      continue;
    }
    // A digit string too long for 64 bits still passes as a literal. A name passes if it is an
    // ordered set or any parameter or variable of the same model, whether array or scalar.
    if (shape::is_decimal_literal(t) || ordered_sets.contains(t) || decls.contains(t)) continue;
    findings.add(Severity::Error, "I25a", fmt::format("{}.{}", m.name, v.name),
                 fmt::format("array dim `{}` is neither a literal, nor a "
                             "declared ordered set, nor a parameter",
                             entry),
                 fmt::format("declare `<orderedSet name=\"{0}\">` at top level "
                             "(or `<set path=\"{0}\" …>` "
                             "inside a modelType), add a `<parameter "
                             "name=\"{0}\">` to the model, or use a "
                             "numeric dim",
                             entry));
  }
}

// per_model must hold one table per model in the order of hir.models, because the same k indexes
// both; the other three rules depend on this too.
void shape_rule(const Hir& hir, std::span<const ArrayDims> per_model, Findings& findings) {
  // Ordered sets belong to the whole document and are collected once, while declarations are
  // collected per model. A parameter n of one model therefore does not satisfy an entry n in
  // another.
  Scope ordered_sets;
  for (const auto& set : hir.ordered_sets) ordered_sets.insert(set.name);
  for (size_t k = 0; k < hir.models.size(); ++k) {
    const Model& m = hir.models[k];
    // The names table only serves dimension entries: a model without
    // arrays needs none.
    if (per_model[k].empty()) continue;
    Scope decls;
    decls.reserve(m.params.size() + m.vars.size());
    for (const Var& v : m.params) decls.insert(v.name);
    for (const Var& v : m.vars) decls.insert(v.name);
    // Parameters are checked before variables, which fixes the order in which a model's findings
    // are added.
    for (const Var& v : m.params) check_dims_of(m, v, ordered_sets, decls, findings);
    for (const Var& v : m.vars) check_dims_of(m, v, ordered_sets, decls, findings);
  }
}

void axis_rule(const Hir& hir, std::span<const ArrayDims> per_model, Findings& findings) {
  for (size_t k = 0; k < hir.models.size(); ++k) {
    const Model& m = hir.models[k];
    const ArrayDims& arrays = per_model[k];
    if (arrays.empty()) continue;
    auto on_call = [&](const std::string& name, std::span<const Expr> args) {
      // Only the two-argument form names an axis, so sum(x) and sum(x, 1, 2) are left alone.
      if (!is_reduction(name) || args.size() != 2) return;
      const std::optional<std::string_view> array = plain_name(args[0]);
      if (!array) return;
      const auto it = arrays.find(*array);
      if (it == arrays.end()) return;
      // A fractional axis is truncated: 0.9 means axis 0, while 1.9 means axis 1 and is reported
      // for an array of rank 1.
      const std::optional<int64_t> axis = constant_int(args[1]);
      if (!axis) return;
      // The rank is at least 1 because model_arrays() leaves out names without dimensions, so rank
      // - 1 in the messages cannot wrap around.
      const size_t rank = it->second.size();
      // Axes count from 0. For rank 2, axes 0 and 1 pass while 2 and -1 are reported; the sign is
      // tested before the cast to unsigned.
      if (*axis >= 0 && static_cast<uint64_t>(*axis) < rank) return;
      findings.add(Severity::Error, "I25b", m.name,
                   fmt::format("axis {} out of range for `{}({}, …)`: array rank is {} "
                               "(valid axes: "
                               "0..{})",
                               *axis, name, *array, rank, rank - 1),
                   fmt::format("use an axis in 0..{} (rank-1) for `{}({}.…)`; negative axis not "
                               "supported in KIVO",
                               rank - 1, name, *array));
    };
    // The walker hands over the top expressions and for_each_call descends from there, so a
    // reduction nested deep inside other calls is found as well.
    expr_walk::for_each_model_expr_top(m, [&](const Expr& e) { e.for_each_call(on_call); });
  }
}

void consistency_rule(const Hir& hir, std::span<const ArrayDims> per_model, Findings& findings) {
  for (size_t k = 0; k < hir.models.size(); ++k) {
    const Model& m = hir.models[k];
    const ArrayDims& arrays = per_model[k];
    if (arrays.empty()) continue;
    // The callback looks at the top node alone, so a mismatch inside f(x + y) or (x + y) * 2 adds
    // no finding.
    expr_walk::for_each_model_expr_top(m, [&](const Expr& e) {
      const std::optional<Binary> b = arithmetic(e);
      if (!b) return;
      const std::optional<Shape> left = shape::expr_shape(*b->left, arrays);
      const std::optional<Shape> right = shape::expr_shape(*b->right, arrays);
      // An empty optional means that the shape is undetermined, and an empty shape means a scalar.
      // Neither can clash, since a scalar broadcasts over any array.
      if (!left || !right || left->empty() || right->empty()) return;
      if (shape::shapes_compatible(*left, *right)) return;
      findings.add(Severity::Error, "I25c", m.name,
                   fmt::format("[KIVO-T022] shape mismatch in `{}`: lhs is {}, rhs is {} — KIVO "
                               "only supports scalar×array broadcast",
                               b->op, shape::shape_str(*left), shape::shape_str(*right)),
                   "rewrite so the two operands have the same shape, or broadcast one "
                   "side "
                   "through a scalar expression (e.g. wrap the array in a `for` loop or "
                   "assign to "
                   "a scalar intermediate)");
    });
  }
}

void index_rule(const Hir& hir, std::span<const ArrayDims> per_model, Findings& findings) {
  for (size_t k = 0; k < hir.models.size(); ++k) {
    const Model& m = hir.models[k];
    const ArrayDims& arrays = per_model[k];
    if (arrays.empty()) continue;
    // Axis sizes by array name, read once per model.
    std::unordered_map<std::string_view, Shape> sizes;
    sizes.reserve(arrays.size());
    for (const auto& [name, dims] : arrays) {
      Shape& s = sizes[name];
      s.reserve(dims.size());
      // A named dimension, or one too large for 64 bits, is stored as an axis without a size.
      // Pushing it anyway keeps positions aligned with the index positions below.
      for (const std::string& entry : dims) s.push_back(shape::literal_size(entry));
    }
    expr_walk::for_each_model_expr_top(m, [&](const Expr& e) {
      const auto* index = e.get_if<se::Index>();
      if (index == nullptr) return;
      const std::optional<std::string_view> array = plain_name(index->base);
      if (!array) return;
      const auto it = sizes.find(*array);
      if (it == sizes.end()) return;
      const Shape& axes = it->second;
      // The loop ends at the shorter list, so in x[1, 9] on a one-axis array the 9 is not
      // examined.
      for (size_t i = 0; i < index->indices.size() && i < axes.size(); ++i) {
        if (!axes[i]) continue;
        // Each position is judged on its own, so an index such as k + 9 is passed over while its
        // neighbours are still checked.
        const std::optional<int64_t> k = constant_int(index->indices[i]);
        if (!k) continue;
        const uint64_t size = *axes[i];
        // Testing the sign first matters: cast to unsigned, -1 becomes 18446744073709551615 and
        // would pass for an array of that size. With size 3, indices 1 to 3 pass, and with size 0
        // none does.
        if (*k >= 1 && static_cast<uint64_t>(*k) <= size) continue;
        findings.add(Severity::Error, "I25d", m.name,
                     fmt::format("array index {} out of range for `{}[axis "
                                 "{}]` (1-based, size={}): "
                                 "valid range is 1..={}",
                                 *k, *array, i, size, size),
                     fmt::format("KIVO uses 1-based indexing (spec §7); use an "
                                 "index in 1..={} for "
                                 "axis {} of `{}`",
                                 size, i, *array));
      }
    });
  }
}


// The arrays of every model, in model order, read once for all four rules.
std::vector<ArrayDims> arrays_per_model(const Hir& hir) {
  std::vector<ArrayDims> out;
  out.reserve(hir.models.size());
  // A model without arrays still adds its empty table, which keeps positions equal to those in
  // hir.models.
  for (const Model& m : hir.models) out.push_back(model_arrays(m));
  return out;
}

}  // namespace

void check_hir_array_shape(const Hir& hir, Findings& findings) {
  // The temporary vector lives until the call returns, so the span that the rule receives stays
  // valid throughout.
  shape_rule(hir, arrays_per_model(hir), findings);
}

void check_hir_array_axis(const Hir& hir, Findings& findings) {
  axis_rule(hir, arrays_per_model(hir), findings);
}

void check_hir_array_shape_consistency(const Hir& hir, Findings& findings) {
  consistency_rule(hir, arrays_per_model(hir), findings);
}

void check_hir_array_index(const Hir& hir, Findings& findings) {
  index_rule(hir, arrays_per_model(hir), findings);
}

// Shares one set of tables among the four rules. Findings come grouped by rule and not by model,
// since each rule covers all models before the next one starts.
void check_hir_arrays(const Hir& hir, Findings& findings) {
  const std::vector<ArrayDims> per_model = arrays_per_model(hir);
  shape_rule(hir, per_model, findings);
  axis_rule(hir, per_model, findings);
  consistency_rule(hir, per_model, findings);
  index_rule(hir, per_model, findings);
}

}  // namespace kivo_hir::check
