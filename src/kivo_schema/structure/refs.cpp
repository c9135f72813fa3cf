// The element-tree checks of references and containment.
#include "kivo_schema/structure/refs.hpp"

#include <set>

#include <fmt/format.h>

#include "kivo_schema/text.hpp"

#include "kivo_schema/line_index.hpp"
#include "kivo_schema/xml_walk.hpp"
#include "kivo_syntax/ast/document.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_schema::structure {

namespace {

using validate::push;
using validate::Severity;


// Shared by the checks below so that each finding has error severity and the location of the
// offending element.
void error(const Node& el, Source src, Findings& findings, ValidationSummary& summary, std::string code,
           std::string message, std::string advice) {
  push(findings, summary, Severity::Error, std::move(code), node_loc(el, src.text, src.file),
       std::move(message), std::move(advice));
}

// Exact, case-sensitive match: Real is not built in and would have to be declared.
bool is_builtin_type(std::string_view t) {
  return t == "real" || t == "integer" || t == "boolean" || t == "string" || t == "complex";
}

}  // namespace

// Ranks compare without regard to ASCII case, so variableTypes and VariableTypes both give 1. The
// literals must therefore stay in lower case. Other names have no rank and are ignored by the
// order check.
std::optional<uint8_t> level_rank(std::string_view name) {
  std::string l = ascii_lower(name);
  if (l == "units") return 0;
  if (l == "variabletypes") return 1;
  if (l == "porttypes") return 2;
  if (l == "modeltypes") return 3;
  if (l == "systems") return 4;
  return std::nullopt;
}

// Returns true when this call added no finding; findings already in the list do not matter because
// the size is taken on entry.
bool check_five_level(const Node& root, Source src, Findings& findings, ValidationSummary& summary) {
  size_t before = findings.size();
  struct Prev {
    std::string name;
    uint8_t level;
    uint64_t start;
  };
  std::optional<Prev> prev;
  for (const Node& child : root.element_children()) {
    auto level = level_rank(child.local_name());
    if (!level) continue;
    // Compares with the nearest earlier ranked section, not the highest one seen. For units,
    // systems, portTypes, modelTypes the ranks are 0, 4, 2, 3: portTypes is reported, modelTypes
    // is not, since 3 follows 2.
    if (prev) {
      if (*level < prev->level)
        error(child, src, findings, summary, "F8",
              fmt::format("five-level order violation: `<{}>` (rank {}) appears after `<{}>` (rank {}); "
                          "canonical order is units → variableTypes → portTypes → modelTypes → systems",
                          child.local_name(), *level, prev->name, prev->level),
              "reorder the top-level sections so units precedes variableTypes precedes portTypes "
              "precedes modelTypes precedes systems");
      else if (*level == prev->level)
        error(child, src, findings, summary, "F8",
              fmt::format("duplicate `<{}>` block (rank {}, first at byte {})", child.local_name(), *level,
                          prev->start),
              "merge into a single block; the canonical XSD accepts one section per level");
    }
    // Updated even after a violation, so one misplaced section does not cause a report for each
    // section after it.
    prev = Prev{std::string(child.local_name()), *level, child.start()};
  }
  return findings.size() == before;
}

Declared collect_declared(const kivo_syntax::ast::Document& doc) {
  Declared d;
  for (const auto& m : doc.models) d.models.push_back(m.name);
  for (const auto& p : doc.port_types) d.port_types.push_back(p.name);
  for (const auto& t : doc.types) d.types.push_back(t.name);
  for (const auto& r : doc.records) d.records.push_back(r.name);
  return d;
}

void report_bind(const Node& bind, Source src, Findings& findings, ValidationSummary& summary) {
  error(bind, src, findings, summary, "F-BIND", "`<bind>` is not canonical (owner directive: loud reject)",
        "use `<set path=\"…\" value=\"…\"/>` for instance parameter overrides");
}

// Tests names used in attributes against the declared ones. Element names and references are
// compared exactly, with case. A missing attribute yields no finding here; only a present but
// unknown name does.
void check_references(const Node& root, Source src, const Declared& declared, Findings& findings,
                      ValidationSummary& summary) {
  using Names = std::set<std::string_view>;
  // The sets hold views into the strings of declared, which must stay unchanged while the walk
  // runs. They serve only this call.
  Names models(declared.models.begin(), declared.models.end());
  Names ports(declared.port_types.begin(), declared.port_types.end());
  Names types(declared.types.begin(), declared.types.end());
  Names records(declared.records.begin(), declared.records.end());
  walk_elements(root, [&](const Node& el, size_t) {
    std::string_view name = el.local_name();
    if (name == "port") {
      auto pt = attr(el, "portType");
      if (pt && !ports.contains(*pt))
        error(el, src, findings, summary, "F10", fmt::format("`<port>` references undeclared portType `{}`", *pt),
              "declare `<portType name=\"…\">` first, or fix the spelling");
    } else if (name == "bind") {
      report_bind(el, src, findings, summary);
    } else if (name == "instance") {
      auto t = attr(el, "type");
      if (t && !models.contains(*t))
        error(el, src, findings, summary, "F10", fmt::format("`<instance>` references undeclared model `{}`", *t),
              "declare `<modelType name=\"…\">` or `<system name=\"…\">` first, or fix the spelling");
    } else if (name == "field" || name == "variable" || name == "parameter" || name == "portVariable") {
      auto t = attr(el, "type");
      // Type and record names are both accepted for a type attribute, after the built-in names, so
      // a name declared in either list resolves.
      if (t && !is_builtin_type(*t) && !types.contains(*t) && !records.contains(*t))
        error(el, src, findings, summary, "F10", fmt::format("`<{}>` references undeclared type `{}`", name, *t),
              "declare `<type name=\"…\">` in `<variableTypes>` or `<recordType name=\"…\">` in "
              "`<recordTypes>`, or fix the spelling");
    }
    return true;
  });
}

// Checks only the shape of the library attribute: exactly three non-empty pieces separated by
// colons. Whether such a library exists is not examined, and a use element without the attribute
// is passed over.
void check_use_registry(const Node& root, Source src, Findings& findings, ValidationSummary& summary) {
  walk_elements(root, [&](const Node& el, size_t) {
    if (el.local_name() != "use") return true;
    auto lib = attr(el, "library");
    if (!lib) return true;
    size_t pieces = 1;
    bool empty_piece = false;
    size_t start = 0;
    // Runs one step past the last character so that the final piece is closed like the others. For
    // a:b: the colons at 1 and 3 raise pieces to 3, then the end at 4 equals start and marks an
    // empty piece.
    for (size_t i = 0; i <= lib->size(); ++i) {
      if (i == lib->size() || (*lib)[i] == ':') {
        if (i == start) empty_piece = true;
        // Only a colon opens another piece; the end of the text closes the last one without
        // counting.
        if (i < lib->size()) ++pieces;
        start = i + 1;
      }
    }
    if (pieces != 3 || empty_piece)
      error(el, src, findings, summary, "F11",
            fmt::format("`<use library=\"{}\">` is not a valid `<name>:<lib>:<ver>` triple", *lib),
            "use the canonical `<use library=\"group:name:version\"/>` form");
    return true;
  });
}

// Copies the attribute values into owned strings in walk order. Duplicates are kept and the triple
// form is not checked, so malformed values are returned too.
std::vector<std::string> collect_use_libraries(const Node& root) {
  std::vector<std::string> out;
  walk_elements(root, [&](const Node& el, size_t) {
    if (el.local_name() == "use")
      if (auto lib = attr(el, "library")) out.emplace_back(*lib);
    return true;
  });
  return out;
}

void check_instance_direct(const Node& root, Source src, Findings& findings, ValidationSummary& summary) {
  walk_elements(root, [&](const Node& el, size_t) {
    if (el.local_name() != "instance") return true;
    auto parent = parent_element(el);
    // Without a parent element the name is empty, matches none of the accepted wrappers and the
    // instance is reported.
    std::string_view pname = parent ? parent->local_name() : std::string_view();
    // Only the immediate parent counts, and its name must match exactly, including case.
    if (pname != "instances" && pname != "members" && pname != "unitsinstance")
      error(el, src, findings, summary, "F-INSTANCE-DIRECT",
            fmt::format("bare `<instance>` directly under `<{}>` is not canonical (owner directive: loud reject)",
                        pname),
            "wrap in `<instances>…</instances>` (or `<members>` for composites, `<unitsinstance>` for "
            "unit-instance collections)");
    return true;
  });
}

// Looks at direct children of a model type only: a parameter inside a parameters wrapper has that
// wrapper as parent and passes.
void check_container_direct(const Node& root, Source src, Findings& findings, ValidationSummary& summary) {
  walk_elements(root, [&](const Node& el, size_t) {
    auto parent = parent_element(el);
    if (!parent) return true;
    // Lower-cased copies serve the comparison, so any ASCII casing is caught, while the message
    // quotes both names as written in the document.
    std::string p = ascii_lower(parent->local_name());
    if (p != "modeltype" && p != "model-type") return true;
    std::string n = ascii_lower(el.local_name());
    if (n == "var" || n == "param" || n == "parameter" || n == "variable" || n == "equation")
      error(el, src, findings, summary, "F-CONTAINER-DIRECT",
            fmt::format("bare `<{}>` directly under `<{}>` is not canonical (owner directive: loud reject)",
                        el.local_name(), parent->local_name()),
            "wrap it in `<parameters>…</parameters>`, `<variables>…</variables>`, or `<equations>…</equations>` "
            "— the canonical XSD requires the wrapper");
    return true;
  });
}

}  // namespace kivo_schema::structure
