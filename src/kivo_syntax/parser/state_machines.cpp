// Reader of `stateMachine` elements. Nested machines are read on an explicit
// stack of open machines, so the nesting depth of a document is unbounded.
#include "kivo_syntax/parser/state_machines.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/span.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/common.hpp"

namespace kivo_syntax::parser::model {

namespace {

using common::attr;
using common::norm_into;
using common::quoted;
using common::span_of;
using common::trim;
using kivo_core::err;
using kivo_core::Span;
using kivo_core::surface_expr::Expr;

// A node that is already an element is returned unchanged, and nullopt passes through. That lets
// the two helpers below start from a first child or a sibling that may not exist.
std::optional<Node> element_from(std::optional<Node> n) {
  while (n && !n->is_element()) n = n->next_sibling();
  return n;
}

std::optional<Node> first_element(Node parent) { return element_from(parent.first_child()); }
std::optional<Node> next_element(Node node) { return element_from(node.next_sibling()); }

// `s` trimmed of white space, ASCII letters lower-cased.
std::string folded(std::string_view s) {
  std::string out(trim(s));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

ParseError unsupported(std::string message) {
  return ParseError(ParseError::Unsupported{std::move(message)});
}

// A strict flag of a transition: the default when absent, else one of the
// six accepted words.
Result<bool, ParseError> strict_flag(Node transition, std::string_view name, bool fallback) {
  // Present but empty is not absent: `synchronize=""` matches none of the words and is refused,
  // while a missing attribute takes `fallback`. The message quotes the raw text, not the folded
  // one.
  const std::optional<std::string_view> raw = attr(transition, name);
  if (!raw) return fallback;
  const std::string v = folded(*raw);
  if (v == "true" || v == "yes" || v == "1") return true;
  if (v == "false" || v == "no" || v == "0") return false;
  const Span s = span_of(transition);
  return err(unsupported(fmt::format("<transition {}={}> at {}:{} must be a boolean (true/false)",
                                     name, quoted(*raw), s.start, s.end)));
}

// Unlike `strict_flag` this cannot fail: an absent value, an empty one and an unknown word such as
// `maybe` all give false.
bool lenient_flag(std::optional<std::string_view> raw) {
  const std::string v = folded(raw.value_or("false"));
  return v == "true" || v == "yes" || v == "1";
}

Result<double, ParseError> priority_of(Node transition) {
  const std::optional<std::string_view> raw = attr(transition, "priority");
  if (!raw) return 0.0;
  const std::string_view t = trim(*raw);
  // The finiteness test keeps infinities and NaN out of the record even where the literal reader
  // yields one. `' 2.5 '` gives 2.5; an empty text is refused, though an absent priority is 0.
  if (const std::optional<double> v = common::float_literal(t); v && std::isfinite(*v)) return *v;
  const Span s = span_of(transition);
  return err(unsupported(fmt::format("<transition priority={}> at {}:{} must be a finite number",
                                     quoted(*raw), s.start, s.end)));
}

// An absent guard is the constant false. A guard that does not parse is
// refused: taking it for false would silently disable the transition.
Result<Expr, ParseError> condition_of(Node transition) {
  // The text goes to the parser untrimmed, and an empty `condition` is a parse error, unlike an
  // absent one.
  const std::optional<std::string_view> raw = attr(transition, "condition");
  if (!raw) return Expr::boolean(false);
  auto parsed = expr::parse(*raw);
  if (parsed.ok()) return std::move(parsed).value();
  const Span s = span_of(transition);
  return err(ParseError(
      ParseError::Expr{fmt::format("<transition condition={}> at {}:{} parse error: {}",
                                   quoted(*raw), s.start, s.end, expr::to_text(parsed.error()))}));
}

// Every value is read before `sm` is touched, so a refused transition adds nothing to any of the
// three lists.
Result<void, ParseError> read_transition(Node element, ast::StateMachine& sm) {
  ast::TransitionDecl t;
  t.from = std::string(attr(element, "from").value_or(""));
  t.to = std::string(attr(element, "to").value_or(""));
  // Read first because it is the default of `immediate`: `synchronize='true'` alone gives an
  // immediate transition, while adding `immediate='no'` gives one that is not immediate but still
  // listed as synchronized.
  KIVO_TRY_ASSIGN(const bool synchronize, strict_flag(element, "synchronize", false));
  const bool reset = lenient_flag(attr(element, "reset"));
  KIVO_TRY_ASSIGN(t.immediate, strict_flag(element, "immediate", synchronize));
  KIVO_TRY_ASSIGN(t.priority, priority_of(element));
  KIVO_TRY_ASSIGN(t.condition, condition_of(element));
  // Both pair lists copy `from` and `to`, so they must be filled before `t` is moved away below.
  if (synchronize) sm.synchronized.emplace_back(t.from, t.to);
  if (reset) sm.resets.emplace_back(t.from, t.to);
  sm.transitions.push_back(std::move(t));
  return {};
}

// The state's own attributes; its children are read by the caller.
Result<ast::StateDecl, ParseError> open_state(Node element) {
  ast::StateDecl st;
  st.name = std::string(attr(element, "name").value_or(""));
  // The legacy spelling is searched among the written names, because `attr` matches loosely and
  // would accept it as `initialState`.
  for (const xml::Attribute& a : element.attributes()) {
    if (a.local_name == "initialstate") {
      return err(ParseError(
          ParseError::Legacy{"state initialstate=…", "state initialState=…", span_of(element)}));
    }
  }
  // An exact comparison without trimming or folding: `True` and `' true'` leave the state
  // non-initial and raise no error.
  const std::optional<std::string_view> initial = attr(element, "initialState");
  st.initial = initial && *initial == "true";
  return st;
}

Result<void, ParseError> add_equation(Node element, ast::StateDecl& st) {
  KIVO_TRY_ASSIGN(auto eq, common::collect_equation(element, std::nullopt));
  // A blank equation yields no value and no error, so it is skipped.
  if (eq) st.equations.push_back(std::move(*eq));
  return {};
}

// One machine being read: its record, the next child of its element to
// visit, and the state being read when the walk is inside one.
struct OpenMachine {
  // Kept until the machine closes, when its name and span are read.
  Node element;
  ast::StateMachine sm;
  std::optional<Node> next_child;
  std::optional<Node> state;  // the open `state` element, if any
  // Valid while `state` is set. It is moved into `sm.states` when the state ends and assigned
  // afresh when the next one opens.
  ast::StateDecl state_rec;
  std::optional<Node> next_state_child;
};

OpenMachine open_machine(Node element) {
  OpenMachine m;
  m.element = element;
  m.next_child = first_element(element);
  return m;
}

}  // namespace

// Each turn takes one step on the innermost open machine: it visits a child of the open state,
// visits a child of the machine, or closes the machine and hands it to its host. An error returns
// directly and drops every machine still open.
Result<ast::StateMachine, ParseError> parse_state_machine(Node element) {
  std::vector<OpenMachine> open;
  open.push_back(open_machine(element));
  std::string scratch;
  for (;;) {
    // Fetched anew on each turn, since a push may move the elements of `open` and a pop removes
    // the last one.
    OpenMachine& m = open.back();
    if (m.state) {
      if (!m.next_state_child) {
        m.sm.states.push_back(std::move(m.state_rec));
        m.state.reset();
        continue;
      }
      const Node child = *m.next_state_child;
      // The cursor moves on before the child is handled. When a nested machine closes, its host
      // resumes at the next sibling and does not read the same child twice.
      m.next_state_child = next_element(child);
      const std::string_view n = child.norm_name();
      if (n == "equation") {
        KIVO_TRY(add_equation(child, m.state_rec));
      } else if (n == "equations") {
        // Only direct `equation` children of the group are read. They join the same list as
        // equations outside it, which keeps document order.
        for (auto c = first_element(child); c; c = next_element(*c)) {
          if (c->norm_name() == "equation")
            KIVO_TRY(add_equation(*c, m.state_rec));
        }
      } else if (n == "statemachine") {
        // The state of the host stays open meanwhile; the next turn works on the machine just
        // pushed.
        open.push_back(open_machine(child));  // `m` is not used past this point
      }
      continue;
    }
    // Other children are passed over here, including a `stateMachine` that stands directly in a
    // machine and not in a state.
    if (m.next_child) {
      const Node child = *m.next_child;
      m.next_child = next_element(child);
      const std::string_view n = child.norm_name();
      if (n == "transition") {
        KIVO_TRY(read_transition(child, m.sm));
      } else if (n == "state") {
        KIVO_TRY_ASSIGN(m.state_rec, open_state(child));
        m.state = child;
        m.next_state_child = first_element(child);
      }
      continue;
    }
    m.sm.name = std::string(attr(m.element, "name").value_or(""));
    m.sm.span = span_of(m.element);
    // Moved out first, because `pop_back` destroys the record that `m` refers to.
    ast::StateMachine done = std::move(m.sm);
    open.pop_back();
    if (open.empty()) return done;
    OpenMachine& host = open.back();
    // A nested machine is opened only from within a state, so the host's `state_rec` is still
    // unfinished here and its name has not been moved away.
    host.sm.sub_machines.emplace_back(host.state_rec.name, std::move(done));
  }
}

}  // namespace kivo_syntax::parser::model
