// Graphical annotations of documents, models and instances: icons,
// placements, port marks on the icon's sides and free labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kivo_syntax::ast {

// Where an icon comes from.
struct IconSource {
  // A library icon, `<domain>/<name>`, without the `symbol:` prefix.
  struct Symbol {
    std::string name;
    friend bool operator==(const Symbol&, const Symbol&) = default;
  };
  // An image file, the `src` value as written (relative to the document).
  struct File {
    std::string path;
    friend bool operator==(const File&, const File&) = default;
  };
  // An inline payload, already decoded.
  struct Data {
    std::string mime;
    std::vector<uint8_t> bytes;
    friend bool operator==(const Data&, const Data&) = default;
  };
  using Variant = std::variant<Symbol, File, Data>;
  Variant v;
  friend bool operator==(const IconSource&, const IconSource&) = default;
};

struct IconDecl {
  IconSource source;
  uint32_t w = 0;
  uint32_t h = 0;
  std::optional<std::string> equipment_class;
  std::optional<std::string> variant;
  std::optional<std::string> nozzle;
};

// All five numbers are finite.
struct PlacementDecl {
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;
  double rot = 0.0;
  bool mirror_x = false;
  bool mirror_y = false;
};

enum class PortSide : uint8_t { Top, Bottom, Left, Right, Center };

struct PortMark {
  std::string name;  // the model port, unresolved; never empty
  PortSide side = PortSide::Center;
  double offset = 0.5;  // within [0, 1]: 0 = side start, 1 = side end
  std::optional<std::string> nozzle;
};

// Raw attribute values, none validated.
struct LabelDecl {
  std::optional<std::string> kind;
  std::optional<std::string> text;
  std::optional<std::string> path;
};

struct Annotation {
  std::vector<IconDecl> icons;
  std::vector<PlacementDecl> placements;
  std::vector<PortMark> ports;
  std::vector<LabelDecl> labels;
};

}  // namespace kivo_syntax::ast
