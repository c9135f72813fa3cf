// The command line's graph backend, through which graph-mode task work on a
// partitioned system reaches the partition graph.
#pragma once

namespace kivo::graph_router {

// Registers the backend as the task layer's graph router; called once by the
// program entry before any command runs. The task layer has no router slot
// yet, so there is nothing to register.
void install();

}  // namespace kivo::graph_router
