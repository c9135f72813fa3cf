// The `icon` command: the graphical annotation of one model type drawn as a
// standalone SVG in a 100 by 60 box (artwork pasted in, placement rectangles,
// port marks), without solving anything.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_hir/hir.hpp"

namespace kivo::cmd_icon {

using kivo_core::Error;
using kivo_core::Result;

struct IconArgs {
  std::string input;
  std::optional<std::string> out;
  std::optional<std::string> model;
};

// The usage text (703 bytes, ending with a line feed).
std::string usage_text();

// A usage problem: the text to write to standard error before exit code 2.
struct UsageError {
  std::string text;
};
// Help anywhere wins; then the words in order.
Result<IconArgs, UsageError> parse_args(std::span<const std::string> words);

// The inner content of an SVG document: no XML declaration, no svg element
// tags, no white space at either end.
std::string extract_svg_body(std::string_view text);

// The artwork of an icon as it may be pasted: the body (as above) of a
// well-formed SVG document, root element `svg`, with its script and
// foreignObject elements, its event attributes (on…), animations that set an
// event attribute and every javascript: value removed. Anything else is
// refused with the reason.
Result<std::string, std::string> safe_svg_body(std::string_view text);

// The default file name stem of a model name: PumpStation -> pump-station.
std::string kebab_name(std::string_view name);

// The SVG text of the model's annotations; `input` is the document path as
// typed (icon files are found relative to its folder).
std::string render_icon_svg(const kivo_hir::Model& model, const std::string& input);

// The first model with an annotation (named `name` when given).
Result<const kivo_hir::Model*, Error> pick_model(const kivo_hir::Hir& hir, const std::optional<std::string>& name,
                                                 const std::string& input);

// The command; usage errors end the process with code 2 themselves.
Result<void, Error> dispatch_icon(std::span<const std::string> words);

}  // namespace kivo::cmd_icon
