// prettyJSON and compactJSON: never crash; on valid JSON, re-indenting and compacting
// again gives back the compact text, and the pretty text is valid JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string pretty = common::prettyJSON(in);
  std::string compact = common::compactJSON(in);
  if (common::isValidJSON(in)) {
    if (!common::isValidJSON(pretty)) __builtin_trap();
    if (common::compactJSON(pretty) != compact) __builtin_trap();
    if (common::prettyJSON(compact).find_first_not_of(" \t\r\n") != 0) __builtin_trap();
  } else {
    if (pretty != in || compact != in) __builtin_trap();
  }
  return 0;
}
