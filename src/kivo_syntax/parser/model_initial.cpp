// Readers of initial values, settings and initialisation procedures.
#include "kivo_syntax/parser/model_initial.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/init_schedule.hpp"
#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/parser/model_clocks.hpp"

namespace kivo_syntax::parser::model {

namespace {

using kivo_core::err;

// Closing explanation of the MissingAttr error that read_initial returns for a system scope with
// no instance. The test constant kSystemScope spells out the same text, so a change of wording
// here has to be made there too.
constexpr std::string_view kSystemScopeWhy =
    R"(一个 system 的每个 <initial><scope> 都必须点名它作用的实例（规范 XSD `SystemType/initial/scope` 把 `instance` 标成 required）；省略它并不是「作用于本 system 自身」——该展开语义不存在。请显式写 `instance="…"`，值取本 system `<instances>` 里的一个实例名。（modelType 级的 <initial><scope> 确实可省，不受此限。）)";

// The `value` of an action or step entry: none when absent; otherwise it
// must be a number. Dropping an unreadable value would silently leave the
// target without the value the document gives it.
Result<std::optional<double>, ParseError> entry_value(Node element, std::string_view procedure) {
  const std::optional<std::string_view> text = common::attr(element, "value");
  // An absent attribute is a success with no value, while a present but empty one goes on to the
  // number check and is refused: `value=""` is an error, not "no value".
  if (!text) return std::optional<double>();
  const std::optional<double> v = common::float_literal(*text);
  // NaN is refused even if it parses as a float; infinity is let through, so `value="inf"` is
  // stored as inf.
  if (!v || std::isnan(*v)) {
    return err(ParseError(ParseError::Invalid{
        "initialisationProcedure", std::string(procedure),
        fmt::format("<{} value={}> is not a number; the accepted form is a decimal literal such "
                    "as `1`, `-0.5` or `1e-3` (dropping it would silently leave the value unset)",
                    element.local_name(), common::quoted(*text)),
        common::span_of(element)}));
  }
  return v;
}

// Copies the attribute into an owned string for the records. A missing attribute and an empty one
// both give "", so callers cannot tell them apart afterwards.
std::string raw(Node element, std::string_view name) {
  return std::string(common::attr_or(element, name, ""));
}

// Appends in document order to the caller's list, so several `start` elements in one procedure add
// up to a single action list. Actions pushed before an error stay in that list; read_procedure
// discards them with its local record.
Result<void, ParseError> read_start(Node start, std::string_view procedure,
                                    std::vector<kivo_core::InitAction>& actions) {
  std::string scratch;
  for (Node child : common::children(start)) {
    const std::string_view n = child.norm_name();
    kivo_core::InitAction action;
    if (n == "set" || n == "assign") {
      KIVO_TRY_ASSIGN(action.value, entry_value(child, procedure));
      action.path = raw(child, "path");
    } else if (n == "replace") {
      KIVO_TRY_ASSIGN(action.value, entry_value(child, procedure));
      action.path = raw(child, "from");
      action.to = raw(child, "to");
    } else if (n == "selector") {
      // A selector's `value` is a choice text, not a number, so it bypasses entry_value:
      // `value="on"` gives choice "on" and leaves the numeric value unset.
      action.path = raw(child, "path");
      action.choice = raw(child, "value");
    } else {
      // Skips the push below; otherwise an unknown child such as `note` would add an action with
      // an empty op.
      continue;
    }
    action.op = std::string(n);
    actions.push_back(std::move(action));
  }
  return {};
}

// Flattens one `next` element into one step. `advance` and `complete` give one entry each, while
// `moveTo` and `jumpTo` give one entry per child and none of their own, so an empty `moveTo` adds
// nothing.
Result<std::vector<kivo_core::InitRevert>, ParseError> read_next(Node next,
                                                                 std::string_view procedure) {
  std::vector<kivo_core::InitRevert> step;
  std::string scratch;
  for (Node child : common::children(next)) {
    const std::string_view n = child.norm_name();
    if (n == "advance" || n == "complete") {
      kivo_core::InitRevert entry;
      entry.op = std::string(n);
      entry.unit = raw(child, "unit");
      step.push_back(std::move(entry));
    } else if (n == "moveto" || n == "jumpto") {
      const bool move_to = n == "moveto";
      // The names of the target elements are not checked, so `t` and `target` read alike. These
      // entries keep an empty op, which sets them apart from advance and complete; move_to alone
      // separates moveTo from jumpTo.
      for (Node target : common::children(child)) {
        kivo_core::InitRevert entry;
        KIVO_TRY_ASSIGN(entry.value, entry_value(target, procedure));
        entry.path = raw(target, "path");
        entry.move_to = move_to;
        step.push_back(std::move(entry));
      }
    }
  }
  return step;
}

Result<kivo_core::InitProcedure, ParseError> read_procedure(Node element) {
  kivo_core::InitProcedure proc;
  // Read before the children because their refusals quote the procedure name.
  const std::string_view name = common::attr_or(element, "name", "");
  std::string scratch;
  for (Node child : common::children(element)) {
    const std::string_view n = child.norm_name();
    if (n == "start") {
      KIVO_TRY(read_start(child, name, proc.actions));
    } else if (n == "use") {
      for (Node unit : common::children(child)) {
        if (common::norm(unit.local_name()) != "unit") continue;
        const std::string_view unit_name = common::attr_or(unit, "name", "");
        // A unit without a name is dropped, but one without a procedure is kept: `<unit
        // name="u2"/>` becomes ("u2", "").
        if (unit_name.empty()) continue;
        proc.uses.emplace_back(std::string(unit_name), raw(unit, "procedure"));
      }
    } else if (n == "next") {
      KIVO_TRY_ASSIGN(auto step, read_next(child, name));
      // An empty `next` is pushed as well, so the steps match the `next` elements one to one and
      // keep their positions.
      proc.steps.push_back(std::move(step));
    }
  }
  proc.name = std::string(name);
  proc.default_ = common::attr_or(element, "default", "false") == "true";
  return proc;
}

}  // namespace

Result<void, ParseError> read_initial(Node section, ast::Model& model, ast::ModelKind kind) {
  std::string scratch;
  for (Node scope : common::children(section)) {
    if (scope.norm_name() != "scope") continue;
    std::string instance;
    const std::optional<std::string_view> written = common::attr(scope, "instance");
    // Trimming only decides whether the instance counts as blank. The stored text is the original,
    // so " u " keeps its spaces, while a blank one outside a system becomes "".
    if (written && !common::trim(*written).empty()) {
      instance = std::string(*written);
    } else if (kind == ast::ModelKind::System) {
      return err(ParseError(ParseError::MissingAttr{"<initial><scope>", "instance",
                                                    std::string(kSystemScopeWhy),
                                                    common::span_of(scope)}));
    }
    for (Node eq : common::children(scope)) {
      if (eq.norm_name() != "equation") continue;
      KIVO_TRY_ASSIGN(auto sides, common::collect_initial_assign(eq));
      // An equation with no content yields no sides and is passed over; an incomplete one such as
      // `x =` has already returned an error above.
      if (!sides) continue;
      // The instance is copied rather than moved because each further equation of the same scope
      // needs it.
      model.initial.push_back(ast::InitialAssign{
          .instance = instance, .lhs = std::move(sides->first), .rhs = std::move(sides->second)});
    }
  }
  return {};
}

// Unlike read_initial, this takes no model kind: a scope without an instance is accepted and its
// rows carry an empty instance.
Result<void, ParseError> read_sets(Node section, ast::Model& model) {
  std::string scratch;
  for (Node scope : common::children(section)) {
    if (scope.norm_name() != "scope") continue;
    const std::string_view instance = common::attr_or(scope, "instance", "");
    for (Node set : common::children(scope)) {
      if (set.norm_name() != "set") continue;
      KIVO_TRY_ASSIGN(auto path_value, common::path_value(set));
      std::optional<std::string> unit;
      // Keeps a missing unit (no value) distinct from `unit=""` (an empty text).
      if (const auto u = common::attr(set, "unit")) unit.emplace(*u);
      model.sets.push_back(ast::SetAssign{.instance = std::string(instance),
                                          .path = std::move(path_value.first),
                                          .unit = std::move(unit),
                                          .value = std::move(path_value.second)});
    }
  }
  return {};
}

Result<void, ParseError> read_init_procedures(Node section, ast::Model& model) {
  std::string scratch;
  for (Node element : common::children(section)) {
    if (element.norm_name() != "initialisationprocedure") continue;
    KIVO_TRY_ASSIGN(auto proc, read_procedure(element));
    // Reached only once the procedure has been read whole, so a refused one is never appended;
    // those before it remain in the model.
    model.init_procedures.push_back(std::move(proc));
  }
  return {};
}

}  // namespace kivo_syntax::parser::model
