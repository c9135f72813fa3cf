/*
 * Walks a resolved Hir and adds a finding for each broken rule about units, enumeration defaults,
 * library uses, external functions and lookup tables. The checks share no state and read the Hir
 * without changing it, so they can run in any order; within one check, findings are added in
 * declaration order, types before models. Type-based rules go through one lookup that yields null
 * for a missing type, and textual defaults through one reader that ignores numbers. The
 * lookup-table check gathers numbered parameters per model, sorts them by index, then compares
 * neighbours and sizes.
 */
#include "kivo_hir/check/rules.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/core.h>

#include "kivo_core/num_text.hpp"
#include "kivo_core/units/registry.hpp"
#include "kivo_hir/check/expr_walk.hpp"
#include "kivo_hir/library/text.hpp"

namespace kivo_hir::check {

using kivo_core::number_text;
using kivo_core::diag::Findings;
using kivo_core::diag::Severity;
namespace ast = kivo_syntax::ast;

namespace {

// The declared type record of a declaration, or null.
const ast::TypeDef* type_of(const Hir& hir, const Var& v) {
  // The bounds test turns an index outside `hir.types` into null, so callers treat such a
  // declaration like one with no type at all.
  if (!v.ty || v.ty->index() >= hir.types.size()) return nullptr;
  return &hir.types[v.ty->index()];
}

// The text of a textual default (Text or Ref), or none, read in place from
// an optional or a boxed value.
template <class Optional>
std::optional<std::string_view> default_text(const Optional& v) {
  // A number, like any value that is neither Text nor Ref, falls through to none, so a default of
  // 3 on an enumeration is not compared with its names. The returned view borrows the value's text
  // and must not outlive it.
  if (!v) return std::nullopt;
  if (const auto* t = std::get_if<ast::Value::Text>(&v->v)) return std::string_view(t->value.str());
  if (const auto* r = std::get_if<ast::Value::Ref>(&v->v)) return std::string_view(r->value.str());
  return std::nullopt;
}

// The comparison is exact, including case: `a` does not match a declared `A`.
bool is_enum_value(const ast::TypeDef& ty, std::string_view text) {
  return std::find(ty.values.begin(), ty.values.end(), text) != ty.values.end();
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

void check_units(const Hir& hir, Findings& findings) {
  const auto decls = decls_of(hir);
  // The build returns the units that succeeded along with the errors, so type units are still
  // resolved when some declarations fail.
  const auto built = kivo_core::units::Units::build(decls);
  for (const auto& e : built.errors)
    findings.add(Severity::Warning, "I8", "<units>", to_text(e),
                 "fix the declaration: `base=` is the anchor's only source (a base letter "
                 "M/L/T/Theta/N, a derived letter J/P, or an SI expression)");
  // A type without a unit is passed over here; it is counted below through the declarations that
  // use it.
  for (const auto& ty : hir.types) {
    if (!ty.unit) continue;
    auto r = built.units.resolve(*ty.unit);
    if (r.ok()) continue;
    findings.add(Severity::Warning, "I8", fmt::format("type `{}`", ty.name),
                 fmt::format("unit `{}` does not resolve: {}", *ty.unit, to_text(r.error())),
                 "declare the unit in `<units>` or fix the spelling (marked undeclared, not guessed)");
  }
  // Declarations without a unit are counted over all models and reported as one finding with the
  // total, not one finding each.
  size_t without_unit = 0;
  for (const auto& m : hir.models)
    for (const auto* list : {&m.params, &m.vars})
      for (const Var& v : *list) {
        // Built-in scalars such as `real` or `integer` have no type record to carry a unit, so
        // they are left out before the null test below would count them.
        if (v.scalar) continue;
        const ast::TypeDef* ty = type_of(hir, v);
        // A unit that is written but does not resolve still counts as declared; it was reported at
        // its type above.
        if (ty == nullptr || !ty->unit) ++without_unit;
      }
  if (without_unit >= 1)
    findings.add(Severity::Warning, "I8", "document",
                 fmt::format("{} declaration(s) have no declared unit", without_unit),
                 "marked \"undeclared\" (not guessed); declare a unit for dimensional checking");
}

void check_enum_defaults(const Hir& hir, Findings& findings) {
  for (const auto& ty : hir.types) {
    if (!ty.is_enum) continue;
    const auto text = default_text(ty.default_);
    if (!text || is_enum_value(ty, *text)) continue;
    findings.add(Severity::Error, "I9", fmt::format("type `{}`", ty.name),
                 fmt::format("default `{}` is not one of [{}]", *text, joined(ty.values)),
                 "set the default to a declared enumeration value");
  }
  for (const auto& m : hir.models)
    for (const auto* list : {&m.params, &m.vars})
      for (const Var& v : *list) {
        const ast::TypeDef* ty = type_of(hir, v);
        if (ty == nullptr || !ty->is_enum) continue;
        const auto text = default_text(v.default_());
        if (!text || is_enum_value(*ty, *text)) continue;
        findings.add(Severity::Error, "I9", fmt::format("model `{}` variable `{}`", m.name, v.name),
                     fmt::format("default `{}` is not a value of enumeration `{}`", *text, ty->name),
                     "use a declared enumeration value or drop the default");
      }
}

void check_library_uses(const Hir& hir, Findings& findings) {
  // The set holds views into the strings of `hir.uses`, so the loop must bind each use by
  // reference; a copy would leave the views dangling.
  std::unordered_set<std::string_view> seen;
  for (const std::string& use : hir.uses) {
    // Trimming serves only the emptiness test. Duplicates are compared as written, so `a:1` and `
    // a:1` differ, and the `continue` keeps a second empty use from also being called a duplicate.
    if (library::trim_unicode(use).empty()) {
      findings.add(Severity::Error, "I10", "document", "`<use library=\"\">` is empty",
                   "name the library and version");
      continue;
    }
    if (!seen.insert(use).second)
      findings.add(Severity::Warning, "I10", "document",
                   fmt::format("duplicate `<use library=\"{}\">`", use), "remove the duplicate reference");
  }
}

void check_external_functions(const Hir& hir, Findings& findings) {
  for (const auto& f : hir.functions) {
    if (f.kind != ast::FunctionKind::External) continue;
    const std::string location = fmt::format("function `{}`", f.name);
    // The `continue` in this branch is needed because the code below dereferences the binding.
    if (!f.extern_decl) {
      findings.add(Severity::Error, "I11", location, "external function has no `<extern>` binding",
                   "add `<extern ffi=\"c\" library=\"…\" symbol=\"…\"/>`");
      continue;
    }
    const ast::ExternDecl& ext = *f.extern_decl;
    // No early exit here: a binding with both a wrong `ffi` and an empty symbol gets both
    // findings.
    if (ext.ffi != "c")
      findings.add(Severity::Error, "I11", location, fmt::format("`ffi=\"{}\"` is not supported", ext.ffi),
                   "only `ffi=\"c\"` is supported");
    if (library::trim_unicode(ext.library).empty() || library::trim_unicode(ext.symbol).empty())
      findings.add(Severity::Error, "I11", location,
                   "`<extern>` is missing a non-empty `library` or `symbol`", "fill in both attributes");
  }
}

namespace {

// The breakpoint index a parameter name spells after its one-letter prefix:
// an unsigned 32-bit decimal with an optional leading "+".
std::optional<uint32_t> breakpoint_index(std::string_view rest) {
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps `value` within 32 bits before the next multiplication, so the
    // 64-bit arithmetic cannot wrap however long the name is: 4294967295 is accepted, 4294967296
    // gives none.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// True when a time breakpoint's unit reads as a time: no type, no unit, one
// of min/d/h/s, or a word of letters ending in "s" (ms, hours).
bool is_time_unit(const Hir& hir, const Var& v) {
  const ast::TypeDef* ty = type_of(hir, v);
  if (ty == nullptr || !ty->unit) return true;
  const std::string_view u = library::trim_unicode(*ty->unit);
  if (u == "min" || u == "d" || u == "h" || u == "s") return true;
  if (u.size() < 2 || u.back() != 's') return false;
  // The final `s` is already known, so only the characters before it are tested: `ms` passes,
  // `m/s` fails on the slash.
  return std::all_of(u.begin(), u.end() - 1, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// A numbered parameter taken as a table point. `var` points into the model's parameter list and is
// used for the name in messages.
struct Breakpoint {
  uint32_t index;
  const Var* var;
  double value;
};

// Expects points sorted by index and reports each neighbouring pair at its left member. Values 0,
// 1, 1 give one finding, at the second point; an empty or one-point list gives none.
void report_not_increasing(Findings& findings, std::string_view code, const Model& m,
                           const std::vector<Breakpoint>& points, std::string_view what,
                           std::string_view advice) {
  for (size_t i = 1; i < points.size(); ++i) {
    const Breakpoint& a = points[i - 1];
    const Breakpoint& b = points[i];
    // Written with `>=` so that equal values are reported, while a pair containing not-a-number
    // compares false and is skipped.
    if (!(a.value >= b.value)) continue;
    findings.add(Severity::Error, code, fmt::format("var <{}>.<{}>", m.name, a.var->name),
                 fmt::format("{} not strictly increasing: {}={} >= {}={}", what, a.var->name,
                             number_text(a.value), b.var->name, number_text(b.value)),
                 advice);
  }
}

}  // namespace

void check_lookup_tables(const Hir& hir, Findings& findings) {
  // Both lists are reused between models to save allocations, so they must be cleared for each one
  // or points of an earlier model would be compared with this one's.
  std::vector<Breakpoint> xs;
  std::vector<Breakpoint> ts;
  for (const Model& m : hir.models) {
    xs.clear();
    ts.clear();
    std::optional<double> n, rows;
    bool has_x0 = false;
    for (const Var& p : m.params) {
      if (!p.default_()) continue;
      const auto* num = std::get_if<ast::Value::Num>(&p.default_()->v);
      if (num == nullptr) continue;
      const std::string_view name = p.name;
      // `N` and `M` are matched as whole names and leave the loop before the prefix test, which
      // only admits names starting with `x` or `t`.
      if (name == "N") {
        n = num->value;
        continue;
      }
      if (name == "M") {
        rows = num->value;
        continue;
      }
      if (name.empty() || (name.front() != 'x' && name.front() != 't')) continue;
      const auto index = breakpoint_index(name.substr(1));
      if (!index) continue;
      if (name.front() == 'x') {
        xs.push_back({*index, &p, num->value});
        if (name == "x0") has_x0 = true;
      } else if (is_time_unit(hir, p)) {
        ts.push_back({*index, &p, num->value});
      }
    }
    auto by_index = [](const Breakpoint& a, const Breakpoint& b) { return a.index < b.index; };
    // Sorting by number puts x2 before x10, which name order would not. The sort is stable, so
    // names that spell one index, such as `x1` and `x+1`, stay in declaration order.
    std::stable_sort(xs.begin(), xs.end(), by_index);
    std::stable_sort(ts.begin(), ts.end(), by_index);
    if (has_x0)
      report_not_increasing(findings, "I-B4-1", m, xs, "1D x-breakpoint",
                            "use distinct ascending values for piecewise-linear lookup (避免段内斜率除零)");
    report_not_increasing(findings, "I-B4-2", m, ts, "time-breakpoint",
                          "use distinct ascending values for piecewise-linear time-indexed table");
    // Sizes matter only for a table that has both `x0` and `N`. The presence of `M` then selects
    // the 2D rule, where both sizes are tested independently; without it only `N` is.
    if (!has_x0 || !n) continue;
    if (rows) {
      if (*rows < 2)
        findings.add(Severity::Error, "I-B4-3", fmt::format("var <{}>.M", m.name),
                     fmt::format("2D lookup requires M >= 2 (got M={})", number_text(*rows)),
                     "2D bilinear grid requires M >= 2 rows");
      if (*n < 2)
        findings.add(Severity::Error, "I-B4-3", fmt::format("var <{}>.N", m.name),
                     fmt::format("2D lookup requires N >= 2 (got N={})", number_text(*n)),
                     "2D bilinear grid requires N >= 2 cols");
    } else if (*n < 2) {
      findings.add(Severity::Error, "I-B4-3", fmt::format("var <{}>.N", m.name),
                   fmt::format("1D lookup requires N >= 2 (got N={})", number_text(*n)),
                   "1D piecewise-linear lookup requires N >= 2 breakpoints");
    }
  }
}

}  // namespace kivo_hir::check
