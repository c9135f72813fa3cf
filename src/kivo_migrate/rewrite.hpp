// The migration rewrite engine: finds the legacy element and attribute
// names of a document, splices their canonical spellings into its text with
// every other byte kept, lists the constructs a person must change, and
// compares the semantic counts of the text before and after. Also renders
// the result as the Markdown migration report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_migrate/report.hpp"
#include "kivo_migrate/rules.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_migrate::rewrite {

using report::ManualAction;
using report::MigrationReport;
using report::RewriteSite;
using rules::Rule;

// The offsets of every line feed of a text, for positions by bisection.
struct LineIndex {
  std::string_view text;
  std::vector<uint64_t> newlines;
  static LineIndex create(std::string_view text);
};

// 1-based (line, column) of a byte offset; columns count UTF-8 characters.
std::pair<uint64_t, uint64_t> pos_of_attr(const LineIndex& index, uint64_t offset);

// Finds end tags in a text.
struct TagLocator {
  std::string_view text;
  // The '<' of the last "</" + name that lies wholly before `limit`.
  std::optional<uint64_t> close_lt(std::string_view name, uint64_t limit) const;
};

// Why an element-name rename is made; "camelCase rename" by default.
std::string_view tag_rationale(std::string_view legacy, std::string_view canonical);
// Why an attribute-name rename is made; "camelCase rename" by default.
std::string_view attr_rationale(std::string_view legacy, std::string_view canonical);

// Visits the element and its descendants (an explicit stack, so nesting
// depth costs no call stack) and appends their sites and manual actions
// with their positions.
void walk(kivo_syntax::xml::Node element, const LineIndex& index, const std::vector<Rule>& tag_rules,
          const std::vector<Rule>& attr_rules, std::vector<RewriteSite>& sites,
          std::vector<ManualAction>& manual_actions);

// The text with the sites (sorted, largest start first) spliced in: one
// front-to-back pass when the spans are sound, else one site at a time.
kivo_core::Result<std::string, std::string> apply_sites(std::string_view text, const std::vector<RewriteSite>& sites);

// One migration run over a whole document text; `source` labels messages.
kivo_core::Result<MigrationReport, std::string> run(std::string_view text, std::string_view source);

// The Markdown migration report.
std::string render_markdown(const MigrationReport& r);

}  // namespace kivo_migrate::rewrite
