/*
 * Builds a syntax tree by hand, without parsing, and compares the complete list of findings for
 * one model. Accepted references are mixed with undeclared ones, so the exact list also shows that
 * the accepted ones stay silent. Findings are expected in the order of variables, ports and
 * instances.
 */
#include "kivo_schema/validate/refs.hpp"

#include <gtest/gtest.h>

#include "kivo_syntax/ast/document.hpp"
#include "kivo_syntax/ast/make.hpp"

namespace kivo_schema::validate {
namespace {

namespace ast = kivo_syntax::ast;

TEST(DeclaredRefs, StubsUndeclaredTypesPortsAndInstances) {
  ast::Document doc;
  doc.records.push_back(ast::make::record("Rec"));
  ast::Model m;
  m.name = "M";
  auto var = [](std::string n, std::string t) { return ast::make::var(std::move(n), std::move(t)); };
  // `Stub` appears twice to show that its pair of findings is repeated per variable. `Rec`
  // resolves through the records and `real` is built in, while `Real` differs in case and is
  // undeclared.
  m.variables = {var("a", "Stub"), var("b", "Stub"), var("c", "Rec"), var("d", "Real"), var("e", "real")};
  ast::PortDecl port;
  port.name = "in";
  port.port_type = "Flow";
  m.ports.push_back(port);
  m.instances.push_back(ast::make::instance("i", "Nope"));
  // An instance of the enclosing model itself resolves, since `M` is a declared name.
  m.instances.push_back(ast::make::instance("j", "M"));
  doc.models.push_back(m);
  std::vector<ValidationFinding> f;
  ValidationSummary s;
  check_refs(doc, {"Stub"}, "d.kivo", f, s);
  std::vector<std::string> got;
  for (const auto& x : f) got.push_back(to_text(x));
  const std::string f4 =
      "error: F4[]: [KIVO-I099] model `M` variable `{}` references undeclared type `Stub` (an implicit foreign-type "
      "stub was synthesized) at d.kivo:ast.span — declare `<type name=\"…\">` in `<variableTypes>` to remove the "
      "synthesized stub";
  const std::string f4f =
      "warning: F4F[]: [KIVO-I099] type `Stub` was implicitly synthesized; declare it explicitly in `<variableTypes>` "
      "at d.kivo:ast.span — the stub keeps the document building, but dimensional analysis cannot run without a "
      "declared unit";
  // Takes the template by value, so `f4` keeps its `{}` and can be filled in again for the second
  // variable.
  auto with = [&](std::string s, const char* v) { return s.replace(s.find("{}"), 2, v); };
  EXPECT_EQ(got, (std::vector<std::string>{
                     with(f4, "a"), f4f, with(f4, "b"), f4f,
                     "error: F4[]: model `M` variable `d` references undeclared type `Real` at d.kivo:ast.span — "
                     "declare `<type name=\"…\">` in `<variableTypes>` or fix the spelling",
                     "error: F4[]: model `M` port `in` references undeclared portType `Flow` at d.kivo:ast.span — "
                     "declare `<portType name=\"…\">` in `<portTypes>` or fix the spelling",
                     "error: F4[]: instance `i` references undeclared modelType/system `Nope` at d.kivo:ast.span — "
                     "declare `<modelType name=\"…\">` / `<system name=\"…\">` or fix the spelling"}));
  // The errors are the two stub uses, `Real`, `Flow` and `Nope`; each stub use adds one warning.
  EXPECT_EQ(s.errors, 5u);
  EXPECT_EQ(s.warnings, 2u);
}

}  // namespace
}  // namespace kivo_schema::validate
