// The folder walk over POSIX directory streams, in the order the system lists.
#include "kivo_schema/folder_walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "kivo_core/root_containment.hpp"

namespace kivo_schema {

namespace {

using kivo_core::Error;
using kivo_core::Result;

// A name is valid exactly when the replacement pass leaves it unchanged.
bool valid_utf8_name(std::string_view s) { return valid_utf8(s) == s; }

struct DirCloser {
  DIR* d;
  ~DirCloser() {
    if (d) closedir(d);
  }
};

// An open folder on the walk path. The device and inode pair identifies it whatever path led
// there, and `dir` has to be closed by hand because the frame has no destructor.
struct Frame {
  std::filesystem::path folder;
  DIR* dir;
  dev_t dev;
  ino_t ino;
};

}  // namespace

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Valid bytes are copied a run at a time: a valid text is one copy.
  size_t run = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                              : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    // The length test comes first, so the loop never reads past the end of a sequence that is cut
    // short.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    // The lead byte narrows the range of the second byte: this drops overlong forms (E0, F0),
    // surrogates (ED) and values past U+10FFFF (F4).
    if (ok && len >= 3) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if (c == 0xE0 && c1 < 0xA0) ok = false;
      if (c == 0xED && c1 > 0x9F) ok = false;
      if (c == 0xF0 && c1 < 0x90) ok = false;
      if (c == 0xF4 && c1 > 0x8F) ok = false;
    }
    if (ok) {
      i += len;
    } else {
      out.append(s.substr(run, i - run));
      out.append("\xEF\xBF\xBD");
      // Moves on by a single byte, so each byte of a broken sequence is judged again: `ab`
      // followed by E2 82 gives `ab` and two replacements.
      run = ++i;
    }
  }
  out.append(s.substr(run));
  return out;
}

std::string display_path(const std::filesystem::path& p) { return valid_utf8(p.native()); }

// Comparing whole components puts `a/b` before `a-b`, since `a` sorts before `a-b`; a plain byte
// comparison would reverse them, because `-` is lower than `/`.
void sort_paths(std::vector<std::filesystem::path>& paths) {
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const auto& x, const auto& y) { return x.native() < y.native(); });
  });
}

std::optional<std::filesystem::path> skip_link_out_of_tree(const std::filesystem::path& entry,
                                                           const std::filesystem::path& resolved_top) {
  auto target = kivo_core::root_containment::link_out_of_tree(entry, resolved_top);
  if (target) kivo_core::root_containment::note_skipped_link(display_path(entry), display_path(*target));
  return target;
}

Result<void, Error> collect_kivo_files(const std::filesystem::path& folder,
                                       std::vector<std::filesystem::path>& out) {
  // An explicit stack of open folders: depth first, each subfolder walked
  // where it is met in its parent's listing.
  std::vector<Frame> stack;
  auto close_all = [&] {
    for (auto& f : stack) closedir(f.dir);
    stack.clear();
  };
  auto open = [&](const std::filesystem::path& p, dev_t dev, ino_t ino) -> Result<void, Error> {
    DIR* d = opendir(p.c_str());
    if (!d) {
      // `errno` is read before anything else can overwrite it. A failed open pushes no frame.
      Error e(std::strerror(errno));
      e.add_context(fmt::format("read_dir {}", display_path(p)));
      return kivo_core::err(std::move(e));
    }
    stack.push_back(Frame{p, d, dev, ino});
    return kivo_core::Ok{};
  };
  struct stat top {};
  dev_t top_dev = 0;
  ino_t top_ino = 0;
  if (stat(folder.c_str(), &top) == 0) {
    top_dev = top.st_dev;
    top_ino = top.st_ino;
  }
  // The `error_code` form does not throw; the link test further down runs only when this
  // succeeded.
  std::error_code top_ec;
  const std::filesystem::path resolved_top = std::filesystem::canonical(folder, top_ec);
  if (auto r = open(folder, top_dev, top_ino); !r.ok()) return r;
  while (!stack.empty()) {
    Frame& f = stack.back();
    // `readdir` returns null both at the end and on failure, and only a changed `errno` tells them
    // apart.
    errno = 0;
    dirent* ent = readdir(f.dir);
    if (!ent) {
      if (errno != 0) {
        // The message is taken before close_all, whose `closedir` calls may change `errno`.
        Error e(std::strerror(errno));
        close_all();
        return kivo_core::err(std::move(e));
      }
      closedir(f.dir);
      stack.pop_back();
      continue;
    }
    std::string_view name = ent->d_name;
    if (name.empty() || name == "." || name == "..") continue;
    if (!valid_utf8_name(name) || name.front() == '.' || name.back() == '~') continue;
    std::filesystem::path p = f.folder / std::string(name);
    struct stat st {};
    // `stat` follows links, so a link is judged by its target, and a dangling one is skipped.
    if (stat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Only folders open on the stack are compared, which stops cycles; a folder reached twice by
      // separate branches is walked twice.
      bool on_path = std::any_of(stack.begin(), stack.end(), [&](const Frame& g) {
        return g.dev == st.st_dev && g.ino == st.st_ino;
      });
      if (on_path) continue;
      if (!top_ec && skip_link_out_of_tree(p, resolved_top)) continue;
      // The push may move the stack's storage, so `f` must not be used after this call.
      if (auto r = open(p, st.st_dev, st.st_ino); !r.ok()) {
        close_all();
        return r;
      }
      continue;
    }
    if (S_ISREG(st.st_mode) && (name.ends_with(".kivo") || name.ends_with(".xml"))) out.push_back(p);
  }
  return kivo_core::Ok{};
}

}  // namespace kivo_schema
