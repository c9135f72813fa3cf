// Tests of the resolution errors: every message text byte for byte, the
// order of repeated placeholders, and the diagnostic form.
#include "kivo_hir/errors.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo_hir {
namespace {

// Builds resolution errors by hand and compares their printed forms with literal text, so no
// document is parsed or resolved here. The first test walks a table with one row per alternative
// of the error variant and holds to_text and the fmt formatter to the same wording. The second
// checks debug_text, the form that names the alternative and its fields, on a selection of errors.
// The last passes large numbers to show that the digits come out bare. The tests share no state,
// so they can run in any order.
struct MessageCase {
  // Label for the failure trace. It is not compared with the error, so a misspelt label would go
  // unnoticed; the row's position is what ties it to an alternative.
  const char* variant;
  // Rows give a concrete alternative such as HirError::UnknownModel, which converts implicitly to
  // HirError and so selects the index held in `v`.
  HirError error;
  // Held as std::string so that the comparisons below look at length and bytes, not at pointers.
  std::string want;
};

// A change to a message's wording must be made in this table too, down to spaces, backticks and
// the non-ASCII dashes and ellipses, because the comparison is exact.
TEST(HirErrorTest, EveryVariantPrintsItsMessage) {
  // The raw strings end at `)m"`, so quotes, parentheses and backticks in a message need no
  // escaping. A message that itself ends in a parenthesis therefore shows two: the UnknownCarrier
  // row closes with `))m"`, where the first belongs to the text and the second to the literal.
  // Arguments follow the order of the fields, not of the sentence: BadArity{"f", 3, 2} prints
  // "takes 2 argument(s), got 3". Fields of one row hold different values so that a swapped
  // placeholder changes the text.
  const std::vector<MessageCase> cases = {
      {"UnknownModel", HirError::UnknownModel{"Pump"},
       R"m(unknown model-type 'Pump' (during HIR resolve): no `<modelType name="Pump">` is declared in the bound scope. Common causes: (a) typo / wrong case in the name; (b) the model is declared in a library that was not brought in via `<use lib="…">`; (c) the model is declared in another file that `<include>` / `-L` did not load. Fix: add a `<modelType name="Pump">` definition in `<modelTypes>`, or `<use lib="…">` the library that declares it, or check the spelling of 'Pump')m"},
      {"DomainDiscretization", HirError::DomainDiscretization{"no grid for x"},
       R"m(domain discretization error: no grid for x)m"},
      {"UnknownPortType", HirError::UnknownPortType{"Fluid"},
       R"m(unknown port-type 'Fluid' (during HIR resolve): no `<portType name="Fluid">` is declared in the bound scope. Common causes: (a) typo / wrong case; (b) the port-type lives in a library that was not brought in via `<use lib="…">`; (c) the `<port ref="Fluid">` was meant to be a `<type ref="…">`. Fix: declare a `<portType name="Fluid">`, or `<use lib="…">` the library that declares it, or fix the spelling)m"},
      {"UnknownCarrier", HirError::UnknownCarrier{"Fluid", "mdot"},
       R"m(carrier 'mdot' on port-type 'Fluid' (during HIR resolve) names no `portRole="flow"` variable of that port type. `carrier=` is only valid on a `portRole="stream"` variable and must name a flow variable declared in the same `<portType>`. Fix: point it at a flow variable of 'Fluid', or drop the attribute (only allowed when the port type has a single flow variable))m"},
      {"UnknownType", HirError::UnknownType{"Pressure"},
       R"m(unknown variable-type 'Pressure' (during HIR resolve): no `<type name="Pressure">` is declared in the bound scope (built-in types are: real, integer, boolean, string, complex). Common causes: (a) typo / wrong case in the name; (b) the type is declared in a library that was not brought in via `<use lib="…">`; (c) the user meant one of the built-in scalars. Fix: add a `<type name="Pressure">` definition in `<types>`, or `<use lib="…">` the library, or use a built-in)m"},
      {"UnknownPortSet", HirError::UnknownPortSet{"bus"},
       R"m(unknown port-set 'bus' (during HIR resolve): the name was not registered by the pre-scan over model ports. This is an internal invariant (every `<port port-set="bus">` is scanned before models are resolved); report it with the document that triggered it)m"},
      {"UnknownInstance", HirError::UnknownInstance{"valve1"},
       R"m(unknown instance 'valve1' (during HIR resolve): a `<fixed>`, `<free>`, or `<initial-selectors>` row names an instance the model does not declare. Fix: use the instance's `name=` as written in `<instances>`, or add the `<instance>`)m"},
      {"UnknownPath", HirError::UnknownPath{"a.b"},
       R"m(unknown member path 'a.b' (during HIR resolve): the path was not registered by the pre-scan over fixed/free/set/selector rows. This is an internal invariant; report it with the triggering document)m"},
      {"UnknownSelector", HirError::UnknownSelector{"v1", "mode", "Valve"},
       R"m(unknown selector 'mode' (during HIR resolve): `<initial-selectors>` targets instance 'v1' of type 'Valve', which declares no `<selector name="mode">`. Fix: use a selector declared in `<selectors>` of 'Valve', or check the spelling)m"},
      {"UnknownSelectorLabel", HirError::UnknownSelectorLabel{"v1", "mode", "open"},
       R"m(unknown selector label 'open' (during HIR resolve): `<initial-selectors>` sets selector 'mode' on instance 'v1', but 'open' is not one of its `<value>`s. Fix: use a label listed in `<values>` of that selector, or add `<value>open</value>`)m"},
      {"Unsupported", HirError::Unsupported{"<foreignObject> with empty `name=` cannot be resolved"},
       R"m(unsupported HIR construct: <foreignObject> with empty `name=` cannot be resolved — this construct is recognised by the parser but is not yet wired into HIR resolve. Fix: replace with a supported equivalent (see the spec index `kivo_syntax::Spec`), or open an issue quoting the message above)m"},
      {"UnknownExtends", HirError::UnknownExtends{"Base"},
       R"m(extends base 'Base' (during HIR resolve): no `<modelType name="Base">` is declared in the bound scope. Common causes: (a) typo / wrong case in the extends name; (b) the base lives in a library that was not brought in via `<use lib="…">`; (c) the base was declared further down in the document and forward-reference is not permitted. Fix: declare `<modelType name="Base">` before the derived model, or `<use lib="…">` the library, or fix the spelling)m"},
      {"BadExtendsMod", HirError::BadExtendsMod{"Base(p(k = 1), q)", "q"},
       R"m(extendsFrom entry `Base(p(k = 1), q)` (during HIR resolve): override `q` is malformed — want `member(key = <expr>)` pairs. A malformed override used to be silently dropped, so the base's default would quietly win — fix the spelling or remove the override)m"},
      {"Cycle", HirError::Cycle{"A"},
       R"m(extends cycle at 'A' (during HIR resolve): the chain of `<extends base="…">` references forms a cycle and can never close. Common causes: (a) `A extends B` and `B extends A`; (b) `A extends A` (self-extension); (c) a transitive cycle through a library. Fix: remove one of the `<extends>` edges to break the cycle, or rename one of the bases so the references no longer loop)m"},
      {"TypeCycle", HirError::TypeCycle{{"A", "B", "A"}},
       R"m(type containment cycle: A -> B -> A (during HIR resolve): a <modelType> contains an <instance> of itself, directly or through other types, so expansion can never terminate. Fix: break the cycle by giving the member a different type, or make it a sibling instance instead of a member)m"},
      {"Redeclare", HirError::Redeclare{"x", "Derived", "Base"},
       R"m(redeclare 'x' in 'Derived' has no matching declaration in base 'Base')m"},
      {"DuplicateFunction", HirError::DuplicateFunction{"f"},
       R"m(duplicate function 'f' (during HIR resolve): two `<function name="f">` declarations resolve to the same identity. Common causes: (a) the same `<function>` block was pasted twice; (b) a base model and a derived model both declare '<n>' and the derived one forgot to use `redeclare`. Fix: remove one of the duplicates, or set `redeclare="true"` on the derived `<function name="f">` to override the base)m"},
      {"BadArity", HirError::BadArity{"f", 3, 2},
       R"m(function 'f' takes 2 argument(s), got 3)m"},
      {"FunctionCycle", HirError::FunctionCycle{"g"},
       R"m(function call cycle at 'g' (during HIR resolve): the call graph of `<function>`s contains a cycle through 'g' and inlining would never terminate. Common causes: (a) mutual recursion that was intended to be iterative but forgot a `state` variable; (b) a call-back to itself via a typo. Fix: introduce a `<state>` / `<parameter>` to carry the iteration, or remove one of the call edges to break the cycle)m"},
      {"ExternalMissingExtern", HirError::ExternalMissingExtern{"ext"},
       R"m(function 'ext' is kind="external" but has no `<extern>` (spec §14.1: an external function must bind a C ABI symbol))m"},
      {"ExternalBadFfi", HirError::ExternalBadFfi{"ext", "rust"},
       R"m(function 'ext': `<extern ffi="rust">` — only `ffi="c"` is supported)m"},
      {"ExternalMissingAttr", HirError::ExternalMissingAttr{"f", "library"},
       R"m(function 'f': `<extern>` requires a non-empty `library`)m"},
      {"DerivativeUnknownWrt", HirError::DerivativeUnknownWrt{"f", "z"},
       R"m(function 'f': derivative `wrt="z"` is not an input)m"},
      {"PartitionReservedZero", HirError::PartitionReservedZero{},
       R"m([KIVO-P110] partition id 0 is reserved for unpartitioned systems; declared partitions must be 1-based)m"},
      {"PartitionUndeclared", HirError::PartitionUndeclared{"gen1", 7},
       R"m([KIVO-P110] instance `gen1` references undeclared partition 7; declare `<partition id="7" .../>` or assign a declared partition id)m"},
      {"LinkSamePartition", HirError::LinkSamePartition{"a.p", "b.p", 2},
       R"m([KIVO-P110] link `a.p` -> `b.p` joins the same partition 2; use `<connection>` within a partition and reserve `<crosslink>` for cross-partition boundaries)m"},
      {"LinkEndpointNotAnUnknown", HirError::LinkEndpointNotAnUnknown{"a.p", "b.p", "V"},
       R"m([KIVO-P110] link `a.p` -> `b.p` interface variable `V` is not an unknown of the system; bind the crosslink to a solved system variable)m"},
      {"BadConnKind", HirError::BadConnKind{"wire"},
       R"m(connection kind `wire` is not one of: connection (alias: connect), crosslink (alias: link))m"},
      {"BaseChainTooDeep", HirError::BaseChainTooDeep{"Top", "Root", 257, 256},
       R"m(base chain of 'Top' too deep (during HIR resolve): reaching base 'Root' makes the chain of `extends` / `extendsFrom` bases 257 levels deep, more than the 256 levels resolution follows. Fix: shorten the chain, for instance by merging intermediate model types into one)m"},
      {"DuplicateMember", HirError::DuplicateMember{"M", "variable", "x", 10, 40},
       R"m(variable 'x' declared twice in model 'M' (during HIR resolve): the declarations at byte offsets 10 and 40 of the document give two members one name, and they would become one. Fix: rename or remove one of them)m"},
      {"Internal", HirError::Internal{"a broken table"},
       R"m(internal error during HIR resolve: a broken table — this is a fault of the resolver, not of the document; report it with the document that triggered it)m"},
  };
  // Together with the index check in the loop, this proves that the table covers each alternative
  // exactly once: equal counts and row i holding alternative i leave no room for a gap or a
  // repeat. Adding an alternative to HirError without a row here stops the test at this point,
  // before the rows are compared.
  ASSERT_EQ(cases.size(), std::variant_size_v<HirError::Variant>);
  // Counts by index because the position is itself an expected value, compared with the variant's
  // index.
  for (size_t i = 0; i < cases.size(); ++i) {
    const MessageCase& c = cases[i];
    // Without the trace a failure would name just this loop, which runs the same checks for all
    // rows; the label tells which alternative broke.
    SCOPED_TRACE(c.variant);
    // The table lists the variants in declared order.
    EXPECT_EQ(c.error.v.index(), i);
    // The checks in this loop do not abort, so one run reports all rows whose wording differs.
    EXPECT_EQ(to_text(c.error), c.want);
    // Formatting through fmt must give the same bytes as to_text, so callers may use either
    // without the user seeing two wordings.
    EXPECT_EQ(fmt::format("{}", c.error), c.want);
    // Looks at the expected text, which stands for the printed one once the two comparisons above
    // hold. It guards against a raw string whose closing delimiter slipped to the next line, which
    // would put a newline into the table. back() needs a non-empty string, so a row must not
    // expect an empty message.
    EXPECT_NE(c.want.back(), '\n');
  }
}

// Unlike the message table, this one is a sample and has no size check, so a new alternative does
// not fail here. The rows cover the shapes the form takes: a lone field in parentheses, several
// fields in braces with their names, a list in brackets, and a bare name when there are no fields.
TEST(HirErrorTest, DiagnosticFormNamesVariantAndFields) {
  struct Case {
    HirError error;
    std::string want;
  };
  // Fields appear in declared order, so BadArity{"f", 3, 2} gives got: 3 before want: 2, the
  // reverse of its message. Strings are quoted and escaped while numbers are bare: the instance
  // name of three characters, g, a quote and 1, must come out with a backslash before the quote.
  // The expected side is a raw string, so the backslash seen there is a real character of the
  // output.
  const std::vector<Case> cases = {
      {HirError::UnknownModel{"Pump"}, R"(UnknownModel("Pump"))"},
      {HirError::UnknownCarrier{"Fluid", "mdot"},
       R"(UnknownCarrier { port_type: "Fluid", carrier: "mdot" })"},
      {HirError::TypeCycle{{"A", "B", "A"}}, R"(TypeCycle(["A", "B", "A"]))"},
      {HirError::BadArity{"f", 3, 2}, R"(BadArity { func: "f", got: 3, want: 2 })"},
      {HirError::PartitionReservedZero{}, "PartitionReservedZero"},
      {HirError::PartitionUndeclared{"g\"1", 7},
       R"(PartitionUndeclared { instance: "g\"1", partition: 7 })"},
      {HirError::BaseChainTooDeep{"Top", "Root", 257, 256},
       R"(BaseChainTooDeep { model: "Top", base: "Root", depth: 257, limit: 256 })"},
      {HirError::DuplicateMember{"M", "port", "p", 3, 9},
       R"(DuplicateMember { model: "M", kind: "port", name: "p", first: 3, second: 9 })"},
      {HirError::Internal{"x"}, R"(Internal("x"))"},
  };
  for (const Case& c : cases) {
    // The expected text differs from row to row, so it also serves as the label.
    SCOPED_TRACE(c.want);
    // Other tests may compare errors through this form, as the path_ids test does, since it shows
    // the alternative and its field values without the long advice text.
    EXPECT_EQ(debug_text(c.error), c.want);
  }
}

// Guards against digit grouping, which would turn 1000000 into 1,000,000 and make the messages
// depend on formatting settings.
TEST(HirErrorTest, NumbersPrintWithoutGrouping) {
  // The second value is the largest unsigned 32-bit number; if it passed through a signed 32-bit
  // type on its way to the text, it would typically print as -1.
  EXPECT_EQ(to_text(HirError::BadArity{"f", 1000000, 4294967295u}),
            "function 'f' takes 4294967295 argument(s), got 1000000");
  // Repeats the check for a partition id, which is a different field of a different alternative
  // and so is formatted by another message.
  EXPECT_EQ(to_text(HirError::LinkSamePartition{"a", "b", 4294967295u}),
            "[KIVO-P110] link `a` -> `b` joins the same partition 4294967295; use `<connection>` "
            "within a partition and reserve `<crosslink>` for cross-partition boundaries");
}

}  // namespace
}  // namespace kivo_hir
