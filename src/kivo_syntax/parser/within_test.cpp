// Tests of scoped `within` blocks: which equations a block contributes, and
// how the document pass rewrites them and removes the equations they override.
#include "kivo_syntax/parser/within.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/surface_expr.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/test_support.hpp"

namespace kivo_syntax::parser::within {
namespace {

using test_support::load;

// Optional parts are printed only when present: scope in square brackets, domain in braces,
// description in angle brackets. After the document pass, a missing bracket therefore shows that
// the equation was resolved. The brackets also make blanks inside a scope visible, as in `[ p ]`.
std::string eq_text(const ast::Equation& e) {
  std::string out = kivo_core::surface_expr::to_text(e.lhs) + " = " +
                    kivo_core::surface_expr::to_text(e.rhs);
  if (e.scope) out += " [" + *e.scope + "]";
  if (e.domain) out += " {" + *e.domain + "}";
  if (!e.desc.empty()) out += " <" + e.desc.str() + ">";
  return out;
}

// An empty list gives an empty string, which is what the cases that contribute no equation expect.
std::string eqs_text(const std::vector<ast::Equation>& eqs) {
  std::string out;
  for (const ast::Equation& e : eqs) {
    if (!out.empty()) out += "; ";
    out += eq_text(e);
  }
  return out;
}

TEST(WithinBlock, EquationsCarryTheScope) {
  struct Case {
    std::string_view doc, want;
  };
  // A block with a missing or empty scope is skipped without an error, so its equations vanish
  // from the result. The scope is kept exactly as written, blanks included, while the domain ` d `
  // comes out trimmed.
  const std::vector<Case> cases = {
      {R"(<within><equation>y = 1</equation></within>)", ""},
      {R"(<within scope=""><equation>y = 1</equation></within>)", ""},
      {R"(<within scope="p"/>)", ""},
      // Only direct `equation` children are read; blank equations add
      // nothing; the scope attribute matches in comparison form.
      {R"(<within SCOPE="p">
            <equation>y = 2*x</equation>
            <Equation domain=" d ">z = 1</Equation>
            <within scope="q"><equation>w = 1</equation></within>
            <group><equation>v = 1</equation></group>
            <equation>   </equation>
            <!-- <equation>u = 1</equation> -->
          </within>)",
       "y = (2 * x) [p]; z = 1 [p] {d}"},
      {R"(<within scope=" p "><equation>y = x</equation></within>)", "y = x [ p ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const xml::Tree t = load(c.doc);
    std::vector<ast::Equation> eqs;
    // ASSERT ends the whole test at the first block that fails to read, so later cases do not run
    // after it.
    ASSERT_TRUE(push_within_block(*t.root_element(), eqs).ok());
    EXPECT_EQ(eqs_text(eqs), c.want);
  }
}

// The broken second equation stops the reading at once: `a = 1` is already in the list and stays,
// and `b = 2` is never reached.
TEST(WithinBlock, FailureKeepsEquationsAlreadyAppended) {
  const xml::Tree t = load(
      R"(<within scope="p"><equation>a = 1</equation><equation> y = ( </equation><equation>b = 2</equation></within>)");
  std::vector<ast::Equation> eqs;
  const auto r = push_within_block(*t.root_element(), eqs);
  // The error may be read only from a failed result, so the test must stop here if the read
  // succeeded.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_text(r.error()), "expression: empty expression (text=\"y = (\")");
  EXPECT_EQ(eqs_text(eqs), "a = 1 [p]");
}

// Builders of small documents.
ast::Equation eq(std::string_view text, std::optional<std::string> scope = std::nullopt,
                 std::string desc = "") {
  auto sides = expr::parse_equation(text);
  // This helper returns a value, so the ASSERT macros cannot be used in it; throwing makes a
  // mistyped test equation fail the running test instead of passing on empty sides.
  if (!sides.ok()) throw std::logic_error("test equation does not parse");
  ast::Equation e;
  e.lhs = sides->first;
  e.rhs = sides->second;
  e.scope = std::move(scope);
  e.desc = std::move(desc);
  return e;
}

ast::VarDecl decl(std::string name) {
  // Only the name is set, since the document pass looks at nothing else in a declaration.
  ast::VarDecl d;
  d.name = std::move(name);
  return d;
}

ast::Instance inst(std::string name, std::string type) {
  // The type is plain text and need not match a model in the document; one case relies on that.
  ast::Instance i;
  i.name = std::move(name);
  i.type = std::move(type);
  return i;
}

ast::Model model(std::string name, std::vector<std::string> params, std::vector<std::string> vars,
                 std::vector<ast::Instance> instances, std::vector<ast::Equation> eqs) {
  // Parameters and variables both count as declared names when a scoped equation is renamed. The
  // equations are not checked against them, so a case may use undeclared names on purpose.
  ast::Model m;
  m.name = std::move(name);
  for (auto& p : params) m.parameters.push_back(decl(std::move(p)));
  for (auto& v : vars) m.variables.push_back(decl(std::move(v)));
  m.instances = std::move(instances);
  m.equations = std::move(eqs);
  return m;
}

std::string doc_text(const ast::Document& d) {
  std::string out;
  for (const ast::Model& m : d.models) {
    // Even a model without name or equations prints `: `, so the separator test holds from the
    // second model on. Models that share a name are printed separately, in document order.
    if (!out.empty()) out += " | ";
    out += m.name + ": " + eqs_text(m.equations);
  }
  return out;
}

// A pump type declaring k, y and x, with equations for y, its derivative
// and x.
ast::Model pump(std::string name = "Pump") {
  // The left side `y` occurs twice, so one override of `y` must remove both equations. `Der(y)` is
  // a different left side and stays.
  return model(std::move(name), {"k"}, {"y", "x"}, {},
               {eq("y = k*x"), eq("Der(y) = x"), eq("y = 3"), eq("x = 1")});
}

TEST(WithinResolve, RewritesScopedEquationsAndRemovesOverridden) {
  struct Case {
    std::string_view name;
    ast::Document doc;
    std::string_view want;
  };
  std::vector<Case> cases;
  {
    // Names the type does not declare (time, a name of the system, a
    // dotted path, a function name) stay as written.
    ast::Document d;
    // Of the names in the scoped equation, y, x and k are declared by Pump and get the prefix
    // `p__`. In `x(k)` only the argument is a reference, giving `x(p__k)`, and `p.x` has two
    // segments and is left alone. The override is recorded as plain `y`, taken before the
    // renaming, because Pump's own equations are written that way.
    d.models.push_back(pump());
    d.models.push_back(model("Sys", {}, {"z"}, {inst("p", "Pump")},
                             {eq("z = 0"), eq("y = 2*x + time + z + x(k) + p.x", "p")}));
    cases.push_back({"basic", std::move(d),
                     "Pump: Der(y) = x; x = 1 | Sys: z = 0; p__y = (((((2 * p__x) + time) + z) + "
                     "x(p__k)) + p.x) <within p>"});
  }
  {
    ast::Document d;
    // Both scoped equations for `y` stay in Sys, since removal touches only the instance's type.
    // `Der(x)` matches no left side in Pump and so removes nothing, yet it is still rewritten.
    d.models.push_back(pump());
    d.models.push_back(model("Sys", {}, {}, {inst("p", "Pump")},
                             {eq("y = 1", "p", "given"), eq("y = 2", "p"), eq("Der(x) = y", "p")}));
    cases.push_back({"two blocks, same lhs; a description is kept", std::move(d),
                     "Pump: Der(y) = x; x = 1 | Sys: p__y = 1 <given>; p__y = 2 <within p>; "
                     "Der(p__x) = p__y <within p>"});
  }
  {
    ast::Document d;
    // An equation that cannot be resolved keeps its scope and its names, and records no override,
    // so Pump keeps all four equations.
    d.models.push_back(pump());
    d.models.push_back(model("Sys", {}, {}, {inst("p", "Pump"), inst("q", "LibPump")},
                             {eq("y = 1", "nobody"), eq("y = 2", "q")}));
    cases.push_back({"scope is no instance, or its type is not in the document", std::move(d),
                     "Pump: y = (k * x); Der(y) = x; y = 3; x = 1 | Sys: y = 1 [nobody]; y = 2 [q]"});
  }
  {
    // The later of two instances with one name, and the later of two models
    // with one name, are the ones used; every model of that name loses the
    // overridden equations.
    ast::Document d;
    // The name `p` ends up with type B, and the last B declares only `w`, so `x` and `y` keep
    // their plain names. The override of `y` is filed under the name B and thus strikes both
    // models called B, while A keeps its `y = 1`.
    d.models.push_back(model("A", {}, {"y"}, {}, {eq("y = 1"), eq("x = 1")}));
    d.models.push_back(model("B", {}, {"x"}, {}, {eq("y = 2"), eq("x = 2")}));
    d.models.push_back(model("B", {}, {"w"}, {}, {eq("y = 3"), eq("w = 3")}));
    d.models.push_back(
        model("Sys", {}, {}, {inst("p", "A"), inst("p", "B")}, {eq("y = x + w", "p")}));
    cases.push_back({"last wins", std::move(d),
                     "A: y = 1; x = 1 | B: x = 2 | B: w = 3 | Sys: y = (x + p__w) <within p>"});
  }
  {
    // Removal compares whole left-hand sides structurally.
    ast::Document d;
    // Numbers compare by value, so the override of `a[1]` also removes `a[1.0] = 5`. Operand order
    // counts: `a + b` is removed but `b + a` is not.
    d.models.push_back(model("T", {}, {"a", "b"}, {},
                             {eq("a[1] = 0"), eq("a[2] = 0"), eq("a[1.0] = 5"), eq("a = 0"),
                              eq("b + a = 0"), eq("a + b = 0")}));
    d.models.push_back(model("Sys", {}, {}, {inst("t", "T")},
                             {eq("a[1] = 9", "t"), eq("a + b = 9", "t")}));
    cases.push_back({"structural lhs", std::move(d),
                     "T: a[2] = 0; a = 0; (b + a) = 0 | Sys: t__a[1] = 9 <within t>; (t__a + "
                     "t__b) = 9 <within t>"});
  }
  {
    // Without any named model nothing changes, not even a resolvable scope.
    ast::Document d;
    // A model with an empty name is left out of the name index, so the pass returns before looking
    // at any equation, even though the instance type would equal the model's name.
    d.models.push_back(model("", {}, {"y"}, {inst("p", "")}, {eq("y = 1", "p")}));
    cases.push_back({"no named model", std::move(d), ": y = 1 [p]"});
  }
  // The loop variable is a non-const reference because the pass rewrites the document in place.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    resolve_within_scope(c.doc);
    EXPECT_EQ(doc_text(c.doc), c.want);
  }
}

TEST(WithinResolve, OverridesAmongManyEquations) {
  // A type with many equations, every third of which a system overrides:
  // exactly those disappear, the rest keep their order.
  constexpr int n = 3000;
  ast::Model type = model("T", {}, {}, {}, {});
  ast::Model sys = model("Sys", {}, {}, {inst("t", "T")}, {});
  for (int i = 0; i < n; ++i) {
    const std::string v = fmt::format("v{}", i);
    // The declaration is what turns `v0` into `t__v0` in the system. The removal does not depend
    // on it, as it compares the left sides as they were before renaming.
    type.variables.push_back(decl(v));
    type.equations.push_back(eq(v + " = 1"));
    // Overrides fall on 0, 3, 6 and so on up to 2997, which makes 1000 of the 3000 equations.
    if (i % 3 == 0) sys.equations.push_back(eq(v + " = 2", "t"));
  }
  ast::Document d;
  // The type goes in first, so it is model 0 and the system model 1 in the checks below.
  d.models.push_back(std::move(type));
  d.models.push_back(std::move(sys));
  resolve_within_scope(d);

  const auto& left = d.models[0].equations;
  // The count 3000 - 1000 = 2000 relies on `n` being a multiple of 3. ASSERT guards the loop
  // below, whose expected names assume this size.
  ASSERT_EQ(left.size(), static_cast<size_t>(n - n / 3));
  for (size_t j = 0; j < left.size(); ++j) {
    // Survivors come in pairs between multiples of 3: j = 0, 1, 2, 3 give i = 1, 2, 4, 5, and the
    // last, j = 1999, gives 999 * 3 + 1 + 1 = 2999.
    const int i = static_cast<int>(j / 2) * 3 + 1 + static_cast<int>(j % 2);
    ASSERT_EQ(kivo_core::surface_expr::to_text(left[j].lhs), fmt::format("v{}", i));
  }
  const auto& rewritten = d.models[1].equations;
  ASSERT_EQ(rewritten.size(), static_cast<size_t>(n / 3));
  // The last override is that of v2997, so finding it at the end, renamed and without a scope,
  // shows that the pass got through the whole list.
  EXPECT_EQ(eq_text(rewritten.back()), fmt::format("t__v{} = 2 <within t>", n - 3));
}

}  // namespace
}  // namespace kivo_syntax::parser::within
