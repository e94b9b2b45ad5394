// Encoder round trip: a parsed value encodes to JSON that reads back to the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = common::parseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v.ok()) return 0;
  auto text = common::encodeJSON(v.value());
  if (!text.ok()) return 0;  // NaN or infinity cannot be written
  auto back = common::parseJSON(text.value());
  if (!back.ok()) __builtin_trap();
  auto again = common::encodeJSON(back.value());
  if (!again.ok() || again.value() != text.value()) __builtin_trap();
  if (!common::isValidJSON(text.value())) __builtin_trap();
  return 0;
}
