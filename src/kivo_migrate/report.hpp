// The records of one migration run: automatic rename sites, manual actions,
// the semantic counts before and after, and the rewritten text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo_migrate/rules.hpp"

namespace kivo_migrate::report {

using rules::Risk;

struct RewriteSite {
  std::string found;
  std::string canonical;  // spliced into byte_span
  std::string rationale;
  uint64_t line = 0, col = 0;
  std::pair<uint64_t, uint64_t> byte_span{0, 0};  // end exclusive
  bool attribute = false;
  Risk risk = Risk::Low;
};

struct ManualAction {
  std::string found;
  std::string reason;
  uint64_t line = 0, col = 0;
  std::pair<uint64_t, uint64_t> byte_span{0, 0};  // the whole element
};

struct SemanticCounts {
  uint64_t n_models = 0, n_params = 0, n_vars = 0, n_equations = 0, n_connections = 0, n_crosslinks = 0,
           n_ports = 0, n_units = 0;
  friend bool operator==(const SemanticCounts&, const SemanticCounts&) = default;
};

// "SemanticCounts { n_models: 1, ..., n_units: 0 }".
std::string debug_text(const SemanticCounts& c);

struct MigrationReport {
  std::string source;
  std::vector<RewriteSite> sites;  // by byte_span start, largest first
  std::vector<ManualAction> manual_actions;  // document order
  std::optional<std::string> rewritten;      // absent exactly when there is no site
  SemanticCounts before, after;
  bool parse_after_ok = false;
  bool parse_before_ok = false;
};

}  // namespace kivo_migrate::report
