#include "kivo_cli/json_out.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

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
  char buf[kNumberRoom];
  out.append(buf, write_number(buf, v));
}

char* write_number(char* at, double v) {
  if (!std::isfinite(v)) {
    std::memcpy(at, "null", 4);
    return at + 4;
  }
  // The serializer's own conversion, so the digits are those of `dump`.
  return nlohmann::detail::to_chars(at, at + kNumberRoom, v);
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
