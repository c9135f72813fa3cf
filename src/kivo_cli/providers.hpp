// The `bundle` and `migrate` providers: option parsing, the refusal to write
// without a mode, the one library operation each runs, and the shared
// outcome with its text form, JSON form and exit code.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kivo_migrate::report {
struct MigrationReport;
}

namespace kivo::providers {

// The options of `bundle`.
struct BundleRequest {
  std::string entry;  // for --verify: the archive
  std::vector<std::string> libroots;
  std::optional<std::string> out;
  bool verify = false, dry_run = false, apply = false, json = false;
};

struct HelpRequested {};
struct UsageError {
  std::string text;
};
using BundleArgResult = std::variant<BundleRequest, HelpRequested, UsageError>;

BundleArgResult parse_bundle_args(std::span<const std::string> words);

// The outcome of `bundle` and `migrate`.
struct DryRun {
  std::string target, report;
  // A `--verify` run: the target was read and checked, nothing would be written.
  bool verify = false;
};
struct Applied {
  std::string target, report;
};
struct NeedsApply {
  std::string message;
};
struct Failed {
  std::string message, advice;
};
struct BundleOutcome {
  std::variant<DryRun, Applied, NeedsApply, Failed> kind;

  // 0 for a dry run or applied outcome, 2 for needs apply, 1 for an error.
  int exit_code() const;
  // The standard-error line of a refusal or an error, without a line feed.
  std::optional<std::string> stderr_text() const;
  // The text form printed on standard output.
  std::string text() const;
  // The JSON form, pretty; `target_key` names the target member
  // ("bundle" for bundle, "target" for migrate).
  std::string json(const char* target_key) const;
};

class BundleProvider {
 public:
  virtual ~BundleProvider() = default;
  virtual BundleOutcome bundle(const BundleRequest& request) = 0;
};

// The one process-wide bundle provider.
BundleProvider& bundle_provider();

// The archive path of `plan` and `build`: `out`, else the entry with its
// extension replaced by "kivob".
std::string bundle_out_path(const BundleRequest& request);

// The options of `migrate`.
struct MigrateRequest {
  std::string old;
  std::optional<std::string> out;
  bool dry_run = false, apply = false, json = false;
};
using MigrateArgResult = std::variant<MigrateRequest, HelpRequested, UsageError>;

MigrateArgResult parse_migrate_args(std::span<const std::string> words);

class MigrateProvider {
 public:
  virtual ~MigrateProvider() = default;
  virtual BundleOutcome migrate(const MigrateRequest& request) = 0;
};

MigrateProvider& migrate_provider();

// Why a migration result must not be written: the rewritten text does not
// parse, or (when the input parsed too) the semantic counts differ.
std::optional<Failed> migrate_refusal(const kivo_migrate::report::MigrationReport& report);

// The output path of `migrate`: `out`, else "<stem>.canonical.kivo" beside
// the input.
std::string migrate_out_path(const MigrateRequest& request);

// The usage texts, without a final line feed.
const std::string& bundle_usage();
const std::string& migrate_usage();

}  // namespace kivo::providers
