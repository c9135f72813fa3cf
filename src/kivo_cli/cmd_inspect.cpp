/*
 * Turns a loaded document into reports: a summary of its structure, dumps of the layers from
 * source to flat model, a plan by component, and a test against the LIED form. cmd_inspect,
 * cmd_component_plan and cmd_lield share one path: pick the system, flatten it, simplify it at the
 * KIVO_OPT level, then analyse the simplified model. cmd_dump instead describes a flat model that
 * its caller made. Reports go through write_stdout, while warnings and notes go through
 * kivo_core::sink. The layer dumps are taken before simplification, so their equations can differ
 * from those in the reports.
 */
#include "kivo_cli/cmd_inspect.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_cli/dispatch.hpp"
#include "kivo_cli/error_contract.hpp"
#include "kivo_cli/loader.hpp"
#include "kivo_core/num_format.hpp"
#include "kivo_core/num_text.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_extern/providers.hpp"
#include "kivo_flat/flat/driver.hpp"
#include "kivo_flat/flat/flat_error.hpp"
#include "kivo_flat/structure.hpp"
#include "kivo_io/file.hpp"
#include "kivo_schema/structure/diagnostics.hpp"
#include "kivo_solve/solve/diagnose.hpp"
#include "kivo_structure/assembly.hpp"
#include "kivo_structure/block_graph.hpp"
#include "kivo_structure/causal.hpp"
#include "kivo_structure/component_plan.hpp"
#include "kivo_structure/lield.hpp"
#include "kivo_structure/opt/optimize.hpp"
#include "kivo_structure/opt/report.hpp"

namespace kivo::cmd_inspect {

namespace {

using kivo_core::err;
using kivo_core::number_text;
using kivo_flat::flat::types::VarRole;
using nlohmann::json;

// A relative path, so the dumps land under the directory the command is run from.
constexpr const char* kEmitDir = "kivo-emit";

// With the replace handler, bytes that are not UTF-8 become replacement characters; the default
// handler would throw in the middle of a report. The json type keeps its object keys sorted, so
// the order in which callers set them does not affect the output.
std::string pretty(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The first `limit` items joined, then " … (+{n} more)" for the rest.
std::string bounded(const std::vector<std::string>& items, size_t limit, std::string_view sep) {
  // Twelve items with a limit of 10 give the first ten and "(+2 more)"; exactly ten give no tail,
  // so the subtraction below cannot go under zero.
  if (items.size() <= limit) return joined(items, sep);
  std::vector<std::string> head(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(limit));
  return joined(head, sep) + fmt::format(" … (+{} more)", items.size() - limit);
}

std::string value_text(const std::optional<kivo_syntax::ast::Value>& v) {
  if (!v) return "none";
  using V = kivo_syntax::ast::Value;
  if (const auto* n = std::get_if<V::Num>(&v->v)) return number_text(n->value);
  if (const auto* b = std::get_if<V::Bool>(&v->v)) return b->value ? "true" : "false";
  if (const auto* t = std::get_if<V::Text>(&v->v)) return t->value;
  // Ref is taken to be the only alternative left; if Value gained another one, std::get would
  // throw std::bad_variant_access here.
  return std::get<V::Ref>(v->v).value;
}

// The flat model simplified at the `KIVO_OPT` level.
kivo_flat::flat::Flat simplified(const Flat& flat) {
  // Keeps the simplified model and drops the optimizer's report. cmd_inspect calls optimize itself
  // because it needs that report for explain.
  return kivo_structure::opt::optimize(flat, kivo_structure::opt::OptLevel::from_env()).flat;
}

// Turns the flattener's typed error into text, so the commands deal with one error type. The model
// is moved out of the result, not copied.
Result<Flat, Error> flatten_system(const kivo_hir::Hir& hir, const kivo_hir::Model& system) {
  kivo_extern::providers::ensure_installed_or_warn();
  auto flat = kivo_flat::flat::flatten(hir, system, {});
  if (!flat) return err(Error(kivo_flat::flat::types::to_text(flat.error())));
  return std::move(flat).value();
}

std::string findings_error(std::string_view what, const std::string& system, const std::vector<std::string>& f) {
  return fmt::format("{} check failed (system `{}`):\n  {}", what, system, joined(f, "\n  "));
}

// Runs f once and returns its result, the seconds it took and the scan nodes counted. The counter
// is read after f has finished and lives outside this function, so work done between two calls
// would show up in the next reading; cmd_inspect therefore takes one reading before the first call
// and ignores it.
template <class F>
auto timed_nodes(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  auto out = f();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return std::make_tuple(std::move(out), secs, kivo_schema::structure::take_scan_nodes());
}

}  // namespace

std::string_view kind_word(kivo_hir::ModelKind k) {
  switch (k) {
    case kivo_hir::ModelKind::Leaf: return "Leaf";
    case kivo_hir::ModelKind::Composite: return "Composite";
    case kivo_hir::ModelKind::System: return "System";
  }
  // Reached only by a value outside the enumerators; it keeps the function from running off its
  // end.
  return "Leaf";
}

// Sizes of a flat model as cmd_inspect prints them. Discrete variables are not unknowns: 10
// variables of which 2 are discrete give 8 unknowns. nnz adds up the row lengths of the incidence
// structure, so a variable used twice in one equation counts once there.
Counts count(const Flat& flat) {
  Counts c;
  c.vars = flat.vars.size();
  for (const auto& v : flat.vars) c.discrete += v.role == VarRole::Discrete ? 1 : 0;
  c.unknowns = c.vars - c.discrete;
  c.equations = flat.eqs.size();
  // One hash lookup of the continuous unknowns, built once; the incidence
  // rows hold each mentioned column once.
  const auto columns = kivo_flat::structure::column_map(flat);
  for (const auto& row : kivo_flat::structure::incidence(flat, columns)) c.nnz += row.size();
  return c;
}

// Text of layer 4: variables in model order, then parameters, then equations. The number in eq[..]
// is the position in flat.eqs, the same number that layers 2 and 3 print, so the dumps can be read
// side by side.
std::string dump_flat(const Flat& flat) {
  std::string out;
  for (const auto& v : flat.vars) {
    out += fmt::format("  var {} role={} init=", flat.symbols.dotted(v.sym), kivo_flat::flat::types::to_text(v.role));
    kivo_core::append_number_text(out, v.start);
    out += '\n';
  }
  std::vector<std::pair<std::string, double>> params;
  params.reserve(flat.params.size());
  for (const auto& [sym, value] : flat.params) params.emplace_back(flat.symbols.dotted(sym), value);
  // Parameters are listed by dotted name, whatever order flat.params yields, so two dumps can be
  // compared line by line. The sort is stable: equal names keep the order they had.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : params) {
    out += "  param " + name + " = ";
    kivo_core::append_number_text(out, value);
    out += '\n';
  }
  for (size_t i = 0; i < flat.eqs.size(); ++i) out += fmt::format("  eq[{}] {}\n", i, flat.eqs[i].render(flat.symbols));
  return out;
}

std::string layer_file(uint8_t layer) {
  static constexpr const char* names[] = {"L0-src.kivo", "L1-hir.txt", "L2-core.txt", "L3-struct.txt", "L4-flat.txt"};
  // The test guards the array access; a layer above 4 has no file name and gives an empty string.
  // emit_layers skips such layers before it asks.
  return layer <= 4 ? names[layer] : "";
}

// Builds the text of one layer in memory and touches no file. Layer 0 is the source unchanged,
// layer 1 comes from hir, and layers 2 to 4 come from flat, so the caller decides by the model it
// passes whether they show the raw or the simplified system. An unknown layer gives an empty text.
std::string layer_text(uint8_t layer, std::string_view source, const kivo_syntax::ast::Document& doc,
                       const kivo_hir::Hir& hir, const Flat& flat, const std::string& system) {
  std::string out;
  switch (layer) {
    case 0: return std::string(source);
    case 1: {
      out = fmt::format("; L1 Lhir — document {}\n", doc.name);
      for (const kivo_hir::Model& m : hir.models) {
        out += fmt::format("{} {}\n", kind_word(m.kind), m.name);
        auto entry = [&](const kivo_hir::Var& v) {
          // A variable without a type, or with an index past the end of the type table, prints
          // "none" instead of reading out of bounds.
          const std::string ty = v.ty && v.ty->index() < hir.types.size() ? hir.types[v.ty->index()].name : "none";
          out += fmt::format("  {}: {} role={} default={} init={}\n", v.name, ty, kivo_syntax::ast::role_name(v.role),
                             value_text(v.default_()), value_text(v.init));
        };
        for (const auto& p : m.params) entry(p);
        for (const auto& v : m.vars) entry(v);
        for (const auto& e : m.equations) {
          out += fmt::format("  eq {} = {}\n", kivo_core::surface_expr::to_text(e.lhs),
                             kivo_core::surface_expr::to_text(e.rhs));
        }
      }
      return out;
    }
    case 2:
      out = "; L2 Lcore — residual equations\n";
      for (size_t i = 0; i < flat.eqs.size(); ++i) out += fmt::format("  [{}] {}\n", i, flat.eqs[i].render(flat.symbols));
      return out;
    case 3: {
      // The unmatched equations are indexes into flat.eqs, so the diagnosis must come from this
      // same flat model for the lookups below to fit. One entry left over on either side makes the
      // system not well posed.
      const auto d = kivo_flat::structure::diagnose(flat);
      const bool well_posed = d.unmatched_unknowns.empty() && d.unmatched_equations.empty();
      out = fmt::format("; L3 Lstruct — diagnosis\n  unknowns={} equations={} well_posed={}\n", flat.vars.size(),
                        flat.eqs.size(), well_posed);
      for (const auto s : d.unmatched_unknowns) out += fmt::format("  unmatched unknown: {}\n", flat.symbols.dotted(s));
      for (const auto e : d.unmatched_equations) {
        out += fmt::format("  unmatched equation [{}]: {}\n", e, flat.eqs[e].render(flat.symbols));
      }
      return out;
    }
    case 4: return fmt::format("; L4 Lflat — system {}\n", system) + dump_flat(flat);
    default: return out;
  }
}

// Writing dumps is a side job: it returns nothing, and a directory that cannot be made ends it
// quietly without stopping the command that asked for it.
void emit_layers(std::span<const uint8_t> layers, std::string_view source, const kivo_syntax::ast::Document& doc,
                 const kivo_hir::Hir& hir, const Flat& flat, const std::string& system) {
  // Without a requested layer the directory is not even created.
  if (layers.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(kEmitDir, ec);
  // The second test makes sure that the name really is a directory before files are written below
  // it.
  if (ec || !std::filesystem::is_directory(kEmitDir, ec)) return;
  std::vector<std::string> listed;
  for (const uint8_t layer : layers) {
    listed.push_back(std::to_string(layer));
    if (layer > 4) continue;
    // A failed write is skipped; the temporary file never survives it.
    (void)kivo_io::file::write_replace(fmt::format("{}/{}", kEmitDir, layer_file(layer)),
                                       layer_text(layer, source, doc, hir, flat, system));
  }
  kivo_core::sink::linef("[emit] wrote layer dump(s) [{}] to {}/", joined(listed, ", "), kEmitDir);
}

// Summary for a document without a system. Names are padded to 24 characters so the counts line
// up; a longer name is not cut and shifts its own line.
std::string library_listing(const kivo_syntax::ast::Document& doc, const kivo_hir::Hir& hir) {
  std::string out = fmt::format("library  : {} → {} models (no <system>)\n", doc.name, hir.models.size());
  for (const kivo_hir::Model& m : hir.models) {
    out += fmt::format("  {:<24} {} params, {} vars, {} ports, {} eqs, {} instances\n", m.name, m.params.size(),
                       m.vars.size(), m.ports.size(), m.equations.size(), m.instances.size());
  }
  return out;
}

Result<void, Error> cmd_inspect(const kivo_syntax::ast::Document& doc, const kivo_hir::Hir& hir,
                                std::string_view source, const std::optional<std::string>& system_name,
                                std::span<const uint8_t> layers, bool explain, bool json_form) {
  // A document without any system is treated as a library: it is listed as a success, or gives an
  // error if a system was asked for by name. Both paths return before layers, explain or json_form
  // are looked at.
  const bool has_system = std::any_of(hir.models.begin(), hir.models.end(),
                                      [](const kivo_hir::Model& m) { return m.kind == kivo_hir::ModelKind::System; });
  if (!has_system) {
    if (system_name) {
      return err(Error(fmt::format(
          "no system named '{}' (during `kivo inspect` — library-document dispatch) — the document has zero "
          "`<system>` elements so the named target cannot exist. Common causes: (a) the file is a library document "
          "(only `<modelType>` / `<units>` / `<types>`, no `<systems>`); (b) the `<system name=...>` typo'd the "
          "requested name (case-sensitive, model names are 1:1 with the `<system name=...>` attribute); (c) the "
          "document was edited and the `<system>` element was removed or commented out. Fix: run `kivo inspect "
          "<file>` (no `--system`) to list every system in the document; for a library document, use `kivo check` "
          "or `kivo check-units` instead.",
          *system_name)));
    }
    write_stdout(library_listing(doc, hir));
    return {};
  }
  KIVO_TRY_ASSIGN(const kivo_hir::Model* system, loader::pick_system(hir, system_name));
  KIVO_TRY_ASSIGN(const Flat raw, flatten_system(hir, *system));
  // Must come before optimize is applied to the report model, since the dumps are meant to take
  // raw. It also runs before the JSON branch, so layers are written in both output forms.
  emit_layers(layers, source, doc, hir, raw, system->name);
  const auto optimized = kivo_structure::opt::optimize(raw, kivo_structure::opt::OptLevel::from_env());
  // The explanation gets raw next to the report because the simplified model alone no longer shows
  // what was there before. It goes to the sink and so does not mix with a JSON report on standard
  // output.
  if (explain) kivo_core::sink::write(kivo_structure::opt::report::explain(optimized.report, raw));
  // A reference into optimized, which must therefore live until the end of the function. From here
  // on the counts and checks describe the simplified system.
  const Flat& flat = optimized.flat;
  const Counts c = count(flat);
  const auto d = kivo_flat::structure::diagnose(flat);
  const bool well_posed = d.unmatched_unknowns.empty() && d.unmatched_equations.empty();

  // The JSON form is complete here and returns before the ODE and squareness checks, so those
  // findings appear only with the text form.
  if (json_form) {
    const auto diagnosis = kivo_solve::solve::diagnose::build_ai_diagnosis(flat, std::nullopt);
    json out = json::object();
    out["apiVersion"] = "kivo.inspect/v1";
    // The diagnosis arrives as JSON text and is parsed again so that it is nested as an object;
    // added directly, it would become one long quoted string.
    out["diagnosis"] = json::parse(error_contract::diagnosis_to_json(diagnosis));
    out["discrete"] = c.discrete;
    out["equations"] = c.equations;
    out["nnz"] = c.nnz;
    out["system"] = system->name;
    out["unknowns"] = c.unknowns;
    out["vars"] = c.vars;
    out["wellPosed"] = well_posed;
    write_stdout(pretty(out));
    return {};
  }

  write_stdout(fmt::format("system   : {} → {} unknowns ({} vars, {} discrete), {} equations, nnz={}, well-posed={}\n",
                           system->name, c.unknowns, c.vars, c.discrete, c.equations, c.nnz, well_posed));
  // Only the presence of KIVO_PROFILE counts: an empty value or "0" also turns the timing line on.
  const bool profile = std::getenv("KIVO_PROFILE") != nullptr;
  namespace st = kivo_schema::structure;
  (void)st::take_scan_nodes();
  // The two checks are timed one after the other, so each gets its own seconds and node count.
  // Both always run; profile only decides whether the figures are printed.
  auto [missing, missing_secs, missing_nodes] = timed_nodes([&] { return st::diagnose_missing_odes(flat); });
  auto [square, square_secs, square_nodes] = timed_nodes([&] { return st::diagnose_algebraic_squareness(flat); });
  if (profile) {
    kivo_core::sink::linef("[struct] missing-odes {}s nodes={} · squareness {}s nodes={}",
                           kivo_core::fixed(missing_secs, 3), missing_nodes, kivo_core::fixed(square_secs, 3),
                           square_nodes);
  }
  for (const auto& m : missing) {
    kivo_core::sink::linef(
        "struct[W-MISSING-ODE]: state `{}` has no explicit ODE residual (candidates: {}, with-derivative: {})", m.name,
        m.candidates.size(), m.with_derivative.size());
  }
  // Compares totals only: 3 rows for 2 states gives the warning, while 2 for 2 or fewer rows than
  // states does not. A state that lacks its equation is reported by name in the loop above.
  const auto [ode_rows, states] = st::state_ode_balance(flat);
  if (ode_rows > states) {
    kivo_core::sink::linef(
        "struct[W-STATE-OVER-SPECIFIED]: {} explicit ODE residual(s) vs {} state(s) — at least one ODE is redundant",
        ode_rows, states);
  }
  // A copy is kept in its own case for the message and the summary line, while the upper-case form
  // becomes the end of the warning code. The lambda takes unsigned char because std::toupper is
  // undefined for most negative values.
  const std::string verdict(st::to_text(square.verdict));
  if (square.verdict != st::SquareVerdict::Square) {
    std::string upper = verdict;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
    kivo_core::sink::linef("struct[W-ALG-{}]: algebraic system {} — {} algebraic residuals vs {} algebraic unknowns",
                           upper, verdict, square.alg_residuals, square.alg_unknowns);
    // These variables are named only when the system is not square; for a square one the summary
    // line below is all that is printed.
    if (!square.in_no_residual.empty()) {
      kivo_core::sink::linef("struct  : algebraic vars in no residual: {}", joined(square.in_no_residual, ", "));
    }
  }
  // The summary is printed whatever was found, and the command then succeeds: the findings above
  // are warnings and do not change the result.
  write_stdout(fmt::format(
      "struct   : {} missing-ODE state(s), state ODE rows {}/{}, algebraic {} ({} residuals / {} unknowns)\n",
      missing.size(), ode_rows, states, verdict, square.alg_residuals, square.alg_unknowns));
  return {};
}

namespace {

namespace cp = kivo_structure::component_plan;

// Names and sizes the two plan reports share.
struct PlanView {
  // Held by reference, so a PlanView must not outlive the PlanParts it was built from. Both
  // reports create one as a local over their own argument.
  const PlanParts& p;

  std::vector<std::string> dotted(const std::vector<kivo_core::SymId>& syms) const {
    std::vector<std::string> out;
    out.reserve(syms.size());
    for (const auto s : syms) out.push_back(p.flat.symbols.dotted(s));
    return out;
  }
  // block is an index into plan.blocks. One out of range gives an empty name, so a list made by
  // instances() keeps one entry per index.
  std::string instance(size_t block) const {
    return block < p.plan.blocks.size() ? p.plan.blocks[block].instance : std::string();
  }
  std::vector<std::string> instances(const std::vector<size_t>& blocks) const {
    std::vector<std::string> out;
    out.reserve(blocks.size());
    for (const size_t b : blocks) out.push_back(instance(b));
    return out;
  }
  // An instance without an entry in the attribution gets a default-made BlockAttribution, so its
  // report line is still printed.
  cp::BlockAttribution counts_of(const std::string& instance) const {
    const auto it = p.attribution.components.find(instance);
    return it == p.attribution.components.end() ? cp::BlockAttribution{} : it->second;
  }
  // The dotted names of a causal block's unknowns.
  std::vector<std::string> causal_unknowns(size_t block) const {
    // This index counts causal blocks and not plan blocks, so it must not be mixed up with the one
    // instance() takes. One out of range gives an empty list.
    return block < p.causal.blocks.size() ? dotted(p.causal.blocks[block].torn_vars) : std::vector<std::string>{};
  }
  size_t largest_cluster() const {
    // Starts at 1, so the report says 1 when there is no cluster at all: each block then stands
    // alone.
    size_t n = 1;
    for (const auto& c : p.graph.sccs) n = std::max(n, c.size());
    return n;
  }
  // An atom couples when it joins at least two blocks; atoms of one block are left out, so of
  // atoms with 1, 2 and 3 blocks two are counted.
  size_t coupling_atoms() const {
    size_t n = 0;
    for (const auto& atom : p.assembly.atoms) n += atom.blocks.size() >= 2 ? 1 : 0;
    return n;
  }
  size_t largest_atom() const {
    // Unlike largest_cluster this starts at 0, so an assembly without atoms reports 0.
    size_t n = 0;
    for (const auto& atom : p.assembly.atoms) n = std::max(n, atom.blocks.size());
    return n;
  }
};

}  // namespace

// The whole plan as JSON, with full lists where plan_text shortens them. Blocks are given by
// instance name instead of index, except that a shared block keeps its causal block number.
std::string plan_json(const std::string& name, const PlanParts& p) {
  const PlanView v{p};
  json out = json::object();
  json atoms = json::array();
  for (const auto& atom : p.assembly.atoms) {
    atoms.push_back({{"assignments", atom.assignments},
                     {"blocks", v.instances(atom.blocks)},
                     {"interface", atom.interface.size()},
                     {"residual_eqs", atom.residual_eqs.size()},
                     {"torn", atom.torn.size()}});
  }
  out["assembly"] = {{"atoms", atoms}, {"coupling_atoms", v.coupling_atoms()}};
  // Made as arrays on purpose: a json value without content is null, and an empty list should
  // print as []. It also matters for push_back, which adds the braced pairs as one new object
  // because the target is an array.
  json couplings = json::array(), edges = json::array(), sccs = json::array();
  for (const auto& c : p.graph.couplings) couplings.push_back({{"blocks", v.instances(c.blocks)}, {"vars", c.vars.size()}});
  for (const auto& e : p.graph.edges) {
    edges.push_back({{"from", v.instance(e.from)}, {"to", v.instance(e.to)}, {"pvars", v.dotted(e.pvars)}});
  }
  for (const auto& c : p.graph.sccs) sccs.push_back(v.instances(c));
  out["block_graph"] = {{"couplings", couplings}, {"edges", edges}, {"sccs", sccs}};
  json blocks = json::array();
  for (const auto& b : p.plan.blocks) {
    // The counts are looked up by instance name, since the attribution is kept in a map of its own
    // and not inside the block.
    const auto n = v.counts_of(b.instance);
    blocks.push_back({{"equations", b.equations.size()},
                      {"explicit_steps", n.explicit_steps},
                      {"instance", b.instance},
                      {"interface", v.dotted(b.interface)},
                      {"local_blocks", n.local_blocks},
                      {"shared_blocks", n.shared_blocks},
                      {"unknowns", b.unknowns.size()}});
  }
  out["blocks"] = blocks;
  out["coupling_rows"] = p.plan.connection_rows.size();
  out["orphans"] = p.plan.orphans.size();
  json shared = json::array();
  for (const auto& s : p.attribution.shared) {
    shared.push_back({{"block", s.block},
                      {"instances", s.instances},
                      {"variables", v.causal_unknowns(s.block)},
                      {"vars", s.unknown_count}});
  }
  out["shared_blocks"] = shared;
  out["system"] = name;
  return pretty(out);
}

// The plan for reading in a terminal. Long lists are cut at fixed limits, but the totals in the
// heading lines are those of the whole plan.
std::string plan_text(const std::string& name, const PlanParts& p) {
  const PlanView v{p};
  std::string out = fmt::format(
      "system `{}`: {} block(s) · {} coupling row(s) · {} orphan(s) · {} shared simultaneous block(s)\n", name,
      p.plan.blocks.size(), p.plan.connection_rows.size(), p.plan.orphans.size(), p.attribution.shared.size());
  // At most 20 blocks are listed: 23 blocks give 20 lines and the note "3 more blocks", while
  // exactly 20 give no note.
  for (size_t i = 0; i < p.plan.blocks.size() && i < 20; ++i) {
    const auto& b = p.plan.blocks[i];
    const auto n = v.counts_of(b.instance);
    out += fmt::format("  `{}`: eqs={} unknowns={} interface={} · explicit={} local_blocks={} shared_blocks={}\n",
                       b.instance, b.equations.size(), b.unknowns.size(), b.interface.size(), n.explicit_steps,
                       n.local_blocks, n.shared_blocks);
  }
  if (p.plan.blocks.size() > 20) {
    out += fmt::format("  … ({} more blocks; use --json for the full list)\n", p.plan.blocks.size() - 20);
  }
  // The shared blocks are all listed; only the names within each are bounded, to 10 instances and
  // 6 variables.
  for (const auto& s : p.attribution.shared) {
    out += fmt::format("  shared block #{} ({} unknowns): {}\n    vars: {}\n", s.block, s.unknown_count,
                       bounded(s.instances, 10, " ↔ "), bounded(v.causal_unknowns(s.block), 6, ", "));
  }
  out += fmt::format("  block graph: {} explicit edge(s) · {} coupling(s) · {} SCC>1 cluster(s) · largest {} block(s)\n",
                     p.graph.edges.size(), p.graph.couplings.size(), p.graph.sccs.size(), v.largest_cluster());
  // Clusters follow the same pattern with a limit of 5, and each shows at most 10 of its
  // instances.
  for (size_t i = 0; i < p.graph.sccs.size() && i < 5; ++i) {
    out += fmt::format("    cluster ({} blocks): {}\n", p.graph.sccs[i].size(),
                       bounded(v.instances(p.graph.sccs[i]), 10, " ↔ "));
  }
  if (p.graph.sccs.size() > 5) {
    out += fmt::format("    … ({} more clusters; use --json for the full list)\n", p.graph.sccs.size() - 5);
  }
  out += fmt::format("  assembly: {} atom(s) · {} coupling atom(s) · largest {} block(s)\n", p.assembly.atoms.size(),
                     v.coupling_atoms(), v.largest_atom());
  return out;
}

// Makes an incomplete plan fail the command. cmd_component_plan calls it after printing, so the
// report is there to look at even when the result is an error.
Result<void, Error> orphans_verdict(const std::string& system, const kivo_structure::component_plan::ComponentPlan& plan) {
  if (plan.orphans.empty()) return {};
  return err(Error(fmt::format("system `{}` has {} unattributable equation(s) — see `plan.orphans`", system,
                               plan.orphans.size())));
}

// Runs the stages in the order of their dependence: plan, causal form, attribution, block graph,
// assembly. The plan, the graph and the assembly are each checked before a later step uses them,
// so a broken stage is reported under its own name and nothing is printed to standard output.
Result<void, Error> cmd_component_plan(const kivo_hir::Hir& hir, const args::SolveArgs& a) {
  namespace cp = kivo_structure::component_plan;
  namespace bg = kivo_structure::block_graph;
  namespace as = kivo_structure::assembly;
  KIVO_TRY_ASSIGN(const kivo_hir::Model* system, loader::pick_system(hir, a.system));
  KIVO_TRY_ASSIGN(const Flat raw, flatten_system(hir, *system));
  const Flat flat = simplified(raw);
  const std::string& name = system->name;
  const cp::ComponentPlan plan = cp::plan(flat);
  if (auto c = plan.check(flat); !c) return err(Error(findings_error("component plan", name, c.error())));
  auto causal = kivo_structure::causal::causalize(flat);
  if (!causal) return err(Error(fmt::format("causalize (system `{}`): {}", name, causal.error())));
  const cp::Attribution attribution = cp::attribute(flat, plan, *causal);
  const bg::BlockGraph graph = bg::block_graph(flat, plan, *causal);
  if (auto c = graph.check(plan); !c) return err(Error(findings_error("block graph", name, c.error())));
  const as::Assembly assembly = as::assembly(flat, plan, *causal, graph);
  if (auto c = assembly.check(flat, plan, *causal); !c) return err(Error(findings_error("assembly", name, c.error())));

  // The stages must all come from the same simplified flat model, because they refer to each other
  // and to it by index and symbol.
  const PlanParts parts{flat, plan, *causal, attribution, graph, assembly};
  write_stdout(a.json ? plan_json(name, parts) : plan_text(name, parts));
  return orphans_verdict(name, plan);
}

// Reports whether the simplified system fits the LIED form and lists the nonlinear blocks that the
// classification found. Not fitting is a normal answer and fails only with the strict flag.
Result<void, Error> cmd_lield(const kivo_hir::Hir& hir, const args::SolveArgs& a) {
  KIVO_TRY_ASSIGN(const kivo_hir::Model* system, loader::pick_system(hir, a.system));
  KIVO_TRY_ASSIGN(const Flat raw, flatten_system(hir, *system));
  const Flat flat = simplified(raw);
  const std::string& name = system->name;
  auto causal = kivo_structure::causal::causalize(flat);
  if (!causal) return err(Error(fmt::format("LIED classify (system `{}`): {}", name, causal.error())));
  const auto report = kivo_structure::lield::classify(flat, *causal);
  // An equation index out of range gives an empty string, so the list keeps one entry per index
  // and its length still tells the size of the block.
  auto rows = [&](const std::vector<uint32_t>& eqs) {
    std::vector<std::string> out;
    for (const uint32_t e : eqs) out.push_back(e < flat.eqs.size() ? flat.eqs[e].render(flat.symbols) : std::string());
    return out;
  };
  auto names = [&](const std::vector<kivo_core::SymId>& syms) {
    std::vector<std::string> out;
    for (const auto s : syms) out.push_back(flat.symbols.dotted(s));
    return out;
  };
  // Both forms use the same report and the same two helpers; the text form prints the number of
  // nonlinear blocks, while in JSON it is the length of the list.
  if (a.json) {
    json blocks = json::array();
    for (const auto& [eqs, unknowns] : report.nonlinear_blocks) {
      blocks.push_back({{"equations", rows(eqs)}, {"unknowns", names(unknowns)}});
    }
    json out = {{"explicit_steps", report.explicit_steps},
                {"fits_lield", report.fits()},
                {"linear_blocks", report.linear_blocks},
                {"nonlinear_blocks", blocks},
                {"system", name}};
    write_stdout(pretty(out));
  } else {
    std::string out = fmt::format("system `{}`: {}\n", name,
                                  report.fits() ? "fits LIED (admissible for the component-level path)"
                                                : "NOT LIED form (stays on the flat path)");
    out += fmt::format("  explicit steps: {} · linear implicit blocks: {} · nonlinear blocks: {}\n",
                       report.explicit_steps, report.linear_blocks, report.nonlinear_blocks.size());
    for (const auto& [eqs, unknowns] : report.nonlinear_blocks) {
      out += fmt::format("  nonlinear block — unknowns [{}]:\n", joined(names(unknowns), ", "));
      for (const auto& r : rows(eqs)) out += "    " + r + "\n";
    }
    write_stdout(out);
  }
  // Comes after the output, so under strict the caller gets the report with its nonlinear blocks
  // as well as the error.
  if (a.strict && !report.fits()) {
    return err(Error(fmt::format(
        "system `{}` does not fit the LIED form (--strict): {} nonlinear block(s) — fix the model or keep it on the "
        "flat path",
        name, report.nonlinear_blocks.size())));
  }
  return {};
}

// Takes a flat model that is already built and does not simplify it, so its figures are those of
// the model as passed. The warnings kept in the model go to the sink first; the report is then
// collected in one string and written in one call.
void cmd_dump(const Flat& flat, const kivo_syntax::ast::Document& doc, const kivo_hir::Hir& hir,
              const kivo_hir::Model& system) {
  for (const auto& w : flat.warnings) kivo_core::sink::linef("warning: {}", w);
  std::string out = fmt::format("document : {} ({} models)\n", doc.name, hir.models.size());
  for (const kivo_hir::Model& m : hir.models) {
    out += fmt::format("  {} {}: {} params, {} vars, {} ports, {} eqs, {} instances\n", kind_word(m.kind), m.name,
                       m.params.size(), m.vars.size(), m.ports.size(), m.equations.size(), m.instances.size());
  }
  // The unknowns given here are all variables of the flat model, discrete ones included.
  out += fmt::format("system   : {} → {} unknowns, {} equations, {} params\n", system.name, flat.vars.size(),
                     flat.eqs.size(), flat.params.size());
  write_stdout(out);
}

}  // namespace kivo::cmd_inspect
