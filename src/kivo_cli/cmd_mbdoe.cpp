#include "kivo_cli/cmd_mbdoe.hpp"

#include <fmt/format.h>

#include "kivo_cli/args.hpp"
#include "kivo_cli/dispatch.hpp"

namespace kivo::cmd_mbdoe {

namespace {

using kivo_core::err;

// Split at every ",", each piece trimmed, empty pieces dropped.
std::vector<std::string> comma_list(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view piece = args::trim(value.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

Result<double, Error> real_value(std::string_view option, const std::string& value) {
  auto v = args::parse_float(value);
  if (!v) return err(Error(fmt::format("{} `{}` must be a positive float", option, value)));
  return *v;
}

}  // namespace

Result<MbdoeOptions, Error> read_options(std::span<const std::string> words) {
  MbdoeOptions o;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool known = w == "--params" || w == "--outputs" || w == "--perturb" || w == "--sigma";
    if (!known || i + 1 >= words.size()) continue;
    const std::string& value = words[++i];
    if (w == "--params") {
      o.params = comma_list(value);
    } else if (w == "--outputs") {
      o.outputs = comma_list(value);
    } else if (w == "--perturb") {
      KIVO_TRY_ASSIGN(o.perturb_rel, real_value(w, value));
    } else {
      KIVO_TRY_ASSIGN(o.sigma_noise, real_value(w, value));
    }
  }
  return o;
}

Result<void, Error> cmd_mbdoe(const kivo_flat::flat::Flat& flat, std::string_view system,
                              std::span<const std::string> words, bool json, const std::string& doc_hash) {
  KIVO_TRY_ASSIGN(const MbdoeOptions options, read_options(words));
  // The ranking itself comes with the experiment-design run.
  (void)flat, (void)system, (void)json, (void)doc_hash, (void)options;
  return err(not_available("kivo mbdoe"));
}

}  // namespace kivo::cmd_mbdoe
