// Instance expansion: one model level of the component hierarchy into the
// flat model (scopes, parameters, unknowns, ports, selectors, cases,
// bindings, state machines, equations, events and closed links), then the
// connection, link and dangling-port stages of that level.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_core/units/registry.hpp"
#include "kivo_flat/flat/settings.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/hir.hpp"

namespace kivo_flat::flat::equations {
class RowTemplates;
}

namespace kivo_flat::flat::instances {

using kivo_core::surface_expr::Expr;
using kivo_core::units::registry::Units;
using settings::SetsMap;
using types::Flat;
using types::FlatError;
using Status = kivo_core::Result<void, FlatError>;

// What every per-instance step of one expanded instance reads.
struct InstanceCtx {
  const kivo_hir::Hir& hir;
  const Units& units;
  const kivo_hir::Model& model;         // the instance's own model
  const kivo_hir::Model& parent;        // the model that declares the instance
  const kivo_hir::Instance& instance;   // its declaration (bindings)
  std::span<const std::string> prefix;  // the parent's instance path
  const SetsMap& sets;
  std::span<const std::string> path;  // prefix + expanded name, held by the caller
  std::string path_text;          // path joined with "."
  std::string name;               // the expanded instance name
  size_t first_var = 0;           // size of vars when the instance began
  size_t first_sym = 0;           // size of the symbol table when the instance began
  // The rows of plain equations shared by the instances of one level; none
  // resolves every equation.
  equations::RowTemplates* templates = nullptr;
  // Where the symbols of the instance's port variables are recorded for the
  // parent's connections (see connect::PortSyms); none records nothing.
  std::vector<uint32_t>* port_syms = nullptr;
  // The instance's unknowns by symbol, extended on demand over the
  // unknowns added since the last lookup (see own_unknown), so that an
  // instance with many variables and many port variables or bindings is
  // not searched once per lookup.
  mutable std::unordered_map<uint32_t, uint32_t> own_vars{};
  mutable size_t own_indexed = 0;
};

// Refuses a system whose instances, counted through every level before
// anything is expanded, would number more than flattening can generate.
// Counts that need values known only during expansion count as 1 here and
// are checked when their instance is expanded. Linear in the model types.
Status check_instance_total(const kivo_hir::Hir& hir, const kivo_hir::Model& system, const Flat& flat);

// Expands `model` (instance path `prefix`) and everything below it.
Status flatten_model(const kivo_hir::Hir& hir, const Units& units, const kivo_hir::Model& model,
                     std::span<const std::string> prefix, const SetsMap& sets, Flat& flat);

// (symbol, role, start when declared) of a model variable that re-declares a
// port variable, applied after the port variables exist.
struct PendingPortVar {
  kivo_core::SymId sym;
  std::optional<types::VarRole> role;  // none: the port variable keeps its role
  std::optional<double> start;
};

// The symbols of the instance's port variables in port order (a symbol
// named twice is listed twice).
std::vector<kivo_core::SymId> port_var_syms(const InstanceCtx& ctx, Flat& flat);
// Port parameters and port variables of one instance; `port_syms` is what
// port_var_syms returned for it (or empty).
void declare_ports(const InstanceCtx& ctx, std::span<const kivo_core::SymId> port_syms, Flat& flat);
// Applies the queued re-declarations of port variables.
void apply_pending(const InstanceCtx& ctx, std::span<const PendingPortVar> pending, Flat& flat);
// Selectors as discrete unknowns starting at the default's position.
Status declare_selectors(const InstanceCtx& ctx, Flat& flat);
// Cases and if-blocks as single residual rows.
Status push_cases(const InstanceCtx& ctx, Flat& flat);
// The instance's bindings, evaluated in the parent's context.
void apply_bindings(const InstanceCtx& ctx, Flat& flat);

// State machines of one instance: activity unknowns, transition events and
// the rows of the state equations weighted by the activity flags.
Status flatten_instance_state_machines(const InstanceCtx& ctx, Flat& flat);
void intern_sm_states_recursive(const kivo_syntax::ast::StateMachine& machine, std::span<const std::string> path,
                                bool active_at_start, Flat& flat);
void collect_sm_entry_actions(const kivo_syntax::ast::StateMachine& machine, std::span<const std::string> path,
                              std::string_view state, Flat& flat, std::vector<types::EventAction>& actions);
void collect_sm_exit_actions(const kivo_syntax::ast::StateMachine& machine, std::span<const std::string> path,
                             std::string_view state, Flat& flat, std::vector<types::EventAction>& actions);

// True when the instance is a link closed by its "closed" setting; its flows
// are then pinned to zero and its own equations are not added.
kivo_core::Result<bool, FlatError> pin_closed_link(const InstanceCtx& ctx, Flat& flat);
// Loop equations, equations and events of the instance, then its own model.
Status flatten_instance_equations(const InstanceCtx& ctx, Flat& flat);

// The constant value of a declared value: an expression text folded over
// the parameters known so far; none for numbers, booleans and texts that do
// not parse or fold.
std::optional<double> shell_value(const kivo_hir::Model& model, std::span<const std::string> path, const Flat& flat,
                                  const std::optional<kivo_syntax::ast::Value>& value);
// Every element folded, or none as soon as one does not fold.
std::optional<std::vector<double>> shell_value_array(const kivo_hir::Model& model,
                                                     std::span<const std::string> path, const Flat& flat,
                                                     std::span<const Expr> elements);
// The text of a surface expression as messages show it.
std::string render_expr(const Expr& expr);
// Some reference of the expression has a segment equal to `name`.
bool expr_mentions_name(const Expr& expr, std::string_view name);
// A built-in scalar type name that the document does not declare as a type.
bool is_builtin_scalar_type_name(const std::optional<std::string>& name, const kivo_hir::Hir& hir);
// The element names of an array with these extents, row-major.
std::vector<std::string> element_names(std::string_view name, std::span<const uint64_t> extents);

}  // namespace kivo_flat::flat::instances
