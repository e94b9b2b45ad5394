// Argument coercion: the input is a schema text, a NUL byte, then an arguments JSON text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "facade/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cut = in.find('\0');
  std::string_view schema = in.substr(0, cut);
  std::string_view argsText = cut == std::string_view::npos ? std::string_view("{}") : in.substr(cut + 1);
  auto args = common::parseJSON(argsText);
  if (!args.ok() || !args.value().is_object()) return 0;
  common::argumentNumbers(args.value());
  const std::size_t members = args.value().size();
  common::Json out = facade::coerce(std::move(args).value(), schema);
  // Coercion keeps every member the client sent.
  if (!out.is_object() || out.size() != members) __builtin_trap();
  return 0;
}
