// Registry reading and auditing; metadata that cannot be read counts as a
// missing file.
#include "kivo_schema/registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "kivo_core/file.hpp"
#include "kivo_schema/text.hpp"

#include "kivo_schema/folder_walk.hpp"

namespace kivo_schema::registry {

namespace {

using validate::push;
using validate::Severity;


// A regular file, links not followed (a link counts as missing).
bool regular_no_link(const std::filesystem::path& p) {
  // lstat leaves just the last part of the path unresolved, so a root reached through a linked
  // folder still passes. When lstat fails, for whatever reason, the file reads as missing.
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The variant has two alternatives, so once Io is ruled out std::get finds a Malformed. A third
// alternative would need its own branch here, or std::get would throw.
std::string to_text(const RegistryParseError& e) {
  if (auto io = std::get_if<RegistryParseError::Io>(&e.v))
    return fmt::format("I/O error reading registry: {}", io->message);
  const auto& m = std::get<RegistryParseError::Malformed>(e.v);
  return fmt::format("registry line {}: expected `name<TAB>relpath`, got `{}`", m.line, m.text);
}

// Stops at the first row without a tab and returns that error alone, so callers get either the
// whole table or no rows.
kivo_core::Result<std::vector<RegistryEntry>, RegistryParseError> parse_registry(const std::filesystem::path& path) {
  auto read = kivo_core::file::read_regular(path.string());
  if (!read.ok()) return kivo_core::err(RegistryParseError{RegistryParseError::Io{kivo_core::file::describe(read.error())}});
  std::string text = std::move(read).value();
  // Bad encoding is found by comparing the text with its checked form. It is reported as Io, which
  // has no line number.
  if (valid_utf8(text) != text)
    return kivo_core::err(RegistryParseError{RegistryParseError::Io{"stream did not contain valid UTF-8"}});
  std::vector<RegistryEntry> out;
  size_t pos = 0, line_no = 0;
  // A last line without a newline is still read, and a newline at the very end adds no empty line.
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // Counted before blank and `#` lines are skipped, so the number matches what an editor shows.
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    // The first tab splits the row and later ones stay in the path: `a\tb\tc` gives name `a` and
    // relpath `b\tc`.
    size_t tab = t.find('\t');
    if (tab == std::string_view::npos)
      return kivo_core::err(RegistryParseError{RegistryParseError::Malformed{line_no, std::string(t)}});
    out.push_back(RegistryEntry{std::string(trim(t.substr(0, tab))), std::string(trim(t.substr(tab + 1))), line_no});
  }
  return out;
}

void check_registry_presence(const std::vector<std::filesystem::path>& roots, std::string_view file,
                             Findings& findings, ValidationSummary& summary) {
  for (const auto& root : roots) {
    if (regular_no_link(root / "registry.tsv")) continue;
    std::string shown = display_path(root);
    push(findings, summary, Severity::Warning, "F13", fmt::format("{}:libroot={}", file, shown),
         fmt::format("libroot `{}` has no `registry.tsv`; `<use>` resolution is in recursive-fallback mode "
                     "(name-only)",
                     shown),
         "add a `registry.tsv` (`name<TAB>relpath`) to enable strict closure; until then, `<use>` references "
         "are not audited");
  }
}

void check_registry_closure(const std::vector<std::filesystem::path>& roots, const std::vector<std::string>& uses,
                            std::string_view file, Findings& findings, ValidationSummary& summary,
                            const std::vector<std::string>& base_names) {
  // The root is a pointer into the caller's `roots`, which outlives the table. The relpath is a
  // copy, because the parsed rows go away with each turn of the loop.
  struct Row {
    const std::filesystem::path* root;
    std::string relpath;
  };
  std::map<std::string, Row> table;
  bool any_registry = false;
  for (const auto& root : roots) {
    auto reg = root / "registry.tsv";
    if (!regular_no_link(reg)) continue;
    // Set before parsing, so a registry that is present but unreadable still turns the audit on.
    // If it is the only one, each distinct use that is not a base name then gets an F12 as well.
    any_registry = true;
    auto rows = parse_registry(reg);
    if (!rows.ok()) {
      // Stays 0 for an I/O or encoding error, so the location then ends in `:0`.
      size_t line = 0;
      if (auto m = std::get_if<RegistryParseError::Malformed>(&rows.error().v)) line = m->line;
      push(findings, summary, Severity::Error, "F15", fmt::format("{}:registry={}:{}", file, display_path(reg), line),
           fmt::format("`registry.tsv` is malformed: {}", to_text(rows.error())),
           "fix the registry (one row per line: `<group>:<name>:<ver>\\t<relpath>`); the libroot cannot be "
           "loaded until this passes");
      // Nothing from a malformed registry enters the table, not even the good rows above the bad
      // line.
      continue;
    }
    // emplace keeps an existing entry, so for a name listed twice the earlier root wins, and
    // within one registry the earlier row.
    for (auto& e : rows.value()) table.emplace(e.name, Row{&root, e.relpath});
  }
  if (!any_registry) return;
  std::set<std::string_view> done;
  for (const auto& name : uses) {
    // A name used several times is audited at its first use. The set holds views into `uses`,
    // which stays unchanged here.
    if (!done.insert(name).second) continue;
    // Base names are passed over before the lookup, so they raise neither F12 nor F14.
    if (std::find(base_names.begin(), base_names.end(), name) != base_names.end()) continue;
    std::string where = fmt::format("{}:<use library=\"{}\">", file, name);
    auto it = table.find(name);
    if (it == table.end()) {
      push(findings, summary, Severity::Error, "F12", where,
           fmt::format("`<use library=\"{}\">` is not listed in any provided libroot's `registry.tsv`", name),
           "add the library to one libroot's `registry.tsv` (`<group>:<lib>:<ver>\\t<relpath>`), pass a "
           "libroot that lists it, or remove the `<use>`");
      continue;
    }
    // Just the winning row is tested: a file listed for the same name under a later root does not
    // help. A link or a folder at this path counts as missing too.
    if (!regular_no_link(*it->second.root / it->second.relpath))
      push(findings, summary, Severity::Error, "F14", where,
           fmt::format("registry row `{}` → `{}` does not exist on disk (libroot `{}`)", name, it->second.relpath,
                       display_path(*it->second.root)),
           "fix the registry's relative path, or restore the missing file");
  }
}

}  // namespace kivo_schema::registry
