// Reader of a model's `schedule` sections: the steps of a transient run.
#pragma once

#include <vector>

#include "kivo_core/init_schedule.hpp"
#include "kivo_core/result.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::model {

using kivo_core::Result;
using xml::Node;

// One `schedule` element: the steps of its `sequence` children, in order,
// appended to `steps`. Reset and stop steps are stamped with the running
// schedule time of this section (the sum of the durations and time limits
// read before them); a `call` labels the next integration step. A
// `continueFor` time that is present but not a non-negative number is
// refused instead of being read as 0. On failure `steps` may hold part of
// the section and the caller discards the model.
Result<void, ParseError> read_schedule(Node section, std::vector<kivo_core::ScheduleStep>& steps);

}  // namespace kivo_syntax::parser::model
