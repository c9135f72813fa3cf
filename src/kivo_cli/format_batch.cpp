// The folder form of `format --check`: walk, exclusion, cache, parallel
// check on a pool of its own, and the summary.
#include "kivo_cli/format.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_bundle/files.hpp"
#include "kivo_core/json_depth.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_schema/folder_walk.hpp"
#include "kivo_syntax/parser/common.hpp"

namespace kivo::format {

namespace fs = std::filesystem;

namespace {

// The result for one path, filled by a worker and read after the pool has ended. `entry` is set
// only by a fresh check, `error` only when the file could not be examined, in which case exit_code
// keeps its default of 0 and means nothing.
struct BatchRow {
  std::string path;
  std::string key;
  std::optional<CacheEntry> entry;
  std::optional<std::string> error;
  int32_t exit_code = 0;
  bool cached = false;
};

// Accepts whole numbers only; a float, string or null gives nullopt. The parser stores
// non-negative numbers as unsigned, so the upper range has to be tested: 9223372036854775807
// passes and 9223372036854775808 does not.
std::optional<int64_t> as_i64(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
  }
  return std::nullopt;
}

}  // namespace

FmtCache parse_cache(std::string_view text) {
  FmtCache cache;
  // A cache nested beyond the bound is unreadable, like any other broken one.
  if (kivo_core::json_depth::nesting_fault(text)) return cache;
  // With exceptions switched off, broken text yields a discarded value, which leads to an empty
  // cache and a full check instead of a failed command.
  const nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return cache;
  // A missing, negative or fractional version leaves the default of 1. The number is carried along
  // and does not decide whether the entries are used.
  if (const auto v = doc.find("version"); v != doc.end() && v->is_number_unsigned())
    cache.version = static_cast<uint32_t>(v->get<uint64_t>());
  else if (v != doc.end() && v->is_number_integer() && v->get<int64_t>() >= 0)
    cache.version = static_cast<uint32_t>(v->get<int64_t>());
  const auto entries = doc.find("entries");
  if (entries == doc.end() || !entries->is_object()) return cache;
  for (auto item = entries->begin(); item != entries->end(); ++item) {
    const nlohmann::json& value = item.value();
    CacheEntry e;
    // An entry without a readable code must not count as a pass, so it starts as 1. Missing times
    // and sizes become 0, which normally fails to match the file and leads to a new check.
    e.exit_code = 1;
    if (value.is_object()) {
      const auto get = [&](const char* name) -> std::optional<int64_t> {
        const auto it = value.find(name);
        return it == value.end() ? std::nullopt : as_i64(*it);
      };
      e.mtime_ns = get("mtime_ns").value_or(0);
      e.size = static_cast<uint64_t>(get("size").value_or(0));
      e.checked_at_unix = get("checked_at_unix").value_or(0);
      // Keeps the low 32 bits: a stored 4294967295 becomes -1, which the folder check later
      // reports as an unexpected exit code.
      if (const auto code = get("exit_code")) e.exit_code = static_cast<int32_t>(static_cast<uint32_t>(*code));
    }
    cache.entries.insert_or_assign(item.key(), e);
  }
  return cache;
}

// Writes the field names that parse_cache looks up, so the two must change together. Bytes in a
// key that are not UTF-8 are replaced, because the dump would otherwise throw.
std::string cache_json(const FmtCache& cache) {
  nlohmann::json entries = nlohmann::json::object();
  for (const auto& [key, e] : cache.entries)
    entries[key] = {{"checked_at_unix", e.checked_at_unix},
                    {"exit_code", e.exit_code},
                    {"mtime_ns", e.mtime_ns},
                    {"size", e.size}};
  const nlohmann::json doc = {{"entries", std::move(entries)}, {"version", cache.version}};
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string cache_location() {
  // The value is trimmed only to test for blanks and is returned as given, with any surrounding
  // spaces. A value that is not UTF-8 is ignored like an unset one.
  if (const char* v = std::getenv("KIVO_FMT_CACHE");
      v != nullptr && kivo_bundle::files::check_utf8(v).ok() && !kivo_syntax::parser::common::trim(v).empty())
    return v;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  return (cwd / ".kivo-fmt-cache.json").string();
}

void walk_kivo(const fs::path& folder, std::vector<fs::path>& out,
               std::vector<std::pair<fs::path, std::string>>* unlisted) {
  // Depth first in listing order, with an explicit stack of listed folders;
  // a folder whose identity is already on the stack (a link cycle) is not
  // entered again.
  struct Frame {
    std::vector<fs::path> entries;
    size_t next = 0;
    std::pair<dev_t, ino_t> id{0, 0};
  };
  std::vector<Frame> stack;
  std::set<std::pair<dev_t, ino_t>> on_path;
  // Lists the folder completely before pushing it, so no directory handle stays open while its
  // subfolders are walked.
  const auto enter = [&](const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return;
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    // Only the current path is tested, not every folder seen so far. Two links side by side to one
    // folder are both walked, while a link back to a parent is not.
    if (on_path.count(id) != 0) return;
    Frame f;
    f.id = id;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (unlisted != nullptr) unlisted->emplace_back(dir, kivo_bundle::files::os_reason(ec.value()));
      return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      f.entries.push_back(it->path());
    }
    // Recorded only after a successful listing, so a folder that fails leaves no identity behind
    // that nothing would remove.
    on_path.insert(id);
    stack.push_back(std::move(f));
  };
  std::error_code top_ec;
  const fs::path resolved_top = fs::canonical(folder, top_ec);
  enter(folder);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      // Leaving the folder frees its identity, so it can be entered again through another route.
      on_path.erase(top.id);
      stack.pop_back();
      continue;
    }
    // A copy, not a reference: entering a folder can reallocate the stack that owns the string.
    const fs::path entry = top.entries[top.next++];
    std::error_code ec;
    // Follows links, so a link to a folder counts as a folder and goes through the checks below.
    const fs::file_status st = fs::status(entry, ec);
    if (!ec && fs::is_directory(st)) {
      const fs::path name = entry.filename();
      if (name == ".git" || name == "node_modules" || name == "target") continue;
      if (!top_ec && kivo_schema::skip_link_out_of_tree(entry, resolved_top)) continue;
      enter(entry);  // may reallocate the stack: `top` is not used after this
      continue;
    }
    const std::string name = entry.filename().native();
    // The dot must not be the first character: "a.b.kivo" is taken, a file named just ".kivo" is
    // not, and "a.KIVO" fails the exact comparison. A dangling link with a matching name is taken
    // too and shows up later as a stat error.
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "kivo") out.push_back(entry);
  }
}

bool is_machine_contract_path(const fs::path& path) {
  size_t index = 0;
  for (const fs::path& part : path) {
    const std::string s = kivo_bundle::files::lossy_utf8(part.native());
    if (s.empty() || s == "/" || s == "." || s == "..") continue;
    if (s == "converted" || s == "vendor" || s == "target" || s == "perf") return true;
    // `index` counts the real components passed so far, without "/", "." and "..". So
    // "tests/fixtures/a.kivo" is excluded, while "./fixtures/a.kivo", where fixtures comes first,
    // is not.
    if (index > 0 && s == "fixtures") return true;
    ++index;
  }
  const std::string name = path.filename().native();
  const size_t dot = name.rfind('.');
  // Only the file's own stem is searched for "negative": "x_negative.kivo" matches,
  // "negative/ok.kivo" does not.
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return kivo_bundle::files::check_utf8(stem).ok() && stem.find("negative") != std::string::npos;
}

size_t batch_workers() {
  // Stays at one worker if the file cannot be opened or the line is absent or malformed.
  uint64_t budget = 1;
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("MemAvailable:")) continue;
    std::string_view rest = std::string_view(line).substr(13);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    const size_t end = rest.find_first_of(" \t");
    const std::string_view digits = rest.substr(0, end);
    // Nineteen digits always fit into 64 bits, so the conversion below cannot throw.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos || digits.size() > 19) break;
    // The figure is in kB, and 1048576 kB make one GiB. 16777216 kB is 16 GiB and gives a budget
    // of 8; 9 GiB or less gives 1.
    const uint64_t gib = std::stoull(std::string(digits)) / 1048576;
    budget = gib > 9 ? gib - 8 : 1;
    break;
  }
  const unsigned procs = std::thread::hardware_concurrency();
  // The library may report 0 processors when the number is unknown; 4 is then used as the bound.
  return static_cast<size_t>(std::min<uint64_t>(budget, procs == 0 ? 4 : procs));
}

FormatOutcome run_batch_check(const FormatRequest& request) {
  return run_batch_check_with(request, batch_workers());
}

// Walks, filters and sorts the paths, examines them in parallel, then merges the rows on the
// calling thread. Counters and the new cache are touched only in that last stage, so they need no
// lock.
FormatOutcome run_batch_check_with(const FormatRequest& request, size_t workers) {
  std::error_code ec;
  if (!fs::is_directory(request.input, ec))
    return {BadArgs{fmt::format(
        "`format` --incremental requires <dir> (during `kivo format` step 0 — dispatch). Got `{}` which is not a "
        "directory. Fix: pass the directory you want walked (e.g. `examples/`, `models/`); for a single file drop "
        "`--incremental` and use plain `kivo format --check <file>`.",
        request.input)}};
  std::vector<fs::path> paths;
  std::vector<std::pair<fs::path, std::string>> unlisted;
  walk_kivo(request.input, paths, &unlisted);
  // Sorting makes the order of reported errors independent of the order in which the system lists
  // folders.
  kivo_schema::sort_paths(paths);
  BatchCheck out;
  if (request.exclude_machine_contracts) {
    const size_t before = paths.size();
    std::erase_if(paths, [](const fs::path& p) { return is_machine_contract_path(p); });
    out.excluded_machine_contracts = before - paths.size();
    std::erase_if(unlisted, [](const auto& u) { return is_machine_contract_path(u.first); });
  }
  // Folders that could not be listed count as items, which keeps total equal to cached plus
  // rechecked.
  out.total = paths.size() + unlisted.size();

  const std::string location = cache_location();
  FmtCache cache;
  if (!request.no_cache) {
    if (auto text = kivo_bundle::files::read_regular(location); text.ok()) cache = parse_cache(*text);
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t checked_at = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now).count();

  // Each parent folder is resolved once instead of once per file. The map is finished before the
  // threads start and only read afterwards.
  std::map<fs::path, fs::path> parents;
  for (const fs::path& p : paths) {
    const fs::path parent = p.parent_path();
    if (parents.count(parent) != 0) continue;
    fs::path canon = fs::canonical(parent.empty() ? fs::path(".") : parent, ec);
    parents.emplace(parent, ec ? parent : canon);
  }

  // Runs on several threads at once: it reads the shared request, cache and parents and returns
  // its result, so it must not change anything it captures.
  const auto examine = [&](const fs::path& p) {
    BatchRow row;
    row.path = kivo_schema::display_path(p);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      row.error = "stat failed: " + kivo_bundle::files::os_reason(errno);
      return row;
    }
    // Seconds and nanoseconds joined into one number: 1700000000 s and 5 ns give
    // 1700000000000000005. Times before 1970 are stored as 0.
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    const int64_t mtime_ns = mtime < 0 ? 0 : mtime;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    fs::path key_path;
    if (const auto it = parents.find(p.parent_path()); it != parents.end() && p.has_filename()) {
      // The key uses the resolved folder, so a file reached as "a/x.kivo" or "./a/x.kivo" shares
      // one entry. The last component is not resolved, so a link keeps its own name.
      key_path = it->second / p.filename();
    } else {
      std::error_code kec;
      key_path = fs::canonical(p, kec);
      if (kec) key_path = p;
    }
    row.key = kivo_schema::display_path(key_path);
    if (!request.no_cache) {
      if (const auto it = cache.entries.find(row.key);
          it != cache.entries.end() && it->second.mtime_ns == mtime_ns && it->second.size == size) {
        row.cached = true;
        row.exit_code = it->second.exit_code;
        return row;
      }
    }
    FormatRequest one;
    one.input = p.string();
    one.check = true;
    const FormatOutcome o = run_format_request(one);
    // The same mapping as exit_code() for the outcomes a single file can have; NeedsRewrite and
    // Failed both become 1.
    row.exit_code = std::holds_alternative<Formatted>(o.kind)               ? 0
                    : std::holds_alternative<ManualActionsRequired>(o.kind) ? 2
                                                                            : 1;
    row.entry = CacheEntry{mtime_ns, size, checked_at, row.exit_code};
    return row;
  };

  // Sized up front so that each worker writes only to its own index and the rows stay in path
  // order without a lock.
  std::vector<BatchRow> rows(paths.size());
  // Never more workers than paths; the outer bound turns the 0 of an empty folder into 1.
  workers = std::max<size_t>(1, std::min(workers, paths.size()));
  if (workers <= 1) {
    for (size_t i = 0; i < paths.size(); ++i) rows[i] = examine(paths[i]);
  } else {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (size_t w = 0; w < workers; ++w)
      pool.emplace_back([&] {
        // The atomic increment hands out each index exactly once, so a slow file holds up one
        // worker while the others go on.
        for (size_t i = next++; i < paths.size(); i = next++) rows[i] = examine(paths[i]);
      });
    // All threads must end before the rows are read, and before the locals they hold by reference
    // go away.
    for (std::thread& t : pool) t.join();
  }

  FmtCache updated;
  updated.version = cache.version;
  // Starts from the entries that were read, so results for files outside this folder are kept.
  updated.entries = cache.entries;
  bool changed = false;
  for (BatchRow& row : rows) {
    if (row.cached) {
      ++out.cached;
    } else {
      ++out.rechecked;
      if (row.entry) {
        updated.entries.insert_or_assign(row.key, *row.entry);
        changed = true;
      }
    }
    // Tested before the code, because a row with an error still has exit_code 0 and would count as
    // a pass.
    if (row.error) {
      out.errors.emplace_back(row.path, *row.error);
    } else if (row.exit_code == 0) {
      ++out.pass;
    } else if (row.exit_code == 1) {
      ++out.needs_rewrite;
    } else if (row.exit_code == 2) {
      ++out.manual;
    } else {
      // Only a cached code can land here, for instance a 7 in the cache file, as a fresh check
      // yields 0, 1 or 2.
      out.errors.emplace_back(row.path, fmt::format("unexpected exit code {}", row.exit_code));
    }
  }
  // A folder that could not be listed is an error, not a silent pass.
  for (const auto& [folder, why] : unlisted) {
    ++out.rechecked;
    out.errors.emplace_back(kivo_schema::display_path(folder), "list failed: " + why);
  }
  // A run in which nothing was checked anew leaves an existing cache file untouched. A failed
  // write is only a warning and does not alter the verdict.
  if (changed || !fs::is_regular_file(location, ec)) {
    if (auto w = kivo_bundle::files::write_replacing(location, cache_json(updated)); !w.ok())
      kivo_core::sink::line(fmt::format("warning: cache write {} failed (during incremental save): {}", location, w.error()));
  }
  return {std::move(out)};
}

}  // namespace kivo::format
