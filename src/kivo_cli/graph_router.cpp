#include "kivo_cli/graph_router.hpp"

namespace kivo::graph_router {

void install() {}

}  // namespace kivo::graph_router
