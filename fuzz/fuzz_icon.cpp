// The icon renderer: the input is both an icon file (its SVG body is
// extracted) and a document whose annotated model types are drawn. No
// inserted name, path or media type may open or close an SVG comment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common.hpp"
#include "kivo_cli/cmd_icon.hpp"
#include "kivo_hir/resolve.hpp"
#include "kivo_syntax/parser/document.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Every line of ours that opens a comment holds no "--" before its end.
void check_comments(const std::string& svg) {
  size_t start = 0;
  while (start < svg.size()) {
    size_t end = svg.find('\n', start);
    if (end == std::string::npos) end = svg.size();
    const std::string_view line(svg.data() + start, end - start);
    const size_t open = line.find("<!-- ");
    if (open != std::string_view::npos && (open == 0 || line.substr(0, open).find_first_not_of(' ') ==
                                                            std::string_view::npos)) {
      const size_t close = line.rfind(" -->");
      if (close == std::string_view::npos || close < open + 4) std::abort();
      if (line.substr(open + 4, close - open - 4).find("--") != std::string_view::npos) std::abort();
    }
    start = end + 1;
  }
}

bool lower_starts_with(std::string_view t, std::string_view p) {
  if (t.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if ((t[i] >= 'A' && t[i] <= 'Z' ? t[i] - 'A' + 'a' : t[i]) != p[i]) return false;
  return true;
}

// Pasted artwork that reads back as XML holds no script or foreignObject
// element and no event attribute.
void check_artwork(std::string_view text) {
  const auto body = kivo::cmd_icon::safe_svg_body(text);
  if (!body.ok()) return;
  auto tree = kivo_syntax::xml::Tree::parse("<svg>" + body.value() + "</svg>");
  if (!tree.ok()) return;
  std::vector<kivo_syntax::xml::Node> stack{*tree.value().root_element()};
  while (!stack.empty()) {
    const auto n = stack.back();
    stack.pop_back();
    const std::string_view name = n.local_name();
    if ((name.size() == 6 && lower_starts_with(name, "script")) ||
        (name.size() == 13 && lower_starts_with(name, "foreignobject")))
      std::abort();
    for (const auto& a : n.attributes())
      if (lower_starts_with(a.local_name, "on")) std::abort();
    for (const auto& k : n.element_children()) stack.push_back(k);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kivo_fuzz::silence_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivo_fuzz::as_text(data, size);
  const std::string body = kivo::cmd_icon::extract_svg_body(text);
  if (!body.empty() && (is_space(body.front()) || is_space(body.back()))) std::abort();
  if (body.size() > text.size()) std::abort();
  check_artwork(text);

  const auto path = kivo_fuzz::write_scratch("input.kivo", text);
  auto doc = kivo_syntax::parser::parse_file(path.string());
  if (!doc.ok()) return 0;
  auto hir = kivo_hir::resolve(doc.value());
  if (!hir.ok()) return 0;
  for (const auto& m : hir.value().models) {
    if (m.annotations.empty()) continue;
    const std::string svg = kivo::cmd_icon::render_icon_svg(m, path.string());
    // Artwork bodies (files, SVG payloads) are checked above; the comment
    // check covers drawings made of our own lines only.
    bool pastes = false;
    for (const auto& a : m.annotations) {
      for (const auto& icon : a.icons) {
        using Src = kivo_syntax::ast::IconSource;
        const auto* d = std::get_if<Src::Data>(&icon.source.v);
        pastes = pastes || std::holds_alternative<Src::File>(icon.source.v) || (d && d->mime == "image/svg+xml");
      }
    }
    if (!pastes) check_comments(svg);
    (void)kivo::cmd_icon::kebab_name(m.name);
  }
  return 0;
}
