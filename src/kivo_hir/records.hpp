// The records of one resolved model: the model with its variables, ports,
// instances, connections, variable references, selectors, clocks and
// partitions. Plain values that own their lists and keep no syntax-tree link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kivo_core/ids.hpp"
#include "kivo_core/init_schedule.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_hir/boxed.hpp"
#include "kivo_syntax/ast/model.hpp"
#include "kivo_syntax/ast/sections.hpp"

namespace kivo_hir {

using kivo_core::Endpoint;
using kivo_core::Expr;
using kivo_core::InitProcedure;
using kivo_core::InstId;
using kivo_core::ModelId;
using kivo_core::PathId;
using kivo_core::PortSetId;
using kivo_core::PortTypeId;
using kivo_core::RecordId;
using kivo_core::ScheduleStep;
using kivo_core::TypeId;

// Syntax-tree records a resolved model carries as written.
using kivo_syntax::ast::Annotation;
using kivo_syntax::ast::Case;
using kivo_syntax::ast::EqFor;
using kivo_syntax::ast::Equation;
using kivo_syntax::ast::Event;
using kivo_syntax::ast::ForConn;
using kivo_syntax::ast::FunctionDef;
using kivo_syntax::ast::IfBlock;
using kivo_syntax::ast::InitialAssign;
using kivo_syntax::ast::Method;
using kivo_syntax::ast::ModelKind;
using kivo_syntax::ast::Observe;
using kivo_syntax::ast::PortCategory;
using kivo_syntax::ast::PresetAssign;
using kivo_syntax::ast::Role;
using kivo_syntax::ast::Selector;
using kivo_syntax::ast::SetAssign;
using kivo_syntax::ast::StateMachine;
using kivo_syntax::ast::Value;

// The built-in scalar types, in this order.
enum class ScalarKind : uint8_t { Real, Integer, Boolean, String, Complex };

// The type name that spells the scalar: "real", "integer", ….
constexpr std::string_view scalar_kind_name(ScalarKind k) {
  switch (k) {
    case ScalarKind::Real: return "real";
    case ScalarKind::Integer: return "integer";
    case ScalarKind::Boolean: return "boolean";
    case ScalarKind::String: return "string";
    case ScalarKind::Complex: return "complex";
  }
  return "real";
}

// The scalar whose name is exactly `name` (lower case, whole text).
constexpr std::optional<ScalarKind> scalar_kind_of(std::string_view name) {
  for (ScalarKind k : {ScalarKind::Real, ScalarKind::Integer, ScalarKind::Boolean,
                       ScalarKind::String, ScalarKind::Complex})
    if (scalar_kind_name(k) == name) return k;
  return std::nullopt;
}

// A resolved parameter or variable. A model may declare millions, so the
// parts most declarations leave out (extents, distribution, default, bounds,
// description) sit in one block that exists only once any of them is set: a
// variable is 88 bytes. Read them with the accessors (an absent block reads
// as all parts absent); write them through extras(), which makes the block.
struct Var {
  struct Extras {
    kivo_syntax::ast::TextList dims;   // array extents, as written
    kivo_syntax::ast::TextList dist;   // distribution items, as written
    kivo_syntax::ast::Boxed<Value> default_;
    kivo_syntax::ast::Boxed<double> lower;  // constant bounds only
    kivo_syntax::ast::Boxed<double> upper;
    kivo_syntax::ast::BoxedText desc;

    friend bool operator==(const Extras&, const Extras&) = default;
  };

  std::string name;
  std::optional<TypeId> ty;          // a declared (or placeholder) variable type
  std::optional<RecordId> record;    // when the type name names a record type
  Role role = Role::Algebraic;
  std::optional<ScalarKind> scalar;  // when the type name spells a built-in scalar
  bool is_complex = false;           // exactly when the type name is "complex"
  std::optional<Value> init;

  const kivo_syntax::ast::TextList& dims() const { return read().dims; }
  const kivo_syntax::ast::TextList& dist() const { return read().dist; }
  const kivo_syntax::ast::Boxed<Value>& default_() const { return read().default_; }
  const kivo_syntax::ast::Boxed<double>& lower() const { return read().lower; }
  const kivo_syntax::ast::Boxed<double>& upper() const { return read().upper; }
  const kivo_syntax::ast::BoxedText& desc() const { return read().desc; }

  // The block of the rarely set parts, made on first use: for writing.
  Extras& extras() {
    if (!extras_) extras_.emplace();
    return *extras_;
  }
  bool has_extras() const { return extras_.has_value(); }

  // Equal parts, whether or not a block holds them.
  friend bool operator==(const Var& a, const Var& b) {
    return a.name == b.name && a.ty == b.ty && a.record == b.record && a.role == b.role && a.scalar == b.scalar &&
           a.is_complex == b.is_complex && a.init == b.init && a.read() == b.read();
  }

 private:
  const Extras& read() const { return extras_ ? *extras_ : kNoExtras; }
  static const Extras kNoExtras;
  kivo_syntax::ast::Boxed<Extras> extras_;
};
static_assert(sizeof(Var) <= 88, "a variable keeps its rarely set parts out of line");

// One variable of a port, taken from its port type.
struct PortVar {
  std::string name;
  Role role = Role::Algebraic;
  // For a variable naming a carrier: the position of that flow variable in
  // the port type's variable list.
  std::optional<size_t> carrier;
  std::vector<std::string> dims;

  friend bool operator==(const PortVar&, const PortVar&) = default;
};

struct Port {
  std::string name;
  PortTypeId port_type;
  std::optional<PortSetId> port_set;
  uint32_t size = 1;
  PortCategory category = PortCategory::Bi;
  std::vector<PortVar> vars;  // in the port type's order

  friend bool operator==(const Port&, const Port&) = default;
};

// A sub-model instance. A large network holds one per component, so the
// parts an instance is often not given (settings, count, condition,
// annotations) are each held behind one pointer.
struct Instance {
  std::string name;
  ModelId model;
  uint32_t partition = 0;  // 0: not bound to a partition
  BoxedList<std::pair<PathId, Expr>> settings;  // member path and value, as written
  OptText count;
  OptText condition;  // evaluated by is_statically_excluded
  BoxedList<Annotation> annotations;

  // True when the condition is a constant that folds to false.
  bool is_statically_excluded() const;
};

// A connection or crosslink. The interface and tag, which only crosslinks
// are given, are each held behind one pointer.
struct Connection {
  Endpoint from;
  Endpoint to;
  BoxedList<PathId> interface;      // interface variables, in written order
  kivo_syntax::ast::BoxedText tag;  // "link" for a parsed crosslink, else empty
  uint32_t from_partition = 0;      // stamped on crosslinks
  uint32_t to_partition = 0;
  bool is_crosslink = false;

  friend bool operator==(const Connection&, const Connection&) = default;
};

// A variable of the model itself (no instance) or of one of its instances.
struct VarRef {
  std::optional<InstId> instance;
  PathId path;

  friend bool operator==(const VarRef&, const VarRef&) = default;
};

struct InitialSelector {
  InstId instance;
  PathId selector;     // the selector's name
  uint32_t label = 0;  // position of the chosen label among the selector's values

  friend bool operator==(const InitialSelector&, const InitialSelector&) = default;
};

// A model clock or a global clock of the document.
struct Clock {
  std::string name;
  double interval = 0.0;

  friend bool operator==(const Clock&, const Clock&) = default;
};

struct PartitionBinding {
  std::vector<PathId> paths;
  std::vector<std::pair<PathId, double>> weighted_paths;
  std::optional<ModelId> zone_model;  // absent when no model bears the zone-model name

  friend bool operator==(const PartitionBinding&, const PartitionBinding&) = default;
};

// Partition ids count from 1; 0 means unpartitioned and is never declared.
struct Partition {
  std::string name;
  std::string discipline;
  std::vector<PathId> members;
  std::optional<PartitionBinding> binding;
  std::optional<uint32_t> time_layer;
  uint32_t id = 0;

  friend bool operator==(const Partition&, const Partition&) = default;
};

// A link given between two partitions rather than derived from crosslinks;
// resolution never creates one.
struct PartitionLink {
  uint32_t from_partition = 0;
  uint32_t to_partition = 0;
  PathId from_path;
  PathId to_path;

  friend bool operator==(const PartitionLink&, const PartitionLink&) = default;
};

// One resolved model type or system. Merged lists (params, vars, ports,
// instances) hold no repeated name from `extends` bases or own declarations;
// every InstId is a position in `instances`, every PathId one in the
// resolved set's path table.
struct Model {
  std::string name;
  ModelKind kind = ModelKind::Leaf;
  std::vector<Var> params;
  std::vector<Var> vars;
  std::vector<Port> ports;
  std::vector<Equation> equations;
  std::vector<Instance> instances;  // InstId = position
  std::vector<Connection> connections;
  std::vector<ForConn> for_connections;
  std::vector<SetAssign> sets;
  std::vector<Event> events;
  std::vector<Partition> partitions;
  std::vector<PartitionLink> partition_links;
  std::vector<std::pair<VarRef, VarRef>> links;
  std::vector<std::tuple<InstId, PathId, Expr>> fixed;
  std::vector<std::pair<InstId, PathId>> free;
  std::vector<InitialSelector> initial_selectors;
  // Own only: nothing below is inherited through extends or extendsFrom.
  std::vector<InitialAssign> initial;
  std::vector<Clock> clocks;
  std::vector<StateMachine> state_machines;
  std::vector<ScheduleStep> schedule;
  std::vector<Observe> observes;
  std::vector<Method> methods;
  std::vector<EqFor> equation_loops;
  std::vector<Selector> selectors;
  std::vector<Case> cases;
  std::vector<IfBlock> if_blocks;
  std::vector<PresetAssign> presets;
  std::vector<InitProcedure> init_procedures;
  std::vector<FunctionDef> functions;  // model-local functions
  std::vector<Annotation> annotations;

  // The first variable named exactly `name`, searching `vars` before
  // `params`; null when none.
  const Var* var(std::string_view name) const;
};

}  // namespace kivo_hir
