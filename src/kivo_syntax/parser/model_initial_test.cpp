// Tests of the initial-value, settings and initialisation-procedure readers:
// the records read, the system scope rule and the exact refusals.
#include "kivo_syntax/parser/model_initial.hpp"
#include "kivo_syntax/parser/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/span.hpp"
#include "kivo_core/surface_expr.hpp"

namespace kivo_syntax::parser::model {
namespace {

using kivo_core::surface_expr::to_text;
using test_support::load;
using test_support::root;

// Prints a missing value as "-", so it cannot be confused with a stored 0. Numbers take fmt's
// shortest form: 1e-3 shows as 0.001.
std::string opt_text(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : "-"; }

// Flattens the three lists the readers fill into one line, in the fixed order initial, sets,
// procedures, with "; " between records. The expected texts below depend on this exact layout, so
// a change to a format string here means changing them too.
std::string dump(const ast::Model& m) {
  std::string out;
  const auto add = [&](const std::string& s) { out += (out.empty() ? "" : "; ") + s; };
  for (const ast::InitialAssign& a : m.initial) {
    add(fmt::format("initial ({}|{}|{})", a.instance, to_text(a.lhs), to_text(a.rhs)));
  }
  for (const ast::SetAssign& s : m.sets) {
    // A present unit is quoted, so an empty one shows as '' and a missing one as "-".
    add(fmt::format("set ({}|{}|{}|{})", s.instance, s.path, s.unit ? "'" + *s.unit + "'" : "-",
                    to_text(s.value)));
  }
  for (const kivo_core::InitProcedure& p : m.init_procedures) {
    std::string s = fmt::format("proc '{}'{} uses[", p.name, p.default_ ? " default" : "");
    for (const auto& [unit, proc] : p.uses) s += " " + unit + "/" + proc;
    s += " ] actions[";
    for (const kivo_core::InitAction& a : p.actions) {
      // The slots are value, path, to and choice. Unused ones stay visible as empty text, so a
      // value read into the wrong field changes the dump: a replace from c to d with -2 must print
      // as replace(-2|c|d|).
      s += fmt::format(" {}({}|{}|{}|{})", a.op, opt_text(a.value), a.path, a.to, a.choice);
    }
    s += " ] steps[";
    for (const auto& step : p.steps) {
      s += " {";
      for (const kivo_core::InitRevert& r : step) {
        // Entries from moveTo and jumpTo have no op and print with nothing before the parenthesis,
        // as in (1|p||move); the "|move" suffix marks the moveTo ones.
        s += fmt::format(" {}({}|{}|{}{})", r.op, opt_text(r.value), r.path, r.unit,
                         r.move_to ? "|move" : "");
      }
      s += " }";
    }
    add(s + " ]");
  }
  return out;
}

struct Case {
  std::string_view doc;
  // The dump of the model read, or the error text; {0} stands for "S:E" of
  // the first element from `begin` to the first `end` after it.
  std::string_view want;
  std::string_view begin = "";
  std::string_view end = "/>";
};

// Runs each case on a fresh model, so no records carry over from one case to the next. The reader
// is a parameter with the shape (Node, Model&), which read_sets and read_init_procedures fit
// directly.
void run(const std::vector<Case>& cases, const std::function<Result<void, ParseError>(Node, ast::Model&)>& read) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string want(c.want);
    // Without a `begin` the wanted text is compared literally and never passed to fmt. Dumps of
    // procedures rely on this, since their steps are printed in braces that fmt would take for
    // placeholders.
    if (!c.begin.empty()) {
      const size_t s = c.doc.find(c.begin);
      // When `begin` is not found, npos is carried into e, so the single check below catches
      // either missing needle. It throws because the case itself is then malformed, which is
      // different from a reader giving a wrong result.
      const size_t e = s == std::string_view::npos ? s : c.doc.find(c.end, s);
      if (e == std::string_view::npos) throw std::logic_error("needle not in test document");
      // The span runs from the first character of `begin` to just past the last of `end`. In the
      // system case with two scopes, the second starts at offset 30 and its `</scope>` at 63, so
      // the span covers 30 to 71.
      want = fmt::format(fmt::runtime(want),
                         kivo_core::span::text(kivo_core::Span::from_offsets(s, e + c.end.size())));
    }
    const xml::Tree t = load(c.doc);
    ast::Model m;
    const auto r = read(root(t), m);
    // After a refusal only the error text is compared; whatever the reader had already appended to
    // the model is not looked at.
    EXPECT_EQ(r.ok() ? dump(m) : to_text(r.error()), want);
  }
}

// This text goes through fmt in run, which replaces {0} with the scope's span, so any other brace
// added to it would have to be doubled.
const std::string kSystemScope =
    "missing required attribute `instance` on <initial><scope> at {0} — 一个 system 的每个 "
    "<initial><scope> 都必须点名它作用的实例（规范 XSD `SystemType/initial/scope` 把 `instance` "
    "标成 required）；省略它并不是「作用于本 system 自身」——该展开语义不存在。请显式写 "
    "`instance=\"…\"`，值取本 system `<instances>` 里的一个实例名。（modelType 级的 "
    "<initial><scope> 确实可省，不受此限。）";

TEST(ModelInitialRead, InitialSections) {
  // Binds the model kind, the third argument of read_initial, to give the two-argument reader that
  // run expects.
  const auto as = [](ast::ModelKind kind) {
    return [kind](Node n, ast::Model& m) { return read_initial(n, m, kind); };
  };
  // In a model type a scope may leave out its instance; blank or empty
  // equations add nothing; the instance is stored untrimmed.
  run({{R"(<initial><scope><equation>x = 1</equation><equation/><equation>  </equation><note>y = 2</note></scope><other/><Scope instance=" u "><Equation>y = 2*z</Equation></Scope><scope instance="  "><equation>w = 0</equation></scope></initial>)",
        "initial (|x|1); initial ( u |y|(2 * z)); initial (|w|0)"},
       {R"(<initial><scope><equation>x =</equation></scope></initial>)",
        "expression: empty expression (text=\"x =\")"}},
      as(ast::ModelKind::Leaf));
  // The needle `<scope>` with its closing bracket skips the first scope, which has an attribute,
  // and finds the second. The blank instance in the next case is refused just like a missing one.
  run({{R"(<initial><scope instance="u"><equation>x = 1</equation></scope></initial>)",
        "initial (u|x|1)"},
       {R"(<initial><scope instance="u"/><scope><equation>x = 1</equation></scope></initial>)",
        kSystemScope, "<scope>", "</scope>"},
       {R"(<initial><scope instance=" "><equation>x = 1</equation></scope></initial>)",
        kSystemScope, "<scope", "</scope>"},
       // The scope is refused before its equations are read.
       {R"(<initial><scope><equation>x =</equation></scope></initial>)", kSystemScope, "<scope",
        "</scope>"}},
      as(ast::ModelKind::System));
}

TEST(ModelInitialRead, SetsSections) {
  // The scope without an instance is accepted here, and `SET` is read as `set`. The refusals are
  // for a missing value, a missing path and an incomplete expression; they carry no position, so
  // these cases need no needles.
  run({{R"(<sets><scope instance="u"><set path="a.b" value="2" unit="kW"/><set path="c" value="x+1" unit=""/><note path="n" value="1"/></scope><scope><SET path="d" value="3"/></scope><other/></sets>)",
        "set (u|a.b|'kW'|2); set (u|c|''|(x + 1)); set (|d|-|3)"},
       {R"(<sets><scope><set path="a"/></scope></sets>)", "missing required attribute 'value'"},
       {R"(<sets><scope><set value="1"/></scope></sets>)", "missing required attribute 'path'"},
       {R"(<sets><scope><set path="a" value="1 +"/></scope></sets>)",
        "expression: <set path=\"a\" value=\"1 +\">: expression parse error: empty expression"}},
      read_sets);
}

// Builds the wanted refusal in two passes. The doubled braces come out of this format call as {0},
// which run then fills with the span. The element name must be spelled as in the document, hence
// "Replace" with a capital below.
std::string refused(std::string_view proc, std::string_view element, std::string_view value) {
  return fmt::format(
      "invalid <initialisationProcedure '{}'> at {{0}} — <{} value=\"{}\"> is not a number; the "
      "accepted form is a decimal literal such as `1`, `-0.5` or `1e-3` (dropping it would "
      "silently leave the value unset)",
      proc, element, value);
}

TEST(ModelInitialRead, InitialisationProcedures) {
  const std::string bad_set = refused("warm", "set", "abc");
  const std::string bad_replace = refused("", "Replace", "");
  const std::string bad_target = refused("p", "target", "nan");
  // The first case covers what is dropped and what is kept: the unit without a name and the empty
  // moveTo leave no trace, while the empty `next` still prints as { }. In the last case the needle
  // includes path="b", because the refusal must point at the second target and not at the valid
  // one before it.
  run({{R"(<initialisationProcedures><initialisationProcedure name="warm" default="true"><start><set path="a.x" value="1e-3"/><assign path="b"/><replace from="c" to="d" value="-2"/><selector path="m" value="on"/><note path="n"/></start><use><unit name="u1" procedure="cold"/><unit procedure="x"/><unit name="u2"/><other name="o"/></use><next><advance unit="u1"/><complete/><moveTo><t path="p" value="1"/><t path="q"/><t value="inf"/></moveTo><jumpTo><t path="r" value="0"/></jumpTo><moveTo/></next><next/><other/></initialisationProcedure><note/></initialisationProcedures>)",
        "proc 'warm' default uses[ u1/cold u2/ ] actions[ set(0.001|a.x||) assign(-|b||) "
        "replace(-2|c|d|) selector(-|m||on) ] steps[ { advance(-||u1) complete(-||) (1|p||move) "
        "(-|q||move) (inf|||move) (0|r|) } { } ]"},
       // Only the exact text true makes a default procedure.
       {R"(<initialisationProcedures><initialisationProcedure default="True"/><initialisation_procedure name="b" default="true "/><InitialisationProcedure name="c"/></initialisationProcedures>)",
        "proc '' uses[ ] actions[ ] steps[ ]; proc 'b' uses[ ] actions[ ] steps[ ]; proc 'c' "
        "uses[ ] actions[ ] steps[ ]"},
       // A value that is present must be a number.
       {R"(<initialisationProcedures><initialisationProcedure name="warm"><start><set path="a" value="abc"/></start></initialisationProcedure></initialisationProcedures>)",
        bad_set, "<set"},
       {R"(<initialisationProcedures><initialisationProcedure><start><Replace from="a" value=""/></start></initialisationProcedure></initialisationProcedures>)",
        bad_replace, "<Replace"},
       {R"(<initialisationProcedures><initialisationProcedure name="p"><next><jumpTo><target path="a" value="1"/><target path="b" value="nan"/></jumpTo></next></initialisationProcedure></initialisationProcedures>)",
        bad_target, "<target path=\"b\""}},
      read_init_procedures);
}

}  // namespace
}  // namespace kivo_syntax::parser::model
