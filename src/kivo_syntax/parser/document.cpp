// Document reader: XML tree, legacy walk, root kinds, section dispatch and
// the whole-document passes.
#include "kivo_syntax/parser/document.hpp"

#include "kivo_core/file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "kivo_core/file.hpp"
#include "kivo_core/span.hpp"
#include "kivo_core/text.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/aliases.hpp"
#include "kivo_syntax/parser/annotation.hpp"
#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/parser/domains.hpp"
#include "kivo_syntax/parser/enums.hpp"
#include "kivo_syntax/parser/foreign_objects.hpp"
#include "kivo_syntax/parser/functions.hpp"
#include "kivo_syntax/parser/model.hpp"
#include "kivo_syntax/parser/ports.hpp"
#include "kivo_syntax/parser/project.hpp"
#include "kivo_syntax/parser/threaded.hpp"
#include "kivo_syntax/parser/types.hpp"
#include "kivo_syntax/parser/units.hpp"
#include "kivo_syntax/parser/within.hpp"
#include "kivo_syntax/tasks/parse.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser {

namespace {

using common::attr;
using kivo_core::err;
using xml::Node;

// Reads each child of `section` whose comparison form is `child_name` as a
// model of `kind`.
Result<void, ParseError> read_model_list(Node section, std::string_view child_name,
                                         std::string_view alt_name, ast::ModelKind kind,
                                         const std::optional<std::string>& source_dir,
                                         std::vector<ast::Model>& out) {
  std::string scratch;
  const std::vector<Node> children = common::children(section);
  // Capacity at least doubles when it has to grow, because an exact reserve for each section would
  // copy the list again for every one in a document with many sections. With size 3, capacity 4
  // and 2 children, need is 5 and 8 is reserved.
  if (const size_t need = out.size() + children.size(); need > out.capacity())
    out.reserve(std::max(need, 2 * out.capacity()));
  for (Node child : children) {
    const std::string_view n = child.norm_name();
    // An empty alt_name means there is no second accepted name. Children of other names are passed
    // over without an error.
    if (n != child_name && (alt_name.empty() || n != alt_name)) continue;
    // The first failing child ends the read. Models already appended stay in `out`, which the
    // callers here drop together with the document.
    KIVO_TRY_ASSIGN(auto m, model::parse_model(child, kind, source_dir));
    out.push_back(std::move(m));
  }
  return kivo_core::Ok{};
}

// The models the sections under `root` declare, so that the list of models
// is allocated once: a document may hold tens of thousands of them, and a
// list that doubles keeps the old and the new block at once.
size_t declared_models(Node root) {
  const auto count_named = [](Node section, std::string_view name, std::string_view alt) {
    size_t n = 0;
    for (std::optional<Node> c = section.first_child(); c; c = c->next_sibling()) {
      if (!c->is_element()) continue;
      const std::string_view k = c->norm_name();
      if (k == name || (!alt.empty() && k == alt)) ++n;
    }
    return n;
  };
  // These branches have to follow the model branches of read_section. A name counted here but not
  // read wastes memory, and one read but not counted makes the list grow. One <system> beside a
  // <systems> holding two gives 3.
  size_t n = 0;
  for (std::optional<Node> s = root.first_child(); s; s = s->next_sibling()) {
    if (!s->is_element()) continue;
    const std::string_view k = s->norm_name();
    if (k == "system" || k == "modeltype" || k == "component") {
      ++n;
    } else if (k == "systems") {
      n += count_named(*s, "system", "");
    } else if (k == "modeltypes" || k == "components") {
      n += count_named(*s, "modeltype", "component");
    }
  }
  return n;
}

// Each branch appends to the lists of `doc`, so a section that occurs twice adds to what the first
// one left, in document order. An error leaves `doc` half filled, and read_tree then returns the
// error instead of it.
Result<void, ParseError> read_section(Node section, ast::Document& doc,
                                      const std::optional<std::string>& source_dir,
                                      std::string& scratch) {
  const std::string_view n = section.norm_name();
  if (n == "use") {
    // A <use> without the attribute adds nothing, while library="" adds an empty entry.
    if (const auto lib = attr(section, "library")) doc.uses.emplace_back(*lib);
  } else if (n == "tasks") {
    // The legacy walk in read_tree lets this element through, so it is refused when its turn
    // comes. A legacy spelling that the walk does find, even in a later section, is reported
    // before it.
    return err(ParseError(
        ParseError::Legacy{"tasks", "computeTasks", common::span_of(section)}));
  } else if (n == "system") {
    KIVO_TRY_ASSIGN(auto m, model::parse_model(section, ast::ModelKind::System, source_dir));
    doc.models.push_back(std::move(m));
  } else if (n == "systems") {
    KIVO_TRY(read_model_list(section, "system", "", ast::ModelKind::System, source_dir,
                             doc.models));
  } else if (n == "modeltype" || n == "component") {
    KIVO_TRY_ASSIGN(auto m, model::parse_model(section, ast::ModelKind::Leaf, source_dir));
    doc.models.push_back(std::move(m));
  } else if (n == "modeltypes" || n == "components") {
    KIVO_TRY(read_model_list(section, "modeltype", "component", ast::ModelKind::Leaf, source_dir,
                             doc.models));
  } else if (n == "project") {
    // read_tree handles a <project> root itself, so this branch is reached just for one nested in
    // <kivo>.
    return err(ParseError(ParseError::Invalid{
        "project", std::string(attr(section, "name").value_or("")),
        "`<project>` 是独立文档根（SPEC §6.8），不能放在 `<kivo>` 里；工程清单是**整份文档**的形态，"
        "模型内容放它 `<systemRef src=…>` 指认的 `.kivo` 文档",
        common::span_of(section)}));
  } else if (n == "metadata") {
    std::string child_scratch;
    for (Node child : common::children(section)) {
      if (child.norm_name() != "doc") continue;
      if (auto ref = common::parse_doc_ref(child)) doc.doc_refs.push_back(std::move(*ref));
    }
  } else if (n == "porttypes") {
    std::string child_scratch;
    for (Node child : common::children(section)) {
      if (child.norm_name() != "porttype") continue;
      KIVO_TRY_ASSIGN(auto pt, ports::parse_port_type(child));
      doc.port_types.push_back(std::move(pt));
    }
  } else if (n == "variabletypes") {
    KIVO_TRY(types::collect_types(section, doc.types));
  } else if (n == "units") {
    KIVO_TRY(units::collect_units(section, doc.units));
  } else if (n == "domains") {
    KIVO_TRY(domains::collect_domains(section, doc.domains));
  } else if (n == "orderedset") {
    // Unlike its neighbours, this reader returns a plain value, so the section cannot fail the
    // document here.
    doc.ordered_sets.push_back(domains::parse_ordered_set(section));
  } else if (n == "recordtypes") {
    KIVO_TRY(domains::collect_record_types(section, doc.records));
  } else if (n == "functions") {
    KIVO_TRY(functions::collect_functions(section, doc.functions));
  } else if (n == "annotation") {
    KIVO_TRY_ASSIGN(auto a, annotation::parse_annotation(section, source_dir));
    doc.annotations.push_back(std::move(a));
  } else if (n == "foreignobjects") {
    KIVO_TRY(foreign_objects::collect_foreign_objects(section, doc.foreign_objects));
  } else if (n == "computetasks") {
    // The payload is validated here; the tasks entry point reads it.
    KIVO_TRY(tasks::parse::parse_task_children(section));
    doc.notes.push_back(fmt::format(
        "<computeTasks> accepted at top level (payload validated by `parse_str`; the task "
        "payload is read by the `tasks` entry point; span {})",
        kivo_core::span::debug_text(common::span_of(section))));
  } else if (n == "solutionparameters") {
    doc.notes.push_back(fmt::format(
        "<solutionParameters> accepted and skipped (not consumed by the engine; span {})",
        kivo_core::span::debug_text(common::span_of(section))));
  }
  // Unknown sections are skipped without a note.
  return kivo_core::Ok{};
}

}  // namespace

// Leaf and Composite models share one set, so the answer is the same before and after read_tree
// promotes leaves. A system and a model type may share a name. The sets hold views into the
// models' own names, so `models` must not change during the call.
Result<void, ParseError> reject_duplicate_models(const std::vector<ast::Model>& models) {
  std::unordered_set<std::string_view> systems;
  std::unordered_set<std::string_view> model_types;
  systems.reserve(models.size());
  model_types.reserve(models.size());
  for (const ast::Model& m : models) {
    const bool is_system = m.kind == ast::ModelKind::System;
    auto& seen = is_system ? systems : model_types;
    // The empty name goes into the set like any other, but its repeats are let through. For the
    // model types "", "", "X", "X" the fourth one is the error.
    if (!seen.insert(m.name).second && !m.name.empty()) {
      return err(ParseError(ParseError::Unsupported{fmt::format(
          "duplicate <{} name=\"{}\"> in the same document — the second declaration silently "
          "overwrote the first (legacy bug); rewrite the document so each name is unique or use "
          "<extends name=\"...\"/> to inherit instead of redeclare",
          is_system ? "system" : "modelType", m.name)}));
    }
  }
  return kivo_core::Ok{};
}

namespace {

Result<ast::Document, ParseError> read_tree(const xml::Tree& tree, const std::optional<std::string>& source_dir) {
  // A document's equations name the same variables and repeat the same
  // terms: build each distinct subtree once.
  const expr::SharedNodes shared;
  const std::optional<Node> root = tree.root_element();
  ast::Document doc;
  // A tree without a root element gives an empty document, not an error.
  if (!root) return doc;

  // This covers the whole tree before any section is read, so that a legacy spelling is named as
  // such and not as whatever error its section would raise.
  KIVO_TRY(aliases::reject_aliases::walk(tree, *root, threaded::default_threads()));

  doc.name = std::string(attr(*root, "name").value_or(""));
  std::string scratch;
  const std::string_view root_name = root->norm_name();
  if (root_name == "project") {
    KIVO_TRY_ASSIGN(auto project, project::parse_project(*root));
    // The note needs the number of systems, so it is built before `project` is moved into the
    // document.
    doc.notes.push_back(fmt::format(
        "<project> manifest parsed (systems={} ; <computeTasks> is read by the `tasks` entry "
        "point, not by `parse_str`; span {})",
        project.systems.size(), kivo_core::span::debug_text(common::span_of(*root))));
    doc.project = std::move(project);
    KIVO_TRY(reject_duplicate_models(doc.models));
    enums::resolve_enum_literals(doc);
    within::resolve_within_scope(doc);
    return doc;
  }
  if (root_name == "kivo") {
    // The root's own library comes first in `uses`, ahead of those the <use> sections add.
    if (const auto lib = attr(*root, "library")) doc.uses.emplace_back(*lib);
    doc.models.reserve(declared_models(*root));
    for (Node section : common::children(*root))
      KIVO_TRY(read_section(section, doc, source_dir, scratch));
  } else {
    // Any other root is treated as a single section. For <modelType name="Solo"> both the document
    // and its one model are called Solo, and an unknown root gives a document without models.
    KIVO_TRY(read_section(*root, doc, source_dir, scratch));
  }

  // The section reader passes Leaf for each model type, so the promotion has to wait until the
  // instances are known. Systems keep their kind even with instances.
  for (ast::Model& m : doc.models)
    if (m.kind == ast::ModelKind::Leaf && !m.instances.empty()) m.kind = ast::ModelKind::Composite;

  // Names are checked before the two passes below, which therefore run on models whose non-empty
  // names are unique within their kind.
  KIVO_TRY(reject_duplicate_models(doc.models));
  enums::resolve_enum_literals(doc);
  within::resolve_within_scope(doc);
  return doc;
}

// Reads the text; with `keep`, a tree already there is taken as the XML
// reading of `text`, and a document read to the end leaves its tree there.
Result<ast::Document, ParseError> read_text(std::string_view text, const std::optional<std::string>& source_dir,
                                            std::optional<xml::Tree>* keep) {
  // This comes before the XML reader so that the user is told to change the encoding instead of
  // getting a syntax error about the bytes.
  if (const auto wide = kivo_core::text::wide_encoding(text)) {
    return err(ParseError(ParseError::Xml{fmt::format("the document is {}; save it as UTF-8", *wide)}));
  }
  // On a failure the given tree stays in `keep`. The public functions that hand in a tree clear it
  // themselves.
  if (keep != nullptr && keep->has_value()) return read_tree(**keep, source_dir);
  // A tree that ends with this call reads the caller's text in place; one
  // handed back keeps its own copy, since the text may not outlive it.
  auto tree = xml::Tree::parse(text, {.borrow_text = keep == nullptr});
  if (!tree.ok()) return err(ParseError(ParseError::Xml{std::move(tree).error()}));
  auto doc = read_tree(*tree, source_dir);
  // The tree is moved out after read_tree has finished with it, and a failed read leaves `keep`
  // empty.
  if (doc.ok() && keep != nullptr) keep->emplace(std::move(tree).value());
  return doc;
}

}  // namespace

Result<ast::Document, ParseError> parse_str_with_source(std::string_view text,
                                                        const std::optional<std::string>& source_dir) {
  return read_text(text, source_dir, nullptr);
}

Result<ast::Document, ParseError> parse_str(std::string_view text) {
  return parse_str_with_source(text, std::nullopt);
}

Result<ast::Document, ParseError> parse_str(std::string_view text, std::optional<xml::Tree>& tree) {
  auto doc = read_text(text, std::nullopt, &tree);
  if (!doc.ok()) tree.reset();
  return doc;
}

namespace {

// The whole file as text, or the system's reason why it cannot be read.
Result<std::string, std::string> read_whole_file(const std::string& path) {
  auto text = kivo_core::file::read_regular(path);
  if (!text.ok()) return err(kivo_core::file::describe(text.error()));
  return std::move(text).value();
}

// The reader of a file whose whole text is `text`.
Result<ast::Document, ParseError> read_loaded(const std::string& path, std::string_view text,
                                              std::optional<xml::Tree>* tree) {
  // read_text makes the same check, but here the path can go into the message.
  if (const auto wide = kivo_core::text::wide_encoding(text)) {
    return err(ParseError(ParseError::Xml{fmt::format("{} is {}; save it as UTF-8", path, *wide)}));
  }
  const std::filesystem::path p(path);
  std::optional<std::string> dir;
  // "a/m.kivo" gives "a", and a bare "m.kivo" gives a directory that is set but empty. An empty
  // path leaves `dir` unset, which skips the annotation check and the stamping below.
  if (p.has_filename() || p.has_parent_path()) dir = p.parent_path().string();
  KIVO_TRY_ASSIGN(auto doc, read_text(text, dir, tree));
  if (!dir) return doc;
  // This can still fail after read_text has put a tree into `tree`, so the callers clear the tree
  // on any error and do not rely on read_text for that.
  KIVO_TRY(annotation::validate_annotations(doc, *dir));
  // Functions sit in two places, in the document's own list and inside each model, and both need
  // the directory.
  for (ast::FunctionDef& f : doc.functions) f.source_dir = *dir;
  for (ast::Model& m : doc.models)
    for (ast::FunctionDef& f : m.functions) f.source_dir = *dir;
  return doc;
}

Result<ast::Document, ParseError> read_file(const std::string& path, std::optional<xml::Tree>* tree) {
  auto text = read_whole_file(path);
  // A file that cannot be read is reported as the Xml kind of error, so its text starts with "xml:
  // read" and the path.
  if (!text.ok())
    return err(ParseError(ParseError::Xml{fmt::format("read {}: {}", path, text.error())}));
  return read_loaded(path, *text, tree);
}

}  // namespace

Result<ast::Document, ParseError> parse_file(const std::string& path) { return read_file(path, nullptr); }

Result<ast::Document, ParseError> parse_file_text(const std::string& path, std::string_view text,
                                                  std::optional<xml::Tree>& tree) {
  // `tree` is an input here and is not cleared beforehand, unlike in parse_file.
  auto doc = read_loaded(path, text, &tree);
  if (!doc.ok()) tree.reset();
  return doc;
}

Result<ast::Document, ParseError> parse_file(const std::string& path, std::optional<xml::Tree>& tree) {
  // read_text would take a tree left from an earlier call as the reading of this file and ignore
  // the new text, so it is dropped first.
  tree.reset();
  auto doc = read_file(path, &tree);
  if (!doc.ok()) tree.reset();
  return doc;
}

}  // namespace kivo_syntax::parser
