// The registry reader of `check -L`: the input is a root's "registry.tsv",
// read alone and then through both audits of the roots, with the first
// column of each line (and a fixed name) as the document's uses. The
// audits only look at paths (lstat), never read a registered file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common.hpp"
#include "kivo_schema/registry.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kivo_fuzz::silence_diagnostics();
  (void)kivo_fuzz::library_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivo_fuzz::as_text(data, size);
  const fs::path root = kivo_fuzz::write_scratch("root/registry.tsv", text).parent_path();
  namespace reg = kivo_schema::registry;
  if (auto parsed = reg::parse_registry(root / "registry.tsv"); !parsed.ok()) (void)reg::to_text(parsed.error());
  std::vector<std::string> uses = {"g:lib:1"};
  for (std::string_view line : kivo_fuzz::split(text, "\n", 64)) {
    uses.emplace_back(line.substr(0, std::min(line.find('\t'), line.size())));
  }
  const std::vector<fs::path> roots = {root, kivo_fuzz::scratch_dir() / "missing"};
  reg::Findings findings;
  reg::ValidationSummary summary;
  reg::check_registry_presence(roots, "doc.kivo", findings, summary);
  reg::check_registry_closure(roots, uses, "doc.kivo", findings, summary, {});
  return 0;
}
