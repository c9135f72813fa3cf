// Observation tables: one comma- or tab-separated text file read into named
// numeric columns, strictly (every problem ends the load with one error
// naming the file and the cause).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_task/tasks/errors.hpp"

namespace kivo_task::tasks::table {

// Every row holds one finite value per column; never empty.
struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<double>> rows;
};

// Reads the file at `path` (a regular file; relative to the working folder).
// `cols` selects columns by 1-based number or by name; `format` is "csv" or
// "tsv" in any letter case.
kivo_core::Result<Table, TaskError> load_table(const std::string& path, const std::optional<std::string>& cols,
                                               const std::optional<std::string>& format);
// The same on a text already read; `path` only names the table in errors
// and gives the extension.
kivo_core::Result<Table, TaskError> parse_table(std::string_view text, const std::string& path,
                                                const std::optional<std::string>& cols,
                                                const std::optional<std::string>& format);

// The fields of one line, quote-aware; at least one.
kivo_core::Result<std::vector<std::string>, TaskError> split_fields(std::string_view line, char delimiter,
                                                                    const std::string& path);

// The error of a table: InvalidField with the path as name, kind and field "data".
TaskError loud(const std::string& path, std::string reason);

}  // namespace kivo_task::tasks::table
