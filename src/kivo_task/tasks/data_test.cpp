/*
 * Checks the statistics on small hand-computed series and then the route by which a task supplies
 * its values. The second test runs inline samples, a temporary CSV table and the refused
 * combinations through the runner. The table has to exist until the last case has run, because one
 * failing case still loads it.
 */
#include "kivo_task/tasks/data.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

namespace kivo_task::tasks::data {
namespace {

// `x` and `y` are matched row by row; `x` holds the shifts and `y` the observed values.
Task with_samples(std::vector<std::vector<double>> x, std::vector<std::vector<double>> y) {
  Task t;
  t.name = "d";
  t.kind = TaskKind::Data;
  t.samples = kivo_syntax::tasks::SampleTable{std::move(x), std::move(y)};
  return t;
}

// The data task does not consult its target, so an empty model and a dummy name are enough. Both
// are static because `BoundTask` keeps references.
kivo_core::Result<DataOutcome, TaskError> run(const Task& t) {
  static const Flat flat;
  static const std::string system = "S";
  return run_data(BoundTask{t, flat, system});
}

TEST(DataTask, Statistics) {
  struct Case {
    std::vector<double> values;
    double min, max, mean, std, median;
  };
  // The spread divides by n, not n − 1: for 1 to 4 the squared deviations sum to 5, and 5 / 4 =
  // 1.25.
  const std::vector<Case> cases = {
      {{5}, 5, 5, 5, 0, 5},
      {{1, 2, 3, 4}, 1, 4, 2.5, std::sqrt(1.25), 2.5},
      {{3, 1, 2}, 1, 3, 2, std::sqrt(2.0 / 3.0), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.size());
    const DataOutcome o = summarise(c.values);
    EXPECT_EQ(o.count, c.values.size());
    EXPECT_EQ(o.min, c.min);
    EXPECT_EQ(o.max, c.max);
    EXPECT_EQ(o.mean, c.mean);
    EXPECT_DOUBLE_EQ(o.std, c.std);
    EXPECT_EQ(o.median, c.median);
  }
  // NaN sorts after every number, so the order is defined.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Sorted as 1, 2, 3, NaN, NaN, so the middle of five is 3 and the last is NaN.
  const DataOutcome o = summarise({nan, 3, 1, nan, 2});
  EXPECT_EQ(o.min, 1);
  EXPECT_EQ(o.median, 3);
  EXPECT_TRUE(std::isnan(o.max));
  EXPECT_TRUE(std::isnan(o.mean));
}

TEST(DataTask, SourcesOfTheValues) {
  // x values shift their sample's y values by their sum.
  auto shifted = run(with_samples({{10}, {}, {1, 2}}, {{1}, {4, 6}, {0}}));
  ASSERT_TRUE(shifted.ok()) << shifted.error().text();
  EXPECT_EQ(shifted->count, 4u);
  EXPECT_EQ(shifted->max, 11);
  EXPECT_EQ(shifted->min, 3);
  EXPECT_TRUE(shifted->sources.empty());

  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("kivo_data_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "t.csv").string();
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read.
  std::ofstream(path) << "a,b,c\n1,2,9\n3,4,9\n5,6,9\n";
  Task table;
  table.name = "d";
  // Selects two of three columns. The values 1 to 6 average 3.5; the 9s of column `c` would change
  // both count and mean.
  table.data = {{path, "a,b", std::nullopt}};
  auto from_table = run(table);
  ASSERT_TRUE(from_table.ok()) << from_table.error().text();
  EXPECT_EQ(from_table->count, 6u);
  EXPECT_EQ(from_table->mean, 3.5);
  EXPECT_EQ(from_table->sources, std::vector<std::string>{path});

  const std::string prefix = "compute-task 'd' (kind=data): ";
  Task two = table;
  two.data.push_back(two.data.front());
  Task both = with_samples({{}}, {{1}});
  both.data = table.data;
  Task none;
  none.name = "d";
  // Samples are declared but hold no rows, which must reach the emptiness check instead of being
  // reported as missing.
  Task empty = with_samples({}, {});
  Task broken = table;
  broken.data.front().columns = "z";
  struct Case {
    const Task* task;
    std::string want;
  };
  // The cases point at the tasks above rather than copying them, so those must outlive the loop.
  const std::vector<Case> cases = {
      {&two, prefix + "<data> is invalid — data accepts exactly one <data> source, got 2"},
      {&both, prefix + "<data> is invalid — both inline <samples> and an external <data> source are declared; "
                       "declare exactly one"},
      {&none, prefix + "required <samples> is missing"},
      {&empty, prefix + "<samples> is invalid — no samples after collapse"},
      {&broken, prefix + "<data> is invalid — external data source: compute-task '" + path +
                    "' (kind=data): <data> is invalid — cols selector names column `z` which is not in the table "
                    "(columns: a, b, c)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = run(*c.task);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kivo_task::tasks::data
