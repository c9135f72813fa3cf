// Test helpers: documents resolved and flattened, and task records.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "kivo_flat/flat/driver.hpp"
#include "kivo_hir/errors.hpp"
#include "kivo_hir/resolve.hpp"
#include "kivo_syntax/parser/document.hpp"
#include "kivo_task/tasks/bound_task.hpp"

namespace kivo_task::tasks::testing {

// A document of model types and systems in the language's namespace.
inline std::string document(std::string_view body) {
  // The body is inserted as it is, without escaping, so it must already be well-formed XML that
  // fits inside the root element.
  return std::string(R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="d">)") + std::string(body) +
         "</kivo>";
}

// Parses the wrapped body, then resolves it. A failure in either step throws with that step's
// error text, so a broken fixture ends the test with its cause instead of handing on an empty
// result.
inline kivo_hir::Hir resolved(std::string_view body) {
  auto doc = kivo_syntax::parser::parse_str_with_source(document(body), std::nullopt);
  if (!doc) throw std::runtime_error(kivo_syntax::parser::errors::to_text(doc.error()));
  auto hir = kivo_hir::resolve(*doc);
  if (!hir) throw std::runtime_error(kivo_hir::to_text(hir.error()));
  return std::move(hir).value();
}

// Looks the system up by name and flattens the model at that id's index. An unknown name throws
// before the index is used. The resolved document is local and is destroyed on return.
inline Flat flattened(std::string_view body, std::string_view system) {
  const kivo_hir::Hir hir = resolved(body);
  const auto id = hir.system_id(system);
  if (!id) throw std::runtime_error("no system");
  auto flat = kivo_flat::flat::flatten(hir, hir.models[id->index()], {});
  if (!flat) throw std::runtime_error(kivo_flat::flat::types::to_text(flat.error()));
  return std::move(flat).value();
}

// x' = -k x with x(0) = 1 in instance `m` of system Decay.
inline constexpr std::string_view kDecay = R"(
  <modelTypes><modelType name="M">
    <parameters><parameter name="k" default="0.5"/></parameters>
    <variables><variable name="x" role="state" initial="1"/><variable name="y"/></variables>
    <equations><equation>Der(x) = -k * x</equation><equation>y = 2 * x</equation></equations>
  </modelType></modelTypes>
  <systems><system name="Decay"><instances><instance name="m" type="M"/></instances></system></systems>)";

}  // namespace kivo_task::tasks::testing
