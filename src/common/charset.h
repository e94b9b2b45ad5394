// Text in a declared character set, brought to UTF-8 (ICU's converters).
#pragma once

#include <string>
#include <string_view>

namespace common {

// Whether bytes are well-formed UTF-8 (no stray or truncated sequences, overlong
// forms, encoded surrogates or values above U+10FFFF).
bool validUTF8(std::string_view bytes);

enum class Converted {
  kDone,            // out holds the text as UTF-8
  kUnknownCharset,  // ICU knows no character set of that name
  kInvalid,         // the bytes are not valid in it (an illegal, unassigned or cut sequence)
};

// Converts bytes written in the character set named charset ("ISO-8859-1",
// "windows-1252", "Shift_JIS", any name or alias ICU knows) to UTF-8 in out.
Converted toUTF8(std::string_view bytes, std::string_view charset, std::string& out);

}  // namespace common
