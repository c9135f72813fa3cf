// Start values, events and degree-of-freedom pins of a flattened model (the
// passes of the inits module that run on the finished rows):
// declared initial values, presets and initial selectors; document events
// and schedule steps as flat events; <fixed> and <free> pins; and the
// propagation of start values across connections and alias rows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/init_schedule.hpp"
#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/hir.hpp"

namespace kivo_flat::flat::inits {

using types::Flat;
using types::FlatError;
using Status = kivo_core::Result<void, FlatError>;

// Applies the <initial> rows of `model` (instance path `prefix`) and of its
// instances below: the value of each row becomes the start value of its
// target and the target enters declared_init; a Der(x) target of a state x
// records an initial derivative in state_inits instead. Targets that are
// not symbols and values that do not evaluate are skipped.
Status apply_inits(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                   std::span<const std::string> prefix, Flat& flat);

// Applies the presets: constant start values of unknowns by dotted path.
Status apply_presets(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                     std::span<const std::string> prefix, Flat& flat);

// The start value of each selected selector variable becomes the 0-based
// position of its chosen label. Selectors that name no unknown are skipped.
void apply_initial_selectors(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                             std::span<const std::string> prefix, Flat& flat);

// Fills `values` (one per unknown) for the algebraic unknowns that still
// hold exactly 0: from constant pins (unknown +- constant = 0) and across
// groups of unknowns made equal by connections and alias rows. Returns the
// number of entries written; a list of the wrong length is left alone.
uint64_t propagate_connected_inits_into(const Flat& flat, std::vector<double>& values);

// One document event of the instance at `prefix` as a flat event: condition
// and action values resolved, previous values replaced by "__pre__" symbols,
// the condition classified into a clock tick, a time instant, a logical
// condition or a comparison (a plain condition c is c > 0.5). Interns
// symbols but does not append the event.
kivo_core::Result<types::FlatEvent, FlatError> resolve_event(const kivo_hir::Hir& hir, Flat& flat,
                                                             std::span<const std::string> prefix,
                                                             const kivo_hir::Model& model,
                                                             const kivo_syntax::ast::Event& event);

// Resolves and appends the events of the system model, in order.
Status apply_system_events(const kivo_hir::Hir& hir, const kivo_hir::Model& system, Flat& flat);

// Appends one time event per reset or reassign step of a schedule. A step
// whose target is not an unknown is skipped with a note on the diagnostics
// sink; a value that is neither a literal nor a bare reference fails.
Status apply_schedule_events(Flat& flat, std::span<const kivo_core::ScheduleStep> steps);

// Applies the degree-of-freedom pins of `model` and its instances: the fix
// and free commands of its methods, then its <fixed> and <free> rows. A
// pinned symbol's value is written into every row (and, for <fixed> rows,
// every event) and it stops being an unknown or parameter, unless it is a
// parameter with a dimensional unit, which keeps the new value as a
// parameter. A freed parameter becomes an algebraic unknown starting at its
// value. The method tables are merged into flat.methods.
Status apply_dof(const kivo_hir::Hir& hir, const kivo_hir::Model& model, std::span<const std::string> prefix,
                 Flat& flat);

}  // namespace kivo_flat::flat::inits
