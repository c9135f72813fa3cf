// The `kivo` program: hands the command line to the entry of kivo_cli.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kivo_cli/dispatch.hpp"

int main(int argc, char** argv) {
  const int code = [&] {
    const std::vector<std::string> args(argv, argv + argc);
    return kivo::main(args);
  }();
#if !defined(__SANITIZE_ADDRESS__)
  // The run has written and checked its output: the process ends without
  // the destructors of its statics and of this thread's caches (a large
  // solve's sparse factors among them), whose memory the system takes back
  // whole. Under AddressSanitizer the exit runs as usual, for its leak check.
  std::fflush(nullptr);
  std::_Exit(code);
#else
  return code;
#endif
}
