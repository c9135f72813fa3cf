/*
 * Runs the steady MBDoE task for one system and prints its Fisher-information report as JSON or as
 * a text table. The command words become options first, those options fill the task request, and
 * the finished report goes to one of the two formatters. The formatters only build strings;
 * cmd_mbdoe does the writing and turns a failed run into an Error.
 */
#include "kivo_cli/cmd_mbdoe.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_cli/args.hpp"
#include "kivo_cli/banner.hpp"
#include "kivo_cli/dispatch.hpp"
#include "kivo_cli/json_out.hpp"
#include "kivo_core/num_format.hpp"

namespace kivo::cmd_mbdoe {

namespace {

using kivo_core::err;

// Split at every ",", each piece trimmed, empty pieces dropped.
std::vector<std::string> comma_list(std::string_view value) {
  // "a, b,,c" gives a, b and c; an empty value gives an empty list. Pieces are copied into
  // strings, so the result does not depend on the lifetime of value.
  std::vector<std::string> out;
  while (true) {
    // Without a comma, find returns npos and substr(0, npos) takes the whole remainder, so the
    // last piece passes through the same trimming before the return.
    const size_t comma = value.find(',');
    const std::string_view piece = args::trim(value.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

Result<double, Error> real_value(std::string_view option, const std::string& value) {
  auto v = args::parse_float(value);
  if (!v) return err(Error(fmt::format("{} `{}` must be a positive float", option, value)));
  return *v;
}

}  // namespace

// Scanning starts at the second word. Words that are not one of the four options are passed over,
// and options not given keep the defaults of MbdoeOptions. When an option is repeated, the later
// value replaces the earlier one, lists included.
Result<MbdoeOptions, Error> read_options(std::span<const std::string> words) {
  MbdoeOptions o;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool known = w == "--params" || w == "--outputs" || w == "--perturb" || w == "--sigma";
    if (!known || i + 1 >= words.size()) continue;
    // Advancing i here consumes the value, so it is never examined as an option itself. The bound
    // check above makes this access valid.
    const std::string& value = words[++i];
    if (w == "--params") {
      o.params = comma_list(value);
    } else if (w == "--outputs") {
      o.outputs = comma_list(value);
    } else if (w == "--perturb") {
      KIVO_TRY_ASSIGN(o.perturb_rel, real_value(w, value));
    } else {
      KIVO_TRY_ASSIGN(o.sigma_noise, real_value(w, value));
    }
  }
  return o;
}

// Key order in the output comes from nlohmann::json, which sorts object keys, so the order of the
// assignments has no effect on the text.
std::string mbdoe_json(const MbdoeReport& r, std::string_view system, const MbdoeOptions& o,
                       const std::string& doc_hash) {
  using nlohmann::json;
  using json_out::number;
  json fim = json::array();
  for (const auto& row : r.fim) {
    json cells = json::array();
    for (const double v : row) cells.push_back(number(v));
    fim.push_back(std::move(cells));
  }
  json ranking = json::array();
  for (const auto& p : r.identifiability_ranking) {
    // An initializer list whose elements are all pairs starting with a string becomes a JSON
    // object, so each entry must keep that shape. Entries stay in the order of the report.
    ranking.push_back({{"cramerRaoStd", number(p.cramer_rao_std)},
                       {"fimDiag", number(p.fim_diag)},
                       {"nominal", number(p.nominal)},
                       {"param", p.param},
                       {"rank", p.rank},
                       {"sensitivityNorm", number(p.sensitivity_norm)}});
  }
  json doc = json::object();
  doc["aOptimality"] = number(r.a_optimality);
  doc["apiVersion"] = "kivo.mbdoe/v1";
  doc["conditionRatio"] = number(r.condition_ratio);
  doc["dOptimality"] = number(r.d_optimality);
  // fim and ranking are moved from here and must not be read afterwards.
  doc["fim"] = std::move(fim);
  doc["identifiabilityRanking"] = std::move(ranking);
  // Records the perturbation and noise actually used, defaults included, so a result can be traced
  // to its settings.
  doc["meta"] = {{"docHash", doc_hash},
                 {"engineVersion", std::string(ENGINE_VERSION)},
                 {"perturbRel", number(o.perturb_rel)},
                 {"sigmaNoise", number(o.sigma_noise)}};
  doc["outputs"] = r.outputs;
  doc["params"] = r.params;
  doc["system"] = std::string(system);
  // Two-space indent with non-ASCII text left unescaped. The replace handler substitutes invalid
  // UTF-8, where the default handler would make dump throw.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string mbdoe_text(const MbdoeReport& r, std::string_view system) {
  using kivo_core::Sci;
  std::string out = fmt::format("system: {} (MBDoE / UQ Fisher Information Matrix)\n", system);
  out += fmt::format("  params: {} · outputs: {} · D-opt (ln det FIM) = {} · A-opt (tr FIM^-1) = {}\n",
                     r.params.size(), r.outputs.size(), kivo_core::Fixed{r.d_optimality, 4}, Sci{r.a_optimality, 4});
  out += "  rank  parameter                  nominal        ||S||_2        FIM_ii         CRLB_std\n";
  for (const auto& p : r.identifiability_ranking) {
    // The widths are minimums: a parameter name longer than 24 characters is printed in full and
    // pushes the rest of its row to the right.
    out += fmt::format("  {:>4}  {:<24}  {:>12}  {:>12}  {:>12}  {:>12}\n", p.rank, p.param, Sci{p.nominal, 4},
                       Sci{p.sensitivity_norm, 4}, Sci{p.fim_diag, 4}, Sci{p.cramer_rao_std, 4});
  }
  return out;
}

Result<void, Error> cmd_mbdoe(const kivo_flat::flat::Flat& flat, std::string_view system,
                              std::span<const std::string> words, bool json, const std::string& doc_hash) {
  // Options are read before the run, so a bad number ends the command before any computation.
  KIVO_TRY_ASSIGN(const MbdoeOptions options, read_options(words));
  const kivo_task::tasks::mbdoe::MbdoeRequest request{options.params, options.outputs, options.perturb_rel,
                                                      options.sigma_noise};
  auto report = kivo_task::tasks::mbdoe::run_mbdoe_steady(flat, request);
  // The report is dereferenced below, so a failed run has to leave here.
  if (!report) return err(Error(report.error()));
  if (json) {
    write_stdout(mbdoe_json(*report, system, options, doc_hash));
    return kivo_core::Ok{};
  }
  write_stdout(mbdoe_text(*report, system));
  // Checked after writing: with an empty ranking, the summary and column heads are already on
  // standard output when the error is returned.
  if (report->identifiability_ranking.empty()) return err(Error("mbdoe produced empty ranking"));
  return kivo_core::Ok{};
}

}  // namespace kivo::cmd_mbdoe
