// The validation driver: XML-level checks, then the syntax tree, the merged
// libraries and the resolved model set, each stage skipped when the one it
// depends on failed.
#include "kivo_schema/validate/validator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kivo_core/file.hpp"
#include "kivo_hir/check/check.hpp"
#include "kivo_hir/library/base.hpp"
#include "kivo_hir/library/merge.hpp"
#include "kivo_schema/connect_rules.hpp"
#include "kivo_schema/folder_walk.hpp"
#include "kivo_schema/line_index.hpp"
#include "kivo_schema/registry.hpp"
#include "kivo_schema/src_layer.hpp"
#include "kivo_schema/structure/refs.hpp"
#include "kivo_schema/validate/project.hpp"
#include "kivo_schema/validate/refs.hpp"
#include "kivo_schema/validate/unknown.hpp"
#include "kivo_schema/xml_walk.hpp"
#include "kivo_syntax/parser/document.hpp"
#include "kivo_syntax/tasks/parse.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_schema::validate {

namespace {

using kivo_core::Error;
using kivo_core::Result;
using kivo_syntax::xml::Node;

// Both findings here are warnings placed at the bare file name, without a line. The task parser
// works from the text again, so it is called only once a `<computeTasks>` element has been seen; a
// document without one cannot draw F19.
void check_tasks(const Node& root, std::string_view text, std::string_view file, ValidationReport& report) {
  bool found = false;
  walk_elements(root, [&](const Node& el, size_t) {
    if (el.local_name() == "computeTasks") found = true;
    return !found;
  });
  if (!found) return;
  auto tasks = kivo_syntax::tasks::parse::parse_tasks(text);
  if (!tasks.ok()) {
    push(report.findings, report.summary, Severity::Warning, "F19", std::string(file),
         fmt::format("task block failed to parse: {}", kivo_syntax::parser::errors::to_text(tasks.error())),
         "the document passes structural validation but the `<computeTasks>` block cannot be dispatched by "
         "`kivo tasks`; common causes: `<outputs><variable>` (use `<outputList><var>`), a missing required "
         "payload (`<samples>`, `<tspan>`, `<decision>`), or an unknown `kind=`");
    return;
  }
  using kivo_syntax::tasks::TaskKind;
  for (const auto& t : tasks.value().tasks) {
    // The tests below dereference the kind, so a task without one has to be passed over first.
    if (!t.kind) continue;
    bool silent = false;
    if (*t.kind == TaskKind::Estimation || *t.kind == TaskKind::Validation) silent = t.outputs.empty();
    // A control task is silent only when both lists are empty: one `<controlled>` entry and no
    // outputs is enough to avoid F20. Kinds not named here leave `silent` false and are never
    // reported.
    if (*t.kind == TaskKind::Control) silent = t.outputs.empty() && t.controlled.empty();
    if (!silent) continue;
    push(report.findings, report.summary, Severity::Warning, "F20", std::string(file),
         fmt::format("task `{}` ({}) declares no output; the engine will use the first non-input variable as the "
                     "output",
                     t.name, kivo_syntax::tasks::as_str(*t.kind)),
         "declare the output explicitly: `<output name=\"…\"/>` or `<outputList><var name=\"…\"/></outputList>` "
         "(control: `<controlled var=\"…\" setpoint=\"…\"/>`); the implicit fallback is kept for legacy documents "
         "but an explicit path is what the task was written for");
  }
}

// Fills one report stage by stage and returns it early, with the findings so far, when the XML,
// the parser or the resolve step fails. Problems in the document thus end up in the report and not
// as an error of the call. `depth` and `visited` are only handed on to the project check.
ValidationReport validate_text(std::string_view text, const std::filesystem::path& path, const Paths& libroots,
                               size_t depth, const Paths& visited) {
  ValidationReport report;
  report.file = display_path(path);
  const std::string& file = report.file;
  // Never read again, but kept as a named local so that it lives until the function returns, while
  // the checks below turn offsets into lines and columns.
  auto scope = line_index_scope(text);
  auto& findings = report.findings;
  auto& summary = report.summary;
  const std::string at_top = fmt::format("{}:1:1", file);

  auto tree = kivo_syntax::xml::Tree::parse(text);
  // Two cases share F1: the reader failed, or it succeeded without finding a root. The error text
  // exists only in the first, hence the choice inside the message.
  if (!tree.ok() || !tree.value().root_element()) {
    push(findings, summary, Severity::Error, "F1", at_top,
         fmt::format("xml is not well-formed: {}", tree.ok() ? std::string("no root element") : tree.error()),
         "fix the XML; nothing else will run until this passes");
    report.well_formed = false;
    return report;
  }
  Node root = *tree.value().root_element();
  structure::Source src{text, file};

  // From here to the registry check the work is done on the XML tree alone, before the stricter
  // document parser runs, so a document which that parser rejects still gets these findings.
  unknown::run_f3_root_structure(file, root, findings, summary);
  if (root.local_name() == "project") check_project(root, text, path, file, libroots, depth, visited, report);
  unknown::walk_unknown_visit(root, text, file, findings, summary);
  structure::check_instance_direct(root, src, findings, summary);
  structure::check_container_direct(root, src, findings, summary);
  unknown::run_f18_set_values_visit(root, text, file, findings, summary);
  check_tasks(root, text, file, report);
  structure::check_use_registry(root, src, findings, summary);
  if (!libroots.empty()) registry::check_registry_presence(libroots, file, findings, summary);

  // Parses the text a second time, into the syntax tree the later stages need. A rejection is also
  // coded F1 but leaves `well_formed` untouched, because the XML itself was read. The finding
  // falls back to 1:1 when the error carries no span.
  auto parsed = kivo_syntax::parser::parse_str_with_source(text, std::nullopt);
  if (!parsed.ok()) {
    auto start = kivo_syntax::parser::errors::span_start(parsed.error());
    push(findings, summary, Severity::Error, "F1", start ? offset_loc(text, *start, file) : at_top,
         fmt::format("parser rejected the document: {}", kivo_syntax::parser::errors::to_text(parsed.error())),
         "fix the parser-level error (canonical spelling, well-formed XML); nothing downstream will run until "
         "this passes");
    return report;
  }
  kivo_syntax::ast::Document doc = std::move(parsed).value();
  // Stays true when no libroots are given, so the engine's base libraries are still merged then.
  // After a failed merge they are left out, but the run goes on with `doc` as it stands.
  bool merged_roots = true;
  if (!libroots.empty()) {
    auto merged = kivo_hir::library::merge_libroots(doc, libroots);
    if (!merged.ok()) {
      merged_roots = false;
      push(findings, summary, Severity::Error, "F17", at_top,
           fmt::format("library closure merge failed: {}", kivo_hir::library::to_text(merged.error())),
           "the `-L` libroot must provide every `<use library=\"…\">` reference; `check` merges libroot contents "
           "the way `solve -L` does, so a closure that cannot load is an error here, not a warning");
    }
  }
  if (merged_roots) kivo_hir::library::merge_engine_base_libraries(doc);

  // Set only once the parser has accepted the document; the two earlier returns leave it at its
  // initial value.
  summary.five_level_ok = structure::check_five_level(root, src, findings, summary);

  auto classes = connect_rules::collect_port_connect_classes(root);
  connect_rules::check_connect_rules(root, text, file, findings, summary, classes);
  connect_rules::check_legacy_connect_rules_aliases(root, text, file, findings, summary);
  connect_rules::check_connect_rule_pairs(doc, text, file, findings, summary);

  // The declared names are collected from `doc` after the merges above, so this call has to stay
  // below them for library declarations to count.
  structure::check_references(root, src, structure::collect_declared(doc), findings, summary);

  auto src_findings = src_layer::check_src_named(text, doc, file);
  re_publish(file, src_findings, findings, summary);

  // Needs the merged document. When it fails, the counts below keep their initial values, so zero
  // models in a report with F16 does not mean the document has none.
  auto built = kivo_hir::build(doc);
  if (!built.ok()) {
    push(findings, summary, Severity::Error, "F16", at_top,
         fmt::format("hir resolve failed: {}", kivo_hir::to_text(built.error())),
         "fix the document so `kivo_hir::resolve` succeeds; the engine-level checks depend on a clean HIR");
    return report;
  }
  // These are references into `built`, which must therefore outlive every use of them below.
  const auto& [hir, hir_findings] = built.value();
  summary.models = hir.models.size();
  // Systems are counted among the models as well: three models of which one is a system give
  // `models` 3, `systems` 1 and one name. The names keep the order of `hir.models`.
  for (const auto& m : hir.models)
    if (m.kind == kivo_syntax::ast::ModelKind::System) {
      ++summary.systems;
      summary.system_names.push_back(m.name);
    }
  summary.port_types = hir.port_types.size();
  summary.types = hir.types.size();
  summary.units = hir.units.size();
  summary.functions = hir.functions.size();
  // Read from the XML tree and not from the merged `doc`, so it reflects the `<use>` elements of
  // this document itself.
  summary.use_libraries = structure::collect_use_libraries(root);
  re_publish(file, hir_findings, findings, summary);

  check_refs(doc, hir.foreign_type_names(), file, findings, summary);
  if (!libroots.empty())
    registry::check_registry_closure(libroots, doc.uses, file, findings, summary,
                                     kivo_hir::library::engine_base_names());
  return report;
}

}  // namespace

// Every failure carries the path as "read ..." context, so callers need not add it.
Result<std::string, Error> read_text(const std::filesystem::path& path) {
  auto fail = [&](std::string why) {
    Error e(std::move(why));
    e.add_context(fmt::format("read {}", display_path(path)));
    return kivo_core::err(std::move(e));
  };
  auto read = kivo_core::file::read_regular(path.string());
  if (!read.ok()) {
    const int e = read.error();
    // A directory gets its own fixed wording; other error numbers go through the shared
    // description.
    if (e == EISDIR) return fail("Is a directory (os error 21)");
    return fail(kivo_core::file::describe(e));
  }
  std::string text = std::move(read).value();
  // Text that would have to be altered to become valid UTF-8 is refused whole, so the offsets in
  // later findings refer to the file's own bytes.
  if (valid_utf8(text) != text) return fail("stream did not contain valid UTF-8");
  return text;
}

// An error here means that the file could not be read or decoded. Malformed XML still gives a
// successful result, whose report holds F1.
Result<ValidationReport, Error> validate_file_inner(const std::filesystem::path& path, const Paths& libroots,
                                                    size_t depth, const Paths& visited) {
  auto text = read_text(path);
  if (!text.ok()) return kivo_core::err(std::move(text).error());
  return validate_text(text.value(), path, libroots, depth, visited);
}

Result<ValidationReport, Error> validate_file(const std::filesystem::path& path, const Paths& libroots) {
  return validate_file_inner(path, libroots, 0, {});
}

// Gives one report per collected file, in sorted order, and an empty list for a folder without
// any. Only a bad folder or a failed walk makes the whole call fail.
Result<std::vector<ValidationReport>, Error> validate_dir(const std::filesystem::path& folder, const Paths& libroots) {
  struct stat st {};
  // `stat` follows links, so a link to a directory is accepted. A missing path and a plain file
  // get the same message.
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return kivo_core::err(Error(fmt::format("{} is not a directory", display_path(folder))));
  Paths files;
  if (auto r = collect_kivo_files(folder, files); !r.ok()) return kivo_core::err(std::move(r).error());
  // Sorting keeps the order of the reports independent of the order in which the walk met the
  // files.
  sort_paths(files);
  std::vector<ValidationReport> out;
  for (const auto& p : files) {
    // Each file starts with depth 0 and nothing visited, so no file's result depends on those
    // before it.
    auto r = validate_file_inner(p, libroots, 0, {});
    if (r.ok()) {
      out.push_back(std::move(r).value());
      continue;
    }
    // An unreadable file becomes a report of its own with F0, so the remaining files are still
    // validated and the caller can see which one failed.
    ValidationReport bad;
    bad.file = display_path(p);
    bad.well_formed = false;
    push(bad.findings, bad.summary, Severity::Error, "F0", bad.file,
         fmt::format("could not validate: {}", r.error().render()),
         "fix the read/parse error first; the engine-level checks did not run");
    out.push_back(std::move(bad));
  }
  return out;
}

}  // namespace kivo_schema::validate
