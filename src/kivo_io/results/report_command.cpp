/*
 * Runs the report command from its words to the written files. The words become options, the
 * output paths are checked against the input, then the document is loaded and solved into one
 * result set that the writers share. The first error goes straight back to the caller, so a bad
 * option or a refused path costs no solve and writes nothing.
 */
#include "kivo_io/results/report_command.hpp"

#include <fmt/format.h>

#include "kivo_core/text.hpp"
#include "kivo_io/options.hpp"
#include "kivo_io/output_guard.hpp"
#include "kivo_io/results/resultset.hpp"
#include "kivo_io/results/writers.hpp"

namespace kivo_io::results {

using kivo_core::err;
using kivo_core::Error;

namespace {

// Where the writers and their format matrix live in this repository.
constexpr std::string_view kWritersSource = "src/kivo_io/results/writers.cpp";

// In English: --out takes Markdown only, and other names are refused so that nobody opens Markdown
// as HTML; --csv gives tables and --plot a figure. The placeholders take the quoted value, then
// kWritersSource.
Error bad_out(const std::string& value) {
  return Error(fmt::format(
      "--out 只支持 Markdown（`.md`），收到 {}：HTML/CSV 报告尚未落档，响亮拒而不是把 Markdown 写进这个文件名（那会让下游按 "
      "HTML 打开一份 Markdown）。要 CSV/表格用 `--csv`，要图用 `--plot`；HTML 档位见 {} 的档位矩阵。",
      kivo_core::text::debug_quoted(value), kWritersSource));
}

}  // namespace

std::string report_usage() {
  return "kivo report <file> [--system S] [--out report.md] [--csv f] [--plot f]\n"
         "v0.11.0: steady-state only. Triplet traceability in every artifact.";
}

bool is_markdown_name(const std::string& path) {
  // The last component that is not empty and not ".".
  std::string last;
  // For "out/./a.md/" the parts are "out", ".", "a.md" and an empty one, which leaves "a.md".
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last.empty() || last == "..") return false;
  const size_t dot = last.rfind('.');
  // A leading dot alone does not start an extension: ".md" fails, ".a.md" passes.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = last.substr(dot + 1);
  return ext.size() == 2 && (ext[0] == 'm' || ext[0] == 'M') && (ext[1] == 'd' || ext[1] == 'D');
}

kivo_core::Result<ReportOpts, Error> parse_report_opts(std::span<const std::string> words) {
  ReportOpts o;
  // The setters write into o by reference during the parse, so o must be declared before it and
  // outlive it.
  KIVO_TRY_ASSIGN(const auto file,
                  options::parse(words,
                                 {{{"--out"}, "--out needs a value",
                                   [&](const std::string& v) -> kivo_core::Result<void, Error> {
                                     // Checked as each value is read, so a later good --out does
                                     // not make up for an earlier bad one.
                                     if (!is_markdown_name(v)) return err(bad_out(v));
                                     o.out = v;
                                     return {};
                                   }},
                                  {{"--csv"}, "--csv needs a value", options::keep(o.csv)},
                                  {{"--plot"}, "--plot needs a value", options::keep(o.plot)},
                                  {{"--system", "-s"}, "--system needs a value", options::keep(o.system)}},
                                 report_usage()));
  if (!file) return err(Error("missing <file>"));
  o.file = *file;
  return o;
}

kivo_core::Result<void, Error> cli_main(std::span<const std::string> words, const load::LoadFn& load) {
  KIVO_TRY_ASSIGN(const ReportOpts o, parse_report_opts(words));
  const std::span<const std::string> inputs(&o.file, 1);
  // o.out is checked even when --out was not given, since the default "report.md" could itself be
  // the input.
  KIVO_TRY(output_guard::refuse_input_as_output("--out", o.out, inputs));
  if (o.csv) KIVO_TRY(output_guard::refuse_input_as_output("--csv", *o.csv, inputs));
  if (o.plot) KIVO_TRY(output_guard::refuse_input_as_output("--plot", *o.plot, inputs));
  KIVO_TRY_ASSIGN(const load::LoadedSystem loaded, load::load_system(o.file, o.system, load));
  KIVO_TRY_ASSIGN(const load::Solved solved, load::solve_system(loaded));
  // from_steady hashes the input file, so it runs before any output is written.
  const auto rs = resultset::ResultSet::from_steady(solved.flat, solved.solution, o.file,
                                                    resultset::SolverConfig::default_steady());
  if (o.csv) KIVO_TRY(writers::write_csv(rs, *o.csv));
  if (o.plot) KIVO_TRY(writers::write_steady_summary_svg(rs, *o.plot));
  return writers::write_markdown(rs, o.out);
}

}  // namespace kivo_io::results
