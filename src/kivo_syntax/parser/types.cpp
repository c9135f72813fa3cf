// Readers of the variable-types section, of constant attribute values and of
// declared quantities (parameters, variables, record fields, port variables).
#include "kivo_syntax/parser/types.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "kivo_core/text.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/aliases.hpp"
#include "kivo_syntax/parser/common.hpp"

namespace kivo_syntax::parser::types {

namespace {

using common::attr;
using common::norm_eq;
using common::span_of;
using common::trim;
using kivo_core::err;
using kivo_core::surface_expr::Expr;

// Calls f(piece) for every comma-separated piece of `text`, trimmed.
template <class F>
void for_each_piece(std::string_view text, F&& f) {
  size_t pos = 0;
  for (;;) {
    const size_t comma = text.find(',', pos);
    const size_t len = comma == std::string_view::npos ? std::string_view::npos : comma - pos;
    f(trim(text.substr(pos, len)));
    if (comma == std::string_view::npos) return;
    pos = comma + 1;
  }
}

// The trimmed comma-separated pieces of an optional attribute; an absent
// attribute gives no pieces.
std::vector<std::string> split_list(std::optional<std::string_view> text, bool keep_empty) {
  std::vector<std::string> out;
  if (!text) return out;
  for_each_piece(*text, [&](std::string_view piece) {
    if (keep_empty || !piece.empty()) out.emplace_back(piece);
  });
  return out;
}

// The text of a bound attribute (`lowerBound` or `upperBound`) of `element`
// parsed as an expression; nothing when absent.
Result<std::optional<Expr>, ParseError> read_bound(Node element, std::optional<std::string_view> text,
                                                   std::string_view canonical, std::string_view decl_name) {
  if (!text) return std::optional<Expr>{};
  auto parsed = expr::parse(*text);
  if (!parsed.ok()) {
    return err(ParseError(ParseError::Invalid{
        std::string(element.local_name()), std::string(decl_name),
        fmt::format("{}=\"{}\" must be an expression: {}", canonical, *text,
                    expr::to_text(parsed.error())),
        span_of(element)}));
  }
  return std::optional<Expr>(std::move(parsed).value());
}

// Canonical attributes of a declaration, in the order messages list them,
// and their normal forms in the same order.
constexpr std::array<std::string_view, 12> kDeclAttrs = {
    "name",       "type",       "role",        "array",  "distribution", "initial",
    "default",    "lowerBound", "upperBound",  "description", "values", "redeclare"};
constexpr std::array<std::string_view, 12> kDeclAttrsNorm = {
    "name",       "type",       "role",        "array",  "distribution", "initial",
    "default",    "lowerbound", "upperbound",  "description", "values", "redeclare"};

struct AxisWord {
  std::string_view word;  // normal form
  ast::Role role;
};
constexpr std::array<AxisWord, 3> kPortRoleWords = {
    AxisWord{"flow", ast::Role::Flow}, AxisWord{"potential", ast::Role::Potential},
    AxisWord{"stream", ast::Role::Stream}};
constexpr std::array<AxisWord, 2> kCausalityWords = {AxisWord{"input", ast::Role::Input},
                                                     AxisWord{"output", ast::Role::Output}};

std::vector<std::string> word_list(std::span<const AxisWord> words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const AxisWord& w : words) out.emplace_back(w.word);
  return out;
}

// One role axis of a declaration (`portRole` or `causality`, its value
// `value`): nothing when the attribute is absent, the role of an accepted
// word, else UnknownValue. The accepted words are listed in the order
// messages print them.
Result<std::optional<ast::Role>, ParseError> read_axis(Node element, std::optional<std::string_view> value,
                                                       std::string_view canonical,
                                                       std::span<const AxisWord> words,
                                                       std::string_view decl_name,
                                                       std::string& scratch) {
  if (!value) return std::optional<ast::Role>{};
  const std::string_view n = common::norm_into(*value, scratch);
  for (const AxisWord& w : words) {
    if (n == w.word) return std::optional<ast::Role>(w.role);
  }
  return err(ParseError(ParseError::UnknownValue{
      std::string(element.local_name()), std::string(decl_name),
      fmt::format("{}=\"{}\"", canonical, *value), word_list(words), span_of(element)}));
}

}  // namespace

std::optional<ast::Value> parse_value(std::string_view text) {
  // Most values are a few plain digits (initial="0"): up to 15 digits make
  // an integer that a double holds exactly, the decimal reader's value.
  if (!text.empty() && text.size() <= 15) {
    uint64_t v = 0;
    size_t k = 0;
    while (k < text.size() && text[k] >= '0' && text[k] <= '9') v = v * 10 + static_cast<uint64_t>(text[k++] - '0');
    if (k == text.size()) return ast::Value{ast::Value::Num{static_cast<double>(v)}};
  }
  const std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  if (const auto num = kivo_core::text::parse_decimal(t)) return ast::Value{ast::Value::Num{*num}};
  if (t == "true") return ast::Value{ast::Value::Bool{true}};
  if (t == "false") return ast::Value{ast::Value::Bool{false}};
  return ast::Value{ast::Value::Text{std::string(t)}};
}

Result<ast::TypeDef, ParseError> parse_type(Node element) {
  // Types carry no role; the legacy ledger names where a role belongs.
  if (attr(element, "role")) {
    const std::string_view canonical =
        aliases::legacy_element_attr("type", "role").value_or("variable role=");
    return err(ParseError(
        ParseError::Legacy{"role=", std::string(canonical), span_of(element)}));
  }

  ast::TypeDef t;
  const std::string_view name = attr(element, "name").value_or("");
  t.is_enum = norm_eq(common::attr_or(element, "kind", "basic"), "enumeration");

  // Literals from `values`, then those of the `literal` children. The views
  // point into the tree's attribute values, which outlive this call.
  std::unordered_set<std::string_view> listed;
  std::unordered_set<std::string_view> seen_children;
  if (const auto values = attr(element, "values")) {
    for_each_piece(*values, [&](std::string_view piece) {
      if (piece.empty()) return;
      t.values.emplace_back(piece);
      listed.insert(piece);
    });
  }

  std::string scratch;
  for (auto c = element.first_child(); c; c = c->next_sibling()) {
    const Node child = *c;
    if (!child.is_element()) continue;
    if (child.norm_name() != "literal") {
      return err(ParseError(ParseError::Unsupported{fmt::format(
          "<type name=\"{}\">: child `<{}`> is not declared (the only declared child of <type> "
          "is <literal name=\"…\"/>)",
          name, child.local_name())}));
    }
    const auto lit = attr(child, "name");
    if (!lit) {
      return err(ParseError(ParseError::MissingAttr{
          "<type><literal>", "name",
          "a literal without a name declares nothing (XSD LiteralType marks `name` required)",
          span_of(child)}));
    }
    const std::string_view lit_name = trim(*lit);
    if (lit_name.empty()) {
      return err(ParseError(ParseError::MissingAttr{
          "<type><literal>", "name", "an empty literal name declares nothing", span_of(child)}));
    }
    if (!seen_children.insert(lit_name).second) {
      return err(ParseError(ParseError::Unsupported{fmt::format(
          "<type name=\"{}\">: literal `{}` is declared more than once among the <literal> "
          "children",
          name, lit_name)}));
    }
    if (listed.insert(lit_name).second) t.values.emplace_back(lit_name);
  }

  KIVO_TRY_ASSIGN(t.lower, read_bound(element, attr(element, "lowerBound"), "lowerBound", name));
  KIVO_TRY_ASSIGN(t.upper, read_bound(element, attr(element, "upperBound"), "upperBound", name));

  t.name = std::string(name);
  if (const auto unit = attr(element, "unit")) t.unit = std::string(*unit);
  if (const auto def = attr(element, "default")) t.default_ = parse_value(*def);
  t.doc = common::text(element);
  t.span = span_of(element);
  return t;
}

Result<void, ParseError> collect_types(Node section, std::vector<ast::TypeDef>& out) {
  // Groups nest to any depth; an explicit stack of sibling cursors keeps the
  // walk off the call stack.
  std::vector<Node> stack;
  std::string scratch;
  auto first_element = [](std::optional<Node> n) {
    while (n && !n->is_element()) n = n->next_sibling();
    return n;
  };
  std::optional<Node> cur = first_element(section.first_child());
  for (;;) {
    if (!cur) {
      if (stack.empty()) return {};
      cur = first_element(stack.back().next_sibling());
      stack.pop_back();
      continue;
    }
    const Node child = *cur;
    const std::string_view n = child.norm_name();
    if (n == "type") {
      KIVO_TRY_ASSIGN(auto t, parse_type(child));
      out.push_back(std::move(t));
    } else if (n.size() >= 5 && n.substr(0, 5) == "types") {
      stack.push_back(child);
      cur = first_element(child.first_child());
      continue;
    }
    cur = first_element(child.next_sibling());
  }
}

Result<void, ParseError> read_vardecl_into(Node element, ast::Role role,
                                          std::span<const std::string_view> extra, ast::VarDecl& d) {
  // One walk over the attributes takes the value of each canonical one (the
  // first of each comparison form, as `attr` would find it) and the first
  // attribute that is neither canonical nor in `extra`.
  std::array<std::optional<std::string_view>, kDeclAttrs.size()> vals{};
  std::optional<std::string_view> port_role, causality, carrier;
  std::optional<std::string_view> unknown;
  std::string scratch;
  for (const xml::Attribute& a : element.attributes()) {
    const std::string_view n = common::norm_into(a.local_name, scratch);
    size_t k = 0;
    while (k < kDeclAttrsNorm.size() && n != kDeclAttrsNorm[k]) ++k;
    if (k < kDeclAttrsNorm.size()) {
      if (!vals[k]) vals[k] = a.value;
      continue;
    }
    if (n == "portrole") {
      if (!port_role) port_role = a.value;
    } else if (n == "causality") {
      if (!causality) causality = a.value;
    } else if (n == "carrier") {
      if (!carrier) carrier = a.value;
    }
    if (unknown) continue;
    bool known = false;
    for (std::string_view e : extra) known = known || norm_eq(a.local_name, e);
    if (!known) unknown = a.local_name;
  }
  // Positions in kDeclAttrs.
  enum : size_t {
    kName, kType, kRole, kArray, kDistribution, kInitial, kDefault, kLowerBound, kUpperBound, kDescription,
    kValues, kRedeclare
  };
  static_assert(kDeclAttrs[kArray] == "array" && kDeclAttrs[kRedeclare] == "redeclare" &&
                kDeclAttrs[kLowerBound] == "lowerBound" && kDeclAttrs[kDescription] == "description");

  // `d` is a fresh record: the rarely set parts are written only when given,
  // so a declaration without any keeps no block for them.
  if (std::vector<std::string> dims = split_list(vals[kArray], false); !dims.empty())
    d.extras().dims = std::move(dims);
  const std::string_view name = vals[kName].value_or("");
  if (unknown) {
    return err(ParseError(ParseError::UnknownAttr{
        std::string(element.local_name()), std::string(name), std::string(*unknown),
        std::vector<std::string>(kDeclAttrs.begin(), kDeclAttrs.end()), span_of(element)}));
  }

  if (const auto r = vals[kRole]) {
    const std::string_view n = common::norm_into(*r, scratch);
    if (n == "algebraic") {
      role = ast::Role::Algebraic;
    } else if (n == "state") {
      role = ast::Role::State;
    } else if (n == "discrete") {
      return err(ParseError(ParseError::Legacy{
          "role=\"discrete\"",
          "<discrete> 容器（discrete 声明单轨；state / algebraic 仍是合法声明角色）",
          span_of(element)}));
    } else {
      return err(ParseError(ParseError::UnknownValue{
          std::string(element.local_name()), std::string(name), fmt::format("role=\"{}\"", *r),
          {"state", "algebraic"}, span_of(element)}));
    }
  }

  if (const auto v = vals[kInitial]) d.init = parse_value(*v);
  // A default written empty is kept as the empty text, which no later stage
  // reads as a constant: it is refused as any other text would be, where an
  // absent default would silently take the type's default of 0.
  if (const auto v = vals[kDefault]) {
    d.extras().default_ = parse_value(*v).value_or(ast::Value{ast::Value::Text{std::string()}});
  }
  // A discrete quantity starts from its one given start value either way.
  if (role == ast::Role::Discrete) {
    if (d.init && !d.default_()) d.extras().default_ = d.init;
    else if (d.default_() && !d.init) d.init = d.default_();
  }

  KIVO_TRY_ASSIGN(const auto physical,
                  read_axis(element, port_role, "portRole", kPortRoleWords, name, scratch));
  KIVO_TRY_ASSIGN(const auto causal,
                  read_axis(element, causality, "causality", kCausalityWords, name, scratch));
  if (physical && causal) {
    return err(ParseError(ParseError::Invalid{
        std::string(element.local_name()), std::string(name),
        fmt::format(
            "variable `{}` sets both portRole=\"{}\" and causality=\"{}\"; the exclusion is "
            "**per variable**, not per port: keep `portRole=` for physical semantics "
            "(potential/flow/stream) or `causality=` for signal causality (input/output), not "
            "both on one variable. A <portType> may carry both kinds, as long as each variable "
            "picks exactly one",
            name, *port_role, *causality),
        span_of(element)}));
  }

  KIVO_TRY_ASSIGN(std::optional<Expr> lower, read_bound(element, vals[kLowerBound], "lowerBound", name));
  KIVO_TRY_ASSIGN(std::optional<Expr> upper, read_bound(element, vals[kUpperBound], "upperBound", name));
  if (lower) d.extras().lower = std::move(*lower);
  if (upper) d.extras().upper = std::move(*upper);

  if (carrier) d.extras().carrier = std::string(*carrier);
  d.role = physical ? *physical : causal ? *causal : role;

  d.name = std::string(name);
  if (const auto ty = vals[kType]) d.ty = std::string(*ty);
  if (std::vector<std::string> dist = split_list(vals[kDistribution], true); !dist.empty())
    d.extras().dist = std::move(dist);
  d.redeclare = common::parse_redeclare(vals[kRedeclare]);
  if (const auto desc = vals[kDescription]; desc && !desc->empty()) d.extras().desc = *desc;
  d.span = span_of(element);
  return {};
}

Result<ast::VarDecl, ParseError> parse_vardecl_extra(Node element, ast::Role role,
                                                     std::span<const std::string_view> extra) {
  ast::VarDecl d;
  KIVO_TRY(read_vardecl_into(element, role, extra, d));
  return d;
}

}  // namespace kivo_syntax::parser::types
