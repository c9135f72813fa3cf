// Manifest references; every problem with a reference is a finding (F21).
#include "kivo_schema/validate/project.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "kivo_schema/text.hpp"

#include "kivo_schema/folder_walk.hpp"
#include "kivo_schema/line_index.hpp"
#include "kivo_schema/validate/validator.hpp"
#include "kivo_schema/xml_walk.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_schema::validate {

namespace {

// Greatest depth at which a referenced document is still validated.
constexpr size_t kDepthLimit = 4;


// Resolves links and `..`, so two spellings of one file compare equal in the cycle test. On
// failure the path comes back as given; the error code overload reports the failure without
// throwing.
std::filesystem::path canonical_or_self(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? p : c;
}

// `stat` follows symbolic links, so a link to a regular file passes; a directory, a missing path
// or one that cannot be examined gives false.
bool is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Hands each usable reference to `validate_file_inner` one level deeper. `visited` carries the
// canonical paths of the manifests above this one on the current chain, not of every document
// seen, so a document referenced twice is no cycle: it is validated and counted twice.
void check_project(const kivo_syntax::xml::Node& root, std::string_view text, const std::filesystem::path& path,
                   std::string_view file, const std::vector<std::filesystem::path>& libroots, size_t depth,
                   const std::vector<std::filesystem::path>& visited, ValidationReport& report) {
  auto& findings = report.findings;
  auto& summary = report.summary;
  auto add = [&](const kivo_syntax::xml::Node& el, Severity sev, std::string msg, std::string advice) {
    push(findings, summary, sev, "F21", node_loc(el, text, file), std::move(msg), std::move(advice));
  };
  auto children = root.element_children();
  for (const auto& c : children)
    if (c.local_name() == "scenarioChain")
      add(c, Severity::Warning,
          "<scenarioChain> is accepted and skipped: the engine does not consume scenarios (only the manifest's "
          "<systems> are checked)",
          "move scenario data into a compute task's inputs, or drop the block; it is declared by "
          "canonical-project.xsd but has no engine consumer");
  // A bare file name has an empty parent path; with "." in its place, `a.kivo` is looked up and
  // shown as `./a.kivo`.
  std::filesystem::path base = path.parent_path();
  if (base.empty()) base = ".";
  std::filesystem::path self = canonical_or_self(path);
  std::vector<std::filesystem::path> next_visited = visited;
  // This manifest joins the chain before any reference is followed, so a deeper document that
  // points back to it is recognised. The list is a copy; the caller's stays unchanged.
  next_visited.push_back(self);
  for (const auto& systems : children) {
    if (systems.local_name() != "systems") continue;
    for (const auto& ref : systems.element_children()) {
      if (ref.local_name() != "systemRef") continue;
      auto src_attr = attr(ref, "src");
      // A value of nothing but white space counts as missing.
      if (!src_attr || trim(*src_attr).empty()) {
        add(ref, Severity::Error, "<systemRef> is missing the required `src` attribute",
            "write src=\"<path to the .kivo document>\" (relative to this project file)");
        continue;
      }
      std::string src(*src_attr);
      // An absolute `src` replaces `base` altogether, as path joining does.
      std::filesystem::path target = base / src;
      std::string shown = display_path(target);
      if (!is_regular(target)) {
        add(ref, Severity::Error, fmt::format("<systemRef src=\"{}\"> does not resolve: {} is not a file", src, shown),
            "`src` is resolved relative to the project file's directory; fix the path or add the referenced "
            "document");
        continue;
      }
      std::filesystem::path canon = canonical_or_self(target);
      // `visited` does not hold this manifest itself, so `self` is compared separately. The test
      // precedes the depth limit, so a loop is reported as a cycle and not as deep nesting.
      if (canon == self || std::find(visited.begin(), visited.end(), canon) != visited.end()) {
        add(ref, Severity::Error, fmt::format("<systemRef src=\"{}\"> forms a reference cycle back to {}", src, shown),
            "a project cannot (transitively) reference itself");
        continue;
      }
      // With a limit of 4, a manifest at depth 3 may still reference documents (3 + 1 = 4); at
      // depth 4 each reference that gets this far is refused (5 > 4).
      if (depth + 1 > kDepthLimit) {
        add(ref, Severity::Error, fmt::format("<systemRef src=\"{}\"> nests deeper than {} project levels", src, kDepthLimit),
            "flatten the project tree");
        continue;
      }
      auto sub = validate_file_inner(target, libroots, depth + 1, next_visited);
      if (!sub.ok()) {
        add(ref, Severity::Error,
            fmt::format("<systemRef src=\"{}\"> could not be validated: {}", src, sub.error().render()),
            "fix the read error (permissions / encoding) of the referenced document");
        continue;
      }
      ValidationReport& r = sub.value();
      // Only errors and warnings are added up; the model, system and type counts of the manifest's
      // summary stay its own.
      summary.errors += r.summary.errors;
      summary.warnings += r.summary.warnings;
      for (auto& f : r.findings) findings.push_back(std::move(f));
      auto sys = attr(ref, "system");
      // The system name is looked up only if the referenced document has no errors of its own, so
      // a faulty document does not also draw a finding about a missing system.
      if (!sys || r.summary.errors != 0) continue;
      const auto& names = r.summary.system_names;
      if (std::find(names.begin(), names.end(), *sys) != names.end()) continue;
      std::string list;
      for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
      if (list.empty()) list = "none";
      add(ref, Severity::Error,
          fmt::format("<systemRef src=\"{}\" system=\"{}\">: {} declares no system named `{}` (systems: {})", src, *sys,
                      shown, *sys, list),
          "use one of the systems the referenced document declares, or drop `system=` to reference the document "
          "as a whole");
    }
  }
}

}  // namespace kivo_schema::validate
