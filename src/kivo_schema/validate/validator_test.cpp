/*
 * Checks validate_file and validate_dir end to end on a stored fixture and on small documents that
 * the tests write themselves. TempDir gives a test its own folder, kHead supplies the opening root
 * tag, and the reports that come back are compared by finding code, message, location or full
 * rendered text. Since much of that text is compared literally, a change of wording or of finding
 * order in the validator shows up here.
 */
#include "kivo_schema/validate/validator.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kivo_schema::validate {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(KIVO_TEST_FIXTURES) / "schema";

// A file that cannot be opened yields an empty string, not a failure, so a wrong name shows up
// only in the expectations that follow.
std::string fixture(const std::string& name) {
  std::ifstream in(kFixtures / name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Create one per test, inside the test body: the folder name comes from the process id and the
// running test's name, so a second instance in the same test would wipe the first one's files.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("kivo_val_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended early may have left a folder under a reused process id; stale documents in
    // it would add reports to a folder validation.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path write(const fs::path& rel, const std::string& text) const {
    fs::create_directories((path / rel).parent_path());
    // Binary mode keeps the bytes as given, so line and column expectations hold. The temporary
    // stream closes at the end of this statement, so the file is complete before its path is
    // returned.
    std::ofstream(path / rel, std::ios::binary) << text;
    return path / rel;
  }
};

// The root is left open; the caller appends the content and the closing tag.
const std::string kHead = "<kivo xmlns=\"https://qelvo.org/kivo/v1\" name=\"d\">";

std::string summary_line(const ValidationReport& r) {
  std::string text = r.render();
  size_t at = text.rfind("    summary: ");
  // Dropping one character removes the final newline, which lets callers use ends_with on the last
  // field. If the marker is absent, substr throws.
  return text.substr(at, text.size() - at - 1);
}

TEST(Validator, GoodDocumentAndDtd) {
  auto r = validate_file(kFixtures / "good.kivo", {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().render(), "=== " + (kFixtures / "good.kivo").string() +
                                    "\n    ok\n    summary: errors=0 warnings=0 models=2 systems=1 types=1 "
                                    "portTypes=0 units=0 functions=0 five_level=ok\n");
  EXPECT_EQ(r.value().summary.system_names, std::vector<std::string>{"Demo"});
  TempDir d;
  auto dtd = d.write("dtd.kivo", "<!DOCTYPE kivo [<!ENTITY e \"x\">]>\n" + kHead + "</kivo>");
  auto bad = validate_file(dtd, {});
  ASSERT_TRUE(bad.ok());
  const auto& rep = bad.value();
  ASSERT_EQ(rep.findings.size(), 1u);
  EXPECT_EQ(rep.findings[0].code, "F1");
  EXPECT_TRUE(rep.findings[0].message.starts_with("xml is not well-formed: ")) << rep.findings[0].message;
  EXPECT_EQ(rep.findings[0].location, dtd.string() + ":1:1");
  EXPECT_NE(rep.render().find("\n    (XML well-formedness failed; engine-level checks skipped)\n    error: F1[]: "),
            std::string::npos);
  EXPECT_TRUE(summary_line(rep).ends_with("five_level=BAD"));
}

// F1 also marks malformed XML, so the message and well_formed tell the two cases apart. Findings
// made before the parser ran stay in front of the rejection, while the model count is 0 although
// the text declares M.
TEST(Validator, ParserRejectionKeepsXmlLevelFindings) {
  TempDir d;
  auto p = d.write("p.kivo", kHead + "<units/><modelTypes><modelType name=\"M\"><bogus/><variables>"
                                     "<variable name=\"x\" causality=\"sideways\"/></variables></modelType>"
                                     "</modelTypes></kivo>");
  auto r = validate_file(p, {});
  ASSERT_TRUE(r.ok());
  const auto& rep = r.value();
  ASSERT_GE(rep.findings.size(), 2u);
  EXPECT_EQ(rep.findings.front().code, "F7");
  EXPECT_EQ(rep.findings.back().code, "F1");
  EXPECT_TRUE(rep.findings.back().message.starts_with("parser rejected the document: ")) << rep.findings.back().message;
  EXPECT_TRUE(rep.well_formed);
  EXPECT_FALSE(rep.summary.five_level_ok);
  EXPECT_EQ(rep.summary.models, 0u);
}

TEST(Validator, FolderWithUnreadableDocument) {
  TempDir d;
  std::string good = fixture("good.kivo");
  d.write("a.kivo", good);
  // The byte 0xFF cannot occur in UTF-8. Placing this file between two good ones shows that it
  // neither stops the walk nor shifts the order of the reports.
  d.write("b.kivo", "<kivo name=\"\xff\"/>");
  d.write("c.kivo", good);
  auto r = validate_dir(d.path, {});
  ASSERT_TRUE(r.ok());
  const auto& reps = r.value();
  ASSERT_EQ(reps.size(), 3u);
  EXPECT_EQ(reps[0].summary.errors, 0u);
  EXPECT_EQ(reps[2].summary.errors, 0u);
  std::string b = (d.path / "b.kivo").string();
  EXPECT_EQ(reps[1].render(),
            "=== " + b + "\n    (XML well-formedness failed; engine-level checks skipped)\n    error: F0[]: could not "
            "validate: read " + b + ": stream did not contain valid UTF-8 at " + b +
                " — fix the read/parse error first; the engine-level checks did not run\n    summary: errors=1 "
                "warnings=0 models=0 systems=0 types=0 portTypes=0 units=0 functions=0 five_level=BAD\n");
  // A path that is not a folder fails the whole call, and validate_file returns an error for the
  // same b.kivo that validate_dir turned into a report.
  auto file = validate_dir(d.path / "a.kivo", {});
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().render(), (d.path / "a.kivo").string() + " is not a directory");
  EXPECT_FALSE(validate_file(d.path / "b.kivo", {}).ok());
}

TEST(Validator, StubTypesAndElementReferences) {
  TempDir d;
  auto p = d.write("s.kivo", kHead + "<modelTypes><modelType name=\"M\"><variables><variable name=\"v\" type=\"Foo\"/>"
                                     "</variables></modelType></modelTypes><systems><system name=\"Demo\"><instances>"
                                     "<instance name=\"m\" type=\"M\"/></instances></system></systems></kivo>");
  auto r = validate_file(p, {});
  ASSERT_TRUE(r.ok());
  std::vector<std::string> codes;
  for (const auto& f : r.value().findings) codes.push_back(f.code);
  // The element-level reference check, then the stub pair of the merged tree.
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(codes.front(), "F10");
  // Only the first code and the last two are pinned, so other findings may come between them. The
  // size assertion above keeps end() - 2 within the vector.
  EXPECT_EQ(std::vector<std::string>(codes.end() - 2, codes.end()), (std::vector<std::string>{"F4", "F4F"}));
  EXPECT_TRUE(r.value().summary.five_level_ok);
}

TEST(Validator, ManifestReferences) {
  TempDir d;
  const std::string ns = "xmlns=\"https://qelvo.org/kivo/v1\"";
  auto manifest = [&](const std::string& refs) { return "<project " + ns + "><systems>" + refs + "</systems></project>"; };
  d.write("lib.kivo", kHead + "<modelTypes><modelType name=\"M\"/></modelTypes></kivo>");
  // Four references, each failing differently: one to the manifest itself, one with a blank src
  // that counts as missing, one naming a system the library lacks, and one whose leading space
  // stays part of the file name.
  auto self = d.write("self.xml", manifest("<systemRef src=\"self.xml\"/><systemRef src=\" \"/>"
                                          "<systemRef src=\"lib.kivo\" system=\"Demo\"/>"
                                          "<systemRef src=\" lib.kivo\"/>"));
  auto r = validate_file(self, {});
  ASSERT_TRUE(r.ok());
  std::vector<std::string> f21;
  for (const auto& f : r.value().findings)
    if (f.code == "F21") f21.push_back(f.message);
  std::string lib = (d.path / "lib.kivo").string();
  EXPECT_EQ(f21, (std::vector<std::string>{
                     "<systemRef src=\"self.xml\"> forms a reference cycle back to " + (d.path / "self.xml").string(),
                     "<systemRef> is missing the required `src` attribute",
                     "<systemRef src=\"lib.kivo\" system=\"Demo\">: " + lib +
                         " declares no system named `Demo` (systems: none)",
                     "<systemRef src=\" lib.kivo\"> does not resolve: " + (d.path / " lib.kivo").string() +
                         " is not a file"}));
  // The library's own I6 warning is merged into the manifest's report.
  EXPECT_EQ(r.value().summary.warnings, 1u);
  // A chain five deep: the manifest at depth 4 reports the nesting limit.
  for (int i = 0; i < 5; ++i)
    d.write("m" + std::to_string(i) + ".xml", manifest("<systemRef src=\"m" + std::to_string(i + 1) + ".xml\"/>"));
  // The last target exists, so the reference in m4.xml can be reported only for its depth: m0.xml
  // is at depth 0 and m4.xml at 4, which would put m5.xml at 5.
  d.write("m5.xml", manifest(""));
  auto chain = validate_file(d.path / "m0.xml", {});
  ASSERT_TRUE(chain.ok());
  std::vector<std::string> deep;
  for (const auto& f : chain.value().findings)
    if (f.code == "F21") deep.push_back(f.location + " " + f.message);
  // The location names the nested manifest, not the validated one. Column 53 follows from the 52
  // characters before the reference: 43 for the project tag and 9 for the systems tag.
  EXPECT_EQ(deep, std::vector<std::string>{(d.path / "m4.xml").string() +
                                           ":1:53 <systemRef src=\"m5.xml\"> nests deeper than 4 project levels"});
}

}  // namespace
}  // namespace kivo_schema::validate
