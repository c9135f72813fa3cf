// Reader of foreign objects: names, methods and their `set` statements, with
// complete refusal messages that name the object and method concerned.
#include "kivo_syntax/parser/foreign_objects.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/common.hpp"

namespace kivo_syntax::parser::foreign_objects {

namespace {

using kivo_core::err;

ParseError unsupported(std::string message) {
  return ParseError(ParseError::Unsupported{std::move(message)});
}

// One `set` statement. A missing `value` means 0; a value that does not
// parse (an empty one included) is refused, since reading it as 0 would
// silently change what the method computes.
Result<ast::MethodStmt, ParseError> read_statement(Node element, std::string_view method,
                                                   std::string_view object) {
  // The path is read before the value, so a statement with both wrong reports its path, and the
  // message about the value below can quote the path.
  KIVO_TRY_ASSIGN(const std::string_view path, common::path_attr(element));
  // The default applies only when the attribute is absent. An empty `value` is passed on as it is
  // and fails in the parser.
  const std::string_view value = common::attr_or(element, "value", "0");
  auto parsed = expr::parse(value);
  if (!parsed.ok()) {
    // The element is named by `local_name`, as spelled in the document (`<Set …>`), so the text
    // can be found there by searching.
    return err(unsupported(fmt::format(
        "<{} path=\"{}\" value=\"{}\"> inside <method name=\"{}\"> of <foreignObject "
        "name=\"{}\"> at {}: the value is not an expression ({}) — fix: write an expression "
        "such as `value=\"0\"`, or omit `value=` for 0",
        element.local_name(), path, value, method, object,
        kivo_core::span::text(common::span_of(element)), expr::to_text(parsed.error()))));
  }
  return ast::MethodStmt{std::string(path), std::move(parsed).value()};
}

Result<ast::MethodStub, ParseError> read_method(Node element, std::string_view object) {
  // An absent and an empty name both arrive here as an empty string, so one check covers them.
  const std::string_view name = common::attr_or(element, "name", "");
  if (name.empty()) {
    return err(unsupported(fmt::format(
        "<method> inside <foreignObject name=\"{}\"> requires a non-empty `name=` attribute "
        "(this is the suffix used by `fo.<Method>(…)` calls)",
        object)));
  }
  // The name is stored before the body is read because the refusals below quote it.
  ast::MethodStub m;
  m.name = std::string(name);
  std::string scratch;
  for (Node child : common::children(element)) {
    // Names are compared in normal form, so `Set` and `SET` are accepted. The refusal prints that
    // form too: `<Assign-To>` appears as `<assignto>`.
    const std::string_view n = child.norm_name();
    if (n != "set") {
      return err(unsupported(fmt::format(
          "unexpected <{}> inside <method name=\"{}\"> of <foreignObject name=\"{}\">: only "
          "`<set path value>` is recognised as a method body statement",
          n, m.name, object)));
    }
    KIVO_TRY_ASSIGN(auto stmt, read_statement(child, m.name, object));
    m.body.push_back(std::move(stmt));
  }
  m.span = common::span_of(element);
  return m;
}

}  // namespace

// The element's own name is not checked here; collect_foreign_objects selects by it before
// calling.
Result<ast::ForeignObject, ParseError> parse_foreign_object(Node element) {
  ast::ForeignObject fo;
  // The name is kept as written, blanks included, so ` fo ` counts as non-empty and stays ` fo `.
  fo.name = std::string(common::attr_or(element, "name", ""));
  fo.class_ = std::string(common::attr_or(element, "class", ""));
  // This comes before the children are read, since every later message names the object. A
  // nameless object with a wrong child therefore reports the name.
  if (fo.name.empty()) {
    return err(unsupported(
        "<foreignObject> requires a non-empty `name=` attribute (this is the identifier used by "
        "`fo.<Method>(…)` calls)"));
  }
  std::string scratch;
  for (Node child : common::children(element)) {
    if (child.norm_name() != "method") {
      return err(unsupported(fmt::format(
          "unexpected <{}> inside <foreignObject name=\"{}\">: only <method name=…>…</method> is "
          "recognised (got a `<{}>` element; check the spelling — `<methods>` plural is a "
          "different, top-level construct)",
          child.local_name(), fo.name, child.local_name())));
    }
    KIVO_TRY_ASSIGN(auto m, read_method(child, fo.name));
    // Methods are appended in document order without a search for duplicates, so two methods of
    // the same name both stay.
    fo.methods.push_back(std::move(m));
  }
  fo.span = common::span_of(element);
  return fo;
}

Result<void, ParseError> collect_foreign_objects(Node section,
                                                 std::vector<ast::ForeignObject>& out) {
  std::string scratch;
  for (Node child : common::children(section)) {
    // Unlike the children of an object or a method, an unknown element at this level is passed
    // over without an error.
    if (child.norm_name() != "foreignobject") continue;
    KIVO_TRY_ASSIGN(auto fo, parse_foreign_object(child));
    out.push_back(std::move(fo));
  }
  return kivo_core::Ok{};
}

}  // namespace kivo_syntax::parser::foreign_objects
