// Helpers of the workbench tests: a private temporary folder (also made the
// process's TMPDIR, so run folders land there) and fake `kivo` scripts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace kivo_vantle::testing {

inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantle-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    ::setenv("TMPDIR", tmpl.c_str(), 1);
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

// An executable shell script with the given body.
inline std::string write_script(const std::string& name, const std::string& body) {
  auto path = scratch_dir() / name;
  {
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n" << body;
  }
  ::chmod(path.c_str(), 0755);
  return path.string();
}

// Folders of this process's runs still present in the temporary folder.
inline int leftover_run_folders() {
  int n = 0;
  const std::string prefix = "tovn-kivo-vantle-" + std::to_string(::getpid()) + "-";
  for (const auto& e : std::filesystem::directory_iterator(scratch_dir())) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

}  // namespace kivo_vantle::testing
