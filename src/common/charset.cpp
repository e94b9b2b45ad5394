#include "common/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <climits>
#include <memory>

#include "common/utf8.h"

namespace common {

bool validUTF8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8::validLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

namespace {

struct CloseConverter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

}  // namespace

Converted toUTF8(std::string_view bytes, std::string_view charset, std::string& out) {
  out.clear();
  if (bytes.size() > INT32_MAX / 2) return Converted::kInvalid;
  const std::string name(charset);
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, CloseConverter> conv(ucnv_open(name.c_str(), &err));
  if (U_FAILURE(err) || conv == nullptr) return Converted::kUnknownCharset;
  // Stop at the first sequence the character set does not define, rather than put
  // a substitute in its place: such a body is not text in that character set.
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return Converted::kUnknownCharset;

  const auto length = static_cast<int32_t>(bytes.size());
  // One byte gives at most one UTF-16 unit in nearly every character set; a longer
  // result is measured and converted again.
  std::u16string units(bytes.size() + 1, u'\0');
  int32_t n = ucnv_toUChars(conv.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(), length,
                            &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    err = U_ZERO_ERROR;
    ucnv_reset(conv.get());
    units.assign(static_cast<std::size_t>(n) + 1, u'\0');
    n = ucnv_toUChars(conv.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(), length, &err);
  }
  if (U_FAILURE(err)) return Converted::kInvalid;

  int32_t size = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &size, units.data(), n, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return Converted::kInvalid;
  out.resize(static_cast<std::size_t>(size));
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), size, &size, units.data(), n, &err);
  if (U_FAILURE(err)) {
    out.clear();
    return Converted::kInvalid;
  }
  return Converted::kDone;
}

}  // namespace common
