// Library roots: registries, plain-root walks, the breadth-first merge of
// used libraries and the hint for an unknown library id.
#include "kivo_hir/library/merge.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "kivo_core/root_containment.hpp"
#include "kivo_hir/library/base.hpp"
#include "kivo_hir/library/patch.hpp"
#include "kivo_hir/library/text.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace kivo_hir::library {

namespace {

namespace ast = kivo_syntax::ast;
namespace fs = std::filesystem;
using kivo_core::err;

LibraryError io_error(const fs::path& p, std::error_code ec) {
  return LibraryError{LibraryError::Io{p.string(), ec, ""}};
}

// The text after the last dot of the file name; none when the only dot is
// the first character or there is no dot.
std::string_view extension_of(const std::string& name) {
  // "a.b.xml" gives "xml", while a file named just ".xml" has no extension and is not collected.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return std::string_view(name).substr(dot + 1);
}

// Depth-first walk behind collect_xml. `active` holds the canonical folders from the root down to
// the current one, and `top` is the canonical root, empty when it could not be resolved.
kivo_core::Result<void, LibraryError> collect_into(const fs::path& folder, std::vector<fs::path>& out,
                                                   std::set<fs::path>& active, const fs::path& top) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return err(io_error(folder, ec));
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends the listing of the rest
    entries.push_back(it->path());
  }
  // Directory listings come in no fixed order; sorting makes the walk repeatable.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    std::error_code sec;
    if (fs::is_directory(p, sec)) {
      // Follow a folder (or a link to one) only when it is not already on
      // the walk's path, so links back into an outer folder cannot loop.
      std::error_code cec;
      fs::path canon = fs::canonical(p, cec);
      if (cec) continue;
      // A link to a folder outside the root is not the root's content.
      if (!top.empty() && kivo_core::root_containment::link_out_of_tree(p, top)) {
        kivo_core::root_containment::note_skipped_link(p.string(), canon.string());
        continue;
      }
      if (!active.insert(canon).second) continue;
      auto r = collect_into(p, out, active, top);
      // Removed again on the way out, so only folders on the current path are barred. A folder
      // reached through two sibling links is walked under both.
      active.erase(canon);
      if (!r.ok()) return r;
      continue;
    }
    // The comparison is case-sensitive: "a.XML" is not collected.
    const std::string ext(extension_of(p.filename().string()));
    if (ext == "xml" || ext == "kivo") out.push_back(p);
  }
  return kivo_core::Ok{};
}

}  // namespace

// Items already in `doc` win, so the order of calls sets precedence. The library comes by value:
// callers move in one they no longer need, or copy one they must keep. Its name and uses are not
// carried over, so a caller that follows uses must read them first.
void merge_library(ast::Document& doc, ast::Document library) {
  // The explicit return type matters: without it the lambda would return a copy of each name.
  const auto by_name = [](const auto& item) -> const std::string& { return item.name; };
  merge_unique_by_name(doc.types, std::move(library.types), by_name);
  merge_unique_by_name(doc.port_types, std::move(library.port_types), by_name);
  merge_unique_by_name(doc.models, std::move(library.models), by_name);
  merge_unique_by_name(doc.functions, std::move(library.functions), by_name);
  merge_unique_by_name(doc.ordered_sets, std::move(library.ordered_sets), by_name);
  merge_unique_by_name(doc.units, std::move(library.units), by_name);
}

namespace {

// One registry line: the relative path and the line it was read from.
struct Listing {
  std::string rel;
  size_t line = 0;
};

// Parses lines of id, tab and relative path into a map. Blank lines and lines starting with '#'
// are skipped but still counted, so the numbers in messages match the file, starting at 1.
kivo_core::Result<std::map<std::string, Listing>, LibraryError> read_registry_lines(const fs::path& path) {
  KIVO_TRY_ASSIGN(const std::string text, read_utf8_file(path.string()));
  std::map<std::string, Listing> out;
  size_t line_no = 0;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t lf = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    ++line_no;
    if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (!line.empty() && line.front() != '#') {
      const size_t tab = line.find('\t');
      if (tab == std::string_view::npos)
        return err(LibraryError{LibraryError::Registry{
            path.string(), fmt::format("line {}: expected `name<TAB>relpath`", line_no)}});
      // Within one registry, a later line with the same id replaces the earlier one.
      out[std::string(trim_unicode(line.substr(0, tab)))] =
          Listing{std::string(trim_unicode(line.substr(tab + 1))), line_no};
    }
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

// A registered library document: where it is and which registry line named it.
struct Registered {
  fs::path joined;
  fs::path root;
  fs::path registry;
  Listing listing;
};

// The document of a registered library, read only when it lies inside the
// root that lists it (the rule the bundle applies too).
kivo_core::Result<ast::Document, LibraryError> read_registered(const Registered& r) {
  namespace rc = kivo_core::root_containment;
  std::error_code ec;
  // A path that exists must also lie inside the root once resolved. One that does not exist passes
  // on to read_doc.
  if (rc::escapes_root(r.listing.rel) || (fs::exists(r.joined, ec) && !rc::lies_inside(r.root, r.joined)))
    return err(LibraryError{LibraryError::Registry{
        r.registry.string(), rc::outside_root_message(fmt::format("line {}", r.listing.line), r.listing.rel)}});
  return read_doc(r.joined);
}

}  // namespace

kivo_core::Result<std::map<std::string, std::string>, LibraryError> read_registry(const fs::path& path) {
  KIVO_TRY_ASSIGN(auto lines, read_registry_lines(path));
  std::map<std::string, std::string> out;
  for (auto& [id, l] : lines) out.emplace(id, std::move(l.rel));
  return out;
}

kivo_core::Result<ast::Document, LibraryError> read_doc(const fs::path& path) {
  auto parsed = kivo_syntax::parser::parse_file(path.string());
  if (!parsed.ok())
    return err(LibraryError{LibraryError::Parse{path.string(), kivo_syntax::parser::errors::to_text(parsed.error())}});
  ast::Document doc = std::move(parsed).value();
  KIVO_TRY(patch_file(path.string(), doc));
  return doc;
}

kivo_core::Result<void, LibraryError> collect_xml(const fs::path& folder, std::vector<fs::path>& out) {
  std::set<fs::path> active;
  std::error_code ec;
  const fs::path canon = fs::canonical(folder, ec);
  if (!ec) active.insert(canon);
  // Without a canonical root there is nothing to compare links with, so an empty path turns that
  // check off.
  return collect_into(folder, out, active, ec ? fs::path() : canon);
}

// Tries three hints in turn: other versions of the same library, the nearest id by edit distance,
// then a short list. For "g:n:3" with "g:n:1" and "g:n:2" known, it offers "g:n:2".
std::optional<std::string> suggest_library(std::string_view id, const std::vector<std::string>& known) {
  if (known.empty()) return std::nullopt;
  const size_t colon = id.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view prefix = id.substr(0, colon);
    std::vector<std::string> versions;
    for (const std::string& k : known) {
      const size_t kc = k.rfind(':');
      if (kc != std::string::npos && std::string_view(k).substr(0, kc) == prefix) versions.push_back(k.substr(kc + 1));
    }
    if (!versions.empty()) {
      std::sort(versions.begin(), versions.end());
      versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
      return fmt::format("available version(s) of `{0}`: {1} — did you mean `{0}:{2}`?", prefix,
                         fmt::join(versions, ", "), versions.back());
    }
  }
  size_t best = 0;
  size_t best_dist = levenshtein(id, known[0]);
  for (size_t i = 1; i < known.size(); ++i) {
    const size_t d = levenshtein(id, known[i]);
    // Strictly less, so on a tie the earlier id stays.
    if (d < best_dist) {
      best = i;
      best_dist = d;
    }
  }
  // The distance may be at most a third of the longer id: with 12 characters, 4 edits pass and 5
  // do not.
  if (3 * best_dist <= std::max(id.size(), known[best].size()))
    return fmt::format("closest known library: `{}` — did you mean it?", known[best]);
  const std::string_view group = id.substr(0, std::min(id.find(':'), id.size()));
  std::vector<std::string> same;
  for (const std::string& k : known) {
    if (same.size() == 5) break;
    if (std::string_view(k).substr(0, std::min(k.find(':'), k.size())) == group) same.push_back(k);
  }
  // No id shares the part before the first colon, so the first five known ids are shown.
  if (same.empty()) same.assign(known.begin(), known.begin() + std::min<size_t>(5, known.size()));
  return fmt::format("known libraries: {}", fmt::join(same, ", "));
}

// Merges plain roots first, then follows the document's uses through the registries. Names already
// in the document win over both. A bad file in a plain root is skipped, but a bad registered
// document ends the merge with its error.
kivo_core::Result<void, LibraryError> merge_libroots(ast::Document& doc, const std::vector<fs::path>& roots) {
  // Sorted by id, so hints and walks never depend on hash order.
  std::map<std::string, std::vector<Registered>> table;
  std::vector<fs::path> plain;
  for (const fs::path& root : roots) {
    const fs::path reg = root / "registry.tsv";
    std::error_code ec;
    if (fs::is_regular_file(reg, ec)) {
      KIVO_TRY_ASSIGN(const auto entries, read_registry_lines(reg));
      for (const auto& [id, listing] : entries) {
        const fs::path joined = root / listing.rel;
        auto& list = table[id];
        // A root passed twice gives equal joined paths, so its document is kept once. Different
        // files under one id are all kept and merged in root order.
        if (std::none_of(list.begin(), list.end(), [&](const Registered& r) { return r.joined == joined; }))
          list.push_back(Registered{joined, root, reg, listing});
      }
    } else {
      plain.push_back(root);
    }
  }
  for (const fs::path& root : plain) {
    std::vector<fs::path> files;
    KIVO_TRY(collect_xml(root, files));
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      auto lib = read_doc(f);
      if (lib.ok()) merge_library(doc, std::move(lib).value());  // bad documents are skipped silently
    }
  }
  // First in, first out: directly used libraries merge before those they use in turn, and so win
  // on equal names.
  std::deque<std::string> queue(doc.uses.begin(), doc.uses.end());
  std::set<std::string> visited;
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    // Handles repeats and cycles: if A uses B and B uses A, each is read once.
    if (!visited.insert(id).second) continue;
    const auto hit = table.find(id);
    if (hit != table.end()) {
      for (const Registered& r : hit->second) {
        KIVO_TRY_ASSIGN(ast::Document lib, read_registered(r));
        // The uses must be queued before the next line moves the library away.
        queue.insert(queue.end(), lib.uses.begin(), lib.uses.end());
        merge_library(doc, std::move(lib));
      }
      continue;
    }
    if (!engine_base_text(id).empty()) continue;  // a built-in base library, merged later
    // Files from plain roots were merged without recording any id, so an unmatched id cannot be
    // called unknown here.
    if (!plain.empty()) continue;  // a plain root may provide it
    std::vector<std::string> known;
    known.reserve(table.size());
    for (const auto& entry : table) known.push_back(entry.first);
    return err(LibraryError{LibraryError::UnknownLibrary{id, suggest_library(id, known)}});
  }
  return kivo_core::Ok{};
}

}  // namespace kivo_hir::library
