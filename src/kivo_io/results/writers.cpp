/*
 * Turns a result set into CSV, Markdown or a small SVG and puts the text on disk. The CSV and
 * Markdown renderers each write a provenance head and then branch on the kind of result; the SVG
 * draws value rows for a steady result only. Rendering builds the whole text in memory and touches
 * no file; the write functions pass that text to write_text, which adds the path to a failure.
 */
#include "kivo_io/results/writers.hpp"

#include <cmath>

#include <fmt/format.h>

#include "kivo_core/num_format.hpp"
#include "kivo_core/num_text.hpp"
#include "kivo_io/file.hpp"
#include "kivo_io/text.hpp"

namespace kivo_io::results::writers {

namespace {

using kivo_core::number_text;
using resultset::ResultSetKind;
using resultset::VarValue;

// Joins several lambdas into one callable for std::visit. Each alternative of the variant needs a
// matching lambda, so a new kind of result does not compile until both renderers handle it.
template <class... T>
struct Overloaded : T... {
  using T::operator()...;
};
// This guide lets Overloaded{...} take its base types from the lambdas, whose types have no names
// to write out.
template <class... T>
Overloaded(T...) -> Overloaded<T...>;

// Values do not pass through format_f64 here, so the CSV is spared the rounding of the Markdown
// tables.
void pair_rows(std::string& out, const std::vector<VarValue>& rows) {
  for (const VarValue& r : rows) {
    out += r.name;
    out += ',';
    kivo_core::append_number_text(out, r.value);
    out += '\n';
  }
}

void md_pair_rows(std::string& out, const std::vector<VarValue>& rows) {
  // Inside code marks, name characters such as _ or * are not read as Markdown.
  for (const VarValue& r : rows) out += fmt::format("| `{}` | `{}` |\n", r.name, format_f64(r.value));
}

}  // namespace

std::string format_f64(double v) {
  // NaN and the infinities are settled first; they would otherwise fall through to sci.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+inf" : "-inf";
  // Whole numbers below 1e15 in size keep number_text: 300.0 qualifies, while 0.5 and 1e15 go to
  // sci.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return number_text(v);
  return kivo_core::sci(v, 6);
}

std::string render_csv(const ResultSet& rs) {
  std::string out = "# kivo-results v0.11.0 csv\n";
  if (rs.source) out += fmt::format("# source = {}\n", *rs.source);
  out += fmt::format("# engine_sha = {}\n# model_sha  = {}\n# solver_sha = {}\n", rs.trace.engine_sha,
                     rs.trace.model_sha, rs.trace.solver_sha);
  // The settings are written out as well, since they cannot be read back from solver_sha. Up to
  // here the head has six "#" lines with a source and five without.
  out += fmt::format("# solver = {} (tol={}, max_iter={})\n", rs.solver.method, number_text(rs.solver.tolerance),
                     rs.solver.max_iter);
  std::visit(Overloaded{
                 [&](const ResultSetKind::Steady& s) {
                   // Unknowns and parameters share one table; only the order, unknowns first,
                   // tells them apart.
                   out += "name,value\n";
                   pair_rows(out, s.vars);
                   pair_rows(out, s.params);
                 },
                 [&](const ResultSetKind::Trajectory& t) {
                   out += "t";
                   // For names x and y the head is "t,x,y"; a point supplies its values in that
                   // same order, one per name.
                   for (const auto& n : t.names) out += "," + n;
                   out += '\n';
                   for (const auto& p : t.points) {
                     kivo_core::append_number_text(out, p.t);
                     for (double v : p.values) {
                       out += ',';
                       kivo_core::append_number_text(out, v);
                     }
                     out += '\n';
                   }
                 },
                 [&](const ResultSetKind::Optimization& o) {
                   out += "index,value\n";
                   for (size_t i = 0; i < o.x.size(); ++i) out += fmt::format("x[{}],{}\n", i, number_text(o.x[i]));
                   // f and iters follow x[0], x[1] and so on as named rows in the same two
                   // columns.
                   out += fmt::format("f,{}\niters,{}\n", number_text(o.f), o.iters);
                 },
                 [&](const ResultSetKind::Estimation& e) {
                   out += "index,theta,residual\n";
                   // Only full pairs are written: four thetas with three residuals give three
                   // rows.
                   const size_t n = std::min(e.theta.size(), e.residuals.size());
                   for (size_t i = 0; i < n; ++i) {
                     out += fmt::format("{},{},{}\n", i, number_text(e.theta[i]), number_text(e.residuals[i]));
                   }
                 },
                 [&](const ResultSetKind::Diagnostics& d) {
                   // The kind goes into one more "#" line ahead of the column names.
                   out += fmt::format("# diagnostics kind = {}\nmetric,value\n", d.kind);
                   pair_rows(out, d.metrics);
                 },
             },
             rs.kind.v);
  return out;
}

// Everything variable comes from rs. A clock time or host name added here would break the
// bit-identical output that the notes at the end promise.
std::string render_markdown(const ResultSet& rs) {
  std::string out = "# kivo report\n\n## Provenance\n\n| field | value |\n|---|---|\n";
  out += fmt::format("| engine_sha | `{}` |\n| model_sha  | `{}` |\n| solver_sha | `{}` |\n", rs.trace.engine_sha,
                     rs.trace.model_sha, rs.trace.solver_sha);
  if (rs.source) out += fmt::format("| source     | `{}` |\n", *rs.source);
  out += fmt::format("| solver.method   | `{}` |\n| solver.tolerance | `{}` |\n| solver.max_iter  | `{}` |\n",
                     rs.solver.method, number_text(rs.solver.tolerance), rs.solver.max_iter);
  out += "\n## Results\n\n";
  std::visit(Overloaded{
                 [&](const ResultSetKind::Steady& s) {
                   out += "### Vars (post-solve)\n\n| name | value |\n|---|---|\n";
                   md_pair_rows(out, s.vars);
                   // Without parameters this section is left out, while the table of unknowns
                   // keeps its heading even when empty.
                   if (!s.params.empty()) {
                     out += "\n### Parameters\n\n| name | value |\n|---|---|\n";
                     md_pair_rows(out, s.params);
                   }
                 },
                 [&](const ResultSetKind::Trajectory& t) {
                   out += "### Trajectory (sample points)\n\n| t | ";
                   // The first name needs no leading bar, because the opening text already ends
                   // with one.
                   for (size_t i = 0; i < t.names.size(); ++i) out += (i ? " | `" : "`") + t.names[i] + "`";
                   out += " |\n|---|";
                   // The rule row needs one cell per column, the one for t above and one for each
                   // name, or Markdown does not see a table.
                   for (size_t i = 0; i < t.names.size(); ++i) out += "---|";
                   out += '\n';
                   for (const auto& p : t.points) {
                     out += "| " + format_f64(p.t);
                     for (double v : p.values) out += " | " + format_f64(v);
                     out += " |\n";
                   }
                 },
                 [&](const ResultSetKind::Optimization& o) {
                   out += fmt::format("### Optimization\n\n- iters: `{}`\n- f: `{}`\n\n#### Decision vector\n\n",
                                      o.iters, format_f64(o.f));
                   out += "| index | value |\n|---|---|\n";
                   for (size_t i = 0; i < o.x.size(); ++i) out += fmt::format("| x[{}] | `{}` |\n", i, format_f64(o.x[i]));
                 },
                 [&](const ResultSetKind::Estimation& e) {
                   out += "### Estimation\n\n| index | theta | residual |\n|---|---|---|\n";
                   // The same cut to full pairs as in the CSV.
                   const size_t n = std::min(e.theta.size(), e.residuals.size());
                   for (size_t i = 0; i < n; ++i) {
                     out += fmt::format("| {} | `{}` | `{}` |\n", i, format_f64(e.theta[i]), format_f64(e.residuals[i]));
                   }
                 },
                 [&](const ResultSetKind::Diagnostics& d) {
                   out += fmt::format("### Diagnostics (`{}`)\n\n| metric | value |\n|---|---|\n", d.kind);
                   md_pair_rows(out, d.metrics);
                 },
             },
             rs.kind.v);
  out +=
      "\n## Notes\n\n"
      "- v0.11.0 results layer \u2014 structure is the spec, fidelity bits land as the engine grows.\n"
      "- Reproduce this run: same engine_sha + model_sha + solver config \u2192 bit-identical output.\n"
      "- To embed a plot: place an `.svg` next to this report and add `<img src=\"./plot.svg\">`.\n";
  return out;
}

std::string render_steady_summary_svg(const ResultSet& rs) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400\" height=\"300\" viewBox=\"0 0 400 300\">\n"
      "  <rect width=\"400\" height=\"300\" fill=\"#fafafa\" stroke=\"#999\"/>\n"
      "  <text x=\"20\" y=\"30\" font-family=\"sans-serif\" font-size=\"14\" fill=\"#333\">steady-state "
      "summary</text>\n";
  // engine_sha can come from the environment, so the line is escaped; a bare < or & would break
  // the XML.
  out += fmt::format(
      "  <text x=\"20\" y=\"50\" font-family=\"sans-serif\" font-size=\"10\" fill=\"#666\">{}</text>\n",
      text::xml_escaped(rs.provenance_line()));
  // Other kinds leave only the title and the provenance line.
  if (const auto* s = std::get_if<ResultSetKind::Steady>(&rs.kind.v)) {
    int y = 80;
    // At most eight unknowns are drawn. y moves on with each row, so after the loop it is the next
    // free line: three unknowns use 80, 96 and 112 and leave 128.
    for (size_t i = 0; i < s->vars.size() && i < 8; ++i, y += 16) {
      out += fmt::format("  <text x=\"20\" y=\"{}\" font-family=\"monospace\" font-size=\"11\">{} = {}</text>\n", y,
                         text::xml_escaped(s->vars[i].name), kivo_core::sci(s->vars[i].value, 6));
    }
    if (!s->params.empty()) {
      out += fmt::format(
          "  <text x=\"20\" y=\"{}\" font-family=\"sans-serif\" font-size=\"11\" fill=\"#555\">params:</text>\n", y);
      // Steps below the heading: with the heading at 128 the first parameter stands at 144.
      y += 16;
      for (size_t i = 0; i < s->params.size() && i < 6; ++i, y += 16) {
        out += fmt::format(
            "  <text x=\"20\" y=\"{}\" font-family=\"monospace\" font-size=\"11\" fill=\"#555\">{} = {}</text>\n", y,
            text::xml_escaped(s->params[i].name), kivo_core::sci(s->params[i].value, 6));
      }
    }
  }
  out += "</svg>\n";
  return out;
}

kivo_core::Result<void, kivo_core::Error> write_text(const std::string& path, std::string_view text) {
  // A failure reads like "write out/a.csv: No such file or directory (os error 2)".
  if (auto w = file::write_replace(path, text); !w) {
    return kivo_core::err(kivo_core::Error(fmt::format("write {}: {}", path, w.error())));
  }
  return {};
}

kivo_core::Result<void, kivo_core::Error> write_csv(const ResultSet& rs, const std::string& path) {
  return write_text(path, render_csv(rs));
}

kivo_core::Result<void, kivo_core::Error> write_markdown(const ResultSet& rs, const std::string& path) {
  return write_text(path, render_markdown(rs));
}

kivo_core::Result<void, kivo_core::Error> write_steady_summary_svg(const ResultSet& rs, const std::string& path) {
  return write_text(path, render_steady_summary_svg(rs));
}

}  // namespace kivo_io::results::writers
