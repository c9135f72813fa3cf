// Tests of the resolution driver on small documents: function checks, the
// order of failures, placeholder types, foreign methods, containment cycles,
// the resolved set of a whole document, and resolution of a document handed
// over against resolution of a borrowed one.
#include "kivo_hir/resolve.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_core/sink.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace kivo_hir {
namespace {

namespace ast = kivo_syntax::ast;

// A parse failure is recorded as a test failure with its message, yet an empty document still
// comes back, because a function that returns a value cannot use the ASSERT macros. The calling
// test then runs on and may report a second, follow-on failure.
ast::Document parsed(std::string_view text) {
  auto r = kivo_syntax::parser::parse_str(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : fmt::format("{}", r.error()));
  return r.ok() ? std::move(r).value() : ast::Document{};
}

// Wraps `body` in the root element the reader expects. The body goes in verbatim, so a caller has
// to escape markup itself, as the `1 &gt; 2` condition below does. Braces in it are harmless,
// since it is an argument and not part of the format string.
std::string doc(std::string_view body) { return fmt::format(R"(<kivo name="d">{}</kivo>)", body); }

// Each character of `inputs` becomes one input, so "ab" declares the two inputs `a` and `b` and a
// longer input name cannot be expressed. An empty string would declare none.
std::string fn(std::string_view name, std::string_view inputs, std::string_view body) {
  std::string in;
  for (char c : inputs) in += fmt::format(R"(<input name="{}"/>)", c);
  return fmt::format(R"(<function name="{}"><inputs>{}</inputs><body>{}</body></function>)", name,
                     in, body);
}

// Each row is parsed and resolved whole, so a row with two defects also fixes which check runs
// first. The second `f` that lacks its extern is both a duplicate and invalid, and the expected
// error shows that validation wins.
TEST(ResolveTest, DocumentErrors) {
  struct Case {
    const char* label;
    std::string text;
    std::string want;  // debug text of the error; empty: success
  };
  // In the row about a cleared function, `a` calls `b`, which calls nothing and is cleared, and
  // then `c`, which calls `d`, which calls `c` again. The error names `c`, where the cycle closes,
  // and not `a`, where the walk began. In the containment rows the condition `1 > 2` is statically
  // false, so the edge from N back to M does not count.
  const std::vector<Case> cases = {
      {"empty document", doc(""), ""},
      {"duplicate function", doc("<functions>" + fn("f", "a", "a") + fn("f", "a", "a") + "</functions>"),
       R"(DuplicateFunction("f"))"},
      {"an external function without extern is validated before the name is compared",
       doc("<functions>" + fn("f", "a", "a") +
           R"(<function name="f" kind="External"><inputs><input name="a"/></inputs></function>)" +
           "</functions>"),
       R"(ExternalMissingExtern("f"))"},
      {"arity in a model equation",
       doc("<functions>" + fn("f", "ab", "a+b") +
           "</functions><modelType name=\"M\"><equations><equation>x = f(1)</equation></equations></modelType>"),
       R"(BadArity { func: "f", got: 1, want: 2 })"},
      {"mutual calls name the first function",
       doc("<functions>" + fn("g", "a", "h(a)") + fn("h", "a", "g(a)") + "</functions>"),
       R"(FunctionCycle("g"))"},
      {"self call", doc("<functions>" + fn("f", "a", "1 + f(a)") + "</functions>"),
       R"(FunctionCycle("f"))"},
      {"a cycle reached from a cleared function",
       doc("<functions>" + fn("a", "x", "b(x) + c(x)") + fn("b", "x", "x") + fn("c", "x", "d(x)") +
           fn("d", "x", "c(x)") + "</functions>"),
       R"(FunctionCycle("c"))"},
      {"the reader folds the ffi text, so C passes",
       doc(R"(<functions><function name="e" kind="External"><inputs><input name="a"/></inputs>)"
           R"(<extern ffi="C" library="l" symbol="s"/></function></functions>)"),
       ""},
      {"containment cycle",
       doc(R"(<modelType name="M"><instances><instance name="n" type="N"/></instances></modelType>)"
           R"(<modelType name="N"><instances><instance name="m" type="M"/></instances></modelType>)"),
       R"(TypeCycle(["M", "N", "M"]))"},
      {"containment cycle broken by a false condition",
       doc(R"(<modelType name="M"><instances><instance name="n" type="N"/></instances></modelType>)"
           R"(<modelType name="N"><instances><instance name="m" type="M" condition="1 &gt; 2"/></instances></modelType>)"),
       ""},
      {"unknown instance type",
       doc(R"(<modelType name="M"><instances><instance name="n" type="Q"/></instances></modelType>)"),
       R"(UnknownModel("Q"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ast::Document d = parsed(c.text);
    kivo_core::sink::Capture cap;
    auto r = resolve(d);
    // Success is mapped to the empty string, so one comparison covers both outcomes and a mismatch
    // prints the actual error text instead of a bare true or false.
    EXPECT_EQ(r.ok() ? "" : debug_text(r.error()), c.want);
  }
}

// The declarations are built by hand because the reader would hide some of these states: it folds
// the ffi text, so an upper-case "C" never arrives from a parsed document.
TEST(ResolveTest, FunctionChecks) {
  struct Case {
    const char* label;
    ast::FunctionDef f;
    std::string want;
  };
  // An external function with an input but no extern declaration. It is the first failing case
  // itself, and the copies below each add a declaration with a single defect, so the expected
  // error has only one possible cause.
  ast::FunctionDef ext;
  ext.name = "e";
  ext.kind = ast::FunctionKind::External;
  ext.input_names = {"a"};
  ast::FunctionDef bad_ffi = ext;
  // The comparison of the ffi text is case-sensitive: "C" is refused here, while the two
  // declarations below use "c" and get past this check to fail on a later attribute.
  bad_ffi.extern_decl = ast::ExternDecl{"C", "l", "s", true, {}};
  ast::FunctionDef no_lib = ext;
  // Two spaces instead of nothing: a library name made of blanks has to count as missing, just
  // like an empty one.
  no_lib.extern_decl = ast::ExternDecl{"c", "  ", "s", true, {}};
  ast::FunctionDef no_sym = ext;
  no_sym.extern_decl = ast::ExternDecl{"c", "l", "", true, {}};
  // The kind is left at its default, which does not ask for an extern declaration, so the check
  // reaches the derivative names.
  ast::FunctionDef empty_wrt;
  empty_wrt.name = "p";
  empty_wrt.input_names = {"a"};
  empty_wrt.derivative = ast::DerivDecl{};
  // The empty name is not among the inputs, which hold only `a`, so it must be reported like any
  // other unknown name.
  empty_wrt.derivative->zero_wrt = {""};
  ast::FunctionDef partial_wrt = empty_wrt;
  // The copy brought the empty name along. It has to go, or it could be reported in place of the
  // partial for `b`, which is the defect this case is about.
  partial_wrt.derivative->zero_wrt.clear();
  partial_wrt.derivative->partials.emplace_back("b", Expr(kivo_core::surface_expr::Num{1.0}));
  const std::vector<Case> cases = {
      {"missing extern", ext, R"(ExternalMissingExtern("M.e"))"},
      {"ffi C", bad_ffi, R"(ExternalBadFfi { func: "M.e", ffi: "C" })"},
      {"blank library", no_lib, R"(ExternalMissingAttr { func: "M.e", attr: "library" })"},
      {"empty symbol", no_sym, R"(ExternalMissingAttr { func: "M.e", attr: "symbol" })"},
      {"empty wrt", empty_wrt, R"(DerivativeUnknownWrt { func: "M.e", wrt: "" })"},
      {"partial of a non-input", partial_wrt, R"(DerivativeUnknownWrt { func: "M.e", wrt: "b" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The name passed in differs from `f.name`, which is "e" or "p". The messages must carry the
    // passed one, so that a caller can qualify a function with its model.
    auto r = validate_function_decl("M.e", c.f);
    EXPECT_EQ(r.ok() ? "" : debug_text(r.error()), c.want);
  }
}

TEST(ResolveTest, ArityOnlyInOwnEquations) {
  // A call inside an equation loop is not checked by the arity step.
  ast::Document d = parsed(doc("<functions>" + fn("f", "ab", "a+b") + "</functions><modelType name=\"M\"/>"));
  // The loop is added to the parsed document by hand, which allows the very same equation object
  // to be placed first in a loop and then among the model's own equations.
  ast::EqFor loop;
  ast::Equation eq;
  eq.lhs = Expr(kivo_core::surface_expr::Num{1.0});
  // One argument for a function of two inputs, which is the `got: 1, want: 2` of the message
  // expected at the end.
  eq.rhs = Expr(kivo_core::surface_expr::Call{"f", {Expr(kivo_core::surface_expr::Num{1.0})}});
  loop.body.push_back(eq);
  d.models[0].eq_loops.push_back(loop);
  kivo_core::sink::Capture cap;
  EXPECT_TRUE(resolve(d).ok());
  // Resolving a borrowed document leaves it unchanged, so `d` can be extended and resolved again.
  // The only difference between the two runs is this equation, and therefore it alone explains the
  // new error.
  d.models[0].equations.push_back(eq);
  auto r = resolve(d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(debug_text(r.error()), R"(BadArity { func: "f", got: 1, want: 2 })");
}

TEST(ResolveTest, LongCallChainsAreLinear) {
  // Each function calls the next one twice; a walk along every path would
  // visit 2^n paths.
  ast::Document d;
  // From `f0` there are 59 calling functions with two calls each, so a walk along every path would
  // make 2^59 descents to `f59`. No time is asserted: a walk that is not linear shows itself by
  // the test not finishing.
  for (int i = 0; i < 60; ++i) {
    ast::FunctionDef f;
    f.name = "f" + std::to_string(i);
    f.input_names = {"x"};
    // No reader runs here, so the input is entered by hand in both lists that describe it,
    // `input_names` and `inputs`. They have to agree in number and name.
    f.inputs = {ast::InputDef{"x", {}, {}}};
    using kivo_core::surface_expr::Add;
    using kivo_core::surface_expr::Call;
    using kivo_core::surface_expr::Num;
    // The last function has a constant body, so the chain ends and holds no cycle. Without this
    // branch `f59` would call an undeclared `f60`.
    if (i + 1 < 60) {
      const std::string next = "f" + std::to_string(i + 1);
      f.body = Expr(Add{Expr(Call{next, {Expr(Num{1.0})}}), Expr(Call{next, {Expr(Num{2.0})}})});
    } else {
      f.body = Expr(Num{1.0});
    }
    d.functions.push_back(f);
  }
  kivo_core::sink::Capture cap;
  auto r = resolve(d);
  // The streamed message is evaluated only when the expectation fails, so `error()` is not called
  // on a successful result.
  EXPECT_TRUE(r.ok()) << debug_text(r.error());
}

TEST(ResolveTest, TablesPlaceholdersAndPaths) {
  ast::Document d;
  // Declaring `Rec` as a record is what keeps the type of `b` out of the type table below.
  d.records.push_back(ast::RecordDef{"Rec", {}, {}});
  ast::TypeDef t;
  t.name = "T";
  d.types = {t};
  ast::Model m;
  m.name = "M";
  ast::VarDecl a, b, c, e;
  a.name = "a";
  a.ty = "Real";  // undeclared: a placeholder
  b.name = "b";
  b.ty = "Rec";  // a record type: no placeholder
  c.name = "c";
  c.ty = "Real";  // one placeholder per name
  e.name = "e";
  e.ty = "T";
  m.parameters = {a, b};
  m.variables = {c, e};
  // A three-part path on one side and a one-part path on the other, to show how member paths are
  // broken up when they are interned.
  m.crosslinks = {{"p.q.r", "s"}};
  d.models = {m};
  kivo_core::sink::Capture cap;
  auto r = resolve(d);
  ASSERT_TRUE(r.ok()) << debug_text(r.error());
  // `a` and `c` both name the undeclared type `Real`, and one entry must serve both. `Rec` and `T`
  // are declared, so neither may appear here.
  EXPECT_EQ(r->foreign_type_names(), std::vector<std::string_view>{"Real"});
  // The declared `T` and the placeholder `Real`. The record does not count as a type in this
  // table.
  EXPECT_EQ(r->types.size(), 2u);
  // Interning a path also enters each of its tails: `p.q.r` gives itself, then `q.r`, then `r`,
  // and only after these comes the other endpoint `s`. The order matters, because a path is
  // referred to by its index.
  EXPECT_EQ(r->paths, (std::vector<std::string>{"p.q.r", "q.r", "r", "s"}));
  ASSERT_EQ(r->models.size(), 1u);
  // The declared `T` holds index 0 and the placeholder follows it at 1.
  EXPECT_EQ(r->models[0].params.at(0).ty, TypeId(1));
  EXPECT_TRUE(r->models[0].params.at(1).record.has_value());
  // The link refers to the full path, entered first, and not to one of its tails.
  EXPECT_EQ(r->models[0].links.at(0).first.path, PathId(0));
}

// Names of foreign objects and methods must not be empty, and a method may occur once per object.
// The key in the duplicate message, `fo.o.m`, is made of the object `o` and the method `m`.
TEST(ResolveTest, ForeignMethods) {
  struct Case {
    const char* label;
    std::vector<ast::ForeignObject> objects;
    std::string want;
  };
  const auto method = [](std::string name) { return ast::MethodStub{std::move(name), {}, {}}; };
  const std::vector<Case> cases = {
      {"empty object name", {ast::ForeignObject{"", "", {}, {}}},
       "unsupported HIR construct: <foreignObject> with empty `name=` cannot be resolved"},
      {"empty method name", {ast::ForeignObject{"fo1", "", {method("")}, {}}},
       "unsupported HIR construct: <method> with empty `name=` inside <foreignObject "
       "name=\"fo1\"> cannot be resolved"},
      {"duplicate method", {ast::ForeignObject{"o", "", {method("m"), method("m")}, {}}},
       "unsupported HIR construct: duplicate PFO method `fo.o.m` (each `(instance, method)` pair "
       "must be unique within a document)"},
      {"distinct methods", {ast::ForeignObject{"o", "", {method("m"), method("n")}, {}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ast::Document d;
    d.foreign_objects = c.objects;
    kivo_core::sink::Capture cap;
    auto r = resolve(d);
    // The one successful row declares two methods, `m` and `n`, and the count below is tied to
    // that row. Another successful row would need a count of its own.
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->foreign_methods.size(), 2u);
      continue;
    }
    ASSERT_FALSE(r.ok());
    // Only the beginning of the message is compared, so text after `want` does not matter. A
    // message shorter than `want` is returned whole by `substr` and simply compares unequal.
    EXPECT_EQ(to_text(r.error()).substr(0, c.want.size()), c.want);
  }
}

TEST(ResolveTest, ProfileLines) {
  // Declared outside the block so that the lines outlive the capture. The block ends that capture
  // before the quiet one further down begins.
  std::vector<std::string> lines;
  {
    ::setenv("KIVO_PROFILE", "1", 1);
    kivo_core::sink::Capture cap;
    auto r = resolve(ast::Document{});
    ::unsetenv("KIVO_PROFILE");
    // Asserted only after the variable has been unset again. A failed assertion leaves the test at
    // once, and would otherwise leave profiling switched on for the tests that follow.
    ASSERT_TRUE(r.ok());
    lines = cap.lines();
  }
  // Two lines, each "[hir] <step> " and seconds with three decimals.
  ASSERT_EQ(lines.size(), 2u);
  // For `[hir] pre 0.012s` the head takes 10 of the 16 characters and the final `s` one, which
  // leaves `0.012`. The point is at index 1, and 5 - 1 - 1 = 3 decimals. The subtraction cannot
  // wrap: the head ends in a space, so a line that also ends in `s` is longer than the head.
  const auto timing = [](const std::string& line, std::string_view step) {
    const std::string head = fmt::format("[hir] {} ", step);
    if (!line.starts_with(head) || !line.ends_with("s")) return false;
    const std::string secs = line.substr(head.size(), line.size() - head.size() - 1);
    const size_t point = secs.find('.');
    return point != std::string::npos && secs.size() - point - 1 == 3 &&
           secs.find_first_not_of("0123456789.") == std::string::npos;
  };
  EXPECT_TRUE(timing(lines[0], "pre")) << lines[0];
  EXPECT_TRUE(timing(lines[1], "resolve_models")) << lines[1];
  // The same process now expects silence, so the variable has to be looked up for each resolution
  // and not remembered from the first one.
  kivo_core::sink::Capture quiet;
  ASSERT_TRUE(resolve(ast::Document{}).ok());
  EXPECT_TRUE(quiet.lines().empty());
}

TEST(ResolveTest, ModelsInDocumentOrderWithBases) {
  const ast::Document d = parsed(doc(
      R"(<modelType name="B"><parameters><parameter name="p"/></parameters></modelType>)"
      R"(<modelType name="D" extends="B"><parameters><parameter name="q"/></parameters></modelType>)"
      R"(<system name="S"><instances><instance name="d" type="D"/></instances></system>)"));
  kivo_core::sink::Capture cap;
  auto r = resolve(d);
  ASSERT_TRUE(r.ok()) << debug_text(r.error());
  ASSERT_EQ(r->models.size(), 3u);
  EXPECT_EQ(r->models[2].kind, ModelKind::System);
  // The instance of type `D` must point at index 1, the place of `D` in document order, and not at
  // its base `B` at index 0.
  EXPECT_EQ(r->models[2].instances.at(0).model, ModelId(1));
  std::vector<std::string> params;
  for (const Var& v : r->models[1].params) params.push_back(v.name);
  // Inherited parameters come before the model's own.
  EXPECT_EQ(params, (std::vector<std::string>{"p", "q"}));
}

// A model with partitions 1 and 2 and one instance in partition 1.
ast::Model partitioned(std::string name, std::string inst_type, std::vector<std::string> extends = {}) {
  ast::Model m;
  m.name = std::move(name);
  m.extends = std::move(extends);
  // An empty `inst_type` leaves the model without instances. The row with the type `Bad` uses
  // this, as that model has to fail on its unknown base.
  if (!inst_type.empty()) {
    ast::Instance i;
    i.name = "i";
    i.type = std::move(inst_type);
    i.partition = 1;
    m.instances = {i};
  }
  ast::PartitionDecl p1, p2;
  p1.id = 1;
  p1.name = "one";
  p2.id = 2;
  p2.name = "two";
  m.partitions = {p1, p2};
  return m;
}

// `m` with a second instance `j` of its instance's type in partition 2 and
// a crosslink from `i.x` to `j.<member>`.
ast::Model with_link(ast::Model m, std::string member) {
  // `m` needs at least one instance, since `at` throws otherwise. `j` is a copy and not a
  // reference, because the `push_back` below may move the vector's elements.
  ast::Instance j = m.instances.at(0);
  j.name = "j";
  j.partition = 2;
  m.instances.push_back(j);
  ast::Connection c;
  c.kind = "crosslink";
  c.from = Endpoint{"i", {"x"}};
  c.to = Endpoint{"j", {std::move(member)}};
  m.connections = {c};
  return m;
}

// A model of one real variable `x`.
ast::Model with_real_x(std::string name) {
  ast::Model m;
  m.name = std::move(name);
  ast::VarDecl x;
  x.name = "x";
  // The spelling matters: `Real` with a capital becomes a foreign placeholder when undeclared, as
  // TablesPlaceholdersAndPaths shows.
  x.ty = "real";
  m.variables = {x};
  return m;
}

TEST(ResolveTest, PartitionNotesFollowEveryResolution) {
  // B's note comes once for B, once for B as D's base and once for D's own
  // (inherited) partitions, as resolving each base afresh would print.
  ast::Document d;
  // `L` stands after `B`, so the instance type of `B` is not yet resolved when `B` is. `D` comes
  // last and takes its partitions from `B`.
  d.models = {partitioned("B", "L"), ast::Model{}, ast::Model{}};
  d.models[1].name = "L";
  d.models[2].name = "D";
  d.models[2].extends = {"B"};
  kivo_core::sink::Capture cap;
  auto r = resolve(d);
  ASSERT_TRUE(r.ok()) << debug_text(r.error());
  // The three escaped bytes are an em dash in UTF-8. The space after them is needed for more than
  // looks: a hex escape runs on for as long as hex digits follow.
  const std::string note = "kivo: note [KIVO-P110] \xE2\x80\x94 partition 2 (`two`) has no instances";
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{note, note, note}));
}

TEST(ResolveTest, PartitionedModelsWithUnresolvedInstanceTypes) {
  struct Case {
    const char* label;
    std::vector<ast::Model> models;
    std::string want;
  };
  const ast::Model later = with_real_x("Later");
  // The missing member `z` is reported at the `j` end, because `i.x` is found. In the row where S
  // contains itself, S has no `x` at all, so the `i` end already fails. In the last row the error
  // from resolving `Bad` must come through unchanged, not as a complaint about the link.
  const std::vector<Case> cases = {
      {"type declared later", {with_link(partitioned("S", "Later"), "x"), later}, ""},
      {"type declared later, member missing", {with_link(partitioned("S", "Later"), "z"), later},
       R"(LinkEndpointNotAnUnknown { from: "i", to: "j", endpoint: "j.z" })"},
      {"the model contains itself", {with_link(partitioned("S", "S"), "x")},
       R"(LinkEndpointNotAnUnknown { from: "i", to: "j", endpoint: "i.x" })"},
      {"a later type that fails to resolve",
       {with_link(partitioned("S", "Bad"), "x"), partitioned("Bad", "", {"Nowhere"})},
       R"(UnknownExtends("Nowhere"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ast::Document d;
    d.models = c.models;
    kivo_core::sink::Capture cap;
    auto r = resolve(d);
    EXPECT_EQ(r.ok() ? "" : debug_text(r.error()), c.want);
  }
  // With a member the self-containing model passes the partition check and
  // fails as a containment cycle.
  ast::Document d;
  d.models = {with_link(partitioned("S", "S"), "x")};
  // S now has an `x` of its own, so both ends of the link are found and resolution gets as far as
  // the containment check.
  d.models[0].variables = later.variables;
  kivo_core::sink::Capture cap;
  auto r = resolve(d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(debug_text(r.error()), R"(TypeCycle(["S", "S"]))");
}

// What later stages read of a resolved set, as text, so that two sets can
// be compared whole and a difference shows where it is.
std::string digest(const Hir& h) {
  std::string out;
  const auto names = [&](const char* what, const auto& list) {
    out += what;
    for (const auto& r : list) out += " " + r.name;
    out += "\n";
  };
  names("functions", h.functions);
  names("types", h.types);
  names("port types", h.port_types);
  names("domains", h.domains);
  names("foreign objects", h.foreign_objects);
  out += "paths";
  for (const std::string& p : h.paths) out += " " + p;
  out += "\n";
  for (const Model& m : h.models) {
    out += fmt::format("model {} kind {}\n", m.name, static_cast<int>(m.kind));
    // A missing bound is written as -1 and so looks like a real bound of -1. The test that uses
    // this text also compares `params` and `vars` directly, which tells the two apart.
    for (const auto* list : {&m.params, &m.vars})
      for (const Var& v : *list)
        out += fmt::format(" var {} role {} dims {} init {} default {} lower {} upper {} desc '{}'\n", v.name,
                           static_cast<int>(v.role), v.dims().size(), v.init.has_value(), v.default_().has_value(),
                           v.lower().value_or(-1), v.upper().value_or(-1), v.desc());
    for (const Port& p : m.ports) out += fmt::format(" port {} vars {}\n", p.name, p.vars.size());
    for (const auto& e : m.equations)
      out += fmt::format(" eq {} = {} desc '{}' domain '{}'\n", kivo_core::surface_expr::to_text(e.lhs),
                         kivo_core::surface_expr::to_text(e.rhs), e.desc, e.domain.value_or(""));
    for (const Instance& i : m.instances)
      out += fmt::format(" inst {} of {} settings {} partition {}\n", i.name, i.model.index(), i.settings.size(),
                         i.partition);
    // These lists enter only by their length, so a change inside an element does not show here.
    // Connections and partitions are compared by value in the test below.
    out += fmt::format(
        " connections {} loops {} sets {} events {} initial {} selectors {} initial selectors {} "
        "partitions {} functions {} methods {} observes {} presets {} cases {} fixed {} free {}\n",
        m.connections.size(), m.for_connections.size(), m.sets.size(), m.events.size(), m.initial.size(),
        m.selectors.size(), m.initial_selectors.size(), m.partitions.size(), m.functions.size(),
        m.methods.size(), m.observes.size(), m.presets.size(), m.cases.size(), m.fixed.size(), m.free.size());
  }
  return out;
}

TEST(ResolveTest, HandedOverDocumentResolvesAsBorrowedOne) {
  // Bases read after they joined the set, types declared after their users,
  // names borne twice, extendsFrom, selectors read across models, domains,
  // partitions and failures midway: the document handed over gives the set
  // (or the error) and the notes a borrowed one gives.
  const std::string base = R"(<modelType name="B"><parameters><parameter name="p" initial="2"/></parameters>)"
                           R"(<variables><variable name="x" initial="1"/></variables>)"
                           R"(<equations><equation>Der(x) = -p*x</equation></equations></modelType>)";
  // Uses the type `D`, so each row that appends this text has to declare a model of that name.
  const std::string sys = R"(<system name="S"><instances><instance name="d" type="D"/></instances></system>)";
  struct Case {
    const char* label;
    std::vector<ast::Model> models;  // used when `text` is empty
    std::string text;
  };
  const ast::Model later = with_real_x("Later");
  ast::Model leaf;
  leaf.name = "L";
  ast::Model derived;
  derived.name = "D";
  derived.extends = {"B"};
  // S links `i.x` to `j.x`, both instances of N, which takes `x` from the
  // base M declared first: the partition check resolves N's members while
  // M is already in the set.
  const ast::Model m = with_real_x("M");
  ast::Model n;
  n.name = "N";
  n.extends = {"M"};
  const ast::Model linked = with_link(partitioned("S", "N"), "x");
  // The rows carry no expected outcome: whatever `resolve` gives is the reference, be it a set or
  // an error. The `extendsFrom` row needs the raw-string delimiter `x`, since its attribute
  // contains a closing parenthesis followed by a quote, which would end a plain raw string early.
  const std::vector<Case> cases = {
      {"a base before its user", {},
       doc(base + R"(<modelType name="D" extends="B"><variables><variable name="y"/></variables>)"
                  R"(<equations><equation>y = 2*x</equation></equations></modelType>)" + sys)},
      {"a base after its user", {},
       doc(sys + R"(<modelType name="D" extends="B"><equations><equation>p = 3</equation></equations></modelType>)" +
           base)},
      {"extendsFrom with an override", {},
       doc(base + R"x(<modelType name="D" extendsFrom="B(p(initial = 5))"><variables><variable name="y"/></variables></modelType>)x" +
           sys)},
      {"a system and a type of one name", {},
       doc(base + R"(<modelType name="D" extends="B"/><system name="D"><instances><instance name="d" type="D"/></instances></system>)")},
      {"functions and a domain", {},
       doc("<functions>" + fn("f", "a", "2*a") + R"(</functions><domains><domain name="z"><discretization method="fd" intervals="3"/></domain></domains>)"
           R"(<modelType name="Rod"><variables><variable name="u" distribution="z"/><variable name="w"/></variables>)"
           R"(<equations><equation domain="z">Der(u) = f(u)</equation><equation>w = f(1)</equation></equations></modelType>)")},
      {"an unknown type midway", {},
       doc(base + R"(<modelType name="D" extends="B"><variables><variable name="y" type="Nope"/></variables></modelType>)" + sys)},
      {"partitions and a type declared later", {partitioned("S", "Later"), later}, ""},
      {"partitions on a base", {partitioned("B", "L"), leaf, derived}, ""},
      {"partitions reading a base in the set", {m, linked, n}, ""},
      {"plain declarations, alone and beside others", {},
       doc(R"(<modelType name="P"><parameters><parameter name="c" initial="1e300"/></parameters>)"
           R"(<variables><variable name="a" role="state" initial="-0"/><variable name="b"/>)"
           R"(<variable name="d" role="algebraic" initial="3"/></variables></modelType>)"
           R"(<modelType name="Q"><variables><variable name="a" initial="1"/><variable name="h" initial="c"/>)"
           R"(<variable name="f" array="2"/><variable name="g" description="text"/></variables></modelType>)")},
      {"instances and connections with their texts", {},
       doc(R"(<portTypes><portType name="Pin"><variables><portVariable name="v" portRole="potential"/>)"
           R"(<portVariable name="i" portRole="flow"/></variables></portType></portTypes>)"
           R"(<modelType name="R"><parameters><parameter name="r" default="1"/></parameters>)"
           R"(<ports><port name="p" portType="Pin"/><port name="n" portType="Pin"/></ports>)"
           R"(<equations><equation>p.v - n.v = r*p.i</equation></equations></modelType>)"
           R"(<system name="S"><instances><instance name="long_instance_name_a" type="R"><set path="r" value="2*3"/></instance>)"
           R"(<instance name="b" type="R" condition="1 > 0"/></instances>)"
           R"(<connections><connection from="long_instance_name_a.p" to="b.p"/>)"
           R"(<connection from="long_instance_name_a.n" to="b.n"/></connections></system>)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ast::Document d;
    if (c.text.empty()) {
      d.models = c.models;
    } else {
      d = parsed(c.text);
    }
    kivo_core::sink::Capture borrowed_notes;
    auto borrowed = resolve(d);
    // Copied out before the second capture opens, so the list holds just the notes of the borrowed
    // run.
    const std::vector<std::string> notes = borrowed_notes.lines();
    kivo_core::sink::Capture owned_notes;
    // The hand-over consumes its argument, so it gets a copy and `d` stays whole for the borrowed
    // set. The copy's remains are freed before the call returns, so the comparisons below also
    // read the owned set after its document is gone.
    ast::Document copy = d;
    auto owned = resolve_owned(std::move(copy));
    // Compared before the outcome is looked at, so rows that fail must print the same notes too.
    EXPECT_EQ(owned_notes.lines(), notes);
    ASSERT_EQ(owned.ok(), borrowed.ok());
    if (!borrowed.ok()) {
      EXPECT_EQ(debug_text(owned.error()), debug_text(borrowed.error()));
      continue;
    }
    EXPECT_EQ(digest(*owned), digest(*borrowed));
    // The loops below index both sets with one counter, so a difference in length has to end the
    // test here.
    ASSERT_EQ(owned->models.size(), borrowed->models.size());
    for (size_t i = 0; i < owned->models.size(); ++i) {
      EXPECT_EQ(owned->models[i].params, borrowed->models[i].params);
      EXPECT_EQ(owned->models[i].vars, borrowed->models[i].vars);
      EXPECT_EQ(owned->models[i].connections, borrowed->models[i].connections);
      EXPECT_EQ(owned->models[i].partitions, borrowed->models[i].partitions);
      const auto& oi = owned->models[i].instances;
      const auto& bi = borrowed->models[i].instances;
      ASSERT_EQ(oi.size(), bi.size());
      for (size_t k = 0; k < oi.size(); ++k) {
        EXPECT_EQ(oi[k].name, bi[k].name);
        EXPECT_EQ(oi[k].count, bi[k].count);
        EXPECT_EQ(oi[k].condition, bi[k].condition);
        ASSERT_EQ(oi[k].settings.size(), bi[k].settings.size());
        for (size_t j = 0; j < oi[k].settings.size(); ++j) {
          // Settings are matched by position, so their order counts as well. The expressions are
          // compared through their text.
          EXPECT_EQ(oi[k].settings[j].first, bi[k].settings[j].first);
          EXPECT_EQ(kivo_core::surface_expr::to_text(oi[k].settings[j].second),
                    kivo_core::surface_expr::to_text(bi[k].settings[j].second));
        }
      }
    }
  }
}

}  // namespace
}  // namespace kivo_hir
