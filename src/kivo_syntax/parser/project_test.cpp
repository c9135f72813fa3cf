// Tests of the project-manifest reader: records read from small manifests
// and exact error texts, in the order of the checks.
#include "kivo_syntax/parser/project.hpp"
#include "kivo_syntax/parser/test_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kivo_syntax::parser::project {
namespace {

using test_support::load;
using test_support::root;

// Brackets mark a present value and `-` an absent one, so `<>` (empty text) and `-` (no attribute)
// cannot be confused in an expected string.
std::string opt(const std::optional<std::string>& s) { return s ? "<" + *s + ">" : "-"; }

// Puts the whole record on one line, so that a single string comparison covers the fields, the
// order of the references and their byte spans.
std::string dump(const ast::Project& p) {
  std::string out = fmt::format("{} v={} d={}", opt(p.name), opt(p.version), opt(p.description));
  for (const ast::SystemRef& r : p.systems) {
    out += fmt::format(" [{}|{}|{}|{} at {}:{}]", opt(r.name), opt(r.src), opt(r.system),
                       opt(r.libroot), r.span.start, r.span.end);
  }
  return out;
}

// "S:E" of the element that starts with `begin` and ends with the first
// `end` after it.
std::string at(std::string_view doc, std::string_view begin, std::string_view end = "/>") {
  // The end offset is exclusive, as it includes the length of `end`. In `<project><Model-Type
  // name="m"/></project>` the needle `<Model` gives 9:31. A needle that is not found throws, so a
  // mistyped one stops the test with its own message.
  const size_t s = doc.find(begin);
  if (s == std::string_view::npos) throw std::logic_error("needle not in test document");
  return fmt::format("{}:{}", s, doc.find(end, s) + end.size());
}

// Gives successes and refusals alike as text, which lets one table mix them. The tree is kept in a
// local so that it outlives the read of its nodes.
std::string run(std::string_view doc) {
  const xml::Tree t = load(doc);
  const auto r = parse_project(root(t));
  return r.ok() ? dump(*r) : to_text(r.error());
}

// A project without a name shows as `<>`, not `-`, because the reader stores an empty text for it.
// Unknown attributes such as `schema` and `other` leave no trace in the record.
TEST(ProjectRead, Records) {
  struct Case {
    std::string_view doc, want;
  };
  // The last document also shows that " a " and "a" may stand together, as names are compared with
  // their blanks. Its first span is 27:99: 18 bytes of `<project name="P">` and 9 of `<systems>`
  // come before a reference of 72 bytes.
  const std::vector<Case> cases = {
      {R"(<project/>)", "<> v=- d=-"},
      {R"(<project name=" P " version="" description="d" schema="x"/>)", "< P > v=<> d=<d>"},
      // References of every `systems` child, in order; other children of
      // `systems` are skipped; texts are kept as written.
      {R"(<project name="P"><systems><systemRef name=" a " src=" a.kivo" system="S" libroot="lib" other="x"/><!-- c --><note/></systems><computeTasks><task/></computeTasks><Scenario_Chain/><SYSTEMS><system_ref name="a" src="b.kivo"/></SYSTEMS></project>)",
       "<P> v=- d=- [< a >|< a.kivo>|<S>|<lib> at 27:99] [<a>|<b.kivo>|-|- at 188:223]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(run(c.doc), c.want);
  }
}

TEST(ProjectRead, RefusalsInCheckOrder) {
  // The slot `<{}>` is filled per case with the child's tag. The string is not a compile-time
  // constant, hence `fmt::runtime` at its uses.
  const std::string child_why =
      "`<project>` 只承载 `<systems>` / `<computeTasks>` / `<scenarioChain>`（canonical-project.xsd），"
      "这里出现 `<{}>`；模型内容放被引的 `.kivo` 文档，清单只做打包";
  const std::string name_why =
      "清单里的每条引用都要有名字（`<project>` 内的唯一 id，用于选择/报告）；空值不是「匿名引用」";
  const std::string src_why =
      "引用必须指认被引的 `.kivo` 文档（相对**本清单文件目录**解析）；省略它等于引用不存在的东西";
  const std::string dup_why = "同一个 `<project>` 里 `<systemRef name=…>` 重复（清单内 id 必须唯一）";
  struct Case {
    std::string doc, want;
  };
  std::vector<Case> cases;
  // The documents are const strings and are copied into the parameter, so `at(d, …)` can read `d`
  // whichever argument is evaluated first.
  const auto add = [&](std::string doc, std::string want) {
    cases.push_back({std::move(doc), std::move(want)});
  };
  {
    const std::string d = R"(<project><Model-Type name="m"/></project>)";
    // The project has no name, so the message quotes an empty one. The child keeps its written
    // form `Model-Type`, although it is matched by its normalised name.
    add(d, fmt::format("invalid <project ''> at {} — {}", at(d, "<Model"),
                       fmt::format(fmt::runtime(child_why), "Model-Type")));
  }
  {
    // The unexpected child comes after a bad reference: document order wins.
    const std::string d =
        R"(<project name="P"><systems><systemRef src="a"/></systems><modelType/></project>)";
    add(d, fmt::format("missing required attribute `name` on <systemRef> at {} — {}",
                       at(d, "<systemRef"), name_why));
  }
  {
    // Holds both a foreign child and a repeated name, with the child in between. The child is
    // reported, because names are compared only after the walk over all children has succeeded.
    const std::string d =
        R"(<project name="P"><systems><systemRef name="a" src="a"/></systems><modelType/><systems><systemRef name="a" src="b"/></systems></project>)";
    add(d, fmt::format("invalid <project 'P'> at {} — {}", at(d, "<modelType"),
                       fmt::format(fmt::runtime(child_why), "modelType")));
  }
  {
    // An ordinary literal, not a raw one, so that `\t` puts a real tab into the attribute. A value
    // of blanks counts as missing.
    const std::string d = "<project><systems><systemRef name=\" \t\" src=\"a\"/></systems></project>";
    add(d, fmt::format("missing required attribute `name` on <systemRef> at {} — {}",
                       at(d, "<systemRef"), name_why));
  }
  {
    // `name` is checked before `src`.
    const std::string d = R"(<project><systems><systemRef src=""/></systems></project>)";
    add(d, fmt::format("missing required attribute `name` on <systemRef> at {} — {}",
                       at(d, "<systemRef"), name_why));
  }
  {
    // A blank `src` gives the same text as the absent `src` of the next case.
    const std::string d = R"(<project><systems><systemRef name="a" src="  "/></systems></project>)";
    add(d, fmt::format("missing required attribute `src` on <systemRef> at {} — {}",
                       at(d, "<systemRef"), src_why));
  }
  {
    const std::string d = R"(<project><systems><systemRef name="a"/></systems></project>)";
    add(d, fmt::format("missing required attribute `src` on <systemRef> at {} — {}",
                       at(d, "<systemRef"), src_why));
  }
  {
    // Names repeat across `systems` children; the later reference is named.
    // Blanks around a name make it a different name.
    const std::string d =
        R"(<project><systems><systemRef name="a" src="1"/><systemRef name=" a" src="2"/></systems><systems><systemRef name="a" src="3"/><systemRef name=" a" src="4"/></systems></project>)";
    // The needle includes `src="3"` because the first reference also starts with `<systemRef
    // name="a"`. The fourth reference repeats " a", yet the check ends at the third.
    add(d, fmt::format("invalid <systemRef 'a'> at {} — {}", at(d, R"(<systemRef name="a" src="3")"),
                       dup_why));
  }
  {
    // Every reference is read before the names are compared.
    const std::string d =
        R"(<project><systems><systemRef name="a" src="1"/><systemRef name="a" src="2"/><systemRef name="b"/></systems></project>)";
    // The second "a" is already a repeat, but the missing `src` of the third reference ends the
    // walk before names are compared.
    add(d, fmt::format("missing required attribute `src` on <systemRef> at {} — {}",
                       at(d, R"(<systemRef name="b")"), src_why));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // `EXPECT_EQ` lets the remaining cases run after a mismatch, and the trace above it tells
    // which document failed.
    EXPECT_EQ(run(c.doc), c.want);
  }
}

}  // namespace
}  // namespace kivo_syntax::parser::project
