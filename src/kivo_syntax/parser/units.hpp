// Reader of `units` sections into unit definitions, and the decimal
// floating-point reader that the unit, domain and annotation readers share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/units.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::units {

using kivo_core::Result;
using xml::Node;

// A 64-bit real in the standard decimal text form, untrimmed: an optional
// sign, then digits with at most one point (at least one digit) and an
// optional exponent, or inf, infinity, nan in any letter case. Fails with
// "cannot parse float from empty string" or "invalid float literal".
Result<double, std::string> parse_float(std::string_view text);

// Appends the `unit` rows of a `units` section to `out`, in document order,
// descending into `group`, `unitsBase` and `unitsDerived` children at any
// depth. Rows read before a failure stay in `out`.
Result<void, ParseError> collect_units(Node section, std::vector<ast::UnitDef>& out);

}  // namespace kivo_syntax::parser::units

namespace kivo_syntax::parser {
using units::collect_units;
}
