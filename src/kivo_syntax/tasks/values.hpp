// Value readers of the task section: attribute lookups, real literals,
// flags, counts and weights, with the refusal texts every task setting uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::tasks::values {

using kivo_core::Result;
using parser::ParseError;
using xml::Node;

// The first attribute, in document order, whose local name is norm_eq to
// `name`; absent when there is none.
using parser::common::attr;

// Whether a value is empty or white space only.
bool is_blank(std::string_view value);
bool is_blank(std::optional<std::string_view> value);

// A real literal after trimming: an optional sign, digits with an optional
// fraction and exponent, or inf / infinity / nan in any letter case.
std::optional<double> read_real(std::string_view text);

// A number in messages: the shortest decimal that reads back, never with an
// exponent; inf, -inf and NaN.
std::string num(double v);

// `label` with ` name="raw"` inserted before its final '>':
// ("<tspan>", "to", "abc") gives "<tspan to="abc">".
std::string label_with(std::string_view label, std::string_view name, std::string_view raw);

ParseError unsupported(std::string message);
ParseError missing_attr(std::string_view label, std::string_view name, std::string_view reason,
                        Node element);

// Absent or blank gives nothing; otherwise a real literal, else
// `<element name="raw"> is not a number`.
Result<std::optional<double>, ParseError> optional_num(Node element, std::string_view name);

// Absent or blank fails with MissingAttr (label, name, reason, the element's
// span); a value that is no real literal with `<label name="raw"> is not a
// number`.
Result<double, ParseError> required_num(Node element, std::string_view label,
                                        std::string_view name, std::string_view reason);

// A present, non-blank value of a `<samples><sample>` column.
Result<double, ParseError> num_value(std::string_view name, std::string_view raw);

// Absent or blank gives nothing; "true"/"1" and "false"/"0" after trimming
// and ASCII lower-casing; anything else fails.
Result<std::optional<bool>, ParseError> optional_bool(Node element, std::string_view name);

// How a trimmed text reads as a signed 64-bit decimal count.
enum class CountRead : uint8_t { Ok, NotInteger, Negative };
// An optional '+' or '-', then ASCII digits only, within the signed 64-bit
// range; "-0" reads as 0. `out` is set only on Ok.
CountRead read_count(std::string_view trimmed, uint64_t& out);

// Absent or blank gives nothing; otherwise read_count over the trimmed value,
// failing with `… is not an integer` or `… is not a non-negative integer`.
Result<std::optional<uint64_t>, ParseError> optional_usize(Node element, std::string_view name);

// The `weight` of an output or estimate (label "<output>" or "<estimate>"):
// absent or blank gives nothing; otherwise a finite number > 0.
Result<std::optional<double>, ParseError> parse_output_weight(std::string_view label,
                                                              std::optional<std::string_view> value);

}  // namespace kivo_syntax::tasks::values
