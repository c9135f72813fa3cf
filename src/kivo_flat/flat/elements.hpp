// Array elements and element names: the symbol of an indexed array
// reference, element paths of port arrays and array-valued port variables,
// matrix detection and the position of an ordered-set member.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/records.hpp"

namespace kivo_flat::flat::elements {

using kivo_core::SymId;
using kivo_core::surface_expr::Expr;
using types::Flat;
using types::OrderedMap;
using types::Path;
using types::PathMap;

using SetTable = OrderedMap<std::string, std::vector<std::string>>;

// Appends "_" and each 1-based index in turn (x -> x_2, M -> M_1_3,
// T -> T_1_2_3): the one element-name form, for any number of dimensions,
// used both where element symbols are created and where they are looked up.
void append_element_suffix(std::string& name, std::span<const uint64_t> indexes);
std::string element_name(std::string_view array_name, std::span<const uint64_t> indexes);

// The 1-based position of `label` in the first set (in declaration order)
// that holds it; none when no set does.
std::optional<uint64_t> label_ordinal_in(const SetTable& sets, std::string_view label);
std::optional<uint64_t> label_ordinal(const Flat& flat, std::string_view label);

// The element symbol named by base[indexes], when base resolves to a
// declared array; looks the symbol up, never interns it.
std::optional<SymId> array_element(const PathMap<std::vector<SymId>>& arrays, const SetTable& sets,
                                   const kivo_hir::Model& model, const kivo_core::sym::Symbols& symbols,
                                   const Expr& base, std::span<const Expr> indexes,
                                   std::span<const std::string> prefix);

// The suffix "_k" of a one-dimensional port variable with dimension texts
// `dims` (an ordered-set name or a decimal extent), checked against the extent.
std::optional<std::string> element_index_suffix(std::span<const std::string> dims,
                                                std::span<const Expr> indexes, const SetTable& sets);

// The path of a port-array element (p, k) / (p, k, v_i) or of an element of an
// array-valued port variable (p, v_i); none when no such rule applies.
std::optional<Path> port_array_element_path(const kivo_hir::Model& model, const Expr& base,
                                            std::span<const Expr> indexes,
                                            std::span<const std::string> prefix, const SetTable& sets);

// True when base is a reference to an array of exactly two dimensions.
bool is_matrix(const Expr& base, std::span<const std::string> prefix, const kivo_hir::Model& model,
               const Flat& flat);

}  // namespace kivo_flat::flat::elements
