// Reader of a project manifest: attributes kept as written, references in
// document order, reference names checked for repeats in one pass.
#include "kivo_syntax/parser/project.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "kivo_syntax/parser/common.hpp"

namespace kivo_syntax::parser::project {

namespace {

using kivo_core::err;

// Absence and emptiness stay apart: no attribute gives nullopt, while `version=""` gives an empty
// string. The text is copied, so the record does not hold the view that `attr` returned.
std::optional<std::string> optional_text(Node element, std::string_view name) {
  if (const auto v = common::attr(element, name)) return std::string(*v);
  return std::nullopt;
}

// A required attribute that must be present and not blank; the value is
// kept as written, the trimming only serves the blank test.
Result<std::string, ParseError> required_text(Node element, std::string_view name,
                                              std::string_view why) {
  const std::optional<std::string_view> v = common::attr(element, name);
  // The absence test comes first because `*v` may be read only when a value exists. A missing
  // attribute and one of blanks alone give the same error; `" a "` passes and is returned with its
  // blanks.
  if (!v || common::trim(*v).empty()) {
    return err(ParseError(ParseError::MissingAttr{"<systemRef>", std::string(name),
                                                  std::string(why), common::span_of(element)}));
  }
  return std::string(*v);
}

// Each failed read returns at once, so the order of the reads decides which error a reference with
// several faults reports: `name` before `src`.
Result<ast::SystemRef, ParseError> parse_system_ref(Node element) {
  ast::SystemRef ref;
  KIVO_TRY_ASSIGN(ref.name,
                  required_text(element, "name",
                                "清单里的每条引用都要有名字（`<project>` 内的唯一 id，用于选择/报告）；"
                                "空值不是「匿名引用」"));
  KIVO_TRY_ASSIGN(ref.src, required_text(element, "src",
                                         "引用必须指认被引的 `.kivo` 文档（相对**本清单文件目录**解析）；"
                                         "省略它等于引用不存在的东西"));
  ref.system = optional_text(element, "system");
  ref.libroot = optional_text(element, "libroot");
  ref.span = common::span_of(element);
  return ref;
}

}  // namespace

// Works in two stages: the children are walked and all references gathered, then their names are
// compared. A repeat is therefore reported only for a manifest that had no other error. The tag of
// `element` itself is not examined, and a missing project name becomes an empty text.
Result<ast::Project, ParseError> parse_project(Node element) {
  ast::Project p;
  p.name = std::string(common::attr_or(element, "name", ""));
  p.version = optional_text(element, "version");
  p.description = optional_text(element, "description");

  std::string scratch;
  for (Node child : common::children(element)) {
    // The normalised name ignores case and separators (`Scenario_Chain` gives `scenariochain`), so
    // the literals compared with it must be lower case without separators.
    const std::string_view n = child.norm_name();
    if (n == "systems") {
      std::string ref_scratch;
      for (Node ref : common::children(child)) {
        if (ref.norm_name() != "systemref") continue;
        KIVO_TRY_ASSIGN(auto r, parse_system_ref(ref));
        p.systems.push_back(std::move(r));
      }
    } else if (n != "computetasks" && n != "scenariochain") {
      return err(ParseError(ParseError::Invalid{
          "project", p.name,
          fmt::format("`<project>` 只承载 `<systems>` / `<computeTasks>` / `<scenarioChain>`"
                      "（canonical-project.xsd），这里出现 `<{}>`；模型内容放被引的 `.kivo` 文档，"
                      "清单只做打包",
                      child.local_name()),
          common::span_of(child)}));
    }
  }

  // Names are compared byte for byte; the first repeat in order is reported.
  std::unordered_set<std::string_view> seen;
  // The set holds views into the strings of `p.systems`. It is filled after the last `push_back`,
  // since growth of the vector could move those strings and leave the views dangling.
  seen.reserve(p.systems.size());
  for (const ast::SystemRef& r : p.systems) {
    // `insert` yields false when an equal name is already held. With names "a", " a", "a" the
    // third reference is the one reported, with its own span.
    if (!seen.insert(r.name).second) {
      return err(ParseError(ParseError::Invalid{
          "systemRef", r.name, "同一个 `<project>` 里 `<systemRef name=…>` 重复（清单内 id 必须唯一）",
          r.span}));
    }
  }
  return p;
}

}  // namespace kivo_syntax::parser::project
