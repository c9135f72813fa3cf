// Tests of the function reader: records read from small `function` elements,
// the extern, derivative and fd readers, and exact refusal texts.
#include "kivo_syntax/parser/functions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/test_support.hpp"

namespace kivo_syntax::parser::functions {
namespace {

using kivo_core::Span;
using test_support::load;
using test_support::root;

// The tree lives only in this call and is gone before the caller looks at the result. The record
// and the error must therefore own their text, since a field that only viewed the tree would
// dangle in each test that uses this helper.
Result<ast::FunctionDef, ParseError> read(const std::string& doc) {
  const auto tree = load(doc);
  return parse_function(root(tree));
}

// Expected trees go through the expression parser and `debug_text`, so cases compare structure and
// not the spacing of the source: the body ` x * x ` matches the expectation `x * x`. Text that
// does not parse throws, which makes a typing error in a table fail loudly.
std::string tree_of(const std::string& text) {
  auto e = expr::parse(text);
  if (!e.ok()) throw std::runtime_error("expected text does not parse: " + text);
  return kivo_core::surface_expr::debug_text(*e);
}

// An absent body yields the marker `none`, the same word the tables use for "no body expected".
std::string body_of(const ast::FunctionDef& f) {
  return f.body ? kivo_core::surface_expr::debug_text(*f.body) : "none";
}

// The span of the first occurrence of `element` (an opening tag text) in
// `doc`, up to the end of that element, given as the text that ends it.
Span span_in(const std::string& doc, const std::string& element, const std::string& closing) {
  // Both texts must occur in `doc`, because the results of `find` are used as they come.
  const size_t start = doc.find(element);
  // The search for the closing text begins at the element, as earlier elements may end the same
  // way. In `<a/><extern/>` the start is 4, the `/>` at 2 is passed over, the one at 11 is found,
  // and the exclusive end is 11 + 2 = 13.
  const size_t end = doc.find(closing, start) + closing.size();
  return Span{static_cast<uint32_t>(start), static_cast<uint32_t>(end)};
}

// "start:end" of the first element named `name` in `doc`, read from the
// XML tree.
std::string span_text(const std::string& doc, const std::string& name) {
  const auto tree = load(doc);
  // The list works as a queue: nodes leave at the front and children join at the back. The walk
  // thus goes level by level, and with several elements of one name the shallowest wins, then the
  // leftmost. The nodes refer to `tree`, which has to stay alive for the whole walk.
  std::vector<xml::Node> todo{root(tree)};
  while (!todo.empty()) {
    const xml::Node n = todo.front();
    todo.erase(todo.begin());
    // The name is compared exactly as written, so the case that refuses `<FD>` has to ask for `FD`
    // and not `fd`.
    if (n.local_name() == name) return std::to_string(n.start()) + ":" + std::to_string(n.end());
    for (xml::Node k : n.element_children()) todo.push_back(k);
  }
  // A name that matches nothing ends the test here, so a wrong element name in a table cannot turn
  // into a made-up position.
  throw std::runtime_error("no element " + name);
}

TEST(ParseFunction, ReadsTheWholeRecord) {
  // The record has no blanks between elements and starts at offset 0, which the span checks below
  // rely on. Odd spellings are mixed in on purpose of coverage: a `<note/>` among the inputs,
  // `ffi="C"`, `threadSafe="TRUE"` and `order="+2"`.
  const std::string doc =
      R"(<function name="cp" kind="External" evaluator="native" returns="SpecificHeat">)"
      R"(<inputs><input name="T" type="Temperature" unit="K"/><note/><input name="p"/></inputs>)"
      R"(<outputs><output name="c"/></outputs><locals><local name="t1"/></locals>)"
      R"(<extern ffi="C" library="libprops.so" symbol="cp_tp" threadSafe="TRUE"/>)"
      R"(<derivative mode="analytic"><partial wrt="T">2*T</partial>)"
      R"(<zeroDerivative wrt="p"/><derivativeSymbol symbol="dcp" order="+2"/></derivative>)"
      R"(<fd step="1e-4" relative="0"/></function>)";
  auto r = read(doc);
  ASSERT_TRUE(r.ok()) << to_text(r.error());
  const ast::FunctionDef& f = *r;
  EXPECT_EQ(f.name, "cp");
  EXPECT_EQ(f.kind, ast::FunctionKind::External);
  EXPECT_EQ(f.evaluator, std::optional<std::string>("native"));
  EXPECT_EQ(f.returns, std::optional<std::string>("SpecificHeat"));
  EXPECT_EQ(f.input_names, (std::vector<std::string>{"T", "p"}));
  ASSERT_EQ(f.inputs.size(), 2u);
  EXPECT_EQ(f.inputs[0].type, std::optional<std::string>("Temperature"));
  EXPECT_EQ(f.inputs[0].unit, std::optional<std::string>("K"));
  // An attribute that is not written stays unset, which callers can tell apart from one written
  // with no text.
  EXPECT_EQ(f.inputs[1].type, std::nullopt);
  EXPECT_EQ(f.output_names, (std::vector<std::string>{"c"}));
  EXPECT_EQ(f.local_names, (std::vector<std::string>{"t1"}));
  EXPECT_EQ(body_of(f), "none");
  ASSERT_TRUE(f.extern_decl.has_value());
  // The binding name is stored in its comparison form, so `C` in the document reads back as `c`.
  EXPECT_EQ(f.extern_decl->ffi, "c");
  EXPECT_EQ(f.extern_decl->library, "libprops.so");
  EXPECT_EQ(f.extern_decl->symbol, "cp_tp");
  EXPECT_TRUE(f.extern_decl->thread_safe);
  EXPECT_EQ(f.extern_decl->span, span_in(doc, "<extern", "/>"));
  ASSERT_TRUE(f.derivative.has_value());
  EXPECT_EQ(f.derivative->mode, ast::DerivMode::Analytic);
  ASSERT_EQ(f.derivative->partials.size(), 1u);
  EXPECT_EQ(f.derivative->partials[0].first, "T");
  EXPECT_EQ(kivo_core::surface_expr::debug_text(f.derivative->partials[0].second), tree_of("2*T"));
  EXPECT_EQ(f.derivative->zero_wrt, (std::vector<std::string>{"p"}));
  ASSERT_EQ(f.derivative->symbols.size(), 1u);
  EXPECT_EQ(f.derivative->symbols[0].symbol, "dcp");
  // A leading plus sign is accepted, so `+2` reads as 2.
  EXPECT_EQ(f.derivative->symbols[0].order, 2u);
  EXPECT_EQ(f.derivative->symbols[0].span, span_in(doc, "<derivativeSymbol", "/>"));
  // The blank after `<derivative` keeps the search from matching `<derivativeSymbol`, and the long
  // closing tag makes the span cover the children too.
  EXPECT_EQ(f.derivative->span, span_in(doc, "<derivative ", "</derivative>"));
  ASSERT_TRUE(f.fd.has_value());
  // Exact equality is intended: the reader must turn the text `1e-4` into the same double as the
  // literal, without a rounding detour.
  EXPECT_EQ(f.fd->step, 1e-4);
  EXPECT_FALSE(f.fd->relative);
  // `parse_function` gets only the element and no directory, so it leaves this field unset.
  EXPECT_EQ(f.source_dir, std::nullopt);
  // The function is the root element, so its span runs from 0 to the full length of the document.
  EXPECT_EQ(f.span, (Span{0, static_cast<uint32_t>(doc.size())}));
}

TEST(ParseFunction, ChildrenAndTheirOrder) {
  struct Case {
    std::string name;
    std::string doc;
    std::string inputs;   // input names joined by spaces
    std::string outputs;  // output names joined by spaces
    std::string body;     // expected body text, or "none"
    ast::FunctionKind kind;
  };
  // The rows fix how children combine. Body and algorithm share one slot and the later one wins,
  // while name lists grow across repeated sections. Element names match in any case
  // (`<Inputs><INPUT/>`), but `<input>` counts only inside an inputs section, and `<param>` there
  // is passed over. An algorithm is lowered to one expression, here written `(x)+1` for the
  // assignment `y = x+1`.
  const std::vector<Case> cases = {
      {"no attributes and no children", "<function/>", "", "", "none", ast::FunctionKind::Pure},
      {"body text", "<function><inputs><input name='x'/></inputs><body> x * x </body></function>",
       "x", "", "x * x", ast::FunctionKind::Pure},
      {"a later algorithm replaces the body",
       "<function><body>1</body><algorithm><return value='2'/></algorithm></function>", "", "", "2",
       ast::FunctionKind::Pure},
      {"a later body replaces the algorithm",
       "<function><algorithm><return value='2'/></algorithm><body>3</body></function>", "", "", "3",
       ast::FunctionKind::Pure},
      {"name lists accumulate over sections, names may be absent",
       "<function><inputs><input name='a'/></inputs><outputs><output/></outputs>"
       "<Inputs><INPUT name='b'/></Inputs><outputs><output name='y'/></outputs></function>",
       "a b", " y", "none", ast::FunctionKind::Pure},
      {"an input outside inputs is ignored",
       "<function><input name='x'/><inputs><param name='z'/></inputs></function>", "", "", "none",
       ast::FunctionKind::Pure},
      {"an algorithm sees the inputs and outputs declared before it",
       "<function><inputs><input name='x'/></inputs><outputs><output name='y'/></outputs>"
       "<algorithm><assign name='y' value='x+1'/></algorithm></function>",
       "x", "y", "(x)+1", ast::FunctionKind::Pure},
      {"kind in any spelling", "<function kind='EXTERNAL'/>", "", "", "none",
       ast::FunctionKind::External},
      {"other kinds are pure", "<function kind='native'/>", "", "", "none",
       ast::FunctionKind::Pure},
      {"unknown children are skipped", "<function><note/><annotation x='1'/></function>", "", "",
       "none", ast::FunctionKind::Pure},
  };
  // The separator depends on the index, so a nameless entry remains visible: an empty name
  // followed by `y` gives ` y`, with a leading blank.
  auto joined = [](const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(c.doc);
    // The fatal check guards the dereferences below. It also leaves the whole test function, so
    // the rows after a failing one are not run.
    ASSERT_TRUE(r.ok()) << to_text(r.error());
    EXPECT_EQ(joined(r->input_names), c.inputs);
    // The two input lists are filled in step, one entry each per input, so an index into one is
    // valid for the other.
    EXPECT_EQ(r->inputs.size(), r->input_names.size());
    EXPECT_EQ(joined(r->output_names), c.outputs);
    // `none` is a marker and not expression text, so it must not reach `tree_of`.
    EXPECT_EQ(body_of(*r), c.body == "none" ? "none" : tree_of(c.body));
    EXPECT_EQ(r->kind, c.kind);
    // No row declares an extern, a derivative or an fd element, so none of these may appear by
    // default.
    EXPECT_FALSE(r->extern_decl || r->derivative || r->fd);
  }
}

TEST(ParseFunction, ExternBindings) {
  struct Case {
    std::string element;
    std::string ffi;
    std::string library;
    bool thread_safe;
  };
  // A missing `threadSafe` means true, but once written only `1` and `true` in any case count as
  // true. The value is not trimmed, so `true ` with a trailing blank is false, as is an empty one.
  // The `ffi` value loses case, underscores and hyphens: `C_Plus-Plus` becomes `cplusplus`. With
  // two extern elements the later one is kept.
  const std::vector<Case> cases = {
      {"<extern/>", "c", "", true},
      {"<extern ffi='C_Plus-Plus' library='a.so' threadSafe='1'/>", "cplusplus", "a.so", true},
      {"<extern threadSafe='TrUe'/>", "c", "", true},
      {"<extern threadSafe='yes'/>", "c", "", false},
      {"<extern threadSafe='0'/>", "c", "", false},
      {"<extern threadSafe='true '/>", "c", "", false},
      {"<extern threadSafe=''/>", "c", "", false},
      {"<extern library='first.so'/><extern library='second.so' threadSafe='false'/>", "c",
       "second.so", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    // The wrapper has no `kind` attribute, which shows that a binding is read whatever kind the
    // function has.
    auto r = read("<function>" + c.element + "</function>");
    ASSERT_TRUE(r.ok()) << to_text(r.error());
    ASSERT_TRUE(r->extern_decl.has_value());
    EXPECT_EQ(r->extern_decl->ffi, c.ffi);
    EXPECT_EQ(r->extern_decl->library, c.library);
    EXPECT_EQ(r->extern_decl->thread_safe, c.thread_safe);
  }
}

TEST(ParseFunction, DerivativeDeclarations) {
  struct Case {
    std::string element;
    ast::DerivMode mode;
    std::string partials;  // "wrt=tree" items joined by "; "
    std::string zero_wrt;
    std::string orders;
  };
  // An absent or unknown mode reads as opaque, and `partial` is not a mode name. In a partial, an
  // `<equation>` child takes precedence over the text around it, so `3 <equation>2*x</equation>`
  // reads as `2*x`. Entries without `wrt` are kept under an empty name. A symbol without `order`
  // gets 1, and 4294967295 is the highest order accepted.
  const std::vector<Case> cases = {
      {"<derivative/>", ast::DerivMode::Opaque, "", "", ""},
      {"<derivative mode='FD'/>", ast::DerivMode::Fd, "", "", ""},
      {"<derivative mode='partial'/>", ast::DerivMode::Opaque, "", "", ""},
      {"<derivative mode='bogus'/>", ast::DerivMode::Opaque, "", "", ""},
      {"<derivative mode='Analytic'><partial wrt='x'>3 <equation>2*x</equation></partial>"
       "<partial>1</partial></derivative>",
       ast::DerivMode::Analytic, "x=" + tree_of("2*x") + "; =" + tree_of("1"), "", ""},
      {"<derivative><noDerivative wrt='a'/><zero_derivative wrt='b'/><noDerivative/>"
       "</derivative>",
       ast::DerivMode::Opaque, "", "a b ", ""},
      {"<derivative><derivativeSymbol order='3'/><derivativeSymbol/>"
       "<derivativeSymbol order='4294967295'/></derivative>",
       ast::DerivMode::Opaque, "", "", "3 1 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    // An extern is added to each row because a derivative without one is refused before any of its
    // details could be checked.
    auto r = read("<function><extern/>" + c.element + "</function>");
    ASSERT_TRUE(r.ok()) << to_text(r.error());
    ASSERT_TRUE(r->derivative.has_value());
    const ast::DerivDecl& d = *r->derivative;
    EXPECT_EQ(d.mode, c.mode);
    std::string partials, zero, orders;
    // Testing the text built so far is enough for the separator here, since each item contains at
    // least `=` and the text is never empty after the first.
    for (const auto& [wrt, e] : d.partials)
      partials +=
          (partials.empty() ? "" : "; ") + wrt + "=" + kivo_core::surface_expr::debug_text(e);
    // Here an item may itself be empty, so the separator goes by index: `a`, `b` and an empty name
    // give `a b ` with a trailing blank.
    for (size_t i = 0; i < d.zero_wrt.size(); ++i) zero += (i ? " " : "") + d.zero_wrt[i];
    for (size_t i = 0; i < d.symbols.size(); ++i)
      orders += (i ? " " : "") + std::to_string(d.symbols[i].order);
    EXPECT_EQ(partials, c.partials);
    EXPECT_EQ(zero, c.zero_wrt);
    EXPECT_EQ(orders, c.orders);
  }
}

TEST(ParseFunction, FiniteDifferenceSettings) {
  struct Case {
    std::string element;
    double step;
    bool relative;
  };
  // The defaults are a step of 1e-6 and relative on. Steps may start with a plus sign or a point
  // and may end with a point, so `+.5` is 0.5 and `7.` is 7. A second fd element replaces the
  // first.
  const std::vector<Case> cases = {
      {"<fd/>", 1e-6, true},
      {"<fd step='2.5e-3' relative='TRUE'/>", 2.5e-3, true},
      {"<fd step='+.5' relative='no'/>", 0.5, false},
      {"<fd step='7.' relative='1'/>", 7.0, true},
      {"<fd step='1'/><fd step='2'/>", 2.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    // Unlike a derivative, an fd element is accepted without an extern.
    auto r = read("<function>" + c.element + "</function>");
    ASSERT_TRUE(r.ok()) << to_text(r.error());
    ASSERT_TRUE(r->fd.has_value());
    EXPECT_EQ(r->fd->step, c.step);
    EXPECT_EQ(r->fd->relative, c.relative);
  }
}

TEST(ParseFunction, RefusalsCarryTheExactText) {
  const std::string equation_hint =
      " — write the expression only (e.g. `x * x`), not an equation `y = …`";
  // The shared endings are spelled out in full rather than taken from the reader, so a change of
  // wording there fails here and has to be made in both places.
  const std::string deriv_tail =
      " without an <extern> — the derivative model is only meaningful on the `extern` form "
      "(basic XSD xs:choice: <body> | extern+derivative+fd | <algorithm>); a <body>/<algorithm> "
      "function must not also declare a derivative, because the engine drops non-extern "
      "derivative declarations (docs/design/xsd-semantic-adjudication.md §3)";
  const std::string step_tail =
      " is not a finite-difference step: give a finite number above 0 (e.g. `1e-6`), or leave "
      "`step` out for the default 1e-6";
  const std::string order_tail =
      " is not a derivative order: give a whole number from 1 to 4294967295, or leave `order` "
      "out for order 1";
  // 25 repeats of the four characters `x + ` make 100, and the missing last operand makes the body
  // unreadable. Cutting at 60 keeps exactly 15 repeats, so the quoted text ends in a blank right
  // before the ellipsis.
  const std::string hundred = [] {
    std::string s;
    for (int i = 0; i < 25; ++i) s += "x + ";
    return s;  // 100 characters, the last + dangles
  }();
  struct Case {
    std::string name;
    std::string element;  // local name of the refused element; empty when none
    std::string doc;
    std::string text;  // "@@" stands for the span of that element
  };
  // Quoted names are escaped, while body text is shown with each run of whitespace as one blank.
  // An external `kind` does not replace the extern element. Numbers are tested at their edges:
  // 4294967296 is one more than 32 bits hold, `1e999` overflows a double to infinity, and a step
  // with a leading blank is refused because it is not trimmed.
  const std::vector<Case> cases = {
      {"body written as an equation", "body",
       R"(<function name="sq"><body>y = x*x</body></function>)",
       "expression: <function name=\"sq\"> <body> at @@ is not a right-hand-side expression: "
       "unexpected character '='; <body> text = y = x*x" +
           equation_hint},
      {"long body cut to 60 characters", "body",
       "<function name=\"f\"><body>" + hundred + "</body></function>",
       "expression: <function name=\"f\"> <body> at @@ is not a right-hand-side expression: "
       "empty expression; <body> text = " +
           hundred.substr(0, 60) + "…" + equation_hint},
      {"body over several lines shown on one", "body",
       "<function name='a\"b\\c'><body>\n  x +\n\t*\n</body></function>",
       "expression: <function name=\"a\\\"b\\\\c\"> <body> at @@ is not a right-hand-side "
       "expression: empty expression; <body> text = x + *" +
           equation_hint},
      {"derivative without extern", "derivative",
       R"(<function name="g"><body>1</body><derivative mode="fd"/></function>)",
       "<function name=\"g\"> declares <derivative> at @@" + deriv_tail},
      {"derivative of an external function without extern", "derivative",
       R"(<function kind="external"><derivative/></function>)",
       "<function name=\"\"> declares <derivative> at @@" + deriv_tail},
      {"algorithm failures pass through", "",
       R"(<function name="h"><algorithm><assign name="y" value="1"/></algorithm></function>)",
       "algorithm has no `<return>` and no output assignment"},
      {"refused algorithm statement names the function", "for",
       R"(<function name="h"><algorithm><for var="i" range="1:"/></algorithm></function>)",
       "invalid <for 'h'> at @@ — range=\"1:\" is not `lower:upper` with two whole numbers "
       "(e.g. `1:10`); a loop whose range cannot be read is refused rather than dropped with its "
       "body"},
      {"partial that is not an expression", "partial",
       R"(<function name="k"><extern/><derivative><partial wrt="x">2 *</partial></derivative></function>)",
       "invalid <partial 'k'> at @@ — the derivative with respect to \"x\" is not an "
       "expression: empty expression; <partial> text = 2 * — write the partial derivative as an "
       "expression of the inputs (e.g. `2 * x`)"},
      {"partial without any text", "partial",
       R"(<function name="k"><extern/><derivative><partial wrt="x"/></derivative></function>)",
       "invalid <partial 'k'> at @@ — the derivative with respect to \"x\" is not an "
       "expression: empty expression; <partial> text =  — write the partial derivative as an "
       "expression of the inputs (e.g. `2 * x`)"},
      {"step that does not read", "fd", R"(<function name="m"><fd step="abc"/></function>)",
       "invalid <fd 'm'> at @@ — step=\"abc\"" + step_tail},
      {"empty step", "fd", R"(<function name="m"><fd step=""/></function>)",
       "invalid <fd 'm'> at @@ — step=\"\"" + step_tail},
      {"zero step", "fd", R"(<function name="m"><fd step="0.0"/></function>)",
       "invalid <fd 'm'> at @@ — step=\"0.0\"" + step_tail},
      {"negative step", "fd", R"(<function name="m"><fd step="-1e-6"/></function>)",
       "invalid <fd 'm'> at @@ — step=\"-1e-6\"" + step_tail},
      {"infinite step", "FD", R"(<function name="m"><FD step="inf"/></function>)",
       "invalid <FD 'm'> at @@ — step=\"inf\"" + step_tail},
      {"step not a number", "fd", R"(<function name="m"><fd step="NaN"/></function>)",
       "invalid <fd 'm'> at @@ — step=\"NaN\"" + step_tail},
      {"step overflowing to infinity", "fd", R"(<function name="m"><fd step="1e999"/></function>)",
       "invalid <fd 'm'> at @@ — step=\"1e999\"" + step_tail},
      {"step with blanks", "fd", R"(<function name="m"><fd step=" 1e-6"/></function>)",
       "invalid <fd 'm'> at @@ — step=\" 1e-6\"" + step_tail},
      {"negative order", "derivativeSymbol",
       R"(<function name="n"><extern/><derivative><derivativeSymbol order="-1"/></derivative></function>)",
       "invalid <derivativeSymbol 'n'> at @@ — order=\"-1\"" + order_tail},
      {"order zero", "derivativeSymbol",
       R"(<function name="n"><extern/><derivative><derivativeSymbol order="0"/></derivative></function>)",
       "invalid <derivativeSymbol 'n'> at @@ — order=\"0\"" + order_tail},
      {"order beyond 32 bits", "derivativeSymbol",
       R"(<function name="n"><extern/><derivative><derivativeSymbol order="4294967296"/></derivative></function>)",
       "invalid <derivativeSymbol 'n'> at @@ — order=\"4294967296\"" + order_tail},
      {"order that does not read", "derivativeSymbol",
       R"(<function name="n"><extern/><derivative><derivativeSymbol order="two"/></derivative></function>)",
       "invalid <derivativeSymbol 'n'> at @@ — order=\"two\"" + order_tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(c.doc);
    // The error may be read only after this check has shown that there is one.
    ASSERT_FALSE(r.ok());
    std::string want = c.text;
    // The position is computed from the document, so a row can be edited without recounting
    // offsets. Only the first mark is replaced, so a text may hold one at most. Rows without a
    // mark never call `span_text`, which would throw on their empty element name.
    if (const size_t at = want.find("@@"); at != std::string::npos)
      want.replace(at, 2, span_text(c.doc, c.element));
    EXPECT_EQ(to_text(r.error()), want);
  }
}

TEST(CollectFunctions, AppendsFunctionChildren) {
  struct Case {
    std::string name;
    std::string section;
    std::string names;  // names read, joined by spaces
    bool ok;
  };
  // `Function` matches because names are compared without regard to case, but `func` is a
  // different name and is skipped. In the second row the body `=` is refused, so `a` stays in the
  // list and `c` is never reached.
  const std::vector<Case> cases = {
      {"function children in order",
       "<functions><function name='a'/><note/><Function name='b'/><func name='c'/></functions>",
       "a b", true},
      {"a failure keeps the functions before it",
       "<functions><function name='a'/><function><body>=</body></function>"
       "<function name='c'/></functions>",
       "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tree = load(c.section);
    std::vector<ast::FunctionDef> out;
    auto r = collect_functions(root(tree), out);
    // This check is not fatal, because the list is inspected after a failure as well as after a
    // success.
    EXPECT_EQ(r.ok(), c.ok);
    std::string names;
    for (size_t i = 0; i < out.size(); ++i) names += (i ? " " : "") + out[i].name;
    EXPECT_EQ(names, c.names);
  }
}

}  // namespace
}  // namespace kivo_syntax::parser::functions
