// The JSON form of the structured failure diagnosis.
#include <cmath>

#include <nlohmann/json.hpp>

#include "kivo_cli/error_contract.hpp"
#include "kivo_cli/json_out.hpp"
#include "kivo_core/num_text.hpp"

namespace kivo::error_contract {

namespace {

// A start residual or term value: a number when finite, else its text
// ("NaN", "inf", "-inf"), so a client still sees which value broke.
nlohmann::json residual_value(double v) {
  // JSON has no NaN or infinity, and the library would write them as null, losing which one it
  // was.
  if (std::isfinite(v)) return v;
  return kivo_core::number_text(v);
}

// A missing limit becomes null, so both keys are present even for a one-sided range.
nlohmann::json bound(const std::optional<double>& v) { return v ? json_out::number(*v) : nlohmann::json(nullptr); }

}  // namespace

std::string diagnosis_to_json(const kivo_solve::solve::diagnose::AiDiagnosis& d) {
  using nlohmann::json;
  // Starts as an explicit array because a default json value is null; an empty list must come out
  // as [].
  json bad = json::array();
  for (const auto& b : d.bad_initial_values) {
    json terms = json::array();
    // A term ("x", NaN) becomes {"value": "NaN", "var": "x"}.
    for (const auto& [var, value] : b.terms) terms.push_back({{"value", residual_value(value)}, {"var", var}});
    bad.push_back({{"eqIndex", b.eq_index}, {"expr", b.expr}, {"residual", residual_value(b.residual)},
                   {"terms", std::move(terms)}});
  }
  json out_of_bounds = json::array();
  for (const auto& v : d.out_of_bounds_variables) {
    out_of_bounds.push_back(
        {{"max", bound(v.max)}, {"min", bound(v.min)}, {"value", json_out::number(v.value)}, {"variable", v.variable}});
  }
  json over = json::array();
  for (const auto& e : d.over_constrained_equations) over.push_back({{"expr", e.expr}, {"index", e.index}});
  json singular = json::array();
  // A list of pairs that each start with a string is read as an object, so every block adds one
  // object.
  for (const auto& b : d.singular_blocks) singular.push_back({{"equations", b.equations}, {"variables", b.variables}});
  json obj = json::object();
  // The library's default object sorts its keys, so the order of these assignments does not affect
  // the output. The finished arrays are moved in, not copied.
  obj["badInitialValues"] = std::move(bad);
  obj["category"] = d.category;
  obj["dof"] = d.dof;
  obj["equations"] = d.equations;
  obj["outOfBoundsVariables"] = std::move(out_of_bounds);
  obj["overConstrainedEquations"] = std::move(over);
  obj["singularBlocks"] = std::move(singular);
  obj["structuralRank"] = d.structural_rank;
  obj["suggestions"] = d.suggestions;
  obj["underConstrainedVariables"] = d.under_constrained_variables;
  obj["unknowns"] = d.unknowns;
  return json_out::dump(obj);
}

}  // namespace kivo::error_contract
