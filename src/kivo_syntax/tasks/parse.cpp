// The compute-task section reader: section lookup, the refusals that apply to
// the whole document, the task attributes and the dispatch over task children.
#include "kivo_syntax/tasks/parse.hpp"

#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kivo_core/text.hpp"
#include "kivo_syntax/parser/aliases.hpp"
#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/tasks/control.hpp"
#include "kivo_syntax/tasks/run_settings.hpp"
#include "kivo_syntax/tasks/study.hpp"
#include "kivo_syntax/tasks/values.hpp"

namespace kivo_syntax::tasks::parse {

namespace {

using kivo_core::err;
using parser::common::norm_into;
using parser::common::span_of;
using values::attr;

using Handler = Result<void, ParseError> (*)(Node, Task&);

// Task children by comparison form; other children are ignored.
constexpr std::array<std::pair<std::string_view, Handler>, 21> kChildReaders{{
    {"tspan", run_settings::read_tspan},
    {"solver", run_settings::read_solver},
    {"output", run_settings::read_outputs},
    {"outputs", run_settings::read_outputs},
    {"outputlist", run_settings::read_outputs},
    {"data", run_settings::read_data},
    {"samples", study::read_samples},
    {"sampling", study::read_sampling},
    {"surrogate", study::read_surrogate},
    {"perturb", study::read_perturb},
    {"metrics", study::read_metrics},
    {"estimate", study::read_estimate},
    {"decision", study::read_decision},
    {"objective", study::read_objective},
    {"constraints", study::read_constraints},
    {"hyperparams", study::read_hyper_params},
    {"initialstate", study::read_initial_state},
    {"controller", control::read_controller},
    {"controlled", control::read_controlled},
    {"controlvars", control::read_control_vars},
    {"mpc", control::read_mpc},
}};

// The attributes a `<task>` may carry, in the order its refusal lists them.
constexpr std::array<std::string_view, 9> kTaskAttrs{
    "name", "kind", "description", "target", "steady", "identifiability",
    "outState", "outKind", "outSystem"};

// The "=" belongs to the prefix, so the bare word "dispatch" in a description is harmless. The
// same constant serves to find the word and to strip it.
constexpr std::string_view kDispatchPrefix = "dispatch=";

// The argument must already be in comparison form, as the table's names are; "controlVars" passed
// raw would find nothing. An empty result tells read_task to skip the child.
std::optional<Handler> child_reader(std::string_view normed) {
  for (const auto& [name, handler] : kChildReaders) {
    if (name == normed) return handler;
  }
  return std::nullopt;
}

// The canonical spelling of an element name written exactly as a legacy one.
std::optional<std::string_view> legacy_canonical(std::string_view name) {
  for (const auto& [legacy, canonical] : parser::aliases::kLegacyElements) {
    if (legacy == name) return canonical;
  }
  return std::nullopt;
}

// Both names are copied into strings, so the error stays valid after parse_tasks has destroyed the
// tree it was read from.
ParseError legacy(std::string_view found, std::string_view canonical, Node element) {
  return ParseError(ParseError::Legacy{std::string(found), std::string(canonical),
                                       span_of(element)});
}

// Text and other non-element nodes may come before the first element, so siblings are skipped
// until one is found or the list ends.
std::optional<Node> first_element_child(Node node) {
  std::optional<Node> c = node.first_child();
  while (c && !c->is_element()) c = c->next_sibling();
  return c;
}

std::optional<Node> next_element_sibling(Node node) {
  std::optional<Node> s = node.next_sibling();
  while (s && !s->is_element()) s = s->next_sibling();
  return s;
}

// The element after `cur` in a pre-order walk of the subtree of `top`
// (over parent and sibling links, so nesting depth costs no stack).
std::optional<Node> next_in_subtree(Node cur, Node top) {
  // Goes down first, then sideways, then up until an ancestor has a next sibling. With top A
  // holding B and D, and C inside B, the order is B, C, D: from C the walk climbs to B and finds
  // D, and from D it climbs to A and stops.
  if (const std::optional<Node> child = first_element_child(cur)) return child;
  for (;;) {
    // Has to come before the sibling test; otherwise the walk would go on into the elements that
    // follow top and leave its subtree.
    if (cur == top) return std::nullopt;
    if (const std::optional<Node> sibling = next_element_sibling(cur)) return sibling;
    const std::optional<Node> parent = cur.parent();
    if (!parent) return std::nullopt;
    cur = *parent;
  }
}

// The first element strictly below `top`, in document order, whose
// comparison form is `normed`.
std::optional<Node> first_descendant(Node top, std::string_view normed) {
  std::string scratch;
  // Asking for the successor of top itself yields its first child, so top is not compared with the
  // name.
  for (std::optional<Node> cur = next_in_subtree(top, top); cur;
       cur = next_in_subtree(*cur, top)) {
    if (cur->norm_name() == normed) return cur;
  }
  return std::nullopt;
}

// The set is that of Unicode's White_Space property. The zero-width space U+200B is not in it and
// therefore does not split a word.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The first word of `text` (split at Unicode white space) that starts with
// "dispatch=".
std::optional<std::string_view> dispatch_word(std::string_view text) {
  // Works on byte offsets. In "run dispatch=control now" the word "run" is taken and dropped, the
  // next begins at 4 and ends at 20, and that slice is returned as a view into the text.
  size_t i = 0;
  while (i < text.size()) {
    // Skip white space, then take one word.
    kivo_core::text::CodePoint cp = kivo_core::text::decode_utf8(text, i);
    // Bytes that do not decode count as part of a word, not as a separator. Both loops rely on
    // cp.len being at least 1 to move forward.
    if (cp.valid && is_white_space(cp.cp)) {
      i += cp.len;
      continue;
    }
    const size_t begin = i;
    while (i < text.size()) {
      cp = kivo_core::text::decode_utf8(text, i);
      if (cp.valid && is_white_space(cp.cp)) break;
      i += cp.len;
    }
    const std::string_view word = text.substr(begin, i - begin);
    // The prefix has to open the word, so "(dispatch=control" does not match and the search moves
    // on.
    if (word.starts_with(kDispatchPrefix)) return word;
  }
  return std::nullopt;
}

// A description word "dispatch=…" names the kind through the retired
// channel; the refusal shows the `kind=` spelling to use instead.
Result<void, ParseError> reject_dispatch(Node task, std::string_view description) {
  const std::optional<std::string_view> word = dispatch_word(description);
  if (!word) return kivo_core::Ok{};
  // Repeated prefixes are stripped too: "dispatch=dispatch=control" leaves "control" for the
  // suggestion, while the error still quotes the whole word.
  std::string_view rest = *word;
  while (rest.starts_with(kDispatchPrefix)) rest.remove_prefix(kDispatchPrefix.size());
  // The lookup is exact, so a word with punctuation attached, such as "dispatch=control,", is
  // shown as an unknown kind along with the accepted names.
  std::string canonical =
      TaskKind::from_name(rest)
          ? fmt::format("kind=\"{}\"", rest)
          : fmt::format("kind=\"{}\" (unknown kind — accepted: {})", rest,
                        TaskKind::accepted_names());
  return err(ParseError(
      ParseError::LegacyDispatch{std::string(*word), std::move(canonical), span_of(task)}));
}

// Stops at the first unknown attribute and reports it with the task's name, or an empty name if
// there is none, and the full list of accepted ones. Names are compared in comparison form, so
// case variants pass.
Result<void, ParseError> check_task_attrs(Node task) {
  for (const xml::Attribute& a : task.attributes()) {
    bool known = false;
    for (const std::string_view name : kTaskAttrs) {
      if (parser::common::norm_eq(a.local_name, name)) {
        known = true;
        break;
      }
    }
    if (known) continue;
    return err(ParseError(ParseError::UnknownAttr{
        "task", std::string(attr(task, "name").value_or("")), std::string(a.local_name),
        std::vector<std::string>(kTaskAttrs.begin(), kTaskAttrs.end()), span_of(task)}));
  }
  return kivo_core::Ok{};
}

// The refusals come first and in a fixed order: a dispatch word is reported ahead of an unknown
// attribute, and both ahead of faults in the children.
Result<Task, ParseError> read_task(Node element) {
  Task task;
  const std::string_view description = attr(element, "description").value_or("");
  KIVO_TRY(reject_dispatch(element, description));
  KIVO_TRY(check_task_attrs(element));
  task.description = std::string(description);
  // The target stays unset when it is not written, unlike name and description, which fall back to
  // empty text.
  if (const std::optional<std::string_view> target = attr(element, "target")) {
    task.target = std::string(*target);
  }
  task.name = std::string(attr(element, "name").value_or(""));
  if (const std::optional<std::string_view> kind = attr(element, "kind")) {
    // An unknown name is not refused at this point; it leaves the kind empty, just as a missing
    // attribute does.
    task.kind = TaskKind::from_name(*kind);
  }
  KIVO_TRY_ASSIGN(const std::optional<bool> steady, values::optional_bool(element, "steady"));
  task.steady = steady.value_or(false);
  KIVO_TRY_ASSIGN(const std::optional<bool> identifiability,
                  values::optional_bool(element, "identifiability"));
  task.identifiability = identifiability.value_or(false);

  std::string scratch;
  // Readers run in document order on the same task, which lets one see what an earlier sibling
  // stored; the refusal of a second <controller> depends on that. The first failure ends the task.
  for (const Node child : element.element_children()) {
    if (const std::optional<Handler> reader =
            child_reader(child.norm_name())) {
      KIVO_TRY((*reader)(child, task));
    }
  }
  return task;
}

}  // namespace

Result<void, ParseError> reject_tasks_wrapper(Node node) {
  std::string scratch;
  // The caller may pass the document node, which is not an element, so the walk then starts at the
  // first element below it. An element passed in is itself tested, which first_descendant would
  // not do.
  std::optional<Node> cur = node.is_element() ? std::optional<Node>(node) : std::nullopt;
  if (!cur) cur = next_in_subtree(node, node);
  for (; cur; cur = next_in_subtree(*cur, node)) {
    if (cur->norm_name() == "tasks") {
      return err(legacy("tasks", "computeTasks (a direct section, not wrapped in <tasks>)", *cur));
    }
  }
  return kivo_core::Ok{};
}

// Children other than <task> are skipped and a section without tasks gives an empty list. One
// failing task fails the whole section.
Result<std::vector<Task>, ParseError> parse_task_children(Node section) {
  std::vector<Task> tasks;
  std::string scratch;
  for (const Node child : section.element_children()) {
    if (child.norm_name() != "task") continue;
    KIVO_TRY_ASSIGN(Task task, read_task(child));
    tasks.push_back(std::move(task));
  }
  return tasks;
}

// The tree lives just for this call. The document built from it holds copies of the names and
// descriptions, so it can be returned after the tree is gone.
Result<TaskDoc, ParseError> parse_tasks(std::string_view text) {
  auto tree = xml::Tree::parse(text);
  if (!tree.ok()) return err(ParseError(ParseError::Xml{std::move(tree).error()}));
  return parse_tasks_tree(*tree);
}

Result<TaskDoc, ParseError> parse_tasks_tree(const xml::Tree& tree) {
  const std::optional<Node> root = tree.root_element();
  if (!root) return err(ParseError(ParseError::Xml{"the document has no root element"}));

  const std::string_view root_name = root->local_name();
  // The raw spelling is checked before the comparison form, so a legacy root gets the message
  // naming its replacement and not the general one about an unexpected root.
  if (const auto canonical = legacy_canonical(root_name)) {
    return err(legacy(root_name, *canonical, *root));
  }
  std::string scratch;
  const std::string_view normed = norm_into(root_name, scratch);
  Node section = *root;
  // Two shapes are accepted: a <kivo> or <project> root with the section at some depth below it,
  // or the section as the root. In the first shape the earliest match in document order is used.
  if (normed == "kivo" || normed == "project") {
    const std::optional<Node> found = first_descendant(*root, "computetasks");
    if (!found) {
      return err(ParseError(
          ParseError::Xml{fmt::format("no <computeTasks> in <{}> document", root_name)}));
    }
    // The search used the comparison form, which a legacy spelling can share, so the name as
    // written is checked again here.
    if (const auto canonical = legacy_canonical(found->local_name())) {
      return err(legacy(found->local_name(), *canonical, *found));
    }
    section = *found;
  } else if (normed != "computetasks") {
    return err(ParseError(ParseError::Xml{
        fmt::format("expected a <computeTasks> sibling root, found <{}>", root_name)}));
  }
  // Covers the whole document and not just the section, so a <tasks> element elsewhere is refused
  // too. It runs before the tasks are read, and its message therefore wins over errors inside
  // them.
  KIVO_TRY(reject_tasks_wrapper(tree.document()));

  TaskDoc doc;
  doc.name = std::string(attr(section, "name").value_or(""));
  doc.target = std::string(attr(section, "target").value_or(""));
  doc.description = std::string(attr(section, "description").value_or(""));
  KIVO_TRY_ASSIGN(doc.tasks, parse_task_children(section));
  return doc;
}

}  // namespace kivo_syntax::tasks::parse
