// The workbench's start-up record and its fixed texts.
#pragma once

#include <memory>
#include <string>

namespace kivo_vantle {

inline constexpr const char* kVantleVersion = "1.0.0";
inline constexpr const char* kPlatform = "Linux x86_64";
inline constexpr const char* kBinName = "kivo";

// Built completely before the listener is bound and never changed, so
// connection threads read it without locks through a shared reference.
struct VantleConfig {
  std::string program_path = kBinName;  // where `kivo` was found, else the bare name
  bool found = false;
  std::string program_hash;  // SHA-256 of the program file, or empty
  std::string version_text;
  // Random per launch; a run request must carry it in X-Vantle-Token.
  std::string token;
  // Time a connection has for its whole request, head and body.
  int request_deadline_ms = 5000;
};

using SharedConfig = std::shared_ptr<const VantleConfig>;

}  // namespace kivo_vantle
