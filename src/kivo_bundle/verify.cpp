/*
 * Checks a bundle from the outside in: gzip, tar, member paths, manifest format, then the
 * checksums in both directions and the manifest's file list. Each stage relies on the ones before
 * it, and the first failure ends the run with its own message. The members, and the map that
 * indexes them, are views into the decompressed text, which therefore has to stay alive until the
 * report is built.
 */
#include "kivo_bundle/verify.hpp"

#include <map>

#include <fmt/format.h>

#include "kivo_bundle/files.hpp"
#include "kivo_bundle/gzip.hpp"
#include "kivo_bundle/manifest.hpp"
#include "kivo_bundle/sha.hpp"
#include "kivo_bundle/tar.hpp"

namespace kivo_bundle {

using kivo_core::err;
using kivo_core::Error;
using kivo_core::Result;

Result<VerifyReport, Error> verify(const std::string& archive) {
  auto bytes = files::read_regular(archive);
  if (!bytes.ok()) return err(Error(bytes.error()).add_context(fmt::format("读 {}", archive)));
  return verify_bytes(*bytes, archive);
}

Result<VerifyReport, Error> verify_bytes(std::string_view bytes, const std::string& label, uint64_t max_unpacked) {
  auto tar_bytes = gzip::decompress(bytes, max_unpacked);
  if (!tar_bytes.ok()) {
    // Passing the size limit gets its own message, since such input may well be valid gzip.
    if (tar_bytes.error().too_large)
      return err(Error(fmt::format("{} 解压后超过 {} 字节 —— 不像是模型包", label, max_unpacked)));
    return err(Error(tar_bytes.error().reason).add_context(fmt::format("{} 不是合法的 gzip —— 包可能被截断", label)));
  }
  KIVO_TRY_ASSIGN(const std::vector<tar::Member> members, tar::read_tar(*tar_bytes));
  // Keys borrow the path strings inside `members`, so that vector must not change while the map is
  // used. For a repeated path the last copy wins here, whereas the checksum loop below walks
  // `members` and meets each copy.
  std::map<std::string_view, std::string_view> by_path;
  for (const auto& [path, data] : members) {
    KIVO_TRY(check_member_path(path));
    by_path.insert_or_assign(path, data);
  }

  const auto manifest_it = by_path.find("manifest.json");
  if (manifest_it == by_path.end()) return err(Error("包里没有 manifest.json —— 不是 kivob"));
  auto manifest = read_manifest(manifest_it->second);
  if (!manifest.ok()) return err(Error(manifest.error()).add_context("manifest.json 解析失败"));
  if (manifest->format != kFormat)
    return err(Error(fmt::format("包格式是 `{}`，本工具只认 `{}` —— 不做「尽力而为」的兼容", manifest->format, kFormat)));

  const auto sums_it = by_path.find("SHA256SUMS");
  if (sums_it == by_path.end()) return err(Error("包里没有 SHA256SUMS —— 无法自证完整"));
  if (auto utf8 = files::check_utf8(sums_it->second); !utf8.ok()) return err(Error(utf8.error()));
  const std::map<std::string, std::string> sums = parse_sums(sums_it->second);

  uint64_t compared = 0;
  for (const auto& [path, data] : members) {
    // The list cannot hold its own hash, so it is neither looked up nor counted.
    if (path == "SHA256SUMS") continue;
    const auto it = sums.find(path);
    if (it == sums.end()) return err(Error(fmt::format("`{}` 在包里但没登记进 SHA256SUMS —— 有人塞了东西进来", path)));
    const std::string actual = sha256_hex(data);
    if (it->second != actual)
      return err(Error(fmt::format("`{}` 的 sha256 不符：SHA256SUMS 写 {}，实际 {} —— 包被改过", path, it->second, actual)));
    ++compared;
  }
  // The loop above caught members without a checksum line; this one catches lines without a
  // member.
  for (const auto& [path, sum] : sums)
    if (by_path.find(path) == by_path.end())
      return err(Error(fmt::format("SHA256SUMS 登记了 `{}`，但包里没有这个文件 —— 包不完整", path)));
  for (const FileEntry& f : manifest->files)
    if (f.path == "manifest.json") return err(Error("manifest.files 不该登记 manifest.json 自己（自指哈希）"));
  // manifest.json was found above and counted in the loop, so compared is at least 1 and the
  // subtraction cannot wrap. With a.kivo, manifest.json and SHA256SUMS, compared is 2 and the
  // manifest must list 1 file.
  if (manifest->files.size() != compared - 1)
    return err(Error(fmt::format("manifest.files 有 {} 条，包里除 manifest.json 与 SHA256SUMS 外有 {} 个文件 —— 清单与内容对不上",
                                 manifest->files.size(), compared - 1)));
  // Members were already hashed against `sums`, so comparing the two recorded texts ties the
  // manifest to the same bytes without hashing again.
  for (const FileEntry& f : manifest->files) {
    const auto it = sums.find(f.path);
    if (it == sums.end()) return err(Error(fmt::format("清单登记了 `{}`，但 SHA256SUMS 里没有", f.path)));
    if (it->second != f.sha256)
      return err(Error(fmt::format("`{}` 在清单里写 {}，SHA256SUMS 写 {} —— 两处台账打架", f.path, f.sha256, it->second)));
  }
  return VerifyReport{manifest->format, manifest->entry, compared, manifest->libraries.size()};
}

}  // namespace kivo_bundle
