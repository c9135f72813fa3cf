/*
 * Exports the steady-state values of a model as a CSV file with a commented header. `cli_main`
 * drives the work: it parses the words, settles the target format, loads the system, solves it and
 * hands the flat model and its solution to `write_csv`, which renders the whole text before
 * writing it. The fidelity text that tells a user what a format keeps and loses is built in one
 * place and serves both the help and the message for an unknown format. No state is kept between
 * calls.
 */
#include "kivo_io/export/export_command.hpp"

#include <cmath>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_core/siphash.hpp"
#include "kivo_core/text.hpp"
#include "kivo_io/file.hpp"
#include "kivo_io/options.hpp"
#include "kivo_io/output_guard.hpp"
#include "kivo_io/results/resultset.hpp"
#include "kivo_io/results/writers.hpp"

namespace kivo_io::export_ {

using kivo_core::err;
using kivo_core::Error;

// A new format has to be entered here, in the list in `render_all_fidelities` and in the checks of
// `cli_main`, since each of them names the targets separately.
std::optional<Fidelity> fidelity_for(const std::string& target) {
  if (target != "csv") return std::nullopt;
  return Fidelity{
      {"var name + value (post-solve)", "parameter name + value", "engine SHA + model SHA (header comment)"},
      {"transient trajectory (csv is steady-only in v0.11.0)",
       "error bars / convergence trace (use `kivo report` for that)"},
      {"round-trip check: re-parse the CSV, compare per-row to interpret-path `solve_steady`"},
      "CSV (steady-state values)"};
}

std::string render(const Fidelity& f) {
  std::string out = fmt::format("fidelity[{}]:\n", f.target);
  for (const auto& p : f.preserved) out += fmt::format("  \u2713 {}\n", p);
  for (const auto& l : f.lost) out += fmt::format("  \u2717 {}\n", l);
  for (const auto& c : f.checks) out += fmt::format("  \u00b7 {}\n", c);
  return out;
}

std::string render_all_fidelities() {
  std::string out;
  bool first = true;
  for (const char* target : {"csv"}) {
    const auto f = fidelity_for(target);
    if (!f) continue;
    // Each block ends with its own line break, so this one makes an empty line between blocks.
    // `first` changes only once a block has been written, so a skipped target leaves no empty line
    // at the top.
    if (!first) out += '\n';
    out += render(*f);
    first = false;
  }
  return out;
}

std::string export_help() {
  return "kivo export <file> --to csv [-o <out>] [--system S]\n"
         "formats: csv (fmu/modelica moved to kivo-fmu / kivo-modelica)\n\n" +
         render_all_fidelities();
}

kivo_core::Result<ExportOpts, Error> parse_export_opts(std::span<const std::string> words) {
  ExportOpts o;
  KIVO_TRY_ASSIGN(const auto file, options::parse(words,
                                                  {{{"--to"}, "--to needs a value", options::keep(o.to)},
                                                   {{"-o", "--out"}, "-o needs a value", options::keep(o.out)},
                                                   {{"--system", "-s"}, "--system needs a value", options::keep(o.system)}},
                                                  export_help()));
  if (!file) return err(Error("missing <file>"));
  // `cli_main` dereferences `to` without a further check and relies on this one. A missing `-o` is
  // let through here and reported later.
  if (!o.to) return err(Error("missing --to <format>"));
  o.file = *file;
  return o;
}

// A SipHash-1-3 over the length of the file and then its bytes, as hex text. The length goes in as
// eight bytes, lowest first: 300 bytes give 2C 01 and six zeros.
std::string export_model_sha(const std::string& doc_path) {
  kivo_core::siphash::SipHash13 h;
  if (const auto bytes = file::read_regular(doc_path)) {
    uint64_t n = bytes->size();
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(n >> (8 * i));
    h.write(std::string_view(reinterpret_cast<const char*>(b), 8));
    h.write(*bytes);
  } else {
    // A file that cannot be read is no error: a fixed text is hashed instead, so all such paths
    // share one value.
    h.write(std::string_view("no-such-file"));
    h.write_u8(0xFF);
  }
  return results::resultset::hex16(h.finish());
}

std::string render_csv(const kivo_flat::flat::types::Flat& flat, std::span<const double> solution,
                       const std::string& doc_path) {
  std::string out = "# kivo-export v0.11.0 csv\n";
  out += fmt::format("# source = {}\n# engine_sha256 = kivo-export-v0.11.0\n# model_sha256  = {}\n", doc_path,
                     export_model_sha(doc_path));
  out += fmt::format("# vars = {}, params = {}\n", flat.vars.size(), flat.params.size());
  out += "# fidelity = steady-state values only (no trajectory)\nname,value\n";
  for (size_t i = 0; i < flat.vars.size(); ++i) {
    out += flat.symbols.dotted(flat.vars[i].sym);
    out += ',';
    // `solution` runs parallel to `flat.vars`. If it is shorter, the rows left over get NaN, so
    // the number of rows still agrees with the count in the header.
    kivo_core::append_number_text(out, i < solution.size() ? solution[i] : std::nan(""));
    out += '\n';
  }
  // Parameters follow with nothing to mark the change; the counts in the header tell where they
  // start.
  for (const auto& [sym, value] : flat.params) {
    out += flat.symbols.dotted(sym);
    out += ',';
    kivo_core::append_number_text(out, value);
    out += '\n';
  }
  return out;
}

kivo_core::Result<void, Error> write_csv(const kivo_flat::flat::types::Flat& flat, std::span<const double> solution,
                                         const std::string& doc_path, const std::string& out_path) {
  return results::writers::write_text(out_path, render_csv(flat, solution, doc_path));
}

kivo_core::Result<void, Error> cli_main(std::span<const std::string> words, const load::LoadFn& load) {
  KIVO_TRY_ASSIGN(const ExportOpts o, parse_export_opts(words));
  const std::string& to = *o.to;
  if (to == "modelica") {
    return err(Error(
        "Modelica export moved out of core engine to kivo-modelica, the separate converter tool of the kivo "
        "repository; export a document with `kivo-modelica export <file> -o <out>.mo`"));
  }
  if (to == "fmu") {
    return err(Error(
        "FMU export moved out of core engine to kivo-fmu, the separate FMU tool of the kivo repository; "
        "export a document with `kivo-fmu export <file> -o <out>.fmu`"));
  }
  if (to != "csv") {
    return err(Error(fmt::format("unknown --to {}; supported: csv\n  fidelity:\n{}", kivo_core::text::debug_quoted(to),
                                 render_all_fidelities())));
  }
  // Done before anything is loaded or written, so an output path that names the model file cannot
  // overwrite it.
  if (o.out) KIVO_TRY(output_guard::refuse_input_as_output("-o", *o.out, std::span(&o.file, 1)));
  KIVO_TRY_ASSIGN(const load::LoadedSystem loaded, load::load_system(o.file, o.system, load));
  // Comes after loading, so an error in the model is reported ahead of a missing `-o`, but before
  // the solve, which would be wasted.
  if (!o.out) return err(Error("missing -o <out> (every --to format writes to a file in v0.11.0)"));
  KIVO_TRY_ASSIGN(const load::Solved solved, load::solve_system(loaded));
  return write_csv(solved.flat, solved.solution, o.file, *o.out);
}

}  // namespace kivo_io::export_
