/*
 * Builds the program's fixed screen texts as strings and measures how many terminal columns a text
 * takes. Nothing is printed here; callers receive the text and write it. The banner sends its art
 * and text lines through frame, which asks display_width how much padding is due, so colour codes
 * can be added before framing without moving the right edge. The borders and blank rows are built
 * apart and must come to the same 78 columns. The usage text serves twice: whole in usage_text,
 * and searched line by line in command_usage.
 */
#include "kivo_cli/banner.hpp"

#include <algorithm>
#include <array>

#include "kivo_core/text.hpp"

namespace kivo::banner {

namespace {

constexpr std::string_view kTitleEn = "Equation-Based Modelling Language for Energy Systems";
constexpr std::string_view kTitleZh = "能源系统建模语言";

// command_usage searches these lines, so a command's line must begin with two spaces, `kivo`, the
// command word and at least one space. Continuation and note lines must not begin that way, or
// they could be taken for a command's line.
constexpr std::string_view kUsageBody = R"usage(usage:
  kivo check        <file|dir> [--json] [-L|--libroot DIR]...   # V1.4③ front validation (non-solving) — canonical name
  kivo validate     <file|dir> [--json] [-L|--libroot DIR]...   # V1.4③ alias for `check` (kept for backward compat)
  kivo check-units  <file|dir> [--json] [-L|--libroot DIR]... # V1.4② unit declarations + consistency
  kivo dump         <file> [--system S]
  kivo solve        <file> [--system S] [--full] [--summary] [--ddm[=N]] [--component] [--threads N] [--json]
  kivo simulate     <file> [--system S] [--tspan a,b] [--steps n] [--observe s1,s2,...] [--analysis dae|emt] [--dt 50us] [--export-comtrade BASE] [--export-pscad-csv FILE] [--json]
                    # default method: backward Euler / BDF2 on the --steps grid; every step passes a local error test (rtol 1e-4, atol 1e-6), halved between output points as needed
  kivo modal        <file> [--system S] [--json] [-L|--libroot DIR]  # 小信号线性化：特征值/阻尼比/频率/稳定判据（kivo.modal/v1）
  kivo tasks        <computeTasks.kivo> [--source <system.kivo>] [--system S] [-L|--libroot DIR] [--json] [--jobs N]  # --json: kivo.tasks/v1 envelope
  kivo export       <file> --to csv -o <out.csv>
  kivo report       <file> [--system S] [--out report.md|.html] [--csv f] [--plot f]
  kivo inspect      <file> [--system S] [-L|--libroot DIR]    # structural verifier (flatten + well-posed=true)
  kivo lield        <file> [--system S] [--strict] [--json]  # LIED form report (explicit steps / linear blocks / nonlinear blocks)
  kivo component-plan <file> [--system S] [--json]            # component blocks / coupling rows / causal attribution
  kivo session      <file> [--system S] [-L|--libroot DIR]    # DTIL 常驻会话：stdin 逐行 JSON（kivo.session/v1）
  kivo bundle       <entry.kivo> [-L <libroot>]... [-o <out.kivob>] [--verify] [--dry-run|--apply] [--json]
  kivo migrate      <old.kivo>      [--dry-run|--apply] [-o <new.kivo>]    [--json]  # V1.11 (port-b2, wired)
  kivo format       <in.kivo>       [-o <out.kivo>] [--in-place] [--check] [--backup] [--json]  # V1.11 (port-b2, wired)
  kivo icon         <file.kivo>     [-o <out.svg>] [--model NAME]                                     # L-ANNOT headless SVG render (no GUI)
  kivo codegen      <file.kivo>     [--system S] [-L DIR] [-o <out.c>] [--build] [--verify] [--json] # AOT C emit / .so build / parity verify
  (check/check-units: --json for machine-readable; check/check-units/dump/solve/simulate/tasks/inspect accept -L/--libroot DIR.
        NOTE (2026-09-21): `check` uses -L for the registry-closure audit only (F12-F15) and does NOT merge
        library contents, so a document relying on library-provided models may still report F10/F16;
        `solve`/`simulate`/`tasks` DO merge -L contents. Verified on the X-layer example (examples/syntax/X-use).)
)usage";

// Widths differ between rows because a full block counts as two columns and the line-drawing
// characters as one. The first row has 32 characters, 16 of them blocks, so it measures 48; the
// last has no block and measures 32. frame evens this out.
constexpr std::array<std::string_view, 6> kArt = {
    "   ██╗  ██╗██╗██╗   ██╗ ██████╗ ",
    "   ██║ ██╔╝██║██║   ██║██╔═══██╗",
    "   █████╔╝ ██║██║   ██║██║   ██║",
    "   ██╔═██╗ ██║╚██╗ ██╔╝██║   ██║",
    "   ██║  ██╗██║ ╚████╔╝ ╚██████╔╝",
    "   ╚═╝  ╚═╝╚═╝  ╚═══╝   ╚═════╝ ",
};

constexpr std::string_view kEsc = "\x1b";

// Code points counted as two columns. Besides the East Asian ranges this takes in the middle dot,
// the ellipsis, arrows and block elements, which the banner's own lines use. The double-line frame
// characters fall outside the ranges and count as one.
bool is_wide(char32_t c) {
  return c == 0x00B7 || c == 0x2026 || (c >= 0x1100 && c <= 0x115F) || (c >= 0x2190 && c <= 0x21FF) ||
         (c >= 0x2580 && c <= 0x259F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE6F) ||
         (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// One corner, 76 bars and one corner give 78 columns, the width frame reaches with its two edges,
// one space and 75 columns of text. Change these numbers together.
std::string border(std::string_view left, std::string_view right) {
  std::string row(left);
  for (int i = 0; i < 76; ++i) row += "═";
  row += right;
  return row;
}

// Gives the same string as frame with an empty text.
std::string empty_row() { return "║" + std::string(76, ' ') + "║"; }

// The code comes without its escape character, as in "[34m", since that is put in front here. The
// closing "[0m" keeps the colour from running into the padding and the frame edge.
std::string coloured(std::string_view text, std::string_view code, bool console) {
  if (!console) return std::string(text);
  return std::string(kEsc) + std::string(code) + std::string(text) + std::string(kEsc) + "[0m";
}

}  // namespace

std::string version_line() { return "KIVO v" + std::string(ENGINE_VERSION); }

std::string help_header() { return "  KIVO — " + std::string(kTitleEn); }

std::string usage_text() { return help_header() + "\n" + std::string(kUsageBody); }

std::optional<std::string> command_usage(std::string_view command) {
  // `mbdoe` reads its own options and has no line in the usage text.
  if (command == "mbdoe") {
    return std::string(
        "usage: kivo mbdoe <file> [--system S] [--params p1,p2,...] [--outputs y1,y2,...] [--perturb f] "
        "[--sigma s] [-L|--libroot DIR] [--json]\n");
  }
  // The trailing space makes the whole word match: "check" finds its own line and not that of
  // "check-units", where a hyphen follows.
  const std::string head = "  kivo " + std::string(command) + " ";
  std::string_view body = kUsageBody;
  while (!body.empty()) {
    const size_t end = body.find('\n');
    const std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (!line.starts_with(head)) continue;
    // The column padding after the command word is dropped.
    std::string_view rest = line.substr(head.size());
    // When only spaces are left, the search gives npos, and the minimum turns that into removing
    // the whole rest instead of running past its end.
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    return "usage: kivo " + std::string(command) + " " + std::string(rest) + "\n";
  }
  return std::nullopt;
}

// Characters are measured one by one, so a combining mark also counts as one column. A byte
// sequence that is not valid UTF-8 adds one column for each step the decoder takes over it.
size_t display_width(std::string_view text) {
  size_t width = 0;
  size_t i = 0;
  while (i < text.size()) {
    const auto cp = kivo_core::text::decode_utf8(text, i);
    if (cp.valid && cp.cp == 0x1B) {
      i += cp.len;
      // An escape followed by a bracket is skipped up to and including the first ASCII letter, so
      // "[1;36m" adds nothing. A lone escape drops only itself, and a sequence with no closing
      // letter swallows the rest of the text.
      if (i < text.size() && text[i] == '[') {
        ++i;
        while (i < text.size()) {
          const char c = text[i++];
          if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) break;
        }
      }
      continue;
    }
    width += (cp.valid && is_wide(cp.cp)) ? 2 : 1;
    i += cp.len;
  }
  return width;
}

std::string frame(std::string_view text) {
  const size_t w = display_width(text);
  // The sizes are unsigned, so the comparison keeps a text wider than 75 from wrapping round to a
  // huge padding. "v1.9.4" measures 6 and gets 69 spaces.
  const size_t pad = w <= 75 ? 75 - w : 0;
  std::string row = "║ ";
  row += text;
  row.append(pad, ' ');
  row += "║";
  return row;
}

std::string banner(bool console) {
  const std::string top = coloured(border("╔", "╗"), "[34m", console);
  const std::string bottom = coloured(border("╚", "╝"), "[34m", console);
  std::string out;
  auto row = [&](const std::string& r) {
    out += r;
    out += '\n';
  };
  row(top);
  row(empty_row());
  // Colour goes on before framing, so the edges stay uncoloured and the padding still fits, as
  // escape sequences measure zero.
  for (std::string_view art : kArt) row(frame(coloured(art, "[1;36m", console)));
  row(empty_row());
  // The English title takes 52 columns, the separator 4 and the eight Chinese characters 16, so 72
  // in all. Three columns remain before the right edge would move.
  row(frame(std::string(kTitleEn) + " · " + std::string(kTitleZh)));
  row(frame("基于方程的面向对象建模 · 微分代数方程（DAE）· 稳态 / 动态仿真"));
  row(empty_row());
  row(frame("编译 → 结构分析 → 指标约简 → 因果化/撕裂 → 显式/隐式积分 · 稳态牛顿"));
  row(empty_row());
  row(frame("v" + std::string(ENGINE_VERSION)));
  row(bottom);
  return out;
}

std::string splash_footer() {
  return "\n  运行 `kivo --help` 看全部子命令；`kivo --version` 看版本。\n"
         "  文档 https://qelvo.org/kivo/docs · 源码 https://qelvo.org/kivo/source\n"
         "\n";
}

}  // namespace kivo::banner
