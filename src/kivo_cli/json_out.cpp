#include "kivo_cli/json_out.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace kivo::json_out {

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json number(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

}  // namespace kivo::json_out
