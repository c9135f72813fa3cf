#include "kivo_cli/json_out.hpp"

#include <algorithm>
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

void append_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The serializer's own conversion, so the digits are those of `dump`.
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append_string(std::string& out, std::string_view s) {
  // Printable ASCII without a quote or a backslash is written as it is;
  // anything else (escapes, UTF-8, invalid bytes) goes through the
  // serializer, so the text is always that of `dump`.
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += dump(nlohmann::json(std::string(s)));
    return;
  }
  out += '"';
  out.append(s);
  out += '"';
}

}  // namespace kivo::json_out
