/*
 * Turns an entry document and the libraries it uses into a gzip-compressed tar. Planning resolves
 * identifiers to files through the registries, holds the bytes in memory, and derives the new
 * registry, the manifest and the checksums from them; packing and writing then work from that Plan
 * alone. The order inside planning matters: the manifest hashes finished members, and the
 * checksums cover the finished manifest. Failures come back as Result errors with context added on
 * the way, and planning ends before the output path is touched.
 */
#include "kivo_bundle/bundle.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "kivo_bundle/files.hpp"
#include "kivo_bundle/gzip.hpp"
#include "kivo_bundle/sha.hpp"
#include "kivo_bundle/tar.hpp"
#include "kivo_core/root_containment.hpp"
#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace kivo_bundle {

using kivo_core::err;
using kivo_core::Error;
using kivo_core::Result;
namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return files::lossy_utf8(p.native()); }

// One registration: its relative path and where it was written.
struct Registration {
  // plan joins this to the library roots in turn, so it is not tied to the root whose registry
  // declared it.
  std::string rel;
  std::string registry;  // the registry file as displayed
  size_t line = 0;
};

// Reads one root's registry into `map`; earlier registrations win.
Result<void, Error> read_registry(const fs::path& root, std::map<std::string, Registration>& map) {
  const fs::path file = root / "registry.tsv";
  std::error_code ec;
  // The error-code overload gives false for a missing path instead of throwing, so a missing
  // registry and a folder of that name both end in this message.
  if (!fs::is_regular_file(file, ec))
    return err(Error(fmt::format(
        "库根 {} 下没有 registry.tsv —— 打包要靠它把 `<use library=\"…\">` 的 GAV 解析成文件；修法：-L 指向含 "
        "registry.tsv 的库根，或先跑 `kivo check -L {}` 确认库根选对了",
        shown(root), shown(root))));
  auto text = files::read_regular(file.string());
  if (!text.ok()) return err(Error(text.error()).add_context(fmt::format("读 {}", shown(file))));
  if (auto utf8 = files::check_utf8(*text); !utf8.ok())
    return err(Error("stream did not contain valid UTF-8").add_context(fmt::format("读 {}", shown(file))));
  using kivo_syntax::parser::common::trim;
  // Parsed lines wait here until the whole text has been accepted, so a malformed line leaves
  // `map` as it was.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<size_t> lines;
  const std::string_view all = *text;
  size_t start = 0, number = 0;
  // A last line without a newline is still read, and a final newline adds no empty line: for
  // "a\nb" start goes 0, 2, 3 and the loop ends at the size.
  while (start < all.size()) {
    const size_t nl = all.find('\n', start);
    const std::string_view raw = all.substr(start, nl == std::string_view::npos ? all.npos : nl - start);
    start = nl == std::string_view::npos ? all.size() : nl + 1;
    // Counted before the skip below, so blank and comment lines count too and messages give the
    // line's real place in the file, from 1.
    ++number;
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    // The first tab splits the columns; a further tab between path characters stays in the path.
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos)
      return err(Error(fmt::format("{}:{} 不是 `GAV<TAB>相对路径` 两列 —— registry.tsv 的格式固定两列", shown(file),
                                   number)));
    pairs.emplace_back(std::string(trim(line.substr(0, tab))), std::string(trim(line.substr(tab + 1))));
    lines.push_back(number);
  }
  // try_emplace leaves an existing key alone. That makes the first line win within a file, and the
  // earlier root win across files, since plan reads the roots in command-line order.
  for (size_t i = 0; i < pairs.size(); ++i)
    map.try_emplace(pairs[i].first, Registration{pairs[i].second, shown(file), lines[i]});
  return {};
}

// Shared by the check of the written path and the check of the located file, so both point to the
// registry line that has to change.
Error outside_root(const Registration& r) {
  return Error(kivo_core::root_containment::outside_root_message(fmt::format("{}:{}", r.registry, r.line), r.rel));
}

using kivo_core::root_containment::escapes_root;
using kivo_core::root_containment::lies_inside;

// A path ending in a slash has an empty filename, and "a/.." has the filename "..", so both take
// the fallback; "pumps/v1/pumps.kivo" gives "pumps.kivo".
std::string last_component(const std::string& path, std::string_view fallback) {
  const fs::path name = fs::path(path).filename();
  if (name.empty() || name == "." || name == "..") return std::string(fallback);
  return files::lossy_utf8(name.native());
}

}  // namespace

Result<std::string, Error> build_time_text(const std::optional<std::string>& pinned) {
  if (pinned) return *pinned;
  // A variable that is set but empty is still used, while one that is not valid UTF-8 is passed
  // over in favour of the clock.
  if (const char* v = std::getenv("KIVO_BUNDLE_BUILD_TIME"); v != nullptr && files::check_utf8(v).ok())
    return std::string(v);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0)
    return err(Error(fmt::format(
        "系统时钟早于 UNIX 纪元（{}）—— 包的时间戳不可信；修法：传 --build-time 或设 KIVO_BUNDLE_BUILD_TIME",
        "second time provided was later than self")));
  // The cast drops the fraction. This text changes from second to second and goes into the
  // manifest, so archives built without a pinned time differ.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return fmt::format("@{}（未固定：可复现构建请传 --build-time 或 KIVO_BUNDLE_BUILD_TIME）", secs);
}

Result<Plan, Error> plan(const BuildArgs& args) {
  // 1. The entry's library uses. Only a regular file is parsed.
  const std::string entry_context =
      fmt::format("读不了入口文档 {} —— 打包前它必须能被引擎解析；先跑 `kivo check {}` 看诊断", args.entry, args.entry);
  std::error_code ec;
  // A missing entry passes this test and is reported by parse_file, whose error gets the same
  // context.
  if (fs::exists(args.entry, ec) && !fs::is_regular_file(args.entry, ec))
    return err(Error(fmt::format("read {}: not a regular file", args.entry)).add_context(entry_context));
  auto doc = kivo_syntax::parser::parse_file(args.entry);
  if (!doc.ok()) return err(Error(kivo_syntax::parser::errors::to_text(doc.error())).add_context(entry_context));
  const std::vector<std::string>& uses = doc->uses;

  // 2. The registries, only when something is to be resolved.
  std::map<std::string, Registration> registry;
  if (!args.libroots.empty() && !uses.empty())
    for (const std::string& root : args.libroots) KIVO_TRY(read_registry(root, registry));

  // 3. The closure: every use must be registered.
  std::map<std::string, const Registration*> closure;
  for (const std::string& gav : uses) {
    const auto it = registry.find(gav);
    if (it == registry.end()) {
      std::string searched, known;
      for (const std::string& root : args.libroots) {
        if (!searched.empty()) searched += ", ";
        searched += shown(fs::path(root) / "registry.tsv");
      }
      for (const auto& [id, reg] : registry) {
        if (!known.empty()) known += ", ";
        known += id;
      }
      if (known.empty()) known = "（无）";
      return err(Error(fmt::format(
          "`<use library=\"{}\">` 在给定的库根里找不到\n—— 查过的 registry.tsv：{}\n—— 已登记的 GAV：{}\n修法：-L "
          "指向包含该库的库根，或把 `<use>` 改成已登记的版本",
          gav, searched, known)));
    }
    closure.try_emplace(gav, &it->second);
  }

  // 4. The library list; two libraries may not share a member path.
  Plan p;
  std::map<std::string, std::string> taken;  // member path -> identifier
  for (const auto& [gav, reg] : closure) {
    const std::string folder = sanitize_gav(gav);
    Library lib{gav, "libs/" + folder + "/" + last_component(reg->rel, "library.kivo")};
    KIVO_TRY(check_member_path(lib.path));
    // Different identifiers can give one folder: "a:b:1" and "a__b__1" both become "a__b__1", and
    // they clash when their file names match too.
    if (const auto [it, fresh] = taken.try_emplace(lib.path, gav); !fresh)
      return err(Error(fmt::format("两个库落到同一个成员路径 `{}`：{} 与 {}", lib.path, it->second, gav)));
    // Judges the path as written, before library files are read; links can be judged only once the
    // file is located in step 7.
    if (escapes_root(reg->rel)) return err(outside_root(*reg));
    p.manifest.libraries.push_back(std::move(lib));
  }

  // 5, 6. The entry member.
  const std::string entry_member = "model/" + last_component(args.entry, "model.kivo");
  KIVO_TRY(check_member_path(entry_member));
  auto entry_bytes = files::read_regular(args.entry);
  if (!entry_bytes.ok()) return err(Error(entry_bytes.error()).add_context(fmt::format("读 {}", args.entry)));
  std::vector<std::pair<std::string, std::string>> members;
  members.emplace_back(entry_member, std::move(*entry_bytes));

  // 7. The library files, each from the first root that holds it.
  for (const Library& lib : p.manifest.libraries) {
    const Registration& reg = *closure.at(lib.gav);
    fs::path located, located_root;
    // All roots are searched, so the file may come from another root than the registry that
    // declared it.
    for (const std::string& root : args.libroots) {
      const fs::path candidate = fs::path(root) / reg.rel;
      if (fs::is_regular_file(candidate, ec)) {
        located = candidate;
        located_root = root;
        break;
      }
    }
    if (located.empty()) {
      // Found nowhere: the read below then fails with the system's error on the first root's path.
      // front() is valid because a library in the closure came from some root's registry.
      located = fs::path(args.libroots.front()) / reg.rel;
    } else if (!lies_inside(located_root, located)) {
      return err(outside_root(reg));
    }
    auto bytes = files::read_regular(located.string());
    if (!bytes.ok()) return err(Error(bytes.error()).add_context(fmt::format("读库文件 {}", shown(located))));
    members.emplace_back(lib.path, std::move(*bytes));
  }

  // 8. The rebuilt registry.
  std::string reg_text;
  // The new registry names archive paths instead of source paths. Without libraries it is empty
  // but still a member.
  for (const Library& lib : p.manifest.libraries) reg_text += lib.gav + "\t" + lib.path + "\n";
  members.emplace_back("registry.tsv", std::move(reg_text));

  // 9, 10, 11. The manifest.
  for (const auto& [path, data] : members) p.manifest.files.push_back(FileEntry{path, data.size(), sha256_hex(data)});
  std::stable_sort(p.manifest.files.begin(), p.manifest.files.end(),
                   [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  p.manifest.format = std::string(kFormat);
  p.manifest.entry = entry_member;
  KIVO_TRY_ASSIGN(p.manifest.created_at, build_time_text(args.build_time));
  p.manifest.engine_version = std::string(kEngineVersion);
  members.emplace_back("manifest.json", manifest_json(p.manifest));

  // 12, 13. Sorted members and their checksums.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SumLine> lines;
  lines.reserve(members.size());
  // Unlike manifest.files, the checksums include manifest.json.
  for (const auto& [path, data] : members) lines.push_back(SumLine{path, data});
  p.sums = sums_text(lines);
  p.members = std::move(members);
  return p;
}

Result<std::string, Error> archive_bytes(const Plan& p) {
  std::vector<tar::Entry> entries;
  entries.reserve(p.members.size() + 1);
  for (const auto& [path, data] : p.members) entries.push_back(tar::Entry{path, data});
  entries.push_back(tar::Entry{"SHA256SUMS", p.sums});
  // Paths compare by byte, so "SHA256SUMS" moves ahead of the lower-case member names.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const tar::Entry& a, const tar::Entry& b) { return a.path < b.path; });
  KIVO_TRY_ASSIGN(const std::string tar_bytes, tar::write_tar(entries));
  return gzip::compress(tar_bytes);
}

Result<void, Error> write(const Plan& p, const std::string& path) {
  // The archive is complete in memory before a folder is made, so a packing error leaves the disk
  // alone.
  KIVO_TRY_ASSIGN(const std::string bytes, archive_bytes(p));
  const fs::path parent = fs::path(path).parent_path();
  // A bare file name has an empty parent and needs no folder.
  if (!parent.empty()) {
    if (auto made = files::create_folders(parent.string()); !made.ok())
      return err(Error(made.error()).add_context(fmt::format("建目录 {}", shown(parent))));
  }
  if (auto w = files::write_replacing(path, bytes); !w.ok())
    return err(Error(w.error()).add_context(fmt::format("写 {}", path)));
  return {};
}

Result<Manifest, Error> build(const BuildArgs& args) {
  KIVO_TRY_ASSIGN(Plan p, plan(args));
  KIVO_TRY(write(p, args.out));
  // The explicit move is needed because returning a member of a local would copy it.
  return std::move(p.manifest);
}

}  // namespace kivo_bundle
