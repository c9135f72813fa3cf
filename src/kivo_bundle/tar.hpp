// The ustar layer of bundle archives: a writer whose headers carry only
// fixed fields (mode, owner, time), so equal members give equal bytes, and a
// reader of regular-file members.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"

namespace kivo_bundle::tar {

// One member handed to the writer; it borrows the path and the bytes.
struct Entry {
  std::string_view path;
  std::string_view data;
};

// A member as read back: its owned path, and its bytes as a view into the
// archive text given to the reader, which must outlive it.
using Member = std::pair<std::string, std::string_view>;

// The members in the given order, each a 512-byte header, its data and
// zero padding, then two zero blocks. Fails on a path that does not fit the
// name and prefix fields, or a member of 8 GiB or more.
kivo_core::Result<std::string, kivo_core::Error> write_tar(const std::vector<Entry>& entries);

// The regular-file members in archive order; other entry types are skipped.
// No member's bytes are copied.
kivo_core::Result<std::vector<Member>, kivo_core::Error> read_tar(std::string_view bytes);

// A fixed-width header field as text: up to its first zero byte, invalid
// UTF-8 replaced, Unicode white space trimmed at both ends.
std::string cstr(std::string_view field);

}  // namespace kivo_bundle::tar
