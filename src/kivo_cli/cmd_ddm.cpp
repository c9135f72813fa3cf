/*
 * Solves a system by domain decomposition and prints the result as text or as one JSON line.
 * cmd_solve_ddm picks the path: with a part count, solve_auto checks the request, builds a graph
 * of the model's instances, splits it into parts and hands the pairs to the engine; without one,
 * the engine works on the zones that the model declares. Both paths end in one DdmReport, which
 * ddm_text and ddm_json format without touching the solver again. Errors return before anything is
 * printed.
 */
#include "kivo_cli/cmd_ddm.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "kivo_cli/banner.hpp"
#include "kivo_cli/cmd_solve.hpp"
#include "kivo_cli/dispatch.hpp"
#include "kivo_cli/json_out.hpp"
#include "kivo_core/num_format.hpp"
#include "kivo_graph/decompose.hpp"
#include "kivo_graph/model.hpp"
#include "kivo_numeric/par.hpp"
#include "kivo_solve/solve/ddm/ddm_solve.hpp"

namespace kivo::ddm_auto {

using kivo_core::err;

// The order of the checks decides which message a request with several problems gets: lookup, part
// count, declared zones, then size. One part on a zoned model, for example, is refused for the
// part count and not for its zones.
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
  // Each part needs an instance of its own, so 3 instances can be split into 3 parts but not into
  // 5.
  if (model.instances.size() < parts) {
    return err(Error(fmt::format("automatic partitioning: model `{}` has {} instance(s), cannot split into {} parts",
                                 model.name, model.instances.size(), parts)));
  }
  // Points into hir.models, so it holds only while that vector stays unchanged; solve_auto also
  // relies on this to work out the model's index.
  return &model;
}

Result<kivo_graph::model::GraphModel, Error> instance_graph(const kivo_hir::Model& model) {
  namespace gm = kivo_graph::model;
  auto graph = gm::GraphModel::create(model.name);
  // The views borrow the names held by the model, which outlives this function. The node above
  // gets its own copy of the name, so moving the node into the graph leaves them intact.
  std::unordered_set<std::string_view> instances;
  for (const auto& inst : model.instances) {
    gm::GraphNode node;
    node.name = inst.name;
    auto added = graph.insert_node(std::move(node));
    if (!added) {
      return err(Error(fmt::format("automatic partitioning: add node `{}`: {}", inst.name, added.error().text())));
    }
    instances.insert(inst.name);
  }
  // One shared function serves all edges and gives 0.0 for any input: the edges say which
  // instances are joined and carry no value.
  const auto zero = std::make_shared<const gm::EdgeFunction>([](std::span<const gm::VarMap* const>) { return 0.0; });
  for (size_t k = 0; k < model.connections.size(); ++k) {
    const auto& c = model.connections[k];
    // Only connections between two different instances join regions; a
    // connection inside one instance leaves a gap in the numbering.
    if (c.from.instance == c.to.instance || !instances.contains(c.from.instance) ||
        !instances.contains(c.to.instance)) {
      // A connection with an end that names no instance of this model is dropped as well, for
      // instance one from `port` when no instance is called that.
      continue;
    }
    std::vector<gm::GraphNode> members(2);
    members[0].name = c.from.instance;
    members[1].name = c.to.instance;
    // The name uses the connection's position in the model, so two connections between the same
    // pair become two edges with different names.
    auto added = graph.insert_edge(gm::GraphEdge::create(fmt::format("__conn{}", k), std::move(members), zero));
    if (!added) {
      return err(Error(fmt::format("automatic partitioning: add edge `{}.{}` → `{}.{}`: {}", c.from.instance,
                                   fmt::join(c.from.path, "."), c.to.instance, fmt::join(c.to.path, "."),
                                   added.error().text())));
    }
  }
  return graph;
}

Result<std::vector<kivo_solve::solve::ddm::PartAssignment>, Error> assignment(const kivo_hir::Model& model,
                                                                             size_t parts) {
  KIVO_TRY_ASSIGN(const auto graph, instance_graph(model));
  auto split = kivo_graph::decompose::decompose_regions(graph, parts);
  if (!split) return err(Error(fmt::format("automatic partitioning: {}", split.error().text())));
  const auto& produced = split->parts;
  // The partitioner may return fewer parts than were asked for. None or one leaves nothing to
  // decompose and is refused; a smaller count of two or more goes through.
  if (produced.size() <= 1) {
    return err(Error(fmt::format(
        "automatic partitioning: the partitioner produced {} part(s) for {} instance(s); the model is too small to "
        "split",
        produced.size(), model.instances.size())));
  }
  std::vector<kivo_solve::solve::ddm::PartAssignment> out;
  for (size_t p = 0; p < produced.size(); ++p) {
    if (produced[p].empty()) {
      return err(Error(
          "automatic partitioning: an empty part was produced; this is a partitioner invariant, not a model error — "
          "please report it"));
    }
    // Parts are numbered from 1 in the order the partitioner returns them: {m, y, z} and {n, a}
    // become m, y, z in part 1 and n, a in part 2.
    for (const auto& name : produced[p]) out.emplace_back(name, static_cast<uint32_t>(p + 1));
  }
  // Pairs compare by name first, so the result no longer depends on the order of names inside a
  // part.
  std::sort(out.begin(), out.end());
  return out;
}

Result<kivo_solve::solve::ddm::DdmSolution, Error> solve_auto(const kivo_hir::Hir& hir, std::string_view system,
                                                              size_t parts,
                                                              const kivo_solve::solve::ddm::DdmOptions& options) {
  KIVO_TRY_ASSIGN(const kivo_hir::Model* model, check_request(hir, system, parts));
  KIVO_TRY_ASSIGN(auto pairs, assignment(*model, parts));
  // The engine takes an index, not a pointer. The subtraction is valid because check_request
  // returns an element of this same vector; the third model gives 2.
  const auto index = static_cast<size_t>(model - hir.models.data());
  auto solved = kivo_solve::solve::ddm::solve_ddm_auto(hir, index, pairs, options);
  if (!solved) return err(Error(solved.error().text()));
  return std::move(*solved);
}

}  // namespace kivo::ddm_auto

namespace kivo::cmd_solve {

namespace {

using kivo_core::err;

size_t char_count(std::string_view s) {
  size_t n = 0;
  // Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. A two-byte
  // letter such as `ρ` (0xCF 0x81) counts once: 0xCF passes the test and 0x81 does not. Counting
  // bytes would pad such names too little.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The unit text of a dotted variable name, when its symbol declares one.
std::optional<std::string> unit_of(const kivo_flat::flat::Flat& flat, std::string_view name) {
  std::vector<std::string_view> parts;
  // Cuts at each dot and keeps the rest as the last piece: `pipe.p` gives `pipe` and `p`, and a
  // name without a dot gives itself. The pieces are views into `name`, used only for the lookup
  // below.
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
    // Short names are padded to 24 characters and then one space follows, so `pipe.p` gets 18 + 1
    // spaces. A name of 24 or more keeps just the single space and pushes its value to the right
    // instead of being cut.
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
  // This json type sorts its keys on output, unlike the ordered one, so the order of the
  // assignments below has no effect on the text.
  json rows = json::array();
  size_t known = 0;
  for (const auto& [name, value] : r.values) {
    const auto unit = unit_of(flat, name);
    // A value counts as covered when its name is a known symbol with a declared unit; either one
    // missing gives a null unit. With 2 of 4 covered, unitCoverage reports known 2, total 4 and
    // complete false.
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
  // A constant, not a test made here: cmd_solve_ddm builds this document only after the engine has
  // returned a solution, and returns an error otherwise.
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
  // The clock covers the automatic partitioning and the solve. Flattening is already done when
  // this function is called, and printing comes after the reading is taken.
  const auto start = std::chrono::steady_clock::now();
  const kivo_solve::solve::ddm::DdmOptions options{ddm_auto::kTolerance, ddm_auto::kMaxIterations};
  kivo_solve::solve::ddm::DdmSolution solved;
  // Tests whether a count was given, not its value: `--ddm=0` takes this branch too and is refused
  // by check_request, rather than falling back to the declared zones.
  if (flags.parts) {
    KIVO_TRY_ASSIGN(solved, ddm_auto::solve_auto(hir, system.name, *flags.parts, options));
  } else {
    const auto id = hir.system_id(system.name);
    if (!id || id->value >= hir.models.size()) {
      return err(Error(fmt::format(
          "solve --ddm (during model lookup) — system `{}` is not registered in the HIR by name; this is an "
          "internal invariant",
          system.name)));
    }
    // The engine gets the model that the HIR registers under this name, looked up again, and not
    // the `system` reference itself.
    auto declared = kivo_solve::solve::ddm::solve_ddm_model(hir, hir.models[id->value], options);
    if (!declared) return err(Error(declared.error().text()));
    solved = std::move(*declared);
  }
  DdmReport report;
  report.values = std::move(solved.values);
  report.zones = solved.zones;
  report.cuts = solved.cuts;
  report.iterations = solved.iterations;
  report.residual = solved.residual;
  report.parts = flags.parts;
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report.threads = kivo_numeric::par::effective_threads();
  if (flags.json) {
    // ddm_json leaves out the line feed, so it is added here; each line of ddm_text already ends
    // in one.
    write_stdout(ddm_json(flat, report, system.name, doc_hash) + "\n");
  } else {
    write_stdout(ddm_text(report, system.name, flags.full, flags.summary));
  }
  return kivo_core::Ok{};
}

}  // namespace kivo::cmd_solve
