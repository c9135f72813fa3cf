// The `kivo` program: hands the command line to the entry of kivo_cli.
#include <string>
#include <vector>

#include "kivo_cli/dispatch.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return kivo::main(args);
}
