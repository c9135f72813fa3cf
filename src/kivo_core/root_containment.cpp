/*
 * Decides whether library paths stay under a root in two ways: escapes_root judges the path as
 * written, without touching the disk, while lies_inside and link_out_of_tree resolve links first
 * and compare canonical paths component by component. The other two functions only word the note
 * and the refusal.
 */
#include "kivo_core/root_containment.hpp"

#include <fmt/format.h>

#include "kivo_core/sink.hpp"

namespace kivo_core::root_containment {

namespace fs = std::filesystem;

bool escapes_root(std::string_view rel) {
  const fs::path p(rel);
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return true;
  // A `..` counts wherever it stands: `a/../b` is refused although it would end up inside.
  for (const fs::path& part : p)
    if (part == "..") return true;
  return false;
}

bool lies_inside(const fs::path& root, const fs::path& file) {
  std::error_code ec1, ec2;
  const fs::path r = fs::canonical(root, ec1);
  const fs::path f = fs::canonical(file, ec2);
  if (ec1 || ec2) return false;
  auto ri = r.begin(), fi = f.begin();
  // Whole components are compared, so `/lib2/x` is not inside `/lib`; a file equal to the root
  // counts as inside.
  for (; ri != r.end(); ++ri, ++fi)
    if (fi == f.end() || *ri != *fi) return false;
  return true;
}

std::optional<fs::path> link_out_of_tree(const fs::path& entry, const fs::path& resolved_top) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(entry, ec)) || ec) return std::nullopt;
  const fs::path target = fs::canonical(entry, ec);
  if (ec || !fs::is_directory(target, ec)) return std::nullopt;
  auto t = target.begin();
  for (auto r = resolved_top.begin(); r != resolved_top.end(); ++r, ++t)
    if (t == target.end() || *r != *t) return target;
  return std::nullopt;
}

void note_skipped_link(std::string_view entry, std::string_view target) {
  kivo_core::sink::linef("note: skipped {}: a link to {}, outside the walked folder", entry, target);
}

std::string outside_root_message(std::string_view where, std::string_view rel) {
  return fmt::format("{} 的相对路径 `{}` 指向库根之外 —— 库文件必须在库根之内", where, rel);
}

}  // namespace kivo_core::root_containment
