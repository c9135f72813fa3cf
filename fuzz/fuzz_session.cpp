// The session's request reader: any input, read as the standard input of a
// session over a small steady model, is answered line by line without a
// crash, and every reply is one line of JSON.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common.hpp"
#include "kivo_cli/cmd_session.hpp"
#include "kivo_engine/session/test_models.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivo_fuzz::silence_diagnostics();
  std::istringstream in{std::string(kivo_fuzz::as_text(data, size))};
  std::ostringstream out;
  // A steady model keeps every request short: simulate and predict are
  // refused, solve is a few Newton steps.
  (void)kivo::cmd_session::serve(kivo_engine::session::test_models::square_root(), "Root", "<kivo/>", in, out);
  return 0;
}
