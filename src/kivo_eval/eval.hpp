// kivo_eval: the expression evaluator, evaluation tapes and the evaluator
// registries.
#pragma once
