#include "kivo_core/root_containment.hpp"

#include <fmt/format.h>

namespace kivo_core::root_containment {

namespace fs = std::filesystem;

bool escapes_root(std::string_view rel) {
  const fs::path p(rel);
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return true;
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
  for (; ri != r.end(); ++ri, ++fi)
    if (fi == f.end() || *ri != *fi) return false;
  return true;
}

std::string outside_root_message(std::string_view where, std::string_view rel) {
  return fmt::format("{} 的相对路径 `{}` 指向库根之外 —— 库文件必须在库根之内", where, rel);
}

}  // namespace kivo_core::root_containment
