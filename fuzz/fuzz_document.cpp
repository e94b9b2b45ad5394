// Parse of an OpenAPI document (JSON or YAML): any bytes give specs or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "specloader/specloader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = specloader::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.ok()) {
    for (const auto& s : r.value()) {
      // Every input schema is one JSON object.
      const std::string text = specloader::InputSchemaText(s);
      if (text.empty() || text.front() != '{') __builtin_trap();
    }
  }
  return 0;
}
