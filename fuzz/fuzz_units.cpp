// The unit parser and registry. The input is lines: the first two are unit
// texts; every further line is a declaration `name|base|scale|offset`
// (an empty base is none; scale and offset default to 1 and 0). The
// registry is built from the declarations, both texts are parsed, resolved
// and converted one into the other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "kivo_core/units/expr.hpp"
#include "kivo_core/units/registry.hpp"

namespace units = kivo_core::units;

namespace {

double number_or(std::string_view text, double fallback) {
  if (text.empty()) return fallback;
  const std::string owned(text);
  char* end = nullptr;
  const double v = std::strtod(owned.c_str(), &end);
  return end == owned.c_str() ? fallback : v;
}

void exercise_text(const units::Units& reg, std::string_view text) {
  if (auto e = units::expr::parse_unit_expr(text); e.ok()) {
    (void)units::expr::debug_text(e.value());
    (void)units::expr::leftmost_pos(e.value());
    if (auto u = reg.eval_expr(e.value(), text); !u.ok()) (void)units::registry::to_text(u.error());
  } else {
    (void)units::expr::to_text(e.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto lines = kivo_fuzz::split(kivo_fuzz::as_text(data, size), "\n", 66);
  std::vector<units::UnitDecl> decls;
  for (size_t i = 2; i < lines.size(); ++i) {
    const auto fields = kivo_fuzz::split(lines[i], "|", 4);
    units::UnitDecl d;
    d.name = std::string(fields[0]);
    if (fields.size() > 1 && !fields[1].empty()) d.base = std::string(fields[1]);
    if (fields.size() > 2) d.scale = number_or(fields[2], 1.0);
    if (fields.size() > 3) d.offset = number_or(fields[3], 0.0);
    decls.push_back(std::move(d));
  }
  // Building the registry dominates the run time, so inputs without
  // declarations share one built-in registry.
  static const units::Units built_in = units::Units::build({}).units;
  std::optional<units::Units::Built> built;
  if (!decls.empty()) {
    built.emplace(units::Units::build(decls));
    for (const auto& e : built->errors) (void)units::registry::to_text(e);
  }
  const units::Units& reg = built ? built->units : built_in;
  const std::string_view from_text = lines[0];
  const std::string_view into_text = lines.size() > 1 ? lines[1] : std::string_view("1");
  exercise_text(reg, from_text);
  exercise_text(reg, into_text);
  auto from = reg.resolve(from_text);
  auto to = reg.resolve(into_text);
  if (from.ok() && to.ok()) {
    if (auto v = units::Units::convert(1.5, from.value(), to.value()); !v.ok())
      (void)units::registry::to_text(v.error());
  }
  return 0;
}
