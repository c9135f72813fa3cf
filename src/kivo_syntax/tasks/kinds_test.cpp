// Tests of the compute-task kind names: exact lookup, the accepted-names text
// and the kind numbers the runners dispatch on.
#include "kivo_syntax/tasks/kinds.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_syntax/tasks/task.hpp"

namespace kivo_syntax::tasks {
namespace {

// Near misses make up most of the table: a different case, a blank before or after, another
// spelling and a mere prefix must find nothing.
TEST(TasksKinds, FromNameIsExact) {
  struct Case {
    std::string_view text;
    std::optional<TaskKind> want;
  };
  // The last row passes its length of 5 so that the NUL byte is part of the text. Built from the
  // literal alone, the view would end before the NUL, equal "data" and be found.
  const std::vector<Case> cases = {
      {"simulate", TaskKind::Simulate},
      {"data", TaskKind::Data},
      {"decision", TaskKind::Decision},
      {"Simulate", std::nullopt},
      {" simulate", std::nullopt},
      {"simulate ", std::nullopt},
      {"optimise", std::nullopt},
      {"", std::nullopt},
      {"sim", std::nullopt},
      {std::string_view("data\0", 5), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const std::optional<TaskKind> got = TaskKind::from_name(c.text);
    // Once both sides agree on having a value, reading the wanted one inside the branch below is
    // valid.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(static_cast<int>(*got), static_cast<int>(*c.want));
    }
  }
}

// Ties list position to kind number and back to the name, so reordering the enumerators or the
// name table alone fails here.
TEST(TasksKinds, NumbersNamesAndAcceptedList) {
  const std::vector<std::string_view> names = {"simulate",  "sensitivity", "estimation", "optimize",
                                               "control",   "surrogate",   "validation", "forecast",
                                               "data",      "decision"};
  ASSERT_EQ(names.size(), TaskKind::kCount);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::optional<TaskKind> k = TaskKind::from_name(names[i]);
    ASSERT_TRUE(k);
    EXPECT_EQ(static_cast<size_t>(*k), i);
    EXPECT_EQ(as_str(*k), names[i]);
  }
  EXPECT_EQ(TaskKind::accepted_names(),
            "simulate, sensitivity, estimation, optimize, control, surrogate, validation, "
            "forecast, data, decision");
}

// Values get no folding, unlike element and attribute names: "back-calc" and "Backcalc" are both
// unknown. Names that are found must also come back unchanged from as_str.
TEST(TasksKinds, AntiWindupFromNameIsExact) {
  struct Case {
    std::string_view text;
    std::optional<AntiWindup> want;
  };
  const std::vector<Case> cases = {
      {"none", AntiWindup::None},       {"conditional", AntiWindup::Conditional},
      {"backcalc", AntiWindup::Backcalc}, {"Backcalc", std::nullopt},
      {"back-calc", std::nullopt},      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const std::optional<AntiWindup> got = AntiWindup::from_name(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(static_cast<int>(*got), static_cast<int>(*c.want));
      EXPECT_EQ(as_str(*got), c.text);
    }
  }
}

}  // namespace
}  // namespace kivo_syntax::tasks
