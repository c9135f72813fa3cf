// Readers of methods, pins, selectors, initial selectors, presets and the
// on-load settings of a model.
#include "kivo_syntax/parser/model_methods.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "kivo_core/span.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/parser/model_clocks.hpp"

namespace kivo_syntax::parser::model {

namespace {

using kivo_core::err;

// Copies a model's operating sections from XML elements into the lists of an ast::Model. Each
// reader walks children in document order, picks them by normalised name and, where it can fail,
// stops at the first error without undoing earlier entries. Pins reach freed and fixed by two
// routes: a dotted name cut by split_dotted, or a row inside a scope, found by for_scope_rows,
// whose instance comes from the scope. The on-load settings instead overwrite values of existing
// declarations through DeclIndex, so parameters and variables must be in the model before a
// methods section is read.
struct Dotted {
  std::string instance;
  std::string member;
};

// instance.member, cut at the first dot; neither part is trimmed or
// checked. Nothing for a name without a dot.
std::optional<Dotted> split_dotted(std::string_view name) {
  // With a.b.c the instance is a and the member b.c; with .m the instance is empty and the member
  // is m.
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // A trailing dot is no special case: dot + 1 then equals the length, for which substr returns an
  // empty text.
  return Dotted{std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

ParseError unsupported(std::string message) {
  return ParseError(ParseError::Unsupported{std::move(message)});
}

// Ending shared by the refusals of fix in read_methods and on_load; each caller puts its own
// element text in front.
constexpr std::string_view kFixBareName =
    "the name must be a dotted `instance.member` path (e.g. \"u.y\")";
constexpr std::string_view kVaryBareName =
    "the name must be a dotted `instance.member` path (e.g. \"u.y\"); a bare name cannot be "
    "addressed to an instance";

// A `value` attribute that must be present, read as an expression; an
// unreadable text is reported as "<{label} path=… value=…>: …".
Result<Expr, ParseError> row_value(Node row, std::string_view label, std::string_view path) {
  // An absent or empty value is returned from here as a missing attribute, so the parser sees only
  // non-empty text.
  KIVO_TRY_ASSIGN(const std::string_view text, common::required_attr(row, "value"));
  auto parsed = expr::parse(text);
  if (!parsed.ok()) {
    // The path is passed in only for this message. It lets a reader of the error find the row
    // among many of the same name, which the shorter text of require_expr does not do.
    return err(ParseError(ParseError::Expr{
        fmt::format("<{} path={} value={}>: expression parse error: {}", label,
                    common::quoted(path), common::quoted(text), expr::to_text(parsed.error()))}));
  }
  return std::move(parsed).value();
}

// Calls row(instance, element) for every child named `row_name` of every
// `scope` child of `section`, in document order; stops at the first failure.
template <class F>
Result<void, ParseError> for_scope_rows(Node section, std::string_view row_name, F&& row) {
  std::string scratch;
  for (Node scope : common::children(section)) {
    if (scope.norm_name() != "scope") continue;
    // A scope without an instance is accepted and gives an empty instance name. The text is not
    // trimmed, so blanks around it become part of the name.
    const std::string_view instance = common::attr_or(scope, "instance", "");
    for (Node child : common::children(scope)) {
      // The comparison is with the normalised name, so row_name must be given in that form:
      // initialselector matches both initialSelector and initial_selector.
      if (child.norm_name() != row_name) continue;
      // The macro returns the callback's error from here; rows already appended stay in the model.
      KIVO_TRY(row(instance, child));
    }
  }
  return {};
}

// The first parameter and the first variable of each name, so that the
// settings of an `onLoad` find their declaration without a scan per setting.
// Built on the first `set`; the declarations do not change while a `methods`
// section is read, so one index serves all its `onLoad` children.
class DeclIndex {
 public:
  // Replaces the declared value of `name` (a parameter's default, else a
  // variable's initial value) by `value`; false when nothing is declared
  // under that name.
  bool replace(ast::Model& model, std::string_view name, std::optional<ast::Value>&& value) {
    // Replacing a value changes no name and no position, so an index built once remains right for
    // later settings.
    if (!built_) build(model);
    // Parameters are searched first, so a variable that shares its name with a parameter cannot be
    // reached from an onLoad.
    if (const auto p = params_.find(name); p != params_.end()) {
      model.parameters[p->second].extras().default_ = std::move(value);
      return true;
    }
    if (const auto v = vars_.find(name); v != vars_.end()) {
      // Only init changes; a default that the variable carries is left as it was.
      model.variables[v->second].init = std::move(value);
      return true;
    }
    return false;
  }

 private:
  void build(const ast::Model& model) {
    // emplace keeps an entry that already exists, so the first declaration of a repeated name
    // wins: with k at positions 0 and 1, k maps to 0. Assigning through the index operator would
    // make the last one win.
    for (size_t i = 0; i < model.parameters.size(); ++i) params_.emplace(model.parameters[i].name, i);
    for (size_t i = 0; i < model.variables.size(); ++i) vars_.emplace(model.variables[i].name, i);
    built_ = true;
  }

  // A flag of its own, because empty maps are also the valid result for a model without
  // declarations.
  bool built_ = false;
  // Keys view the declarations' names, which stay in place: no declaration
  // is added while the index lives.
  std::unordered_map<std::string_view, size_t> params_;
  // Kept apart from params_ because a position means model.variables here and model.parameters
  // there.
  std::unordered_map<std::string_view, size_t> vars_;
};

// Num for a decimal literal, Bool for exactly true or false, else the raw
// text when it reads as an expression.
std::optional<ast::Value> classify_setting(std::string_view text) {
  // The order of the tests decides the kind. -1e3 becomes Num(-1000), while a padded 1 is no
  // literal for this check and ends up as Text with its blank.
  if (const std::optional<double> num = common::float_literal(text)) return ast::Value{ast::Value::Num{*num}};
  // Tested before the parser because words read as expressions too: TRUE fails both comparisons
  // and is kept as Text.
  if (text == "true") return ast::Value{ast::Value::Bool{true}};
  if (text == "false") return ast::Value{ast::Value::Bool{false}};
  // The parse serves only as a check and its result is dropped, so 2*a is stored exactly as
  // written.
  if (expr::parse(text).ok()) return ast::Value{ast::Value::Text{std::string(text)}};
  return std::nullopt;
}

// Checks run in this order: path, presence of value, readable value, declared name. A bad value is
// therefore reported even when the name is not declared either.
Result<void, ParseError> on_load_set(ast::Model& model, Node set, DeclIndex& index) {
  KIVO_TRY_ASSIGN(const std::string_view path, common::path_attr(set));
  const std::optional<std::string_view> text = common::attr(set, "value");
  // Only an empty text counts as missing; blanks go on to classify_setting.
  if (!text || text->empty()) return err(ParseError(ParseError::Missing{"value"}));
  std::optional<ast::Value> value = classify_setting(*text);
  if (!value) {
    return err(unsupported(fmt::format(
        "<onLoad><set path=\"{}\" value=\"{}\"/>: value 必须是数值/布尔字面量或已声明名字上的表达式",
        path, *text)));
  }
  if (!index.replace(model, path, std::move(value))) {
    return err(unsupported(fmt::format(
        "<onLoad><set path=\"{}\"/>: 没有这个参数/变量（path 必须指向已声明名字）", path)));
  }
  return {};
}

// Settings act in document order, so a later set of the same name overwrites an earlier one.
Result<void, ParseError> on_load(ast::Model& model, Node element, DeclIndex& index) {
  std::string scratch;
  for (Node child : common::children(element)) {
    const std::string_view n = child.norm_name();
    if (n == "set") {
      KIVO_TRY(on_load_set(model, child, index));
    } else if (n == "fix") {
      KIVO_TRY_ASSIGN(const std::string_view name, require_attr(child, "name"));
      // The value is read before the dot is checked: a fix of u without a value is refused for the
      // value, not for the bare name.
      KIVO_TRY_ASSIGN(Expr value, require_expr(child));
      std::optional<Dotted> d = split_dotted(name);
      if (!d) {
        return err(unsupported(
            fmt::format("<onLoad> <fix name={}>: {}", common::quoted(name), kFixBareName)));
      }
      model.fixed.emplace_back(std::move(d->instance), std::move(d->member), std::move(value));
    } else if (n == "vary") {
      // Here free is no synonym of vary, as it is in read_methods and read_method; it matches no
      // branch and is skipped like other unknown children.
      KIVO_TRY_ASSIGN(const std::string_view name, require_attr(child, "name"));
      std::optional<Dotted> d = split_dotted(name);
      if (!d) {
        return err(unsupported(
            fmt::format("<onLoad> <vary name={}>: {}", common::quoted(name), kVaryBareName)));
      }
      model.freed.emplace_back(std::move(d->instance), std::move(d->member));
    }
  }
  return {};
}

// Fills a local method that is returned only when every command was read, so a failing command
// leaves no partial method in the model. Names are kept whole, and a fix or vary without a dot is
// accepted, unlike the pins outside a method.
Result<ast::Method, ParseError> read_method(Node element) {
  ast::Method method;
  std::string scratch;
  for (Node child : common::children(element)) {
    const std::string_view n = child.norm_name();
    if (n == "free" || n == "vary") {
      KIVO_TRY_ASSIGN(const std::string_view name, require_attr(child, "name"));
      method.commands.push_back({ast::MethodCmd::Free{std::string(name)}});
    } else if (n == "set") {
      // Uses require_attr rather than common::path_attr, so a set that carries name instead of
      // path is reported as missing path, not as a legacy spelling.
      KIVO_TRY_ASSIGN(const std::string_view path, require_attr(child, "path"));
      KIVO_TRY_ASSIGN(Expr value, require_expr(child));
      method.commands.push_back({ast::MethodCmd::Set{std::string(path), std::move(value)}});
    } else if (n == "fix") {
      KIVO_TRY_ASSIGN(const std::string_view name, require_attr(child, "name"));
      KIVO_TRY_ASSIGN(Expr value, require_expr(child));
      method.commands.push_back({ast::MethodCmd::Fix{std::string(name), std::move(value)}});
    } else if (n == "run") {
      KIVO_TRY_ASSIGN(const std::string_view name, common::required_attr(child, "name"));
      method.commands.push_back({ast::MethodCmd::Run{std::string(name)}});
    } else {
      // Unlike read_methods and on_load, which skip unknown children, a method refuses them. The
      // message shows the normalised name, doit for Do_It, and the child's own span.
      return err(unsupported(fmt::format(
          "<method>: unknown command `<{}>` (expected one of set/fix/free/vary/run; span {})", n,
          kivo_core::span::debug_text(common::span_of(child)))));
    }
  }
  // The name is optional: a method without one is kept under an empty name.
  method.name = std::string(common::attr_or(element, "name", ""));
  method.span = common::span_of(element);
  return method;
}

}  // namespace

Result<std::string_view, ParseError> require_attr(Node element, std::string_view name) {
  return common::required_attr(element, name);
}

Result<Expr, ParseError> require_expr(Node element) {
  const std::optional<std::string_view> text = common::attr(element, "value");
  // Absent and empty are the same error, and an empty text never reaches the parser.
  if (!text || text->empty()) return err(ParseError(ParseError::Missing{"value"}));
  auto parsed = expr::parse(*text);
  if (!parsed.ok()) {
    // The element appears under its normalised name, so F_IX is reported as fix.
    return err(ParseError(ParseError::Expr{fmt::format(
        "<{}>: value {}: {}", common::norm(element.local_name()), common::quoted(*text),
        expr::to_text(parsed.error()))}));
  }
  return std::move(parsed).value();
}

Result<void, ParseError> read_methods(Node section, ast::Model& model) {
  // Shared by all onLoad children. This holds because the branches below add only to freed, fixed
  // and methods, never to the declarations that the index points into.
  DeclIndex index;
  std::string scratch;
  for (Node child : common::children(section)) {
    const std::string_view n = child.norm_name();
    if (n == "onload") {
      KIVO_TRY(on_load(model, child, index));
    } else if (n == "vary" || n == "free") {
      KIVO_TRY_ASSIGN(const std::string_view name, require_attr(child, "name"));
      std::optional<Dotted> d = split_dotted(name);
      if (!d) {
        // Shows the element as written, V-ary for instance, because two names lead to this branch;
        // on_load always prints vary.
        return err(unsupported(fmt::format("<methods> <{} name={}>: {}", child.local_name(),
                                           common::quoted(name), kVaryBareName)));
      }
      model.freed.emplace_back(std::move(d->instance), std::move(d->member));
    } else if (n == "fix") {
      KIVO_TRY_ASSIGN(const std::string_view name, require_attr(child, "name"));
      KIVO_TRY_ASSIGN(Expr value, require_expr(child));
      std::optional<Dotted> d = split_dotted(name);
      if (!d) {
        return err(unsupported(
            fmt::format("<methods> <fix name={}>: {}", common::quoted(name), kFixBareName)));
      }
      model.fixed.emplace_back(std::move(d->instance), std::move(d->member), std::move(value));
    } else if (n == "method") {
      KIVO_TRY_ASSIGN(ast::Method method, read_method(child));
      model.methods.push_back(std::move(method));
    }
  }
  return {};
}

Result<void, ParseError> read_pins(Node section, ast::Model& model) {
  // Only the name free is tested; a section with another name is read as fixed. Normalising lets
  // F_ree count as free.
  const bool free = common::norm(section.local_name()) == "free";
  return for_scope_rows(section, "set", [&](std::string_view instance, Node set)
                                            -> Result<void, ParseError> {
    KIVO_TRY_ASSIGN(const std::string_view path, common::path_attr(set));
    // Returns before the value is looked at, so a free row may lack one or carry an unreadable
    // one.
    if (free) {
      model.freed.emplace_back(std::string(instance), std::string(path));
      return {};
    }
    KIVO_TRY_ASSIGN(Expr value, row_value(set, "set", path));
    // The path is stored whole and not split at dots, since the instance comes from the scope: z.w
    // in a scope without an instance gives an empty instance and the member z.w.
    model.fixed.emplace_back(std::string(instance), std::string(path), std::move(value));
    return {};
  });
}

void read_selectors(Node section, ast::Model& model) {
  std::string scratch;
  for (Node element : common::children(section)) {
    if (element.norm_name() != "selector") continue;
    ast::Selector selector;
    for (Node child : common::children(element)) {
      const std::string_view n = child.norm_name();
      if (n == "default") {
        // Assignment, not append: when default occurs twice, the later one stays.
        selector.default_ = common::text(child);
      } else if (n == "values") {
        for (Node value : common::children(child)) {
          if (value.norm_name() == "value") {
            // A blank value still adds an entry, an empty text. Several values elements in one
            // selector fill the same list.
            selector.values.push_back(common::text(value));
          }
        }
      }
    }
    selector.name = std::string(common::attr_or(element, "name", ""));
    selector.span = common::span_of(element);
    model.selectors.push_back(std::move(selector));
  }
}

Result<void, ParseError> read_initial_selectors(Node section, ast::Model& model) {
  return for_scope_rows(section, "initialselector", [&](std::string_view instance, Node row)
                                                        -> Result<void, ParseError> {
    KIVO_TRY_ASSIGN(const std::string_view path, common::path_attr(row));
    // The value is stored as text and never parsed, so blanks around it are kept.
    KIVO_TRY_ASSIGN(const std::string_view value, common::required_attr(row, "value"));
    model.initial_selectors.emplace_back(std::string(instance), std::string(path),
                                         std::string(value));
    return {};
  });
}

Result<void, ParseError> read_presets(Node section, ast::Model& model) {
  return for_scope_rows(section, "preset", [&](std::string_view instance, Node row)
                                               -> Result<void, ParseError> {
    KIVO_TRY_ASSIGN(const std::string_view path, common::path_attr(row));
    // Read before the bounds, so a row with both a bad value and a bad bound is refused for its
    // value.
    KIVO_TRY_ASSIGN(Expr value, row_value(row, "preset", path));
    // Each bound is optional by itself; an empty attribute counts as absent.
    KIVO_TRY_ASSIGN(const std::optional<double> lower, common::optional_f64(row, "lower"));
    KIVO_TRY_ASSIGN(const std::optional<double> upper, common::optional_f64(row, "upper"));
    // Designated initialisers must follow the declaration order of PresetAssign, so reordering its
    // members means reordering these lines.
    model.presets.push_back(ast::PresetAssign{.lower = lower,
                                              .upper = upper,
                                              .instance = std::string(instance),
                                              .path = std::string(path),
                                              .value = std::move(value)});
    return {};
  });
}

Result<void, ParseError> apply_on_load(ast::Model& model, Node element) {
  // Each call gets a new index, so declarations may be added between calls.
  DeclIndex index;
  return on_load(model, element, index);
}

}  // namespace kivo_syntax::parser::model
