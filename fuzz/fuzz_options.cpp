// The option readers of the commands that do not go through the shared
// option parser (check, check-units, format, bundle, migrate, icon, codegen,
// report, export, mbdoe) and the `--dt` step text: the input split at NUL
// bytes into words is read by every one of them, each word also as a step.
// Help words are left out for codegen, whose reader exits on them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common.hpp"
#include "kivo_cli/cmd_check.hpp"
#include "kivo_cli/cmd_codegen.hpp"
#include "kivo_cli/cmd_emt.hpp"
#include "kivo_cli/cmd_icon.hpp"
#include "kivo_cli/cmd_mbdoe.hpp"
#include "kivo_cli/format.hpp"
#include "kivo_cli/providers.hpp"
#include "kivo_io/export/export_command.hpp"
#include "kivo_io/results/report_command.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kivo_fuzz::silence_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  for (std::string_view w : kivo_fuzz::split(kivo_fuzz::as_text(data, size), std::string_view("\0", 1), 256)) {
    words.emplace_back(w);
  }
  for (const auto tool : {kivo::cmd_check::Tool::Check, kivo::cmd_check::Tool::CheckUnits}) {
    if (auto r = kivo::cmd_check::parse_args(tool, words); !r.ok()) (void)r.error().render();
  }
  (void)kivo::format::parse_format_args(words);
  (void)kivo::providers::parse_bundle_args(words);
  (void)kivo::providers::parse_migrate_args(words);
  (void)kivo::cmd_icon::parse_args(words);
  if (auto r = kivo::cmd_mbdoe::read_options(words); !r.ok()) (void)r.error().render();
  if (auto r = kivo_io::results::parse_report_opts(words); !r.ok()) (void)r.error().render();
  if (auto r = kivo_io::export_::parse_export_opts(words); !r.ok()) (void)r.error().render();
  std::vector<std::string> no_help;
  for (const std::string& w : words) {
    if (w != "-h" && w != "--help") no_help.push_back(w);
    if (auto dt = kivo::cmd_emt::parse_emt_dt(w); !dt.ok()) (void)dt.error().render();
  }
  if (auto r = kivo::cmd_codegen::parse_options(no_help); !r.ok()) (void)r.error().render();
  return 0;
}
