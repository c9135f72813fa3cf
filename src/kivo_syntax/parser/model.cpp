// Model reader: the record frame, base names and the section dispatch.
#include "kivo_syntax/parser/model.hpp"

#include <string_view>

#include <fmt/format.h>

#include "kivo_syntax/parser/annotation.hpp"
#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/parser/events.hpp"
#include "kivo_syntax/parser/functions.hpp"
#include "kivo_syntax/parser/model_clocks.hpp"
#include "kivo_syntax/parser/model_connections.hpp"
#include "kivo_syntax/parser/model_decls.hpp"
#include "kivo_syntax/parser/model_equations.hpp"
#include "kivo_syntax/parser/model_initial.hpp"
#include "kivo_syntax/parser/model_instances.hpp"
#include "kivo_syntax/parser/model_methods.hpp"
#include "kivo_syntax/parser/model_ports.hpp"
#include "kivo_syntax/parser/model_schedule.hpp"
#include "kivo_syntax/parser/state_machines.hpp"

namespace kivo_syntax::parser::model {

namespace {

using common::attr;
using common::norm_eq;
using common::trim;

// Appends the comma-separated pieces of `value`, trimmed; empty pieces are
// kept only when `keep_empty` is set.
void append_names(std::string_view value, std::vector<std::string>& out, bool keep_empty) {
  // The loop handles the piece before testing for the end, so even an empty value yields one
  // piece. With `keep_empty` set, `A,,B` gives `A`, an empty name and `B`; without it, just `A`
  // and `B`.
  size_t pos = 0;
  for (;;) {
    const size_t comma = value.find(',', pos);
    const std::string_view piece =
        trim(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (keep_empty || !piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    // After a trailing comma `pos` equals the length, which `substr` still allows, and the last
    // piece is then empty.
    pos = comma + 1;
  }
}

// A `name` attribute that is not blank wins, and the element's text is used otherwise. Either may
// list several names separated by commas.
void read_extends_child(Node child, ast::Model& m) {
  // This string is declared outside the branch because `names` may view it until the end of the
  // function.
  std::string from_text;
  std::string_view names;
  const auto name_attr = attr(child, "name");
  if (name_attr && !trim(*name_attr).empty()) {
    names = *name_attr;
  } else {
    from_text = common::text(child);
    names = from_text;
  }
  if (names.empty()) return;
  append_names(names, m.extends, false);
}

}  // namespace

// Children are handled in one pass in document order, so a section reader finds in `m` only what
// came before it. A failing reader ends the parse with its error, and the partly filled model is
// dropped.
Result<ast::Model, ParseError> parse_model(Node element, ast::ModelKind kind,
                                           const std::optional<std::string>& source_dir) {
  ast::Model m;
  m.name = std::string(attr(element, "name").value_or(""));
  m.text = common::text(element);
  m.span = common::span_of(element);
  m.kind = kind;
  // The attribute keeps empty pieces, unlike `<extends>` children, so `extends=""` adds one empty
  // name. It is read before the loop, which puts its names ahead of those from children.
  if (const auto ext = attr(element, "extends")) append_names(*ext, m.extends, true);

  std::string scratch;
  for (Node child : common::children(element)) {
    // The names tested below are all in lower case without separators. A new branch has to use
    // that form, or its section would be skipped silently.
    const std::string_view n = child.norm_name();
    if (n == "doc") {
      // A doc element that yields no reference is passed over without an error.
      if (auto ref = common::parse_doc_ref(child)) m.docs.push_back(std::move(*ref));
    } else if (n == "extends") {
      read_extends_child(child, m);
    } else if (n == "extendsfrom") {
      // The text is stored as one entry and is not split at commas, in contrast to `extends`.
      std::string t = common::text(child);
      if (!t.empty()) m.extends_from.push_back(std::move(t));
    } else if (n == "parameters") {
      KIVO_TRY(read_parameters(child, m));
    } else if (n == "variables") {
      KIVO_TRY(read_variables(child, m));
    } else if (n == "discrete") {
      KIVO_TRY(read_discrete(child, m));
    } else if (n == "ports") {
      KIVO_TRY(read_ports(child, m));
    } else if (n == "links") {
      KIVO_TRY(read_links(child, m));
    } else if (n == "partitions") {
      KIVO_TRY(read_partitions(child, m));
    } else if (n == "instances" || n == "members" || n == "unitsinstance") {
      // Children are not filtered by name here: each one goes to `push_instance`, so their count
      // is the right amount to reserve.
      const std::vector<Node> kids = common::children(child);
      common::reserve_more(m.instances, kids.size());
      for (Node inst : kids) KIVO_TRY(push_instance(inst, m));
    } else if (n == "connections" || n == "topology") {
      KIVO_TRY(read_connections(child, m));
    } else if (n == "connectrules") {
      KIVO_TRY(read_connect_rules(child, m));
    } else if (n == "equations") {
      KIVO_TRY(read_equations(child, m));
    } else if (n == "clocks") {
      KIVO_TRY(read_clocks(child, m));
    } else if (n == "clock") {
      KIVO_TRY(read_clock(child, m));
    } else if (n == "observe") {
      read_observe(child, m);
    } else if (n == "methods") {
      KIVO_TRY(read_methods(child, m));
    } else if (n == "selectors") {
      read_selectors(child, m);
    } else if (n == "initialselectors") {
      KIVO_TRY(read_initial_selectors(child, m));
    } else if (n == "presets") {
      KIVO_TRY(read_presets(child, m));
    } else if (n == "fixed" || n == "free") {
      KIVO_TRY(read_pins(child, m));
    } else if (n == "initial") {
      KIVO_TRY(read_initial(child, m, kind));
    } else if (n == "sets") {
      KIVO_TRY(read_sets(child, m));
    } else if (n == "initialisationprocedures") {
      KIVO_TRY(read_init_procedures(child, m));
    } else if (n == "schedule") {
      // The schedule and events readers get only their own part of the model and cannot touch the
      // rest.
      KIVO_TRY(read_schedule(child, m.schedule));
    } else if (n == "events") {
      KIVO_TRY(read_events(child, m.events));
    } else if (n == "statemachine") {
      KIVO_TRY_ASSIGN(auto sm, parse_state_machine(child));
      m.state_machines.push_back(std::move(sm));
    } else if (n == "annotation") {
      KIVO_TRY_ASSIGN(auto a, annotation::parse_annotation(child, source_dir));
      m.annotations.push_back(std::move(a));
    } else if (n == "functions") {
      // Functions read before a failure stay in the list, but this makes no difference here, as
      // the whole model is then discarded.
      KIVO_TRY(functions::collect_functions(child, m.functions));
    } else if (n == "function") {
      KIVO_TRY_ASSIGN(auto f, functions::parse_function(child));
      m.functions.push_back(std::move(f));
    } else if (n == "initializationprocedures") {
      return kivo_core::err(ParseError(ParseError::Legacy{
          std::string(child.local_name()), "initialisationProcedures", common::span_of(child)}));
    }
    // Every other child is skipped without a message.
  }
  return m;
}

}  // namespace kivo_syntax::parser::model
