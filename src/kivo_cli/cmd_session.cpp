#include "kivo_cli/cmd_session.hpp"

#include <nlohmann/json.hpp>

#include "kivo_cli/banner.hpp"
#include "kivo_cli/error_contract.hpp"
#include "kivo_cli/json_out.hpp"

namespace kivo::cmd_session {

std::string session_error(const std::optional<std::string>& request, std::string message) {
  const auto c = error_contract::classify(message);
  nlohmann::json obj = nlohmann::json::object();
  obj["apiVersion"] = "kivo.session/v1";
  obj["code"] = std::string(c.code);
  obj["engineVersion"] = std::string(ENGINE_VERSION);
  obj["error"] = std::move(message);
  obj["hint"] = c.hint ? nlohmann::json(*c.hint) : nlohmann::json(nullptr);
  obj["op"] = "error";
  obj["request"] = request ? nlohmann::json(*request) : nlohmann::json(nullptr);
  return json_out::dump(obj);
}

}  // namespace kivo::cmd_session
