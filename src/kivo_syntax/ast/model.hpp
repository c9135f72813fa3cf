// One model type or system of a document, as a record of lists filled by
// the section readers in document order.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kivo_core/init_schedule.hpp"
#include "kivo_core/span.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_syntax/ast/connections.hpp"
#include "kivo_syntax/ast/equation.hpp"
#include "kivo_syntax/ast/instance.hpp"
#include "kivo_syntax/ast/ports.hpp"
#include "kivo_syntax/ast/sections.hpp"
#include "kivo_syntax/ast/types.hpp"

namespace kivo_syntax::ast {

// Collects what one model type or system declares into separate lists that own their records by
// value. An instance gives its type as text and its partition as a number, not as pointers, so the
// lists can grow, move or be copied without breaking those links. A default-constructed Model is
// an empty Leaf, so code building another kind has to set it.
enum class ModelKind : uint8_t { Leaf = 0, Composite = 1, System = 2 };

struct Model {
  std::string name;
  std::vector<VarDecl> parameters;
  std::vector<VarDecl> variables;
  std::vector<PortDecl> ports;
  std::vector<Equation> equations;
  std::vector<Instance> instances;
  std::vector<Connection> connections;
  std::vector<ForConn> conn_loops;
  // Match Instance::partition against PartitionDecl::id, not against the position here: ids start
  // at 1, so id 1 may sit at element 0.
  std::vector<PartitionDecl> partitions;
  std::vector<std::pair<std::string, std::string>> crosslinks;
  std::vector<ConnectRule> connect_rules;
  // Each entry names its target instance itself; Instance::sets holds further values on the
  // instance, so a search for values has two places to consult.
  std::vector<SetAssign> sets;
  std::vector<InitialAssign> initial;
  std::vector<Event> events;
  std::vector<std::pair<std::string, double>> clocks;
  std::vector<StateMachine> state_machines;
  std::vector<std::tuple<std::string, std::string, Expr>> fixed;
  std::vector<std::pair<std::string, std::string>> freed;
  std::vector<kivo_core::ScheduleStep> schedule;
  std::vector<Observe> observes;
  std::vector<Method> methods;
  std::vector<EqFor> eq_loops;
  std::vector<Selector> selectors;
  std::vector<Case> cases;
  std::vector<IfBlock> if_blocks;  // never filled by the reader
  std::vector<std::tuple<std::string, std::string, std::string>> initial_selectors;
  std::vector<PresetAssign> presets;
  std::vector<kivo_core::InitProcedure> init_procedures;
  std::vector<std::string> extends;
  std::vector<std::string> extends_from;
  std::vector<std::string> skipped_clauses;
  std::vector<FunctionDef> functions;
  std::vector<Annotation> annotations;
  std::vector<DocRef> docs;
  std::string text;
  Span span;
  ModelKind kind = ModelKind::Leaf;
};

}  // namespace kivo_syntax::ast
