// The structural tools of one system: `inspect` (counts, well-posedness and
// three structural diagnostics), the compilation-layer dump, `component-plan`,
// `lield` and `dump`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo_cli/args.hpp"
#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_structure/assembly.hpp"
#include "kivo_structure/block_graph.hpp"
#include "kivo_structure/causal.hpp"
#include "kivo_structure/component_plan.hpp"
#include "kivo_syntax/ast/document.hpp"

namespace kivo::cmd_inspect {

using kivo_core::Error;
using kivo_core::Result;
using kivo_flat::flat::types::Flat;

// The structural verifier; a document without systems gets its model listing.
Result<void, Error> cmd_inspect(const kivo_syntax::ast::Document& doc, const kivo_hir::Hir& hir,
                                std::string_view source, const std::optional<std::string>& system,
                                std::span<const uint8_t> layers, bool explain, bool json);

// Writes the requested layer files into "kivo-emit/" (numbers above 4 are
// skipped) and notes the list on standard error. Never fails.
void emit_layers(std::span<const uint8_t> layers, std::string_view source, const kivo_syntax::ast::Document& doc,
                 const kivo_hir::Hir& hir, const Flat& flat, const std::string& system);

// The file name and text of one layer (0 to 4).
std::string layer_file(uint8_t layer);
std::string layer_text(uint8_t layer, std::string_view source, const kivo_syntax::ast::Document& doc,
                       const kivo_hir::Hir& hir, const Flat& flat, const std::string& system);

// The body of the layer-4 text: unknowns, parameters by dotted name, rows.
std::string dump_flat(const Flat& flat);

// (unknowns without discrete ones, vars, discrete, equations, nnz).
struct Counts {
  uint64_t vars = 0;
  uint64_t discrete = 0;
  uint64_t unknowns = 0;
  uint64_t equations = 0;
  uint64_t nnz = 0;
};
Counts count(const Flat& flat);

// The library listing of a document without systems.
std::string library_listing(const kivo_syntax::ast::Document& doc, const kivo_hir::Hir& hir);

// The structures the component-plan report reads, all checked already.
struct PlanParts {
  const Flat& flat;
  const kivo_structure::component_plan::ComponentPlan& plan;
  const kivo_structure::causal::CausalPlan& causal;
  const kivo_structure::component_plan::Attribution& attribution;
  const kivo_structure::block_graph::BlockGraph& graph;
  const kivo_structure::assembly::Assembly& assembly;
};
// The bounded text summary and the complete JSON form.
std::string plan_text(const std::string& system, const PlanParts& parts);
std::string plan_json(const std::string& system, const PlanParts& parts);
// Fails when the plan has equations no component can claim (after the report).
Result<void, Error> orphans_verdict(const std::string& system,
                                    const kivo_structure::component_plan::ComponentPlan& plan);

Result<void, Error> cmd_component_plan(const kivo_hir::Hir& hir, const args::SolveArgs& a);
Result<void, Error> cmd_lield(const kivo_hir::Hir& hir, const args::SolveArgs& a);
void cmd_dump(const Flat& flat, const kivo_syntax::ast::Document& doc, const kivo_hir::Hir& hir,
              const kivo_hir::Model& system);

// "Leaf", "Composite", "System".
std::string_view kind_word(kivo_hir::ModelKind k);

}  // namespace kivo::cmd_inspect
