/*
 * Renders a task error in two forms: a sentence for the user and a structural dump of the variant
 * and its fields. Both visit the same variant with one lambda per alternative and no catch-all, so
 * a new alternative does not compile until each form handles it. The dump starts from the
 * variant's name, looked up by index, and writes its fields through a small helper that tracks
 * separators. Errors that wrap a solver failure embed that failure's own text or debug form,
 * matching the form being built.
 */
#include "kivo_task/tasks/errors.hpp"

#include <iterator>

#include "kivo_core/num_format.hpp"
#include "kivo_core/text.hpp"
#include "kivo_task/overload.hpp"
#include "kivo_syntax/tasks/kinds.hpp"

namespace kivo_task::tasks::errors {

namespace {


// Field writers of the debug form: `name: value` pairs inside " { ... }".
struct DebugOut {
  std::string& out;
  bool first = true;

  void sep(std::string_view field) {
    out += first ? " { " : ", ";
    first = false;
    out += field;
    out += ": ";
  }
  void text(std::string_view field, std::string_view v) {
    sep(field);
    kivo_core::text::append_debug_quoted(out, v);
  }
  void number(std::string_view field, double v) {
    sep(field);
    kivo_core::text::append_debug_number(out, v);
  }
  // The nested error's debug form goes in unquoted, so it reads as a structure inside the
  // structure and not as a string.
  void solve(std::string_view field, const SolveError& e) {
    sep(field);
    out += e.debug();
  }
  void close() {
    // The closing brace is written only if a field opened one, so a variant without fields would
    // print as its bare name.
    if (!first) out += " }";
  }
};

}  // namespace

std::string_view TaskError::variant_name() const {
  // Indexed by the variant's position, so the names must keep the order of the Variant
  // declaration; InvalidField, for instance, is index 12 in both.
  static constexpr std::string_view kNames[] = {
      "UnknownKind",      "NotImplemented", "MissingTspan",   "MissingPerturb", "UnknownPerturb",
      "UnknownTarget",    "NoSystemRoot",   "SimulateFailed", "SensitivityFailed", "NonCanonicalAttr",
      "ForbiddenField",   "MissingField",   "InvalidField",   "FlattenFailed",  "NotConverged"};
  // Compares the counts only: a forgotten name stops the build, but two swapped names would
  // compile and mislabel errors.
  static_assert(std::size(kNames) == std::variant_size_v<Variant>);
  return kNames[v.index()];
}

const std::string& TaskError::name() const {
  // The explicit reference return type matters. With a deduced type the lambda would return a
  // copy, and the caller would get a reference to a dead temporary. The result refers into this
  // error and lives no longer than it. Each alternative must therefore have a std::string member
  // called name.
  return std::visit([](const auto& x) -> const std::string& { return x.name; }, v);
}

// Alternatives that have a kind member print it; those tied to one task kind, such as the perturb
// errors, spell it in the format string. Errors about the kind itself, the target or flattening
// leave the kind part out.
std::string TaskError::text() const {
  using E = TaskError;
  return std::visit(
      Overload{
          [](const E::UnknownKind& x) {
            // The raw value is printed in quotes so that an empty one still shows, and the
            // accepted names come from TaskKind instead of being listed here a second time.
            return fmt::format(
                "compute-task '{}': kind is missing or unknown (got {}) — accepted `kind=` values are: {} (see "
                "`kivo_syntax::TaskKind::as_str`)",
                x.name, kivo_core::text::debug_quoted(x.raw), kivo_syntax::tasks::TaskKind::accepted_names());
          },
          [](const E::NotImplemented& x) {
            return fmt::format("compute-task '{}' (kind={}): not implemented yet — {}", x.name, x.kind, x.why);
          },
          [](const E::MissingTspan& x) {
            return fmt::format("compute-task '{}' (kind={}): <tspan> is required", x.name, x.kind);
          },
          [](const E::MissingPerturb& x) {
            return fmt::format(
                "compute-task '{}' (kind=sensitivity): at least one <perturb name fraction> is required", x.name);
          },
          [](const E::UnknownPerturb& x) {
            return fmt::format("compute-task '{}' (kind=sensitivity): unknown parameter '{}'", x.name, x.param);
          },
          [](const E::UnknownTarget& x) {
            return fmt::format("compute-task '{}': target '{}' not found in source", x.name, x.target);
          },
          [](const E::NoSystemRoot& x) {
            return fmt::format(
                "compute-task '{}': target '{}' not resolved — source document has root <{}> and no system was "
                "supplied via --source / <system> sibling",
                x.name, x.target, x.root);
          },
          [](const E::SimulateFailed& x) {
            return fmt::format("compute-task '{}' (kind=simulate): solver failed: {}", x.name, x.source.text());
          },
          [](const E::SensitivityFailed& x) {
            // The side is joined to a fixed suffix, so "plus" with parameter k reads
            // "plus-fraction simulate of 'k' failed", followed by the solver's message.
            return fmt::format("compute-task '{}' (kind=sensitivity): {}-fraction simulate of '{}' failed: {}",
                               x.name, x.side, x.param, x.source.text());
          },
          [](const E::NonCanonicalAttr& x) {
            // The attribute and its value are joined here as attr=val, whereas canonical is
            // printed as given and must already be the complete accepted form.
            return fmt::format(
                "compute-task '{}' (kind={}): non-canonical attribute `{}={}` rejected — canonical form is `{}`",
                x.name, x.kind, x.attr, x.val, x.canonical);
          },
          [](const E::ForbiddenField& x) {
            // The field appears in backticks without angle brackets, since it can name an
            // attribute as well as an element. The kind is used twice, once in the prefix and once
            // in the sentence.
            return fmt::format("compute-task '{}' (kind={}): `{}` is not allowed on a {} task", x.name, x.kind,
                               x.field, x.kind);
          },
          [](const E::MissingField& x) {
            // The brackets are added here, so callers pass "objective" and not "<objective>". Kind
            // and field are views, so the characters behind them must still exist when the message
            // is built.
            return fmt::format("compute-task '{}' (kind={}): required <{}> is missing", x.name, x.kind, x.field);
          },
          [](const E::InvalidField& x) {
            // The reason ends the sentence and is inserted unchanged; an empty objective gives
            // "<objective> is invalid — objective text is empty".
            return fmt::format("compute-task '{}' (kind={}): <{}> is invalid — {}", x.name, x.kind, x.field,
                               x.reason);
          },
          [](const E::FlattenFailed& x) {
            return fmt::format("compute-task '{}': flatten of target '{}' failed: {}", x.name, x.target, x.source);
          },
          [](const E::NotConverged& x) {
            return fmt::format(
                "compute-task '{}' (kind={}): did not converge; last_residual={} (raise tolerance or check input)",
                x.name, x.kind, kivo_core::sci(x.last_residual, 6));
          },
      },
      v);
}

std::string TaskError::debug() const {
  using E = TaskError;
  // Declared before the writer, which keeps a reference to it, and seeded with the variant name so
  // that the fields follow directly.
  std::string out(variant_name());
  DebugOut d{out};
  // Fields are written in the order their struct declares them, and the calls alone decide that
  // order. A field added to a struct stays out of the dump until a call is added here.
  std::visit(Overload{
                 [&](const E::UnknownKind& x) {
                   d.text("name", x.name);
                   d.text("raw", x.raw);
                 },
                 [&](const E::NotImplemented& x) {
                   d.text("name", x.name);
                   d.text("kind", x.kind);
                   d.text("why", x.why);
                 },
                 [&](const E::MissingTspan& x) {
                   d.text("name", x.name);
                   d.text("kind", x.kind);
                 },
                 [&](const E::MissingPerturb& x) { d.text("name", x.name); },
                 [&](const E::UnknownPerturb& x) {
                   d.text("name", x.name);
                   d.text("param", x.param);
                 },
                 [&](const E::UnknownTarget& x) {
                   d.text("name", x.name);
                   d.text("target", x.target);
                 },
                 [&](const E::NoSystemRoot& x) {
                   d.text("name", x.name);
                   d.text("target", x.target);
                   d.text("root", x.root);
                 },
                 [&](const E::SimulateFailed& x) {
                   d.text("name", x.name);
                   d.solve("source", x.source);
                 },
                 [&](const E::SensitivityFailed& x) {
                   d.text("name", x.name);
                   d.text("param", x.param);
                   d.text("side", x.side);
                   d.solve("source", x.source);
                 },
                 [&](const E::NonCanonicalAttr& x) {
                   d.text("name", x.name);
                   d.text("kind", x.kind);
                   d.text("attr", x.attr);
                   d.text("val", x.val);
                   d.text("canonical", x.canonical);
                 },
                 [&](const E::ForbiddenField& x) {
                   d.text("name", x.name);
                   d.text("kind", x.kind);
                   d.text("field", x.field);
                 },
                 [&](const E::MissingField& x) {
                   d.text("name", x.name);
                   d.text("kind", x.kind);
                   d.text("field", x.field);
                 },
                 [&](const E::InvalidField& x) {
                   d.text("name", x.name);
                   d.text("kind", x.kind);
                   d.text("field", x.field);
                   d.text("reason", x.reason);
                 },
                 [&](const E::FlattenFailed& x) {
                   d.text("name", x.name);
                   d.text("target", x.target);
                   // Here source is already plain text, unlike the solver errors above, so it is
                   // quoted like the other strings.
                   d.text("source", x.source);
                 },
                 [&](const E::NotConverged& x) {
                   d.text("name", x.name);
                   d.text("kind", x.kind);
                   // Goes through the debug number writer and not the scientific format of the
                   // message, so the same residual can look different in the two forms.
                   d.number("last_residual", x.last_residual);
                 },
             },
             v);
  // Must come after the visit, because it closes the brace that the first field opened.
  d.close();
  return out;
}

}  // namespace kivo_task::tasks::errors
