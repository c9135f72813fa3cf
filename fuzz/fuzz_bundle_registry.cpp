// The library registry of a bundle plan: the input is a root's
// "registry.tsv"; the entry document uses the identifier of the input's
// first line (up to its tab) and a fixed one. Only files of the scratch
// directory can be read: registered paths that leave the root are refused.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common.hpp"
#include "kivo_bundle/bundle.hpp"

namespace fs = std::filesystem;

namespace {

std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '"') out += "&quot;";
    else if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kivo_fuzz::silence_diagnostics();
  (void)kivo_fuzz::library_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivo_fuzz::as_text(data, size);
  kivo_fuzz::write_scratch("root/registry.tsv", text);
  const std::string_view first = text.substr(0, std::min(text.find_first_of("\t\n"), text.size()));
  const std::string doc = "<kivo name=\"e\"><use library=\"" + escaped(first) + "\"/><use library=\"g:a:1\"/></kivo>";
  const fs::path entry = kivo_fuzz::write_scratch("entry.kivo", doc);
  kivo_bundle::BuildArgs args{entry.string(), {(kivo_fuzz::scratch_dir() / "root").string()}, "", std::string("t")};
  auto p = kivo_bundle::plan(args);
  if (p.ok()) {
    for (const auto& [path, bytes] : p->members)
      if (!kivo_bundle::check_member_path(path).ok()) __builtin_trap();
    (void)kivo_bundle::archive_bytes(*p);
  } else {
    (void)p.error().render();
  }
  return 0;
}
