// The compute-task section reader: finds the `computeTasks` section of a task
// document, model document or project manifest and reads its `<task>`
// children into Task records.
#pragma once

#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/tasks/task.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::tasks::parse {

using kivo_core::Result;
using parser::ParseError;
using xml::Node;

// Reads a document's compute-task section. The root is the section itself,
// or a `kivo` or `project` root holding it at any depth (the first in
// document order is used). Any `<tasks>` element anywhere in the document
// is refused.
Result<TaskDoc, ParseError> parse_tasks(std::string_view text);
// The same over the XML tree of a document already read.
Result<TaskDoc, ParseError> parse_tasks_tree(const xml::Tree& tree);

// Reads every `<task>` child of `section`, in document order. The first
// failure ends the read and no partial list is returned. The caller keeps
// the tree alive during the call; the records own all their texts.
Result<std::vector<Task>, ParseError> parse_task_children(Node section);

// Refuses the first element, `node` itself or any descendant in document
// order, whose comparison form is "tasks": the section is written directly,
// never wrapped in `<tasks>`.
Result<void, ParseError> reject_tasks_wrapper(Node node);

}  // namespace kivo_syntax::tasks::parse
