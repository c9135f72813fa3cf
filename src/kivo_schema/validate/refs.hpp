// References of the merged syntax tree to types, port types and models that
// nothing declares (F4), and implicitly synthesized foreign types (F4F).
#pragma once

#include <string_view>
#include <vector>

#include "kivo_schema/validate/report.hpp"

namespace kivo_syntax::ast {
struct Document;
}

namespace kivo_schema::validate {

void check_refs(const kivo_syntax::ast::Document& doc, const std::vector<std::string_view>& foreign_stubs,
                std::string_view file, std::vector<ValidationFinding>& findings, ValidationSummary& summary);

}  // namespace kivo_schema::validate
