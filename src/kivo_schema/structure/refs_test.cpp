/*
 * Runs the structural checks on short inline documents and compares the findings they produce as
 * rendered text. A helper parses the document, hands its root element to the check with a fresh
 * finding list and summary, and returns one line per finding, so a full comparison covers code,
 * message, location and advice at once. Checks that return nothing are wrapped in lambdas that
 * return true, to fit the helper's call shape. Each document is a single line, so the column in a
 * location is the element's byte offset plus one.
 */
#include "kivo_schema/structure/refs.hpp"

#include <gtest/gtest.h>

#include "kivo_syntax/xml/tree.hpp"

namespace kivo_schema::structure {
namespace {

using V = std::vector<std::string>;

// `check` must be callable with root, source, findings and summary and return a bool; `verdict`,
// when given, receives that bool.
template <class F>
V run(const std::string& text, F&& check, bool* verdict = nullptr) {
  auto tree = kivo_syntax::xml::Tree::parse(text);
  EXPECT_TRUE(tree.ok()) << text;
  Findings f;
  ValidationSummary s;
  auto root = *tree.value().root_element();
  bool ok = check(root, Source{text, "d.kivo"}, f, s);
  if (verdict) *verdict = ok;
  // Holds only for checks that report nothing but errors: a warning would add a finding without
  // raising `errors`.
  EXPECT_EQ(s.errors, f.size());
  V out;
  for (const auto& x : f) out.push_back(validate::to_text(x));
  return out;
}

// Passes on the check's own result, which `run` can copy to `verdict`; the lambdas in the other
// tests return a fixed true.
bool five(const Node& r, Source s, Findings& f, ValidationSummary& sum) { return check_five_level(r, s, f, sum); }

TEST(StructureRefs, FiveLevelOrderAndDuplicates) {
  bool ok = true;
  // 24 bytes precede `<portTypes>` (6 + 8 + 10), hence column 25. `<modelTypes>` (rank 3) also
  // stands after `<systems>` (rank 4), yet exactly one finding is expected.
  EXPECT_EQ(run("<kivo><units/><systems/><portTypes/><modelTypes/></kivo>", five, &ok),
            V{"error: F8[]: five-level order violation: `<portTypes>` (rank 2) appears after `<systems>` (rank 4); "
              "canonical order is units → variableTypes → portTypes → modelTypes → systems at d.kivo:1:25 — reorder "
              "the top-level sections so units precedes variableTypes precedes portTypes precedes modelTypes "
              "precedes systems"});
  EXPECT_FALSE(ok);
  // Names match in any case but are quoted as written. The blocks start at bytes 6, 14 and 22, and
  // each message gives the byte of the block just before it: 6 for the second, 14 for the third.
  EXPECT_EQ(run("<kivo><Units/><UNITS/><units/></kivo>", five),
            (V{"error: F8[]: duplicate `<UNITS>` block (rank 0, first at byte 6) at d.kivo:1:15 — merge into a single "
               "block; the canonical XSD accepts one section per level",
               "error: F8[]: duplicate `<units>` block (rank 0, first at byte 14) at d.kivo:1:23 — merge into a single "
               "block; the canonical XSD accepts one section per level"}));
  // The last `<units>` is both a repeat and out of order (rank 0 after rank 1); the order
  // violation must be the first finding.
  EXPECT_EQ(run("<kivo><units/><variableTypes/><units/></kivo>", five)[0].find("order violation") != std::string::npos,
            true);
  // Sections count only as direct children of the root, so a repeat inside `<x>` is no finding.
  // `ok` is still false from the first run, so the next line also proves that the verdict was
  // written.
  EXPECT_EQ(run("<kivo><x><units/><units/></x></kivo>", five, &ok), V{});
  EXPECT_TRUE(ok);
}

TEST(StructureRefs, References) {
  Declared d;
  d.models = {"M", "S"};
  d.port_types = {"P"};
  d.types = {"T"};
  d.records = {"R"};
  auto refs = [&](const Node& r, Source s, Findings& f, ValidationSummary& sum) {
    check_references(r, s, d, f, sum);
    return true;
  };
  auto got = run(
      "<kivo><port portType=\"P\"/><port portType=\"Q\"/><port/><instance type=\"S\"/><instance type=\"X\"/>"
      "<variable type=\"real\"/><variable type=\"Real\"/><field type=\"R\"/><parameter type=\"T\"/>"
      "<bind><bind/></bind></kivo>",
      refs);
  // Three unresolved names (`Q`, `X`, `Real`) and two `<bind>` elements. The size is asserted
  // because the lines below index into the list.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "error: F10[]: `<port>` references undeclared portType `Q` at d.kivo:1:27 — declare "
                    "`<portType name=\"…\">` first, or fix the spelling");
  EXPECT_EQ(got[1], "error: F10[]: `<instance>` references undeclared model `X` at d.kivo:1:74 — declare "
                    "`<modelType name=\"…\">` or `<system name=\"…\">` first, or fix the spelling");
  EXPECT_EQ(got[2], "error: F10[]: `<variable>` references undeclared type `Real` at d.kivo:1:117 — declare "
                    "`<type name=\"…\">` in `<variableTypes>` or `<recordType name=\"…\">` in `<recordTypes>`, or fix "
                    "the spelling");
  EXPECT_EQ(got[3], "error: F-BIND[]: `<bind>` is not canonical (owner directive: loud reject) at d.kivo:1:178 — use "
                    "`<set path=\"…\" value=\"…\"/>` for instance parameter overrides");
  // The inner `<bind>` gets its own finding, so the check must go on into a `<bind>` it has
  // already reported.
  EXPECT_EQ(got[4].substr(0, 12), "error: F-BIN");
}

TEST(StructureRefs, LibraryTriplesAndUses) {
  auto use = [](const Node& r, Source s, Findings& f, ValidationSummary& sum) {
    check_use_registry(r, s, f, sum);
    return true;
  };
  // Only the first value has exactly three non-empty parts. An empty last part, an empty middle
  // part, a fourth part and an empty value each fail, while `<use/>` without the attribute is not
  // reported: four findings from six elements.
  std::string text =
      "<kivo><use library=\"a:b:c\"/><use library=\"a:b:\"/><use library=\"a::c\"/><use library=\"a:b:c:d\"/>"
      "<use library=\"\"/><use/></kivo>";
  auto got = run(text, use);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "error: F11[]: `<use library=\"a:b:\">` is not a valid `<name>:<lib>:<ver>` triple at d.kivo:1:29 "
                    "— use the canonical `<use library=\"group:name:version\"/>` form");
  EXPECT_NE(got[3].find("`<use library=\"\">`"), std::string::npos);
  auto tree = kivo_syntax::xml::Tree::parse(text);
  // Values are collected whether valid or not. The empty value is kept as an empty string, but the
  // element without the attribute adds nothing, so six elements give five entries.
  EXPECT_EQ(collect_use_libraries(*tree.value().root_element()), (V{"a:b:c", "a:b:", "a::c", "a:b:c:d", ""}));
}

TEST(StructureRefs, Containment) {
  auto inst = [](const Node& r, Source s, Findings& f, ValidationSummary& sum) {
    check_instance_direct(r, s, f, sum);
    return true;
  };
  auto cont = [](const Node& r, Source s, Findings& f, ValidationSummary& sum) {
    check_container_direct(r, s, f, sum);
    return true;
  };
  // Three instances, two findings: one under `<modelType>`, the other under `<Instances>`, whose
  // capital letter keeps it from counting as the wrapper `<instances>`.
  auto got = run("<kivo><modelType><instance/></modelType><Instances><instance/></Instances>"
                 "<instances><instance/></instances></kivo>",
                 inst);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "error: F-INSTANCE-DIRECT[]: bare `<instance>` directly under `<modelType>` is not canonical (owner "
                    "directive: loud reject) at d.kivo:1:18 — wrap in `<instances>…</instances>` (or `<members>` for "
                    "composites, `<unitsinstance>` for unit-instance collections)");
  // A root `<instance>` has no parent, so the parent name in the message is empty. The 66
  // characters compared end just after it.
  EXPECT_EQ(run("<instance/>", inst)[0].substr(0, 66),
            "error: F-INSTANCE-DIRECT[]: bare `<instance>` directly under `<>` ");
  // Unlike the wrapper name above, `ModelType` and `Var` match in any case. A `<var>` directly
  // under `<system>` is accepted, as is one inside `<variables>`, which leaves one finding.
  EXPECT_EQ(run("<kivo><ModelType><Var/></ModelType><system><var/></system><modelType><variables><var/></variables>"
                "</modelType></kivo>",
                cont),
            V{"error: F-CONTAINER-DIRECT[]: bare `<Var>` directly under `<ModelType>` is not canonical (owner "
              "directive: loud reject) at d.kivo:1:18 — wrap it in `<parameters>…</parameters>`, "
              "`<variables>…</variables>`, or `<equations>…</equations>` — the canonical XSD requires the wrapper"});
}

}  // namespace
}  // namespace kivo_schema::structure
