// Port types: attribute and child checks, port variables, carrier and
// conservation rules; the checks of a model's `port` attributes; role words.
#include "kivo_syntax/parser/ports.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kivo_core/span.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_core/text.hpp"
#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/parser/types.hpp"

namespace kivo_syntax::parser::ports {

namespace {

using common::attr;
using common::span_of;
using kivo_core::err;

// Accepted attributes, in the order messages list them, with their
// comparison forms at the same index.
constexpr std::array<std::string_view, 4> kPortTypeAttrs = {"name", "connectorFamily",
                                                            "conservation", "description"};
// Entries here must already be in comparison form, because `contains` matches exactly:
// `connectorFamily` written here would match nothing and the attribute would be refused. A new
// attribute goes into both arrays. The size is written out, so raising it without adding an entry
// leaves an empty view at the end.
constexpr std::array<std::string_view, 4> kPortTypeAttrsNorm = {"name", "connectorfamily",
                                                                "conservation", "description"};
// Narrower than what an ordinary declaration accepts: `lowerBound`, for instance, is refused on a
// port variable because it is not in this list.
constexpr std::array<std::string_view, 9> kPortVarAttrs = {
    "name", "portRole", "causality", "carrier", "type", "array", "initial", "default",
    "description"};
constexpr std::array<std::string_view, 9> kPortVarAttrsNorm = {
    "name", "portrole", "causality", "carrier", "type", "array", "initial", "default",
    "description"};
constexpr std::array<std::string_view, 7> kPortAttrs = {
    "name", "portType", "category", "connectClass", "size", "portSet", "description"};
// Only names are checked against this list. The values of `category` and `connectClass` have their
// own readers further down.
constexpr std::array<std::string_view, 7> kPortAttrsNorm = {
    "name", "porttype", "category", "connectclass", "size", "portset", "description"};

// The further attributes a port variable hands to the declaration reader.
constexpr std::array<std::string_view, 3> kPortVarExtra = {"portRole", "causality", "carrier"};

// Comparison forms of the variable elements of the old port-type layout.
constexpr std::array<std::string_view, 7> kLegacyVarElements = {
    "var", "variable", "flow", "potential", "stream", "constant", "discrete"};

// An exact match, so the caller passes `n` in comparison form; a raw spelling such as `Flow` would
// not be found.
template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view n) {
  for (std::string_view c : list) {
    if (c == n) return true;
  }
  return false;
}

// Copies the list into the owned strings that the UnknownAttr error is built from. It runs only on
// the failure path, so accepted elements pay nothing for it.
template <size_t N>
std::vector<std::string> to_strings(const std::array<std::string_view, N>& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// The local name (held by the tree) of the first attribute whose comparison
// form is outside `accepted_norm`, or nothing when all are accepted.
template <size_t N>
std::optional<std::string_view> first_unknown_attr(Node element,
                                                   const std::array<std::string_view, N>& accepted_norm,
                                                   std::string& scratch) {
  for (const xml::Attribute& a : element.attributes()) {
    // The comparison form is used only for the lookup. What is returned is the spelling as
    // written, so the message shows `colour` as the document has it, and the result does not
    // depend on `scratch`, which the next call overwrites.
    if (!contains(accepted_norm, common::norm_into(a.local_name, scratch))) return a.local_name;
  }
  return std::nullopt;
}

// A missing name is not an error here. Messages then read `<portType ''>`, and `parse_port_type`
// stores the same empty string as the name of the record.
std::string name_or_empty(Node element) {
  return std::string(attr(element, "name").value_or(""));
}

// The message text adds its own angle brackets around both pieces, so an element shows up as
// `<<flow>>` while an attribute such as `direction=` shows up as `<direction=>`. The tests pin
// both forms.
ParseError legacy_var_element(Node child) {
  return ParseError(ParseError::Legacy{fmt::format("<{}>", child.local_name()),
                                       "<portVariable portRole=\"…\">", span_of(child)});
}

Result<ast::VarDecl, ParseError> read_port_variable(Node element, std::string& scratch) {
  // This check comes before the declaration reader, so an attribute outside the port variable list
  // is refused here even when that reader would accept it.
  if (const auto a = first_unknown_attr(element, kPortVarAttrsNorm, scratch)) {
    return err(ParseError(ParseError::UnknownAttr{std::string(element.local_name()),
                                                  name_or_empty(element), std::string(*a),
                                                  to_strings(kPortVarAttrs), span_of(element)}));
  }
  // Algebraic is only the starting role. With `causality="input"` the declaration comes back as
  // Input, and with neither `portRole` nor `causality` it stays Algebraic.
  return types::parse_vardecl_extra(element, ast::Role::Algebraic, kPortVarExtra);
}

// Carrier rules of stream variables, over the complete list of port
// variables: an explicit carrier sits on a stream and names a flow; without
// one, the flow that carries the stream must be unambiguous.
Result<void, ParseError> check_carriers(Node element, const std::vector<ast::VarDecl>& vars) {
  // The vector keeps declaration order and duplicates for the count and the message, the set
  // answers the name lookups. Both hold views into the names in `vars`, so `vars` must not change
  // while they are in use.
  std::vector<std::string_view> flows;
  std::unordered_set<std::string_view> flow_names;
  for (const ast::VarDecl& v : vars) {
    // Flows are gathered before any carrier is looked at, so a stream may name a flow that is
    // declared after it.
    if (v.role != ast::Role::Flow) continue;
    flows.push_back(v.name);
    flow_names.insert(v.name);
  }
  // The error names the port type but carries the span of the variable, so the position leads to
  // the declaration that has to change.
  auto invalid = [&](const ast::VarDecl& v, std::string why) {
    return ParseError(ParseError::Invalid{std::string(element.local_name()),
                                          name_or_empty(element), std::move(why), v.span});
  };
  // Explicit carriers are checked over the complete list first, so a wrong carrier is reported
  // ahead of an omitted one, even if the omitted one stands earlier in the document.
  for (const ast::VarDecl& v : vars) {
    if (!v.carrier()) continue;
    if (v.role != ast::Role::Stream) {
      return err(invalid(
          v, fmt::format("carrier=\"{}\" is only meaningful on a `portRole=\"stream\"` variable, "
                         "but `{}` is {}",
                         *v.carrier(), v.name, debug_text(v))));
    }
    if (!flow_names.contains(*v.carrier())) {
      return err(invalid(
          v, fmt::format("carrier=\"{}\" on `{}` must name a `portRole=\"flow\"` variable of the "
                         "same <portType>",
                         *v.carrier(), v.name)));
    }
  }
  // With one flow the carrier is implied, and it stays absent in the record instead of being
  // filled in. With no flow a stream without a carrier passes as well. Two flows that share a name
  // still count as two here.
  if (flows.size() >= 2) {
    for (const ast::VarDecl& v : vars) {
      if (v.role != ast::Role::Stream || v.carrier()) continue;
      return err(invalid(
          v, fmt::format("`{}` is a stream variable of a port type with {} flow variables ({}), "
                         "so it must name its carrier: `carrier=\"<flow name>\"`. The default "
                         "(first flow) is only unambiguous when the port type has exactly one "
                         "flow",
                         v.name, flows.size(), fmt::join(flows, ", "))));
    }
  }
  return kivo_core::Ok{};
}

// Needs the complete variable list, since balance mode is accepted only when a flow exists. An
// absent attribute means Kcl, but `conservation=""` is present and therefore ends in UnknownValue.
Result<ast::Conservation, ParseError> read_conservation(Node element,
                                                        const std::vector<ast::VarDecl>& vars,
                                                        std::string& scratch) {
  const auto value = attr(element, "conservation");
  if (!value) return ast::Conservation::Kcl;
  // `n` may point into `scratch`, so `scratch` must not be reused while `n` is still compared. The
  // message below quotes `*value`, the spelling in the document.
  const std::string_view n = common::norm_into(*value, scratch);
  if (n == "kcl") return ast::Conservation::Kcl;
  if (n != "balance") {
    return err(ParseError(ParseError::UnknownValue{
        std::string(element.local_name()), name_or_empty(element),
        fmt::format("conservation=\"{}\"", *value), {"kcl", "balance"}, span_of(element)}));
  }
  // One flow is enough. Parameters are not in `vars`, so they cannot satisfy the rule.
  for (const ast::VarDecl& v : vars) {
    if (v.role == ast::Role::Flow) return ast::Conservation::Balance;
  }
  return err(ParseError(ParseError::Invalid{
      std::string(element.local_name()), name_or_empty(element),
      "conservation=\"balance\" needs at least one portRole=\"flow\" variable — without one "
      "there is no node row to hand over and nothing for the component to balance (use "
      "conservation=\"kcl\", or declare the flow variable)",
      span_of(element)}));
}

// Debug pieces of the declaration dump.
void append_opt_text(std::string& out, const std::optional<std::string>& s) {
  // None is written bare and a present text is quoted, so an absent type and a type spelled `None`
  // stay distinct: `None` against `Some("None")`.
  if (!s) {
    out += "None";
    return;
  }
  out += "Some(";
  kivo_core::text::append_debug_quoted(out, *s);
  out += ')';
}

// Items are quoted one by one, which keeps a comma inside an item apart from the separators. An
// empty list gives `[]`.
void append_text_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    kivo_core::text::append_debug_quoted(out, items[i]);
  }
  out += ']';
}

void append_opt_value(std::string& out, const std::optional<ast::Value>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  // Each branch opens one parenthesis, which is closed once after the branches; the one from
  // `Some(` is closed after the visit. The number 1 thus becomes `Some(Num(1.0))`.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ast::Value::Num>) {
          out += "Num(";
          kivo_core::surface_expr::append_debug_number(out, x.value);
        } else if constexpr (std::is_same_v<T, ast::Value::Bool>) {
          out += x.value ? "Bool(true" : "Bool(false";
        } else if constexpr (std::is_same_v<T, ast::Value::Text>) {
          // The branch after this one takes whatever is left. An alternative added to Value would
          // print as `Ref` if its value has `str()`, and fail to compile otherwise, so give it a
          // branch of its own.
          out += "Text(";
          kivo_core::text::append_debug_quoted(out, x.value.str());
        } else {
          out += "Ref(";
          kivo_core::text::append_debug_quoted(out, x.value.str());
        }
        out += ')';
      },
      v->v);
  out += ')';
}

void append_opt_expr(std::string& out, const std::optional<kivo_core::Expr>& e) {
  if (!e) {
    out += "None";
    return;
  }
  out += "Some(";
  out += kivo_core::surface_expr::debug_text(*e);
  out += ')';
}

}  // namespace

// This text ends up inside the error of `check_carriers` for a carrier on a variable that is not a
// stream, so a change of field order, spacing or quoting changes a user-visible message.
std::string debug_text(const ast::VarDecl& d) {
  std::string out = "VarDecl { name: ";
  kivo_core::text::append_debug_quoted(out, d.name);
  out += ", ty: ";
  append_opt_text(out, d.ty);
  out += ", role: ";
  out += ast::role_name(d.role);
  out += ", carrier: ";
  append_opt_text(out, d.carrier());
  out += ", dims: ";
  append_text_list(out, d.dims());
  out += ", dist: ";
  append_text_list(out, d.dist());
  out += ", init: ";
  append_opt_value(out, d.init);
  out += ", default: ";
  append_opt_value(out, d.default_());
  out += ", lower: ";
  append_opt_expr(out, d.lower());
  out += ", upper: ";
  append_opt_expr(out, d.upper());
  out += ", redeclare: ";
  out += d.redeclare ? "true" : "false";
  out += ", desc: ";
  kivo_core::text::append_debug_quoted(out, d.desc().str());
  out += ", span: ";
  out += kivo_core::span::debug_text(d.span);
  out += " }";
  return out;
}

ast::Role parse_role(std::string_view word) {
  std::string scratch;
  // Case, underscores and hyphens do not count in the comparison form: `con_stant` selects
  // Parameter and `in-put` selects Input.
  const std::string_view n = common::norm_into(word, scratch);
  if (n == "state") return ast::Role::State;
  if (n == "parameter" || n == "param" || n == "constant") return ast::Role::Parameter;
  if (n == "discrete") return ast::Role::Discrete;
  if (n == "flow") return ast::Role::Flow;
  if (n == "potential" || n == "effort") return ast::Role::Potential;
  if (n == "stream") return ast::Role::Stream;
  if (n == "input") return ast::Role::Input;
  if (n == "output") return ast::Role::Output;
  // The fallback gives no sign of a misspelling: `velocity`, the empty word and `algebraic` all
  // end here. A caller that wants to refuse unknown words must check them itself.
  return ast::Role::Algebraic;
}

// Failures surface in a fixed order: attributes of the element, then children in document order,
// then carriers, then conservation. `description` is accepted but not stored in the record.
Result<ast::PortTypeDef, ParseError> parse_port_type(Node element) {
  std::string scratch;
  if (const auto a = first_unknown_attr(element, kPortTypeAttrsNorm, scratch)) {
    return err(ParseError(ParseError::UnknownAttr{std::string(element.local_name()),
                                                  name_or_empty(element), std::string(*a),
                                                  to_strings(kPortTypeAttrs), span_of(element)}));
  }

  ast::PortTypeDef pt;
  // Several `variables` or `parameters` children append to the same lists, so the carrier rules
  // below see the variables of them all.
  for (Node child : common::children(element)) {
    const std::string_view n = child.norm_name();
    if (n == "doc") {
      // A `doc` child that yields no reference is passed over without failing the port type.
      if (auto ref = common::parse_doc_ref(child)) pt.docs.push_back(std::move(*ref));
    } else if (n == "variables") {
      std::string child_scratch;
      for (Node var : common::children(child)) {
        const std::string_view vn = var.norm_name();
        if (vn == "portvariable") {
          KIVO_TRY_ASSIGN(auto decl, read_port_variable(var, child_scratch));
          pt.vars.push_back(std::move(decl));
        } else if (contains(kLegacyVarElements, vn)) {
          // Old element names are refused here and directly under the port type. Skipping them
          // like an `annotation` would lose a variable without a word.
          return err(legacy_var_element(var));
        }
      }
    } else if (n == "parameters") {
      std::string child_scratch;
      for (Node param : common::children(child)) {
        // Other children, such as a `note`, are skipped without an error.
        if (param.norm_name() != "parameter") continue;
        KIVO_TRY_ASSIGN(auto decl, types::parse_vardecl_extra(param, ast::Role::Parameter, {}));
        pt.params.push_back(std::move(decl));
      }
    } else if (contains(kLegacyVarElements, n)) {
      return err(legacy_var_element(child));
    }
    // Any other child, a stray `portVariable` outside `variables` included,
    // contributes nothing.
  }

  // Both checks wait until the loop is done, because a flow may follow the stream that names it or
  // stand in a later `variables` element.
  KIVO_TRY(check_carriers(element, pt.vars));
  KIVO_TRY_ASSIGN(pt.conservation, read_conservation(element, pt.vars, scratch));

  pt.name = name_or_empty(element);
  // The value is copied as written, blanks included: `" fluid "` keeps its spaces, and an empty
  // attribute gives a present but empty family.
  if (const auto family = attr(element, "connectorFamily")) pt.connector_family.emplace(*family);
  pt.span = span_of(element);
  return pt;
}

Result<void, ParseError> reject_unknown_port_attrs(Node element, std::string_view port_name) {
  std::string scratch;
  if (const auto a = first_unknown_attr(element, kPortAttrsNorm, scratch)) {
    // The element is reported as `port` however the document spells it, and the name comes from
    // the caller instead of the element's `name`.
    return err(ParseError(ParseError::UnknownAttr{"port", std::string(port_name), std::string(*a),
                                                  to_strings(kPortAttrs), span_of(element)}));
  }
  return kivo_core::Ok{};
}

Result<ast::PortCategory, ParseError> parse_port_category(Node element) {
  // The document reader's legacy-name walk refuses these spellings before
  // any section is read; the check here keeps a direct caller from reading
  // a legacy direction as the default Bi.
  if (attr(element, "direction")) {
    return err(ParseError(ParseError::Legacy{"direction=", "category=", span_of(element)}));
  }
  // Both old spellings are tested before `category` is read, so `category="inlet" dir="outlet"`
  // fails instead of letting `category` win.
  if (attr(element, "dir")) {
    return err(ParseError(ParseError::Legacy{"dir=", "category=", span_of(element)}));
  }
  // Trimming happens before the message is built, so `category=" in "` is reported as
  // `category="in"`.
  const std::string_view value = common::trim(attr(element, "category").value_or(""));
  std::string scratch;
  const std::string_view n = common::norm_into(value, scratch);
  // The empty test is made on the comparison form, so a missing value, a blank one and one made of
  // separators only, such as `-_`, all give Bi.
  if (n.empty() || n == "bi") return ast::PortCategory::Bi;
  if (n == "inlet") return ast::PortCategory::Inlet;
  if (n == "outlet") return ast::PortCategory::Outlet;
  return err(ParseError(ParseError::UnknownValue{
      std::string(element.local_name()), name_or_empty(element),
      fmt::format("category=\"{}\"", value), {"inlet", "outlet", "bi"}, span_of(element)}));
}

// There are two levels to test: the Result says whether the attribute was acceptable, the optional
// inside it whether it was there at all.
Result<std::optional<std::string>, ParseError> parse_connect_class(Node element) {
  const auto value = attr(element, "connectClass");
  if (!value) return std::optional<std::string>{};
  const std::string_view t = common::trim(*value);
  if (t.empty()) {
    return err(ParseError(ParseError::Invalid{std::string(element.local_name()),
                                              name_or_empty(element),
                                              "connectClass= must name a non-empty rule class",
                                              span_of(element)}));
  }
  // Only the ends are trimmed. Inner blanks and letter case stay, as the class is not put into
  // comparison form: `" fluid in "` gives `fluid in`.
  return std::optional<std::string>(std::string(t));
}

}  // namespace kivo_syntax::parser::ports
