// C emission of a flat model: residual rows and Jacobian entries as C text,
// the generated library's fixed entry points, and the split of large models
// into several translation units (shards).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_codegen::c_emit {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::flat::types::Flat;

// The version reported by kivo_aot_abi_version.
inline constexpr unsigned ABI_VERSION = 2;
// Above this many dense entries (rows x columns) the dense Jacobian is a stub.
inline constexpr uint64_t DENSE_PARTIAL_LIMIT = 4'000'000;
// Rows per static function inside a shard unit.
inline constexpr size_t CHUNK_ROWS = 256;
// Models of at most this many rows are emitted as one translation unit.
inline constexpr size_t SINGLE_FILE_MAX_ROWS = 2048;
inline constexpr size_t MAX_SHARDS = 32;

// One function that maps to C directly.
struct Builtin {
  std::string_view name;
  std::string_view c_name;
  size_t arity;
};
extern const std::array<Builtin, 34> AOT_BUILTINS;

namespace error {
struct EmptyFlat {
  friend bool operator==(const EmptyFlat&, const EmptyFlat&) = default;
};
struct UnsupportedCall {
  std::string name;
  friend bool operator==(const UnsupportedCall&, const UnsupportedCall&) = default;
};
struct PfoBodyNotConstant {
  std::string name;
  std::string reason;
  friend bool operator==(const PfoBodyNotConstant&, const PfoBodyNotConstant&) = default;
};
struct RenderableSymbol {
  SymId symbol;
  size_t slots = 0;
  size_t params = 0;  // always 0
  friend bool operator==(const RenderableSymbol&, const RenderableSymbol&) = default;
};
}  // namespace error

using CodegenError =
    std::variant<error::EmptyFlat, error::UnsupportedCall, error::PfoBodyNotConstant, error::RenderableSymbol>;

// "AOT emit: ..." message of each variant.
std::string to_text(const CodegenError& e);

// What one row or entry is written with.
struct EmitContext {
  size_t slots = 0;  // environment slot count
  // While set, this symbol is written as the text instead of its slot.
  std::optional<std::pair<SymId, std::string_view>> substitution;
  bool uses_props = false;  // set when a property call was written
  // While set, a subtree (by node identity) listed here is written as the
  // name of the temporary that holds its value.
  const std::unordered_map<const void*, std::string>* temps = nullptr;
};

// Most operator levels one C expression is given. A deeper row or entry is
// written as a block that first puts its deep subtrees into temporaries, so
// the compiler sees flat statements: its time grows with nesting far faster
// than with length.
inline constexpr size_t kFlatDepth = 16;

// Appends the statement `lhs = e;`: on one line when `e` nests at most
// kFlatDepth levels, else as a block of temporaries (equal subtrees share
// one) ending in the assignment.
kivo_core::Result<void, CodegenError> write_assign_stmt(std::string& out, std::string_view lhs, const RExpr& e,
                                                        EmitContext& ctx);

// Appends the C text of `e`. On error part of the text may have been
// appended; callers drop the whole output.
kivo_core::Result<void, CodegenError> write_row(std::string& out, const RExpr& e, EmitContext& ctx);
// Appends "(" left op right ")" with the three-character operator text.
kivo_core::Result<void, CodegenError> write_bin(std::string& out, std::string_view op, const RExpr& left,
                                                const RExpr& right, EmitContext& ctx);
// Appends the C literal of a double.
void write_lit(std::string& out, double x);
// Appends one Jacobian entry statement `array[index] = ...;`. An absent entry
// (a function without a derivative rule) and an entry holding an opaque
// derivative get the central-difference statement over the whole row.
kivo_core::Result<void, CodegenError> write_partial_stmt(std::string& out, std::string_view array, uint64_t index,
                                                         const RExpr& row, SymId column_sym,
                                                         const std::optional<RExpr>& entry, size_t slots,
                                                         std::string_view step_text, bool& uses_props);

// Whether an opaque derivative occurs anywhere in the tree.
bool has_opaque_derivative(const RExpr& root);

// Per row, the distinct columns of the unknowns it mentions, ascending.
std::vector<std::vector<size_t>> compute_row_incidences(const Flat& flat);

// The Jacobian entry of a row for the unknown `wrt`: the simplified partial,
// or absent when a function without a derivative rule stands in the way.
std::optional<RExpr> jacobian_entry(const RExpr& row, SymId wrt);

// Whether rows x cols exceeds DENSE_PARTIAL_LIMIT (or overflows).
bool dense_exceeds_limit(uint64_t rows, uint64_t cols);

// Rows per shard for a model of `rows` rows: none when it fits one file.
std::optional<size_t> rows_per_shard(size_t rows);

struct Single {
  std::string text;
};
struct Sharded {
  std::string header_name;  // "kivo_aot_common.h"
  std::string header;
  std::vector<std::pair<std::string, std::string>> units;  // dispatcher first, then shards
  bool uses_props = false;
};
using EmittedProgram = std::variant<Single, Sharded>;

kivo_core::Result<std::string, CodegenError> emit(const Flat& flat);
kivo_core::Result<EmittedProgram, CodegenError> emit_program(const Flat& flat);
kivo_core::Result<Sharded, CodegenError> emit_sharded_inner(const Flat& flat, size_t rows_per_shard);

}  // namespace kivo_codegen::c_emit
