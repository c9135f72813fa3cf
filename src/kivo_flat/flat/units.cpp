/*
 * Compares a flat system's residual rows and connected pairs with the declared units, and finds a
 * variable's declared unit in the HIR. Control enters at check_dimensions, which turns the
 * environment into a strict flag for check_dimensions_with. That function gathers row problems
 * first and pair problems second in one local list, which then becomes either the error or the new
 * flat.dimension_problems. The lookups share no state with the check: declared_unit finds the
 * variable, builds a registry and leaves the resolving to unit_of_decl.
 */
#include "kivo_flat/flat/units.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/units/residual.hpp"

namespace kivo_flat::flat::units {

namespace {

using kivo_core::units::Dim;
using kivo_core::units::residual::EquationDimError;
using kivo_core::units::residual::SymbolUnits;

Dim second() { return *Dim::base("s"); }

}  // namespace

kivo_core::Result<void, FlatError> check_dimensions(Flat& flat) {
  return check_dimensions_with(flat, std::getenv("KIVO_UNIT_STRICT") != nullptr);
}

kivo_core::Result<void, FlatError> check_dimensions_with(Flat& flat, bool strict) {
  SymbolUnits units;
  units.reserve(flat.declared_units.size());
  for (const auto& [sym, unit] : flat.declared_units) units.emplace(sym, unit);
  const Dim time = second();

  std::vector<std::string> problems;
  // With no declared unit every symbol is wild and every other dimension is
  // dimensionless, so no row can clash: the walk could only meet failures
  // that leave a dimension unestablished, which are skipped anyway.
  for (size_t n = 0; !units.empty() && n < flat.eqs.size(); ++n) {
    auto failure = kivo_core::units::residual::row_dim_failure(flat.eqs[n], units, time, false, &flat.const_lengths);
    if (!failure || failure->is_unestablished()) continue;
    // n counts from zero, so a clash in the third row is reported as equation 2.
    problems.push_back(to_text(EquationDimError{n, std::move(*failure)}));
  }
  if (!flat.connected_pairs.empty() && !flat.declared_units.empty()) {
    for (const auto& [a, b] : flat.connected_pairs) {
      const Unit* ua = flat.declared_units.get(a);
      const Unit* ub = flat.declared_units.get(b);
      // Units are compared, not just dimensions: bar against Pa is a problem although both are
      // pressures. An end with no declared unit matches anything.
      if (ua == nullptr || ub == nullptr || *ua == *ub) continue;
      problems.push_back(fmt::format("connected `{}` and `{}` declare different units",
                                     flat.symbols.dotted(a), flat.symbols.dotted(b)));
    }
  }
  // The strict exit comes before the assignment below, which is what keeps the earlier
  // dimension_problems intact on failure.
  if (strict && !problems.empty()) {
    return kivo_core::err(FlatError(FlatError::Dimensions{std::move(problems)}));
  }
  flat.dimension_problems = std::move(problems);
  return kivo_core::Ok{};
}

std::optional<Unit> unit_of_decl(const kivo_hir::Hir& hir, const Units& units,
                                 const kivo_hir::Var& var) {
  if (!var.ty || var.ty->index() >= hir.types.size()) return std::nullopt;
  const auto& text = hir.types[var.ty->index()].unit;
  if (!text) return std::nullopt;
  auto unit = units.resolve(*text);
  if (!unit.ok()) return std::nullopt;
  return std::move(unit).value();
}

std::optional<Unit> declared_unit(const kivo_hir::Hir& hir, const kivo_hir::Model& system,
                                  std::string_view instance, std::string_view var) {
  const kivo_hir::Instance* inst = nullptr;
  for (const auto& i : system.instances) {
    if (i.name == instance) {
      inst = &i;
      break;
    }
  }
  if (inst == nullptr || inst->model.index() >= hir.models.size()) return std::nullopt;
  const kivo_hir::Var* v = hir.models[inst->model.index()].var(var);
  // Tested before the registry is built, so a variable without unit text costs no registry.
  // unit_of_decl repeats these tests because it can also be called directly.
  if (v == nullptr || !v->ty || v->ty->index() >= hir.types.size() ||
      !hir.types[v->ty->index()].unit) {
    return std::nullopt;
  }
  const auto decls = kivo_hir::decls_of(hir);
  auto registry = Units::create(decls);
  if (!registry.ok()) return std::nullopt;
  return unit_of_decl(hir, registry.value(), *v);
}

}  // namespace kivo_flat::flat::units
