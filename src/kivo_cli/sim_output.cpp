// Text and JSON forms of a transient run.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_cli/banner.hpp"
#include "kivo_cli/cmd_solve.hpp"
#include "kivo_cli/json_out.hpp"
#include "kivo_core/num_format.hpp"

namespace kivo::cmd_solve {

namespace {

using namespace loader::observe_cell;

// The value of observe cell `c` at time t in value row `row`; none for NotFound.
std::optional<double> cell_value(const loader::ObserveCell& c, double t, const std::vector<double>& row) {
  if (std::holds_alternative<Time>(c)) return t;
  if (const auto* u = std::get_if<Unknown>(&c)) return u->index < row.size() ? row[u->index] : NAN;
  if (const auto* k = std::get_if<Known>(&c)) return k->value;
  return std::nullopt;
}

size_t printed_rows(const SimTable& table) { return std::min(table.t.size(), table.rows.size()); }

}  // namespace

double bdf_first_step(double t0, double t1, size_t steps) {
  if (steps == 0) return 0.0;
  const double h = (t1 - t0) / static_cast<double>(steps);
  if (!std::isfinite(h) || !(h > 0.0)) return 0.0;
  return std::max(std::min(0.1 * h, 1e-3), 1e-9);
}

std::string simulate_text(const SimTable& table) {
  std::string out = fmt::format("{:>14}", "t");
  for (const std::string& c : table.columns) out += fmt::format("{:>16}", c);
  out += '\n';
  for (size_t i = 0; i < printed_rows(table); ++i) {
    const double t = table.t[i];
    const std::vector<double>& row = table.rows[i];
    out += fmt::format("{:>14} ", kivo_core::fixed(t, 6));
    for (size_t p : table.state_positions) {
      out += fmt::format("{:>16}", kivo_core::sci(p < row.size() ? row[p] : NAN, 8));
    }
    for (const auto& c : table.cells) {
      const auto v = cell_value(c, t, row);
      out += fmt::format("{:>16}", v ? kivo_core::sci(*v, 8) : std::string("-"));
    }
    out += '\n';
  }
  out += fmt::format("{} steps\n", table.steps);
  return out;
}

std::string simulate_json(const SimTable& table, double seconds, const std::string& doc_hash) {
  using nlohmann::json;
  json rows = json::array();
  json times = json::array();
  for (size_t i = 0; i < printed_rows(table); ++i) {
    const std::vector<double>& row = table.rows[i];
    json r = json::array();
    for (size_t p : table.state_positions) r.push_back(json_out::number(p < row.size() ? row[p] : NAN));
    for (const auto& c : table.cells) {
      const auto v = cell_value(c, table.t[i], row);
      r.push_back(v ? json_out::number(*v) : json(nullptr));
    }
    rows.push_back(std::move(r));
    times.push_back(json_out::number(table.t[i]));
  }
  json units = json::object();
  for (size_t i = 0; i < table.columns.size() && i < table.units.size(); ++i) {
    if (table.units[i]) units[table.columns[i]] = *table.units[i];
  }
  const size_t known = units.size();
  json doc = json::object();
  doc["apiVersion"] = "kivo.simulate/v1";
  doc["columns"] = table.columns;
  doc["meta"] = {{"docHash", doc_hash},
                 {"durationMs", duration_ms(seconds)},
                 {"engineVersion", std::string(ENGINE_VERSION)},
                 {"unitCoverage",
                  {{"complete", known == table.columns.size()}, {"known", known}, {"total", table.columns.size()}}}};
  doc["points"] = printed_rows(table);
  doc["rows"] = std::move(rows);
  doc["steps"] = table.steps;
  doc["system"] = table.system;
  doc["t"] = std::move(times);
  doc["units"] = std::move(units);
  return json_out::dump(doc);
}

}  // namespace kivo::cmd_solve
