// Declared-name references of the merged syntax tree.
#include "kivo_schema/validate/refs.hpp"

#include <set>

#include <fmt/format.h>

#include "kivo_syntax/ast/document.hpp"

namespace kivo_schema::validate {

// Collects all declared names before looking at any reference, so the order of declarations does
// not matter and a model may name one declared later. The sets hold views into `doc` and the texts
// behind `foreign_stubs`, which must stay alive and unchanged during the call.
void check_refs(const kivo_syntax::ast::Document& doc, const std::vector<std::string_view>& foreign_stubs,
                std::string_view file, std::vector<ValidationFinding>& findings, ValidationSummary& summary) {
  using Names = std::set<std::string_view>;
  Names types, ports, models, records, stubs(foreign_stubs.begin(), foreign_stubs.end());
  for (const auto& t : doc.types) types.insert(t.name);
  for (const auto& p : doc.port_types) ports.insert(p.name);
  for (const auto& m : doc.models) models.insert(m.name);
  for (const auto& r : doc.records) records.insert(r.name);
  // Findings carry no line or column: each one made here has the same location, such as
  // `d.kivo:ast.span`.
  const std::string where = fmt::format("{}:ast.span", file);
  auto add = [&](Severity sev, const char* code, std::string msg, const char* advice) {
    push(findings, summary, sev, code, where, std::move(msg), advice);
  };
  for (const auto& m : doc.models) {
    // Tries built-in names first, then declared types and records, then stubs. A name that is both
    // declared and a stub is therefore accepted silently.
    auto decl = [&](const kivo_syntax::ast::VarDecl& d) {
      if (!d.ty) return;
      const std::string& t = *d.ty;
      // Exact, case-sensitive match: `real` is built in, `Real` has to be declared.
      if (t == "real" || t == "integer" || t == "boolean" || t == "string" || t == "complex") return;
      if (types.contains(t) || records.contains(t)) return;
      if (stubs.contains(t)) {
        add(Severity::Error, "F4",
            fmt::format("[KIVO-I099] model `{}` variable `{}` references undeclared type `{}` (an implicit "
                        "foreign-type stub was synthesized)",
                        m.name, d.name, t),
            "declare `<type name=\"…\">` in `<variableTypes>` to remove the synthesized stub");
        // The warning accompanies the error at every use, not once per type: two variables of one
        // stub type give two errors and two warnings.
        add(Severity::Warning, "F4F",
            fmt::format("[KIVO-I099] type `{}` was implicitly synthesized; declare it explicitly in `<variableTypes>`",
                        t),
            "the stub keeps the document building, but dimensional analysis cannot run without a declared unit");
        return;
      }
      add(Severity::Error, "F4", fmt::format("model `{}` variable `{}` references undeclared type `{}`", m.name, d.name, t),
          "declare `<type name=\"…\">` in `<variableTypes>` or fix the spelling");
    };
    for (const auto& d : m.parameters) decl(d);
    for (const auto& d : m.variables) decl(d);
    // Port types resolve only against `doc.port_types`; neither the built-in names nor the stubs
    // apply here.
    for (const auto& p : m.ports)
      if (!ports.contains(p.port_type))
        add(Severity::Error, "F4",
            fmt::format("model `{}` port `{}` references undeclared portType `{}`", m.name, p.name, p.port_type),
            "declare `<portType name=\"…\">` in `<portTypes>` or fix the spelling");
    // Only the name is looked up, so a model that holds an instance of itself passes.
    for (const auto& i : m.instances)
      if (!models.contains(i.type))
        add(Severity::Error, "F4",
            fmt::format("instance `{}` references undeclared modelType/system `{}`", i.name, i.type),
            "declare `<modelType name=\"…\">` / `<system name=\"…\">` or fix the spelling");
  }
}

}  // namespace kivo_schema::validate
