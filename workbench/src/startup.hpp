// Start-up of the workbench: options, locating and probing `kivo`, the
// loopback listener, the browser launch and the accept loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.hpp"

namespace kivo_vantle {

struct Options {
  uint16_t port = 0;
  bool no_browser = false;
  std::optional<std::string> kivo;
  bool help = false;
};

Options parse_options(const std::vector<std::string>& words);
uint16_t parse_port(const std::string& text);
std::string usage_text();

// The lookup of `kivo`: --kivo, KIVO_BIN, "kivo" beside this executable, the
// absolute entries of PATH; only a regular file matches. The environment
// values are passed in so tests can give their own.
struct LocateInputs {
  std::optional<std::string> explicit_path;
  std::optional<std::string> kivo_bin;
  std::optional<std::string> self_dir;
  std::optional<std::string> path_env;
};
std::pair<std::string, bool> locate_cli(const LocateInputs& inputs);
std::pair<std::string, bool> locate_cli(const std::optional<std::string>& explicit_path);

// Hash and version text of the located program, as the start-up record holds them.
VantleConfig probe_cli(const std::string& path, bool found, int version_limit_seconds = 10);
std::string random_token();

// Writes a private (0600) page that forwards to `address`, so that the token
// never appears on a command line; returns its path, or nothing.
std::optional<std::string> write_redirect_file(const std::string& address);
// The redirect page holds the token: it is removed with its folder once the
// browser has come through it (the page is served), or after this long.
inline constexpr int kRedirectFileLifetimeSeconds = 30;
void remember_redirect_file(const std::string& path);
void remove_redirect_file();
void launch_browser(const std::string& address);
[[noreturn]] void bind_failed(uint16_t port, const std::string& error);
[[noreturn]] void accept_loop(int listener, SharedConfig config);

int main(int argc, char** argv);

}  // namespace kivo_vantle
