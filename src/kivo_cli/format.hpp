// The `format` command's request, single-document pipeline and outcome,
// and the folder check with its cache: the canonical rewrite of legacy
// names, written nowhere by the pipeline itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kivo_migrate::report {
struct MigrationReport;
}

namespace kivo::format {

struct FormatRequest {
  std::string input;
  std::optional<std::string> output;
  bool in_place = false, check = false, json = false, incremental = false, no_cache = false;
  bool exclude_machine_contracts = true;
};

struct HelpRequested {};
struct UsageError {
  std::string text;
};
using FormatArgResult = std::variant<FormatRequest, HelpRequested, UsageError>;

FormatArgResult parse_format_args(std::span<const std::string> words);

struct ManualSite {
  std::string found, reason;
  uint64_t line = 0, column = 0;
};

struct Formatted {
  std::string text;
  uint64_t rewrites = 0, manual_actions = 0;
  bool already_canonical = false;
};
struct NeedsRewrite {
  uint64_t rewrites = 0;
};
struct ManualActionsRequired {
  std::vector<ManualSite> sites;
};
struct Failed {
  std::string message, advice;
};
struct BadArgs {
  std::string message;
};
struct BatchCheck {
  std::vector<std::pair<std::string, std::string>> errors;  // (path, text)
  uint64_t total = 0, cached = 0, rechecked = 0, pass = 0, needs_rewrite = 0, manual = 0,
           excluded_machine_contracts = 0;
};

struct FormatOutcome {
  std::variant<Formatted, NeedsRewrite, ManualActionsRequired, Failed, BadArgs, BatchCheck> kind;

  int exit_code() const;
  std::optional<std::string> stderr_text() const;
  // The text form (Display).
  std::string text() const;
};

// The JSON form, pretty, without a final line feed.
std::string render_format_json(const FormatOutcome& o);

FormatOutcome run_format(std::span<const std::string> words);
FormatOutcome run_format_request(const FormatRequest& request);
// Steps 3 to 5 of the pipeline: the outcome of a migration result over the
// input text (`check`: a verdict only).
FormatOutcome format_verdict(const kivo_migrate::report::MigrationReport& report, std::string text, bool check);

// The help text, without a final line feed.
const std::string& help_text();

// Folder check.
struct CacheEntry {
  int64_t mtime_ns = 0;
  uint64_t size = 0;
  int64_t checked_at_unix = 0;
  int32_t exit_code = 0;
};
struct FmtCache {
  std::map<std::string, CacheEntry> entries;
  uint32_t version = 1;
};

// The cache read from its JSON text (lenient: what cannot be read is empty).
FmtCache parse_cache(std::string_view text);
// The cache as pretty JSON, without a final line feed.
std::string cache_json(const FmtCache& cache);
// KIVO_FMT_CACHE when set and not blank, else ".kivo-fmt-cache.json" in the
// current folder.
std::string cache_location();

FormatOutcome run_batch_check(const FormatRequest& request);
// The same with a given worker count (benchmarks and tests).
FormatOutcome run_batch_check_with(const FormatRequest& request, size_t workers);

// Appends the ".kivo" documents below the folder, depth first, in listing
// order; ".git", "node_modules" and "target" are not entered, nor a folder
// already on the current path. A folder that cannot be listed is recorded
// in `unlisted` with the reason.
void walk_kivo(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out,
               std::vector<std::pair<std::filesystem::path, std::string>>* unlisted = nullptr);

bool is_machine_contract_path(const std::filesystem::path& path);

// Workers of the folder check: the free memory in GiB beyond 8 (at least
// 1), bounded by the processor count.
size_t batch_workers();

}  // namespace kivo::format
