// Builders of the declarations of one resolved model: variables, ports,
// instances, connections, fixed/free/selector/link rows and clocks.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_hir/errors.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_hir/name_map.hpp"
#include "kivo_hir/records.hpp"
#include "kivo_syntax/ast/document.hpp"

namespace kivo_hir {

// The lists one model's resolution fills before it builds the Model, in the
// order they are filled: inherited entries, own entries, then the bases
// named in extendsFrom.
struct DeclAccumulators {
  std::vector<Var> params;
  std::vector<Var> vars;
  std::vector<Port> ports;
  std::vector<Equation> equations;
  std::vector<Instance> instances;
  std::vector<Connection> connections;
  std::vector<ForConn> conn_loops;
  std::vector<Event> events;
  std::vector<SetAssign> sets;
  std::vector<Partition> partitions;
};

// The first instance of each name in an instance list, so that rows find
// their instance without scanning the list each time. The index views the
// list's names: the list must outlive it and stay unchanged.
class InstanceIndex {
 public:
  explicit InstanceIndex(std::span<const Instance> instances);
  std::optional<InstId> find(std::string_view name) const;

 private:
  std::span<const Instance> instances_;
  PositionTable first_;
};

// The constant value of a bound expression: a number, pi in any letter
// case, or the negation of either; anything else gives none.
std::optional<double> bound_value(const kivo_core::Expr& e);

Result<std::vector<Var>, HirError> resolve_vars(const Hir& hir,
                                                std::span<const kivo_syntax::ast::VarDecl> decls);
// The same from declarations the caller hands over: their texts and lists
// move into the variables and `decls` is released (left empty) on success.
Result<std::vector<Var>, HirError> take_vars(const Hir& hir, std::vector<kivo_syntax::ast::VarDecl>& decls);
Result<Port, HirError> resolve_port(const Hir& hir, const kivo_syntax::ast::PortDecl& decl);
Result<Instance, HirError> resolve_instance(const Hir& hir, const kivo_syntax::ast::Instance& inst);
Result<Connection, HirError> resolve_connection(const Hir& hir,
                                                const kivo_syntax::ast::Connection& conn);
// The same from a record the caller hands over: its texts, values and lists
// move into the result.
Result<Instance, HirError> resolve_instance(const Hir& hir, kivo_syntax::ast::Instance&& inst);
Result<Connection, HirError> resolve_connection(const Hir& hir, kivo_syntax::ast::Connection&& conn);
// Whole lists, in order, or the first failure; the take forms move each
// record's texts and lists and release (empty) the list on success.
Result<std::vector<Instance>, HirError> resolve_instances(const Hir& hir,
                                                         std::span<const kivo_syntax::ast::Instance> list);
Result<std::vector<Instance>, HirError> take_instances(const Hir& hir, std::vector<kivo_syntax::ast::Instance>& list);
Result<std::vector<Connection>, HirError> resolve_connections(const Hir& hir,
                                                             std::span<const kivo_syntax::ast::Connection> list);
Result<std::vector<Connection>, HirError> take_connections(const Hir& hir,
                                                          std::vector<kivo_syntax::ast::Connection>& list);

// The model's own ports, instances and connections, each list in order.
struct OwnDecls {
  std::vector<Port> ports;
  std::vector<Instance> instances;
  std::vector<Connection> connections;
};
Result<OwnDecls, HirError> apply_own_decls(const Hir& hir, const kivo_syntax::ast::Model& model);

// Row builders over the model's final instance list.
Result<std::vector<std::tuple<InstId, PathId, Expr>>, HirError> resolve_fixed_rows(
    const Hir& hir, const InstanceIndex& instances, const kivo_syntax::ast::Model& model);
Result<std::vector<std::pair<InstId, PathId>>, HirError> resolve_free_rows(
    const Hir& hir, const InstanceIndex& instances, const kivo_syntax::ast::Model& model);
// Selectors are read from the document model at the instance's model id,
// since the document's models and the resolved ones share positions.
Result<std::vector<InitialSelector>, HirError> resolve_initial_selectors(
    const Hir& hir, const kivo_syntax::ast::Document& doc, std::span<const Instance> instances,
    const InstanceIndex& index, const kivo_syntax::ast::Model& model);
Result<std::vector<std::pair<VarRef, VarRef>>, HirError> resolve_link_rows(
    const Hir& hir, const InstanceIndex& instances, const kivo_syntax::ast::Model& model);
std::vector<Clock> resolve_clocks(const kivo_syntax::ast::Model& model);

// An endpoint text as a reference: "inst.rest" names instance inst when the
// model has one of that name, otherwise the whole text is a path.
Result<VarRef, HirError> link_endpoint(const Hir& hir, const InstanceIndex& instances,
                                       std::string_view text);

}  // namespace kivo_hir
