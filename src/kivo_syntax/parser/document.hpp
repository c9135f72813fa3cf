// The document reader: a model document, project manifest or single-section
// document into its syntax tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/document.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser {

using kivo_core::Result;

// Reads a document file; its directory becomes the source directory.
Result<ast::Document, ParseError> parse_file(const std::string& path);
// The same; when the whole XML text was read, `tree` receives its element
// tree, so that later passes over the same text need not read it again.
Result<ast::Document, ParseError> parse_file(const std::string& path, std::optional<xml::Tree>& tree);
// parse_file for a caller that has read the file already: `text` is its
// whole content. A tree in `tree` is taken as the XML reading of `text`, so
// the text is read as XML once; after a successful read `tree` holds the
// tree, after a failure nothing.
Result<ast::Document, ParseError> parse_file_text(const std::string& path, std::string_view text,
                                                  std::optional<xml::Tree>& tree);

// Reads a document text; the source directory (when known) goes to every
// model and annotation reader.
Result<ast::Document, ParseError> parse_str_with_source(std::string_view text,
                                                        const std::optional<std::string>& source_dir);

// parse_str_with_source without a source directory.
Result<ast::Document, ParseError> parse_str(std::string_view text);
// parse_str keeping the XML tree: a tree in `tree` is taken as the XML
// reading of `text`; after a successful read `tree` holds the tree, after a
// failure nothing.
Result<ast::Document, ParseError> parse_str(std::string_view text, std::optional<xml::Tree>& tree);

// Fails on the first model type or system whose non-empty name repeats one
// of the same kind.
Result<void, ParseError> reject_duplicate_models(const std::vector<ast::Model>& models);

}  // namespace kivo_syntax::parser
