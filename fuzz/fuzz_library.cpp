// The library patch and merge. The input is up to three texts separated by
// lines "====": the document, a library document and a registry. The
// library is written to a library root in the scratch directory; the
// registry is written beside it only when it can name nothing but files of
// that root (no '/', '\' or ".."), else the root is walked as a plain root.
// The document is patched from its own text, merged with the root and the
// built-in libraries it uses, then resolved and checked.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "common.hpp"
#include "kivo_core/diag.hpp"
#include "kivo_hir/check/check.hpp"
#include "kivo_hir/library/base.hpp"
#include "kivo_hir/library/merge.hpp"
#include "kivo_hir/library/patch.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& library_root() {
  static const fs::path root = [] {
    const fs::path p = kivo_fuzz::scratch_dir() / "root";
    fs::create_directories(p);
    return p;
  }();
  return root;
}

bool names_only_root_files(std::string_view registry) {
  return registry.find('/') == std::string_view::npos &&
         registry.find('\\') == std::string_view::npos &&
         registry.find("..") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kivo_fuzz::silence_diagnostics();
  (void)library_root();
  (void)kivo_hir::library::engine_base_parsed();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = kivo_fuzz::split(kivo_fuzz::as_text(data, size), "\n====\n", 3);
  auto parsed = kivo_syntax::parser::parse_str(parts[0]);
  if (!parsed.ok()) return 0;
  kivo_syntax::ast::Document doc = std::move(parsed).value();
  if (auto p = kivo_hir::library::patch_str(parts[0], "input", doc); !p.ok()) {
    (void)kivo_hir::library::to_text(p.error());
    return 0;
  }

  const fs::path& root = library_root();
  kivo_fuzz::write_scratch("root/lib.kivo", parts.size() > 1 ? parts[1] : std::string_view());
  std::error_code ec;
  fs::remove(root / "registry.tsv", ec);
  if (parts.size() > 2 && names_only_root_files(parts[2]))
    kivo_fuzz::write_scratch("root/registry.tsv", parts[2]);
  if (auto m = kivo_hir::library::merge_libroots(doc, {root}); !m.ok()) {
    (void)kivo_hir::library::to_text(m.error());
    return 0;
  }
  (void)kivo_hir::library::merge_engine_base_libraries(doc);
  auto built = kivo_hir::build(doc);
  if (!built.ok()) {
    (void)kivo_hir::to_text(built.error());
    return 0;
  }
  (void)kivo_core::diag::render_all(built.value().second);
  return 0;
}
