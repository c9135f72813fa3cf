// The `mbdoe` command: ranks the parameters of the picked system by how
// well steady measurements of chosen outputs identify them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_task/tasks/mbdoe.hpp"

namespace kivo::cmd_mbdoe {

using kivo_core::Error;
using kivo_core::Result;

// The experiment-design request as the options give it.
struct MbdoeOptions {
  std::vector<std::string> params;
  std::vector<std::string> outputs;
  double perturb_rel = 0.001;
  double sigma_noise = 1.0;
};

// `words` starts with the command word, which is never examined.
Result<void, Error> cmd_mbdoe(const kivo_flat::flat::Flat& flat, std::string_view system,
                              std::span<const std::string> words, bool json, const std::string& doc_hash);

// Reads `--params`, `--outputs`, `--perturb` and `--sigma`, each with the
// next word as its value (a later one replaces an earlier one); every other
// word is skipped alone and an option without a value is ignored.
Result<MbdoeOptions, Error> read_options(std::span<const std::string> words);

using kivo_task::tasks::mbdoe::MbdoeReport;

// The "kivo.mbdoe/v1" document, pretty-printed, with its final line feed.
std::string mbdoe_json(const MbdoeReport& r, std::string_view system, const MbdoeOptions& o,
                       const std::string& doc_hash);
// The header lines and one line per ranking entry.
std::string mbdoe_text(const MbdoeReport& r, std::string_view system);

}  // namespace kivo::cmd_mbdoe
