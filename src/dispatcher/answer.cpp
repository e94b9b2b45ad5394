/*
 * Turns an HTTP response into a tool result by sorting its body into text, converted text or
 * binary. answerResult drives this: it parses the content type, lets readAnswer sort the body,
 * then hands text to successResult or apiErrorResult and the binary body of a 2xx answer to
 * binarySuccess. That function places small pictures and sounds directly in the result; other
 * bytes get a name from the headers or the operation and are saved or embedded. Names go through
 * safeFileName before they reach saveAnswer, which relies on that. The body moves out last, so its
 * size and digest are taken before.
 */
#include "dispatcher/answer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "common/charset.h"
#include "common/digest.h"
#include "common/media_type.h"
#include "common/text.h"
#include "common/utf8.h"

namespace dispatcher {

using common::MediaType;

namespace {

constexpr std::string_view kDefaultType = "application/octet-stream";

bool oneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (s == n) return true;
  }
  return false;
}

bool isPicture(std::string_view essence) {
  return oneOf(essence, {"image/png", "image/jpeg", "image/gif", "image/webp"});
}

// A control character: C0, DEL or C1.
bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The start of the character that would be cut at n.
std::size_t characterStart(std::string_view s, std::size_t n) {
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// name with "-<n>" before its extension (n > 1), the stem cut so that the whole stays
// within kMaxFileName bytes.
std::string numbered(std::string_view name, int n) {
  // An extension is kept whole when it is short; a longer one is cut as the stem is.
  constexpr std::size_t kLongestExtension = 16;
  // With "report.pdf" and n = 2, dot is 6 and the extension has 4 bytes, so the stem is "report",
  // room is 128 - 4 - 2 = 122 and the result is "report-2.pdf". A name whose only dot comes first,
  // such as ".profile", is all stem and takes the number at its end.
  const std::size_t dot = name.rfind('.');
  const std::size_t stemEnd =
      dot == std::string_view::npos || dot == 0 || name.size() - dot > kLongestExtension ? name.size() : dot;
  std::string_view stem = name.substr(0, stemEnd);
  const std::string_view ext = name.substr(stemEnd);
  const std::string suffix = n > 1 ? "-" + std::to_string(n) : std::string();
  // Compared before subtracting, because an unsigned difference below zero would wrap to a huge
  // room.
  const std::size_t room = kMaxFileName > ext.size() + suffix.size() ? kMaxFileName - ext.size() - suffix.size() : 0;
  // If room is 124 and a two-byte character fills bytes 123 and 124, the cut moves back to 123,
  // which keeps the name valid UTF-8.
  if (stem.size() > room) stem = stem.substr(0, characterStart(stem, room));
  std::string out(stem);
  out += suffix;
  out += ext;
  return out;
}

// The name an answer is saved and embedded under: the one it gives, or the
// operation's name, the digest's first 8 digits and the type's extension.
std::string answerFileName(const HttpResponse& resp, std::string_view essence, const Answering& answering,
                           std::string_view digest) {
  std::string name = dispositionName(resp.contentDisposition);
  if (!name.empty()) return name;
  std::string op(answering.operation);
  // safeFileName keeps only what follows the last separator, so separators are replaced first:
  // "pets/list" becomes "pets_list" instead of shrinking to "list".
  for (char& c : op) {
    if (c == '/' || c == '\\') c = '_';
  }
  std::string stem = safeFileName(op);
  if (stem.empty()) stem = "answer";
  stem += '-';
  stem += digest.substr(0, 8);
  stem += '.';
  stem += extensionFor(essence);
  // The stem was bounded before the digest digits and the extension were added, so the joined name
  // has to go through the length limit again.
  return safeFileName(stem);
}

// The embedded resource's URI: the name, percent-encoded, under the server's scheme.
std::string resourceURI(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "korvaxis-mcp://answers/";
  for (char c : name) {
    // The byte is made unsigned so that b >> 4 stays within 0 to 15; a negative char would index
    // outside kHex. The two bytes of "é" come out as "%C3%A9", a space as "%20".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[b >> 4];
      uri += kHex[b & 0x0F];
    }
  }
  return uri;
}

// "<media type>, <size> bytes": how every binary answer is named.
std::string describeBytes(std::string_view essence, const MediaType& declared, std::size_t size) {
  std::string t(essence);
  // Bytes of a textual type get here only after readAnswer refused them, so the note tells the
  // reader why text was treated as binary. With no declared charset it names UTF-8, the one
  // readAnswer tested: "text/plain (not valid UTF-8), 12,345 bytes".
  if (!declared.essence.empty() && common::isTextual(declared.essence)) {
    t += " (not valid ";
    t += declared.charset.empty() ? std::string("UTF-8") : declared.charset;
    t += ')';
  }
  t += ", ";
  t += groupedDigits(size);
  t += " bytes";
  return t;
}

// The answer's body moves into the content item that carries it.
common::ToolResult binarySuccess(HttpResponse& resp, const MediaType& type, const Answering& answering,
                                 const std::string& filesDir) {
  const std::string essence = type.essence.empty() ? std::string(kDefaultType) : type.essence;
  // Read before the moves below, which leave resp.body unspecified.
  const std::size_t size = resp.body.size();
  std::string text = "OK (" + resp.statusText + "): " + describeBytes(essence, type, size);
  const bool audio = answering.audio && essence.compare(0, 6, "audio/") == 0;
  // A sound also needs answering.audio; without it, it is handled as a file. A picture that fails
  // this test is over 5 MiB, hence over the embedding limit too, so further down it can be saved
  // but not embedded.
  if ((isPicture(essence) || audio) && size <= kMaxPictureBytes) {
    common::ToolResult r = common::ToolResult::ok(std::move(text));
    using Kind = common::ContentItem::Kind;
    r.more.push_back(common::ContentItem{audio ? Kind::kAudio : Kind::kImage, std::move(resp.body), essence, {}});
    return r;
  }
  // Hashed while resp.body is still whole. The digest goes into the text and, when the response
  // gives no usable name, its first 8 digits go into the file name.
  const std::string digest = common::sha256Hex(resp.body);
  text += ", SHA-256 ";
  text += digest;
  const std::string name = answerFileName(resp, essence, answering, digest);
  if (!filesDir.empty()) {
    auto saved = saveAnswer(filesDir, name, resp.body);
    if (saved.ok()) {
      text += "\nSaved to ";
      text += saved.value();
      // A saved answer carries only the path in its text; the bytes are not sent a second time.
      return common::ToolResult::ok(std::move(text));
    }
    // Not saved: embedded instead where it fits.
    text += "\n[Not saved: ";
    text += saved.error().message();
    text += ".]";
    // After a failed save the text already gives the reason, so a body too large to embed ends
    // here without the hint about KORVAXIS_FILES_DIR.
    if (size > kMaxEmbeddedBytes) return common::ToolResult::ok(std::move(text));
  } else if (size > kMaxEmbeddedBytes) {
    text += "\n[Not included: files embedded in an answer are limited to 1 MiB. With KORVAXIS_FILES_DIR set, "
            "answers like this one are saved there.]";
    return common::ToolResult::ok(std::move(text));
  }
  common::ToolResult r = common::ToolResult::ok(std::move(text));
  r.more.push_back(
      common::ContentItem{common::ContentItem::Kind::kResource, std::move(resp.body), essence, resourceURI(name)});
  return r;
}

}  // namespace

AnswerBytes readAnswer(const MediaType& type, const std::string& body, std::string& converted) {
  // A missing type does not settle the matter: such a body goes on to the UTF-8 check below and
  // counts as text when it passes.
  if (!type.essence.empty() && !common::isTextual(type.essence)) return AnswerBytes::kBinary;
  // UTF-8 holds ASCII, and servers often call UTF-8 text ASCII.
  std::string charset;
  // oneOf compares exactly, so the charset is lowered first and "UTF-8" matches "utf-8". The
  // conversion below still gets the name as it was declared.
  for (char c : type.charset) charset += common::asciiLower(c);
  if (type.essence.empty() || charset.empty() || oneOf(charset, {"utf-8", "utf8", "us-ascii", "ascii"})) {
    return common::validUTF8(body) ? AnswerBytes::kText : AnswerBytes::kBinary;
  }
  // The caller may use converted only on kConverted. Bytes that are invalid in a known charset are
  // binary at once, while an unknown charset name leaves the body to be judged as UTF-8.
  switch (common::toUTF8(body, type.charset, converted)) {
    case common::Converted::kDone:
      return AnswerBytes::kConverted;
    case common::Converted::kInvalid:
      return AnswerBytes::kBinary;
    case common::Converted::kUnknownCharset:
      break;
  }
  return common::validUTF8(body) ? AnswerBytes::kText : AnswerBytes::kBinary;
}

std::string dispositionName(std::string_view disposition) {
  std::string plain, extended;
  // Skips the disposition type, as in "attachment; filename=a.pdf". Without a ";" the position is
  // npos and the loop never runs, so both names stay empty.
  std::size_t i = disposition.find(';');
  while (i < disposition.size()) {
    ++i;
    common::HeaderParam p = common::readHeaderParam(disposition, i);
    if (p.name == "filename") {
      plain = std::move(p.value);
    } else if (p.name == "filename*") {
      // charset'language'percent-encoded bytes
      const std::size_t q1 = p.value.find('\'');
      // When the first quote is missing, q2 becomes npos as well, so the one test below covers
      // either missing quote. For "UTF-8''na%C3%AFve.txt" the charset is "UTF-8" and the decoded
      // bytes spell "naïve.txt".
      const std::size_t q2 = q1 == std::string::npos ? q1 : p.value.find('\'', q1 + 1);
      if (q2 == std::string::npos) continue;
      const std::string bytes = common::percentDecoded(std::string_view(p.value).substr(q2 + 1));
      const std::string charset = p.value.substr(0, q1);
      // UTF-8 bytes are taken unchecked here; safeFileName returns an empty name if they are
      // invalid, and the plain filename then takes over.
      if (common::asciiEqualFold(charset, "utf-8")) {
        extended = bytes;
      } else if (common::toUTF8(bytes, charset, extended) != common::Converted::kDone) {
        extended.clear();
      }
    }
  }
  std::string name = safeFileName(extended);
  // Both forms are gathered before the choice, so their order in the header does not matter.
  return name.empty() ? safeFileName(plain) : name;
}

std::string safeFileName(std::string_view name) {
  // Both separators count on every platform: "C:\docs\a.pdf" gives "a.pdf" and "../../x" gives
  // "x". A name that ends in a separator becomes empty.
  const std::size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  if (!common::validUTF8(name)) return {};
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const common::utf8::Rune r = common::utf8::decode(name, i);
    if (!isControl(r.cp)) out.append(name.substr(i, r.width));
    i += r.width;
  }
  // Trimmed after the control characters are gone, so one placed before a dot cannot keep that dot
  // at the front. A name of dots alone, such as "..", ends up empty.
  std::string_view kept = out;
  while (!kept.empty() && (kept.front() == '.' || kept.front() == ' ')) kept.remove_prefix(1);
  while (!kept.empty() && kept.back() == ' ') kept.remove_suffix(1);
  if (kept.empty()) return {};
  // The number 1 adds no suffix, so this call applies just the length limit.
  return numbered(kept, 1);
}

std::string_view extensionFor(std::string_view essence) {
  static constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
      {"application/gzip", "gz"},
      {"application/json", "json"},
      {"application/msword", "doc"},
      {"application/ogg", "ogg"},
      {"application/pdf", "pdf"},
      {"application/vnd.ms-excel", "xls"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
      {"application/x-gzip", "gz"},
      {"application/x-tar", "tar"},
      {"application/xml", "xml"},
      {"application/zip", "zip"},
      {"audio/aac", "aac"},
      {"audio/flac", "flac"},
      {"audio/mp4", "m4a"},
      {"audio/mpeg", "mp3"},
      {"audio/ogg", "ogg"},
      {"audio/wav", "wav"},
      {"audio/wave", "wav"},
      {"audio/webm", "weba"},
      {"audio/x-wav", "wav"},
      {"image/bmp", "bmp"},
      {"image/gif", "gif"},
      {"image/jpeg", "jpg"},
      {"image/png", "png"},
      {"image/svg+xml", "svg"},
      {"image/tiff", "tiff"},
      {"image/webp", "webp"},
      {"image/x-icon", "ico"},
      {"text/csv", "csv"},
      {"text/html", "html"},
      {"text/plain", "txt"},
      {"video/mp4", "mp4"},
      {"video/mpeg", "mpeg"},
      {"video/quicktime", "mov"},
      {"video/webm", "webm"},
  };
  // An exact comparison, so essence must be in lower case without parameters. The returned view
  // points at a string literal and stays valid after the call.
  for (const auto& [type, ext] : kExtensions) {
    if (type == essence) return ext;
  }
  return "bin";
}

std::string groupedDigits(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: 1234567 has 6 left
    // at i = 1 and 3 at i = 4, giving "1,234,567". The test i > 0 keeps "123" from starting with
    // one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

common::Result<std::string> saveAnswer(const std::string& dir, const std::string& name, std::string_view bytes) {
  constexpr int kMaxNumber = 1000;
  // Creating and removing both go through this descriptor, so they act on the same directory even
  // if its path is renamed meanwhile.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return common::Error("cannot open " + common::quote(dir) + ": " + std::strerror(errno));
  std::string error;
  for (int n = 1; n <= kMaxNumber && error.empty(); ++n) {
    const std::string candidate = numbered(name, n);
    // The name holds no "/", so the file is made right inside the directory; an
    // existing name, a symbolic link's included, is never opened.
    const int fd = ::openat(dirFd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      // A taken name leaves error empty and the loop tries the next number; any other failure sets
      // it, which ends the loop at its condition.
      if (errno != EEXIST) error = "cannot create " + common::quote(candidate) + ": " + std::strerror(errno);
      continue;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      // write may take fewer bytes than asked, so done advances by what it reports and the rest is
      // sent again. An empty body skips the loop and leaves an empty file.
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A return of 0 sets no errno, so EIO stands in for it.
        error = "cannot write " + common::quote(candidate) + ": " + std::strerror(w < 0 ? errno : EIO);
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    // Some file systems report a failed write only at close, so its result counts too, unless an
    // earlier error is already held.
    if (::close(fd) != 0 && error.empty()) {
      error = "cannot write " + common::quote(candidate) + ": " + std::strerror(errno);
    }
    // The partly written file is removed, so a failed save leaves no truncated answer under a
    // plausible name.
    if (!error.empty()) {
      ::unlinkat(dirFd, candidate.c_str(), 0);
      break;
    }
    ::close(dirFd);
    return dir + "/" + candidate;
  }
  ::close(dirFd);
  // An empty error here means that each of the 1000 candidates already existed.
  if (error.empty()) error = "every name from " + common::quote(name) + " to number " + std::to_string(kMaxNumber) + " is taken";
  return common::Error(std::move(error));
}

common::ToolResult answerResult(HttpResponse&& resp, const Answering& answering, const std::string& filesDir) {
  const bool success = resp.code >= 200 && resp.code <= 299;
  const MediaType type = common::parseMediaType(resp.contentType);
  std::string converted;
  AnswerBytes kind = AnswerBytes::kText;
  // Blank answers read as they always did, whatever their type.
  if (!common::trimSpace(resp.body).empty()) kind = readAnswer(type, resp.body, converted);
  if (kind != AnswerBytes::kBinary) {
    // The reference picks the converted text or the body as it came, without copying either.
    const std::string& body = kind == AnswerBytes::kConverted ? converted : resp.body;
    return success ? successResult(resp.statusText, resp.contentType, body) : apiErrorResult(resp.statusText, body);
  }
  if (success) return binarySuccess(resp, type, answering, filesDir);
  // A failure's bytes are only named: an error answer carries no files.
  const std::string essence = type.essence.empty() ? std::string(kDefaultType) : type.essence;
  return common::ToolResult::error("api error: " + resp.statusText + " \u2014 " +
                                   describeBytes(essence, type, resp.body.size()) + ", SHA-256 " +
                                   common::sha256Hex(resp.body));
}

}  // namespace dispatcher
