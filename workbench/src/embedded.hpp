// Files compiled into the program: the page and the example documents.
#pragma once

#include <string_view>

namespace kivo_vantle {

// The file's bytes by its name ("index.html", "hot-oil-70km.kivo", ...);
// empty for an unknown name.
std::string_view embedded_file(std::string_view name);

}  // namespace kivo_vantle
