// Text and JSON forms of a steady solve, and the number forms they share.
#include <cmath>

#include <nlohmann/json.hpp>

#include "kivo_cli/banner.hpp"
#include "kivo_cli/cmd_solve.hpp"
#include "kivo_cli/json_out.hpp"
#include "kivo_core/num_format.hpp"

namespace kivo::cmd_solve {

namespace {

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string sci_signed(double v, int digits) {
  std::string body = kivo_core::sci(v, digits);
  if (std::isnan(v) || std::signbit(v)) return body;
  return "+" + body;
}

double duration_ms(double seconds) { return std::round(seconds * 1e6) / 1000.0; }

std::string solve_text(const Flat& flat, std::span<const VarInfo> unknowns, std::span<const double> values,
                       std::string_view system, bool full, bool summary) {
  std::string out = "system: ";
  out += system;
  out += " (";
  out += std::to_string(unknowns.size());
  out += " unknowns)\n";
  if (summary) return out;
  const size_t n = std::min(unknowns.size(), values.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string name = flat.symbols.dotted(unknowns[i].sym);
    out += "  ";
    out += name;
    const size_t width = char_count(name);
    if (width < 24) out.append(24 - width, ' ');
    out += ' ';
    out += full ? kivo_core::sci_shortest(values[i]) : kivo_core::sci(values[i], 10);
    out += '\n';
  }
  return out;
}

std::string solve_json(const Flat& flat, std::span<const VarInfo> unknowns, std::span<const double> values,
                       std::string_view system, const SolveMeta& meta, const std::string& doc_hash) {
  using nlohmann::json;
  const size_t n = std::min(unknowns.size(), values.size());
  json rows = json::array();
  size_t known = 0;
  for (size_t i = 0; i < n; ++i) {
    json row = json::object();
    row["path"] = flat.symbols.dotted(unknowns[i].sym);
    const auto unit = flat.declared_dim(unknowns[i].sym);
    if (unit) ++known;
    row["unit"] = unit ? json(*unit) : json(nullptr);
    row["value"] = json_out::number(values[i]);
    rows.push_back(std::move(row));
  }
  auto optional_number = [](const std::optional<double>& v) { return v ? json_out::number(*v) : json(nullptr); };
  json m = json::object();
  m["converged"] = true;
  m["docHash"] = doc_hash;
  m["durationMs"] = duration_ms(meta.seconds);
  m["engineVersion"] = std::string(ENGINE_VERSION);
  m["iterations"] = meta.iterations ? json(*meta.iterations) : json(nullptr);
  m["method"] = std::string(meta.method);
  m["parallel_mode"] = "serial";
  m["residual"] = optional_number(meta.residual);
  m["residualTolerance"] = optional_number(meta.tolerance);
  m["threads"] = meta.threads;
  m["unitCoverage"] = {{"complete", known == unknowns.size()}, {"known", known}, {"total", unknowns.size()}};
  json doc = json::object();
  doc["apiVersion"] = "kivo.solve/v1";
  doc["meta"] = std::move(m);
  doc["system"] = std::string(system);
  doc["unknowns"] = unknowns.size();
  doc["values"] = std::move(rows);
  return json_out::dump(doc);
}

}  // namespace kivo::cmd_solve
