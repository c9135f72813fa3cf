// Speed of the partition graph: the bfs-regions split of square grids of 1k,
// 10k and 100k nodes into 4 and 32 parts (seeding costs one breadth-first
// search per seed), and the graph-mode descent on a 10k-node chain (one
// iteration is linear in the edges).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "kivo_graph/decompose.hpp"
#include "kivo_graph/model.hpp"
#include "kivo_graph/seven_tasks.hpp"

namespace {

namespace gm = kivo_graph::model;

gm::SharedEdgeFunction zero() {
  return std::make_shared<const gm::EdgeFunction>([](std::span<const gm::VarMap* const>) { return 0.0; });
}

// side × side nodes "r{row}c{col}", edges to the right and downward.
gm::GraphModel grid(size_t side) {
  auto g = gm::GraphModel::create("grid");
  const auto name = [](size_t r, size_t c) { return "r" + std::to_string(r) + "c" + std::to_string(c); };
  const auto fn = zero();
  for (size_t r = 0; r < side; ++r) {
    for (size_t c = 0; c < side; ++c) (void)g.insert_node(gm::GraphNode::create(name(r, c)));
  }
  size_t k = 0;
  for (size_t r = 0; r < side; ++r) {
    for (size_t c = 0; c < side; ++c) {
      if (c + 1 < side) {
        (void)g.insert_edge(gm::GraphEdge::create(
            "e" + std::to_string(k++), {gm::GraphNode::create(name(r, c)), gm::GraphNode::create(name(r, c + 1))}, fn));
      }
      if (r + 1 < side) {
        (void)g.insert_edge(gm::GraphEdge::create(
            "e" + std::to_string(k++), {gm::GraphNode::create(name(r, c)), gm::GraphNode::create(name(r + 1, c))}, fn));
      }
    }
  }
  return g;
}

void BM_DecomposeGrid(benchmark::State& state) {
  const auto nodes = static_cast<size_t>(state.range(0));
  const auto parts = static_cast<size_t>(state.range(1));
  const auto side = static_cast<size_t>(std::lround(std::sqrt(static_cast<double>(nodes))));
  const auto g = grid(side);
  for (auto _ : state) {
    auto r = kivo_graph::decompose::decompose_regions(g, parts);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(side * side));
}
BENCHMARK(BM_DecomposeGrid)
    ->ArgsProduct({{1024, 10000, 99856}, {4, 32}})
    ->Unit(benchmark::kMillisecond);

// A chain of n bounded nodes whose edges pull neighbours together.
gm::GraphModel chain(size_t n) {
  auto g = gm::GraphModel::create("chain");
  for (size_t i = 0; i < n; ++i) {
    auto node = gm::GraphNode::create("n" + std::to_string(i));
    node.vars["x"] = static_cast<double>(i % 7);
    node.bounds["x"] = {-100.0, 100.0};
    (void)g.insert_node(std::move(node));
  }
  const auto diff = std::make_shared<const gm::EdgeFunction>(
      [](std::span<const gm::VarMap* const> m) { return m[0]->at("x") - m[1]->at("x"); });
  for (size_t i = 0; i + 1 < n; ++i) {
    (void)g.insert_edge(gm::GraphEdge::create(
        "e" + std::to_string(i),
        {gm::GraphNode::create("n" + std::to_string(i)), gm::GraphNode::create("n" + std::to_string(i + 1))}, diff));
  }
  return g;
}

void BM_OptimizeChain(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const auto base = chain(n);
  constexpr uint64_t kIterations = 20;
  for (auto _ : state) {
    state.PauseTiming();
    auto g = base;
    state.ResumeTiming();
    auto r = kivo_graph::seven_tasks::graph_optimize(g, kIterations);
    benchmark::DoNotOptimize(r.objective);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n * kIterations));
}
BENCHMARK(BM_OptimizeChain)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
