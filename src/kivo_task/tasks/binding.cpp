/*
 * Turns a task's target name into a flattened system and chooses the output paths to be read from
 * it, reporting failures as task errors with readable text. Binding starts from a resolved source,
 * or resolves a parsed one first, then finds the system by name and flattens it. Output selection
 * works on the bound result: declared paths are checked against the refused names and the model's
 * symbols, and without a declaration the first variable that is not refused is used.
 */
#include "kivo_task/tasks/binding.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kivo_core/num_text.hpp"
#include "kivo_core/text.hpp"
#include "kivo_flat/flat/driver.hpp"
#include "kivo_hir/errors.hpp"
#include "kivo_hir/resolve.hpp"
#include "kivo_task/overload.hpp"

namespace kivo_task::tasks::binding {

namespace {

using kivo_core::err;
using FE = kivo_flat::flat::types::FlatError;

// The structural form of a nested error: its type name around its message.
std::string debug_of(std::string_view type, const std::string& message) {
  // Quoting keeps the message apart from the text around it, so a unit error reads as UnitError
  // followed by the quoted message in parentheses.
  return fmt::format("{}({})", type, kivo_core::text::debug_quoted(message));
}

// Fills in the task name and the fixed field name "output", so callers supply only the role and
// the reason.
TaskError invalid_output(const BoundTask& bound, std::string_view role, std::string reason) {
  return TaskError::InvalidField{bound.task.name, role, "output", std::move(reason)};
}

// The refused test and the symbol lookup of one declared output.
Result<void, TaskError> check_output(const BoundTask& bound, std::string_view role,
                                     std::span<const std::string> refused, const std::string& x) {
  // The refused names are tested before the lookup, so a path that is both refused and unknown is
  // reported as an input, not as a spelling mistake.
  for (const auto& r : refused) {
    if (r == x) {
      return err(invalid_output(bound, role, fmt::format("the output path `{}` is also an input/fitted parameter", x)));
    }
  }
  // The lookup takes the full path with its instance prefix, such as `p.x` for x in instance p.
  if (!bound.flat.symbols.probe(x)) {
    return err(invalid_output(
        bound, role,
        fmt::format("output path `{}` is not a variable in the bound Flat (check the instance prefix and the spelling)",
                    x)));
  }
  return kivo_core::Ok{};
}

}  // namespace

std::string flat_error_text(const FE& e) {
  using kivo_core::number_text;
  // There is no catch-all lambda, so an error kind added to the variant without a text here should
  // stop the build. The lambdas must also agree on std::string as their return type, which is why
  // a fixed text is wrapped in one.
  return std::visit(
      Overload{
          [](const FE::Unit& x) {
            return fmt::format("unit: {}", debug_of("UnitError", kivo_core::units::registry::to_text(x.error)));
          },
          [](const FE::Units& x) {
            // The texts are built first because the join needs strings that still exist when it
            // formats them. Two errors give "units: 2 error(s): [..., ...]".
            std::vector<std::string> items;
            items.reserve(x.errors.size());
            for (const auto& u : x.errors) items.push_back(debug_of("UnitError", kivo_core::units::registry::to_text(u)));
            return fmt::format("units: {} error(s): [{}]", x.errors.size(), fmt::join(items, ", "));
          },
          [](const FE::NoDeclaredUnit& x) { return fmt::format("no declared unit: {}", x.path); },
          [](const FE::Dimension& x) {
            return fmt::format("dimension: {}",
                               debug_of("EquationDimError", kivo_core::units::residual::to_text(x.error)));
          },
          [](const FE::Dimensions& x) { return fmt::format("{}", fmt::join(x.problems, "; ")); },
          [](const FE::PortBundleMismatch& x) {
            return fmt::format("port-bundle mismatch: {} ({} pv) vs {} ({} pv)", x.from, x.from_arity, x.to,
                               x.to_arity);
          },
          [](const FE::PortVarNameMismatch& x) {
            return fmt::format("port-bundle mismatch: {} [{}] vs {} [{}] — different port types", x.from,
                               fmt::join(x.from_names, ","), x.to, fmt::join(x.to_names, ","));
          },
          [](const FE::PortTypeMismatch& x) {
            return fmt::format("port-type mismatch: {} is `{}`, {} is `{}`", x.from, x.from_type, x.to, x.to_type);
          },
          [](const FE::MixedPvarRoles& x) {
            return fmt::format("mixed port-variable roles: `{}` is {} on {} but {} on {}", x.pvar, x.from_role,
                               x.from, x.to_role, x.to);
          },
          [](const FE::SignalPairing& x) {
            return fmt::format("causal signal `{}` at `{}` cannot be paired: {}", x.pvar, x.at, x.detail);
          },
          [](const FE::BadEvent& x) { return fmt::format("bad event: {}", x.condition); },
          [](const FE::BadSet& x) { return fmt::format("bad <set>: {}", x.value); },
          [](const FE::BadPreset& x) { return fmt::format("bad <preset>: {}", x.target); },
          [](const FE::BadSetTarget& x) {
            // With nothing settable the suffix is left out entirely; with a and b available it
            // reads " (settable: a,b)".
            const std::string settable =
                x.available.empty() ? std::string() : fmt::format(" (settable: {})", fmt::join(x.available, ","));
            return fmt::format("`<set path=\"{}\">` on `{}` does not resolve{}", x.name, x.inst, settable);
          },
          [](const FE::SetOnVariable& x) {
            return fmt::format(
                "`<set path=\"{}\">` on `{}` targets a continuous variable — use `<system><equations>`", x.name,
                x.inst);
          },
          [](const FE::BadDefault& x) { return fmt::format("bad default/initial `{}`: {}", x.target, x.detail); },
          [](const FE::SignalCausality& x) { return fmt::format("signal causality: {} ↔ {}", x.from, x.to); },
          [](const FE::ConnectionParamConflict& x) {
            return fmt::format("connected port parameter `{}` conflicts: {} vs {}", x.name, number_text(x.a),
                               number_text(x.b));
          },
          [](const FE::ConnectionParamStrict& x) { return x.message; },
          [](const FE::UndecidableCondition& x) {
            return fmt::format("instance condition `{}` is not statically decidable", x.condition);
          },
          [](const FE::Link& x) { return fmt::format("link endpoint `{}` does not resolve", x.endpoints); },
          [](const FE::CrossClock& x) {
            return fmt::format("cross-clock: `{}` references {} clocks", x.instance, x.clocks);
          },
          [](const FE::BadForRange& x) { return fmt::format("bad <for> range: {}", x.detail); },
          [](const FE::Undeclared& x) { return fmt::format("undeclared symbols: {}", fmt::join(x.names, ", ")); },
          [](const FE::Verify&) { return std::string("verifier post-condition failed"); },
          [](const FE::ArrayDefault& x) { return fmt::format("array default for `{}`: {}", x.param, x.detail); },
          [](const FE::Structure& x) { return x.message; },
      },
      e.v);
}

Result<BoundTarget, TaskError> bind_target(const TaskSource& source, const std::string& task_name,
                                           const std::string& target) {
  // An empty target is refused before the source is resolved, so it gets its own error even if the
  // document would not resolve either.
  if (target.empty()) return err(TaskError::NoSystemRoot{task_name, "", "(empty)"});

  // Owns the resolved form when the source was only parsed. It is declared at function level
  // because `hir` may point into it until flattening is done.
  std::optional<kivo_hir::Hir> resolved;
  const kivo_hir::Hir* hir = nullptr;
  if (const auto* r = std::get_if<TaskSource::Resolved>(&source.v)) {
    hir = &r->hir;
  } else {
    // A source that is not resolved is taken to be parsed; std::get would throw if the variant
    // held anything else. This resolution is repeated on each call with a parsed source.
    auto res = kivo_hir::resolve(std::get<TaskSource::Parsed>(source.v).doc);
    if (!res) {
      return err(TaskError::FlattenFailed{task_name, target,
                                          fmt::format("hir resolve: {}", kivo_hir::debug_text(res.error()))});
    }
    resolved = std::move(res).value();
    // The pointer is taken only after the value has moved into `resolved`, since `res` no longer
    // holds it and ends with this block.
    hir = &*resolved;
  }

  // Systems are looked up before model types, so a name found as a system never reaches the model
  // type check below.
  if (const auto id = hir->system_id(target)) {
    const kivo_hir::Model& model = hir->models[id->index()];
    auto flat = kivo_flat::flat::flatten(*hir, model, {});
    // Flattening errors keep the requested target beside their text, so the message can be traced
    // to the task that asked for it.
    if (!flat) return err(TaskError::FlattenFailed{task_name, target, flat_error_text(flat.error())});
    // The system name is copied from the model because the resolved form may be local to this call
    // and end on return.
    return BoundTarget{std::move(flat).value(), model.name};
  }
  // A model type found under this name is still an unknown target, but the text says what the name
  // resolved to, which a plain misspelling does not get.
  if (hir->model_id(target)) {
    return err(TaskError::UnknownTarget{
        task_name,
        fmt::format("{} (resolved to <modelType>, not <system>; target must name a <system>)", target)});
  }
  return err(TaskError::UnknownTarget{task_name, target});
}

Result<std::string, TaskError> selected_output(const BoundTask& bound, std::string_view role,
                                               std::span<const std::string> refused) {
  const auto& outputs = bound.task.outputs;
  // Two or more declarations are refused before any path is checked, so even valid ones fail. For
  // a and b the reason begins "2 outputs declared (a, b)".
  if (outputs.size() >= 2) {
    return err(invalid_output(bound, role,
                              fmt::format("{} outputs declared ({}); only one output is supported today "
                                          "(multi-output residuals are a separate change)",
                                          outputs.size(), fmt::join(outputs, ", "))));
  }
  if (outputs.size() == 1) {
    // A declared path that fails its check ends the call with the error; there is no falling back
    // to the default choice below.
    KIVO_TRY(check_output(bound, role, refused, outputs.front()));
    return outputs.front();
  }
  // The default depends on the order of the model's variables: with p.x and p.y in that order and
  // p.x refused, p.y is returned. Reordering them can change the output of tasks that declare
  // none.
  for (const auto& v : bound.flat.vars) {
    std::string name = bound.flat.symbols.dotted(v.sym);
    bool skip = false;
    // Names are compared whole, so refusing p.x does not also refuse p.x1.
    for (const auto& r : refused) skip = skip || r == name;
    if (!skip) return name;
  }
  // Reached when the model has no variables or when each of them is refused.
  return err(invalid_output(bound, role,
                            "no non-parameter variable in Flat to use as output; declare <outputList><var "
                            "name=\"…\"/> or add a state/algebraic variable"));
}

// Accepts several declared outputs where selected_output takes at most one. A successful result
// holds at least one path.
Result<std::vector<std::string>, TaskError> selected_outputs(const BoundTask& bound, std::string_view role,
                                                             std::span<const std::string> refused) {
  // Without declarations the single-output rule supplies the default, so both functions choose the
  // same variable for the same refused names.
  if (bound.task.outputs.empty()) {
    KIVO_TRY_ASSIGN(std::string one, selected_output(bound, role, refused));
    return std::vector<std::string>{std::move(one)};
  }
  std::vector<std::string> out;
  out.reserve(bound.task.outputs.size());
  // Declared order is kept and repeated paths stay repeated, so results line up with the
  // declaration by index. The first path that fails its check ends the call, and the ones already
  // collected are dropped.
  for (const auto& x : bound.task.outputs) {
    KIVO_TRY(check_output(bound, role, refused, x));
    out.push_back(x);
  }
  return out;
}

}  // namespace kivo_task::tasks::binding
