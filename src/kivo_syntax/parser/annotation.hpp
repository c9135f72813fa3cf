// Reader of `annotation` elements (icons, placements, port marks, labels)
// and the on-disk checks of icon references, during reading and over a
// whole parsed document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/annotation.hpp"
#include "kivo_syntax/ast/document.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::annotation {

using kivo_core::Result;
using xml::Node;

// Reads one `annotation` element. With a source directory, file icons must
// exist under it and symbol icons under the nearest library root above it;
// without one nothing on disk is looked at. Files are never opened.
Result<ast::Annotation, ParseError> parse_annotation(Node element,
                                                     const std::optional<std::string>& source_dir);

// Repeats the disk checks of every icon against `source_dir`: the
// document's own annotations, then for each model its annotations and
// those of each of its instances. The first failure is returned.
Result<void, ParseError> validate_annotations(const ast::Document& doc,
                                              std::string_view source_dir);

// The library root is the nearest of `dir` and its textual parents that
// holds an `assets/icons` directory. Under it, a symbol `a/b` must be the
// file `assets/icons/a/b.icon.svg`. Passes when there is no root or the
// name has no `/`.
Result<void, ParseError> verify_symbol_in_ancestor_libroot(std::string_view name,
                                                           std::string_view dir);

// Standard-alphabet base64; blanks and '=' are skipped anywhere and
// leftover bits are dropped. Fails with a text naming the first bad byte.
Result<std::vector<uint8_t>, std::string> decode_base64(std::string_view payload);

}  // namespace kivo_syntax::parser::annotation
