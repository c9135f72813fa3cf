#include "kivo_cli/cmd_ddm.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_cli/banner.hpp"
#include "kivo_cli/cmd_solve.hpp"
#include "kivo_cli/dispatch.hpp"
#include "kivo_cli/json_out.hpp"
#include "kivo_core/num_format.hpp"
#include "kivo_numeric/par.hpp"
#include "kivo_solve/solve/ddm/ddm_solve.hpp"

namespace kivo::ddm_auto {

using kivo_core::err;

Result<const kivo_hir::Model*, Error> check_request(const kivo_hir::Hir& hir, std::string_view system, size_t parts) {
  const auto id = hir.system_id(system);
  if (!id || id->value >= hir.models.size()) {
    return err(Error(fmt::format(
        "solve --ddm=N (during model lookup) — system `{}` is not registered in the HIR by name; this is an "
        "internal invariant",
        system)));
  }
  if (parts < 2) {
    return err(Error(fmt::format(
        "`--ddm={}` (during automatic partitioning) — one part is the monolithic solve; run `kivo solve` without "
        "`--ddm` instead",
        parts)));
  }
  const kivo_hir::Model& model = hir.models[id->value];
  if (!model.partitions.empty()) {
    return err(Error(fmt::format(
        "model `{}` already declares <partitions>; `--ddm=N` is for automatic partitioning — use plain `--ddm` to "
        "honour the declared zones",
        model.name)));
  }
  if (model.instances.size() < parts) {
    return err(Error(fmt::format("automatic partitioning: model `{}` has {} instance(s), cannot split into {} parts",
                                 model.name, model.instances.size(), parts)));
  }
  return &model;
}

}  // namespace kivo::ddm_auto

namespace kivo::cmd_solve {

namespace {

using kivo_core::err;

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The unit text of a dotted variable name, when its symbol declares one.
std::optional<std::string> unit_of(const kivo_flat::flat::Flat& flat, std::string_view name) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const auto sym = flat.symbols.lookup(std::span<const std::string_view>(parts));
  if (!sym) return std::nullopt;
  return flat.declared_dim(*sym);
}

}  // namespace

std::string ddm_text(const DdmReport& r, std::string_view system, bool full, bool summary) {
  const std::string mode = r.parts ? fmt::format("auto {} parts", *r.parts) : std::string("declared");
  std::string out = fmt::format("system: {} ({} unknowns, DDM {}: {} zones / {} cuts, {} iters, ‖r‖={})\n", system,
                                r.values.size(), mode, r.zones, r.cuts, r.iterations, kivo_core::Sci{r.residual, 3});
  if (summary) return out;
  for (const auto& [name, value] : r.values) {
    out += "  ";
    out += name;
    const size_t width = char_count(name);
    if (width < 24) out.append(24 - width, ' ');
    out += ' ';
    out += full ? kivo_core::sci_shortest(value) : kivo_core::sci(value, 10);
    out += '\n';
  }
  return out;
}

std::string ddm_json(const kivo_flat::flat::Flat& flat, const DdmReport& r, std::string_view system,
                     const std::string& doc_hash) {
  using nlohmann::json;
  json rows = json::array();
  size_t known = 0;
  for (const auto& [name, value] : r.values) {
    const auto unit = unit_of(flat, name);
    if (unit) ++known;
    rows.push_back({{"path", name}, {"unit", unit ? json(*unit) : json(nullptr)}, {"value", json_out::number(value)}});
  }
  json ddm = json::object();
  ddm["cuts"] = r.cuts;
  ddm["iterations"] = r.iterations;
  ddm["mode"] = r.parts ? "auto" : "declared";
  ddm["parts"] = r.parts ? json(*r.parts) : json(nullptr);
  ddm["residual"] = json_out::number(r.residual);
  ddm["zones"] = r.zones;
  json m = json::object();
  m["converged"] = true;
  m["docHash"] = doc_hash;
  m["durationMs"] = duration_ms(r.seconds);
  m["engineVersion"] = std::string(ENGINE_VERSION);
  m["iterations"] = r.iterations;
  m["parallel_mode"] = "serial";
  m["residual"] = json_out::number(r.residual);
  m["residualTolerance"] = nullptr;
  m["threads"] = r.threads;
  m["unitCoverage"] = {{"complete", known == r.values.size()}, {"known", known}, {"total", r.values.size()}};
  json doc = json::object();
  doc["apiVersion"] = "kivo.solve/v1";
  doc["ddm"] = std::move(ddm);
  doc["meta"] = std::move(m);
  doc["system"] = std::string(system);
  doc["unknowns"] = r.values.size();
  doc["values"] = std::move(rows);
  return json_out::dump(doc);
}

Result<void, Error> cmd_solve_ddm(const kivo_flat::flat::Flat& flat, const kivo_hir::Hir& hir,
                                  const kivo_hir::Model& system, const DdmFlags& flags, const std::string& doc_hash) {
  const auto start = std::chrono::steady_clock::now();
  if (flags.parts) {
    KIVO_TRY(ddm_auto::check_request(hir, system.name, *flags.parts));
    // The graph of instances and its split into regions come with the
    // partition graph.
    return err(not_available(fmt::format("--ddm={}", *flags.parts)));
  }
  const auto id = hir.system_id(system.name);
  if (!id || id->value >= hir.models.size()) {
    return err(Error(fmt::format(
        "solve --ddm (during model lookup) — system `{}` is not registered in the HIR by name; this is an internal "
        "invariant",
        system.name)));
  }
  const kivo_solve::solve::ddm::DdmOptions options{ddm_auto::kTolerance, ddm_auto::kMaxIterations};
  auto solved = kivo_solve::solve::ddm::solve_ddm_model(hir, hir.models[id->value], options);
  if (!solved) return err(Error(solved.error().text()));
  DdmReport report;
  report.values = std::move(solved->values);
  report.zones = solved->zones;
  report.cuts = solved->cuts;
  report.iterations = solved->iterations;
  report.residual = solved->residual;
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report.threads = kivo_numeric::par::effective_threads();
  if (flags.json) {
    write_stdout(ddm_json(flat, report, system.name, doc_hash) + "\n");
  } else {
    write_stdout(ddm_text(report, system.name, flags.full, flags.summary));
  }
  return kivo_core::Ok{};
}

}  // namespace kivo::cmd_solve
