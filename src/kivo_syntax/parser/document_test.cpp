// The document and model readers: root kinds, section dispatch, the model
// record frame, whole-document passes, and refusals surfacing through a
// whole document with their byte offsets.
#include "kivo_syntax/parser/document.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_core/surface_expr.hpp"

namespace kivo_syntax::parser {
namespace {

using ast::ModelKind;

// A document that reads without error gives the marker "<parsed>", so a refusal that did not
// happen shows up as a plain text mismatch.
std::string error_of(std::string_view text) {
  auto r = parse_str(text);
  return r.ok() ? std::string("<parsed>") : errors::to_text(r.error());
}

// A function that returns a value cannot use ASSERT, so a failed read is recorded and an empty
// document is returned. Callers check the list sizes with ASSERT before they index into them.
ast::Document parsed(std::string_view text) {
  auto r = parse_str(text);
  EXPECT_TRUE(r.ok()) << errors::to_text(r.error());
  return r.ok() ? std::move(r).value() : ast::Document{};
}

TEST(DocumentReader, RefusalsThroughAWholeDocument) {
  // `want` is the complete error text, so a change of wording or of a span in any reader shows up
  // here.
  struct Case {
    const char* what;
    const char* doc;
    const char* want;
  };
  // Positions are byte offsets start:end with the end exclusive. <kivo name="d"> takes 15 bytes
  // and <model-types/> 14, which gives 15:29. A refused attribute carries the span of its whole
  // element: <type name="T" lower-bound="0"/> starts at 30 and is 32 bytes long, so 30:62. Text
  // that is not well-formed has no element to point at and gets a line and column instead: 27
  // bytes read, error at column 28.
  const Case cases[] = {
      {"legacy element", R"(<kivo name="d"><model-types/></kivo>)",
       "legacy spelling `<model-types>` at 15:29 — use `<modelTypes>` (compatibility expressions "
       "are no longer accepted)"},
      {"legacy element deep inside, before any section is read",
       R"(<kivo name="d"><tasks/><modelTypes><modelType name="A"><state-machine/></modelType></modelTypes></kivo>)",
       "legacy spelling `<state-machine>` at 55:71 — use `<stateMachine>` (compatibility "
       "expressions are no longer accepted)"},
      {"legacy attribute name",
       R"(<kivo name="d"><variableTypes><type name="T" lower-bound="0"/></variableTypes></kivo>)",
       "legacy spelling `<lower-bound>` at 30:62 — use `<lowerBound>` (compatibility expressions "
       "are no longer accepted)"},
      {"legacy element and attribute pair",
       R"(<kivo name="d"><variableTypes><type name="T" role="state"/></variableTypes></kivo>)",
       "legacy spelling `<role=>` at 30:59 — use `<variable role=>` (compatibility expressions "
       "are no longer accepted)"},
      {"double underscore in a name",
       R"(<kivo name="d"><system name="S"><instances><instance name="a__b" type="T"/></instances></system></kivo>)",
       "legacy spelling `<a__b>` at 43:75 — use `<a.b>` (compatibility expressions are no longer "
       "accepted)"},
      {"tasks section", R"(<kivo name="d"><tasks/></kivo>)",
       "legacy spelling `<tasks>` at 15:23 — use `<computeTasks>` (compatibility expressions are "
       "no longer accepted)"},
      {"duplicate model type",
       R"(<kivo name="d"><modelTypes><modelType name="A"/></modelTypes><modelType name="A"/></kivo>)",
       "duplicate <modelType name=\"A\"> in the same document — the second declaration silently "
       "overwrote the first (legacy bug); rewrite the document so each name is unique or use "
       "<extends name=\"...\"/> to inherit instead of redeclare"},
      {"duplicate system",
       R"(<kivo name="d"><system name="S"/><systems><system name="S"/></systems></kivo>)",
       "duplicate <system name=\"S\"> in the same document — the second declaration silently "
       "overwrote the first (legacy bug); rewrite the document so each name is unique or use "
       "<extends name=\"...\"/> to inherit instead of redeclare"},
      {"connection without an endpoint",
       R"(<kivo name="d"><system name="S"><connections><connection from="a.p"/></connections></system></kivo>)",
       "missing required attribute `from/to` on <connections> connection at 45:69 — a "
       "connection must name both endpoints (`from=\"a.p\" to=\"b.q\"`); an endpoint-less "
       "connection would be silently dropped"},
      {"unknown port attribute with the accepted list",
       R"(<kivo name="d"><modelTypes><modelType name="A"><ports><port name="a" portType="F" color="red"/></ports></modelType></modelTypes></kivo>)",
       "unknown attribute `color` on <port 'a'> at 54:95 — canonical attributes are [\"name\", "
       "\"portType\", \"category\", \"connectClass\", \"size\", \"portSet\", \"description\"] "
       "(canonical XSD does not accept the legacy spelling `color`; silently dropping it is "
       "silent degradation, which is forbidden — fix the spelling or remove the attribute)"},
      {"stream variable without a carrier next to two flows",
       R"(<kivo name="d"><portTypes><portType name="F"><variables><portVariable name="m1" portRole="flow"/><portVariable name="m2" portRole="flow"/><portVariable name="h" portRole="stream"/></variables></portType></portTypes></kivo>)",
       "invalid <portType 'F'> at 138:180 — `h` is a stream variable of a port type with 2 flow "
       "variables (m1, m2), so it must name its carrier: `carrier=\"<flow name>\"`. The default "
       "(first flow) is only unambiguous when the port type has exactly one flow"},
      {"reserved partition id",
       R"(<kivo name="d"><system name="S"><partitions><partition id="0" name="z"/></partitions></system></kivo>)",
       "legacy spelling `<partition id=\"0\" (reserved)>` at 44:72 — use `<partition "
       "id=\"1..\">` (compatibility expressions are no longer accepted)"},
      {"project section inside kivo", R"(<kivo name="d"><project name="p"/></kivo>)",
       "invalid <project 'p'> at 15:34 — `<project>` 是独立文档根（SPEC §6.8），不能放在 "
       "`<kivo>` 里；工程清单是**整份文档**的形态，模型内容放它 `<systemRef src=…>` 指认的 "
       "`.kivo` 文档"},
      {"misspelled initialisation procedures",
       R"(<kivo name="d"><modelType name="A"><Initialization_Procedures/></modelType></kivo>)",
       "legacy spelling `<Initialization_Procedures>` at 35:63 — use "
       "`<initialisationProcedures>` (compatibility expressions are no longer accepted)"},
      {"not well-formed", R"(<kivo name="d"><modelTypes>)",
       "xml: line 1, column 28: no element found"},
      {"document type declaration", R"(<!DOCTYPE kivo><kivo name="d"/>)",
       "xml: line 1, column 1: document type declarations are not allowed"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the trace tells which row it was.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(error_of(tc.doc), tc.want);
  }
}

TEST(DocumentReader, RootKindsAndSections) {
  // The namespace declaration on the root must not hinder the match with "kivo" or the reading of
  // the name.
  ast::Document empty = parsed(R"(<kivo xmlns="urn:x/kivo/v1" name="plant"/>)");
  EXPECT_EQ(empty.name, "plant");
  EXPECT_TRUE(empty.models.empty() && empty.uses.empty() && empty.notes.empty());
  EXPECT_FALSE(empty.project.has_value());

  // A bare section as root is the only section; its library attribute is not read.
  ast::Document bare = parsed(
      R"(<modelType name="Solo" library="x:y:1"><instances><instance name="a" type="T"/></instances></modelType>)");
  ASSERT_EQ(bare.models.size(), 1u);
  // The model type is read as Leaf and becomes Composite through its one instance, which shows
  // that the promotion also runs for a root that is not <kivo>.
  EXPECT_EQ(bare.models[0].kind, ModelKind::Composite);
  EXPECT_TRUE(bare.uses.empty());
  // The unknown root is itself the single section, so the <modelType> below it is not looked at
  // and no error arises.
  EXPECT_TRUE(parsed(R"(<whatever><modelType name="A"/></whatever>)").models.empty());

  ast::Document uses = parsed(
      R"(<kivo name="d" library="g:lib:1"><use library="a"/><use/><use library="b"/><use library=""/></kivo>)");
  // The root's library leads the list. <use/> leaves no entry, while library="" leaves an empty
  // one, so an absent and an empty attribute stay distinct.
  EXPECT_EQ(uses.uses, (std::vector<std::string>{"g:lib:1", "a", "b", ""}));

  // Comparison forms select sections; the legacy walk refuses only exact
  // legacy spellings, so COMPONENTS is read as a list of model types.
  ast::Document mixed = parsed(R"(<kivo name="d">
      <COMPONENTS><Component name="A"/><modelType name="B"><instances><instance name="i" type="A"/></instances></modelType><other/></COMPONENTS>
      <system name="S"/>
      <Model_Types><model_type name="C"/></Model_Types>
      <solutionParameters><anything/></solutionParameters>
      <unknownSection/>
    </kivo>)");
  // A and B come from COMPONENTS, where <other/> is passed over, then S, then C from Model_Types.
  // The models keep document order across list sections and single ones, and the index checks
  // below depend on that.
  ASSERT_EQ(mixed.models.size(), 4u);
  EXPECT_EQ(mixed.models[0].name, "A");
  EXPECT_EQ(mixed.models[0].kind, ModelKind::Leaf);
  EXPECT_EQ(mixed.models[1].kind, ModelKind::Composite);
  EXPECT_EQ(mixed.models[2].kind, ModelKind::System);
  // Model_Types and model_type match because the comparison form ignores both case and
  // underscores.
  EXPECT_EQ(mixed.models[3].name, "C");
  // <solutionParameters> leaves a note, whereas <unknownSection/> is skipped without one.
  ASSERT_EQ(mixed.notes.size(), 1u);
  // The offsets count the line breaks and the indentation of the literal above, so editing
  // anything before this section moves them. The section itself is 20 + 11 + 21 = 52 bytes long,
  // from 248 to 300.
  EXPECT_EQ(mixed.notes[0],
            "<solutionParameters> accepted and skipped (not consumed by the engine; span Span { "
            "start: 248, end: 300 })");

  // Systems never become composite; empty names never clash; a system and a
  // model type may share a name.
  ast::Document names = parsed(R"(<kivo name="d">
      <modelType/><modelType/><modelType name="X"/><system name="X"><instances><instance name="i" type="A"/></instances></system>
    </kivo>)");
  // Four models prove that neither the two unnamed model types nor the pair called X was taken for
  // a duplicate.
  ASSERT_EQ(names.models.size(), 4u);
  EXPECT_EQ(names.models[3].kind, ModelKind::System);
}

TEST(DocumentReader, DocumentSectionsAccumulateInOrder) {
  ast::Document doc = parsed(R"(<kivo name="d">
      <variableTypes><type name="T1"/></variableTypes>
      <portTypes><portType name="F"/><note/></portTypes>
      <modelTypes><modelType name="A"/></modelTypes>
      <variableTypes><type name="T2"/></variableTypes>
      <metadata><doc ref=" r1 " summary="s"/><doc ref="  "/><doc ref="r2">text</doc></metadata>
    </kivo>)");
  // The two <variableTypes> sections have others between them, so the second must append to the
  // list and not replace it.
  ASSERT_EQ(doc.types.size(), 2u);
  EXPECT_EQ(doc.types[0].name, "T1");
  EXPECT_EQ(doc.types[1].name, "T2");
  // <note/> is no port type and is passed over.
  ASSERT_EQ(doc.port_types.size(), 1u);
  // The <doc> whose ref is blank is dropped, which leaves two of three. The ref " r1 " comes back
  // trimmed.
  ASSERT_EQ(doc.doc_refs.size(), 2u);
  EXPECT_EQ(doc.doc_refs[0].ref, "r1");
  // This <doc> has no summary attribute, so its body text serves as the summary.
  EXPECT_EQ(doc.doc_refs[1].summary, "text");
}

TEST(DocumentReader, ManifestsTasksAndTheRemainingSections) {
  ast::Document manifest = parsed(
      R"(<project name="plant"><systems><systemRef name="a" src="a.kivo"/><systemRef name="b" src="b.kivo"/></systems></project>)");
  ASSERT_TRUE(manifest.project.has_value());
  EXPECT_EQ(manifest.project->systems.size(), 2u);
  ASSERT_EQ(manifest.notes.size(), 1u);
  // The span is that of the root element, which here is the whole text of 119 bytes.
  EXPECT_EQ(manifest.notes[0],
            "<project> manifest parsed (systems=2 ; <computeTasks> is read by the `tasks` entry "
            "point, not by `parse_str`; span Span { start: 0, end: 119 })");

  const std::string text = R"(<kivo name="d"><units><unit name="kPa" scale="1000"/></units><computeTasks><task name="t" kind="simulate"/></computeTasks><functions><function name="f"/></functions><modelType name="M"><function name="g"/><clocks><clock name="c" interval="0.5"/></clocks></modelType></kivo>)";
  ast::Document doc = parsed(text);
  EXPECT_EQ(doc.units.size(), 1u);
  // The function f belongs to the document and g to the model M, so each list holds one. A
  // function inside a model must not turn up in the document's list.
  EXPECT_EQ(doc.functions.size(), 1u);
  ASSERT_EQ(doc.models.size(), 1u);
  EXPECT_EQ(doc.models[0].functions.size(), 1u);
  EXPECT_EQ(doc.models[0].clocks.size(), 1u);
  // The offsets are searched for in the text, so the sections before <computeTasks> can change
  // without breaking the check. The span ends after the closing tag, hence the added length of
  // that tag.
  const size_t ct = text.find("<computeTasks>");
  const size_t ct_end = text.find("</computeTasks>") + std::string("</computeTasks>").size();
  ASSERT_EQ(doc.notes.size(), 1u);
  EXPECT_EQ(doc.notes[0],
            "<computeTasks> accepted at top level (payload validated by `parse_str`; the task "
            "payload is read by the `tasks` entry point; span Span { start: " +
                std::to_string(ct) + ", end: " + std::to_string(ct_end) + " })");

  // A malformed task payload fails the document read.
  EXPECT_NE(error_of(R"(<kivo name="d"><computeTasks><task name="t" kind="simulate" colour="x"/></computeTasks></kivo>)"),
            "<parsed>");
}

TEST(ModelReader, RecordFrameAndBaseNames) {
  ast::Document doc = parsed(R"(<kivo name="d"><modelType name=" M " extends="A, ,B">  body text  <extends name="C, D"/><extends>E ,, F</extends><extends name="  ">G</extends><extends/><extendsFrom> P, Q </extendsFrom><extendsFrom/><doc ref="r"/><units/><functionsets/></modelType></kivo>)");
  ASSERT_EQ(doc.models.size(), 1u);
  const ast::Model& m = doc.models[0];
  // The name is kept as written, with its spaces, while the body text in the next check is
  // trimmed.
  EXPECT_EQ(m.name, " M ");
  EXPECT_EQ(m.text, "body text");
  // The sources follow different rules. The attribute "A, ,B" keeps its blank item as "", but the
  // body "E ,, F" drops it. A blank name attribute falls back to the body, which gives G, and an
  // <extends/> with neither adds nothing.
  EXPECT_EQ(m.extends, (std::vector<std::string>{"A", "", "B", "C", "D", "E", "F", "G"}));
  // The body of <extendsFrom> is trimmed but not split at the comma, so "P, Q" stays one entry.
  // The empty element adds none.
  EXPECT_EQ(m.extends_from, (std::vector<std::string>{"P, Q"}));
  ASSERT_EQ(m.docs.size(), 1u);
  // The span starts right after the 15 bytes of <kivo name="d">.
  EXPECT_EQ(m.span.start, 15u);
  EXPECT_EQ(m.kind, ModelKind::Leaf);
}

TEST(ModelReader, SectionsAppendAcrossRepeatsAndAFailureDiscardsAll) {
  ast::Document doc = parsed(R"(<kivo name="d"><modelType name="M">
      <parameters><parameter name="a"/></parameters>
      <equations><equation>x = a</equation></equations>
      <parameters><parameter name="b"/></parameters>
      <equations><equation>y = b</equation></equations>
    </modelType></kivo>)");
  const ast::Model& m = doc.models.at(0);
  ASSERT_EQ(m.parameters.size(), 2u);
  // The order follows the document even though an <equations> section stands between the two
  // <parameters> sections.
  EXPECT_EQ(m.parameters[1].name, "b");
  ASSERT_EQ(m.equations.size(), 2u);
  EXPECT_EQ(kivo_core::surface_expr::to_text(m.equations[1].lhs), "y");

  // The parameter before the broken equation and the model N after it are both valid, yet the
  // result carries just the error, without a partial document.
  auto bad = parse_str(R"(<kivo name="d"><modelType name="M">
      <parameters><parameter name="a"/></parameters>
      <equations><equation>x = (</equation></equations>
    </modelType><modelType name="N"/></kivo>)");
  ASSERT_FALSE(bad.ok());
  // The message has to quote the equation so that the user can find it.
  EXPECT_NE(errors::to_text(bad.error()).find("x = ("), std::string::npos);
}

TEST(DocumentReader, FilesAndTheirDirectory) {
  const std::string missing = "/nonexistent-dir/none.kivo";
  auto r = parse_file(missing);
  ASSERT_FALSE(r.ok());
  // The reason after the path is the system's own wording, as in the directory case below, so both
  // expected texts hold for POSIX systems.
  EXPECT_EQ(errors::to_text(r.error()),
            "xml: read /nonexistent-dir/none.kivo: No such file or directory");

  const auto dir = std::filesystem::temp_directory_path() / "kivo_document_test";
  std::filesystem::create_directories(dir);
  const auto file = dir / "m.kivo";
  {
    // The inner block closes the stream, and so writes its buffer to disk, before parse_file opens
    // the file.
    std::ofstream out(file);
    out << R"(<kivo name="f"><modelType name="A"/></kivo>)";
  }
  auto ok = parse_file(file.string());
  ASSERT_TRUE(ok.ok()) << errors::to_text(ok.error());
  EXPECT_EQ(ok->name, "f");
  // A directory exists but is not a regular file, so it must give a read error and not an empty
  // document.
  auto as_dir = parse_file(dir.string());
  ASSERT_FALSE(as_dir.ok());
  EXPECT_EQ(errors::to_text(as_dir.error()), "xml: read " + dir.string() + ": Is a directory");
  std::filesystem::remove_all(dir);
}

TEST(DocumentReader, FileReadHandsBackItsTreeOnlyWhenRead) {
  const auto dir = std::filesystem::temp_directory_path() / "kivo_document_tree_test";
  std::filesystem::create_directories(dir);
  struct Case {
    const char* label;
    const char* text;  // null: no file
    bool read;
  };
  // The failures arise at different stages: while the file is read, while the XML is read, and in
  // the duplicate check, when a complete tree already exists. The tree has to be gone after each
  // of them.
  const Case cases[] = {
      {"document", R"(<kivo name="f"><modelType name="A"/></kivo>)", true},
      {"malformed XML", R"(<kivo name="f"><modelType name="A"></kivo>)", false},
      {"reader error", R"(<kivo name="f"><modelType name="A"/><modelType name="A"/></kivo>)", false},
      {"missing file", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto file = dir / "t.kivo";
    // The file of the row before has to go, or the row without a file would read it.
    std::filesystem::remove(file);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the read.
    if (c.text != nullptr) std::ofstream(file) << c.text;
    // The tree starts out filled with something unrelated. If parse_file took it as the reading of
    // the file, the root would be "stale" and the name would not be "f".
    std::optional<xml::Tree> tree = xml::Tree::parse("<stale/>").value();
    auto doc = parse_file(file.string(), tree);
    EXPECT_EQ(doc.ok(), c.read);
    ASSERT_EQ(tree.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(doc->name, "f");
      ASSERT_TRUE(tree->root_element().has_value());
      EXPECT_EQ(tree->root_element()->local_name(), "kivo");
    }
  }
  std::filesystem::remove_all(dir);
}

// A file's text read by the caller, with and without the caller's XML tree
// of it, reads as the file does: the same document or the same error, the
// functions stamped with the file's directory, the tree kept only on success.
TEST(DocumentReader, ReadTextOfAFileAsTheFile) {
  const auto dir = std::filesystem::temp_directory_path() / "kivo_document_text_test";
  std::filesystem::create_directories(dir);
  const auto file = (dir / "t.kivo").string();
  struct Case {
    const char* label;
    std::string text;
  };
  // The lower-case <components/> is an exact legacy spelling and is refused, although COMPONENTS
  // is accepted as a section. The wide text contains zero bytes, so its length of 10 is given
  // explicitly; without it the string would end at the first zero.
  const Case cases[] = {
      {"document", R"(<kivo name="f"><functions><function name="g"/></functions>)"
                   R"(<modelType name="A"><instances><instance name="i" type="B"/></instances></modelType></kivo>)"},
      {"legacy spelling", R"(<kivo name="f"><components/></kivo>)"},
      {"duplicate model", R"(<kivo name="f"><modelType name="A"/><modelType name="A"/></kivo>)"},
      {"wide text", std::string("\xFF\xFE<\0k\0/\0>\0", 10)},
      {"malformed XML", R"(<kivo name="f"><modelType name="A"></kivo>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Binary mode keeps the bytes exactly as in the table, so that the file and the text passed to
    // parse_file_text are the same.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    // The result of reading the file is the reference against which both runs of the inner loop
    // are compared.
    const auto want = parse_file(file);
    auto built = xml::Tree::parse(c.text);
    for (const bool given : {false, true}) {
      SCOPED_TRACE(given ? "tree given" : "no tree");
      std::optional<xml::Tree> tree;
      // Each run gets a fresh tree, because parse_file_text may clear the one it is given. For a
      // text that is not well-formed there is no tree to give, so both runs start without one.
      if (given && built.ok()) tree = xml::Tree::parse(c.text).value();
      const auto got = parse_file_text(file, c.text, tree);
      ASSERT_EQ(got.ok(), want.ok());
      // The check covers both directions: a run without a tree must receive one on success, and a
      // given tree must be cleared on failure, as in the duplicate row, where the XML itself is
      // fine.
      EXPECT_EQ(tree.has_value(), want.ok());
      if (!want.ok()) {
        // Equal texts also mean that the path appears in the message wherever parse_file puts it
        // there.
        EXPECT_EQ(errors::to_text(got.error()), errors::to_text(want.error()));
        continue;
      }
      EXPECT_EQ(got->name, want->name);
      ASSERT_EQ(got->models.size(), want->models.size());
      // The promotion to Composite must also happen when the XML reading comes from the caller.
      EXPECT_EQ(got->models[0].kind, ast::ModelKind::Composite);
      ASSERT_EQ(got->functions.size(), 1u);
      // The stamp is the directory of the path passed in, not the path of the file itself.
      EXPECT_EQ(got->functions[0].source_dir, std::optional<std::string>(dir.string()));
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kivo_syntax::parser
