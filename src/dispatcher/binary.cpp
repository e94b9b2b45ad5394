// Binary arguments: their forms, the files directory's rules, the media type sent.
#include "dispatcher/binary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/http_text.h"
#include "common/text.h"
#include "dispatcher/serialize.h"

namespace dispatcher {

namespace {

// Refusals from Of and binaryType start with this, so the caller can tell which argument to
// change. appendTo stores the same prefix with a file for errors met later.
std::string argumentError(std::string_view name, std::string_view what) {
  std::string out = "argument ";
  out += common::quote(name);
  out += ": ";
  out += what;
  return out;
}

// The shift turns bytes into MiB and drops any fraction, so the limit reads exactly only while
// kMaxBinaryBytes is a whole number of MiB.
std::string overLimit(std::size_t size) {
  return std::to_string(size) + " bytes, over the " + std::to_string(kMaxBinaryBytes >> 20) + " MiB limit";
}

constexpr std::string_view kBase64Rule = "(standard or URL-safe alphabet, padding optional, no white space)";

// A media type's essence: lower case, parameters and blanks removed.
std::string essenceOf(std::string_view type) {
  // Without a ";" find gives npos and the whole text is kept. "Text/CSV; header=present" becomes
  // "text/csv".
  std::string out(common::trimSpace(type.substr(0, type.find(';'))));
  for (char& c : out) c = common::asciiLower(c);
  return out;
}

// "type/subtype" of tokens, parameters after ";" without control characters.
bool isMediaType(std::string_view type) {
  const std::string e = essenceOf(type);
  const std::size_t slash = e.find('/');
  if (slash == std::string::npos || !common::isToken(e.substr(0, slash)) || !common::isToken(e.substr(slash + 1))) {
    return false;
  }
  // The essence is checked as tokens above, but parameters get only this test. It keeps CR and LF
  // out of the type that is sent.
  return std::none_of(type.begin(), type.end(),
                      [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; });
}

// Whether an offered type (possibly a wildcard) covers the essence e.
bool covers(std::string_view offered, const std::string& e) {
  const std::string o = essenceOf(offered);
  if (o == e || o == "*/*") return true;
  return o.size() > 2 && o.compare(o.size() - 2, 2, "/*") == 0 && e.compare(0, o.size() - 1, o, 0, o.size() - 1) == 0;
}

// The file's base name: what follows the last "/".
std::string baseName(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

}  // namespace

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t BinaryValue::size() const {
  switch (kind_) {
    case Kind::kText:
      // owned_ is filled only for values that are not strings, whose text is built in Of; a string
      // argument uses text_.
      return owned_.empty() ? text_.size() : owned_.size();
    case Kind::kBase64: {
      std::size_t n = 0;
      // The result is not tested because Of sets kBase64 only after the same digits passed this
      // check.
      common::base64DecodedSize(text_, n);
      return n;
    }
    case Kind::kFile:
      break;
  }
  return size_;
}

void BinaryValue::appendTo(std::string& out, std::vector<BodyFile>& files) const {
  switch (kind_) {
    case Kind::kText:
      out += owned_.empty() ? text_ : std::string_view(owned_);
      return;
    case Kind::kBase64:
      common::appendBase64Decoded(out, text_);
      return;
    case Kind::kFile:
      // A file's bytes are not read here. The entry records where they belong, the current length
      // of out, and how many there are: with 120 bytes already in out, the file goes in at offset
      // 120, ahead of whatever is appended next.
      files.push_back({file_, out.size(), size_, argumentError(name_, "file " + common::quote(path_))});
      return;
  }
}

// Reads one argument in three shapes: a string, an object with "base64" or "file", or any other
// JSON value, which is sent as its text. Base64 is only measured here and decoded in appendTo; a
// file is opened here and its descriptor kept, so later steps use the file that was checked.
common::Result<BinaryValue> BinaryValue::Of(std::string_view name, const common::Json& value,
                                            const std::string& filesDir) {
  BinaryValue v;
  v.name_ = std::string(name);
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    v.text_ = s;
    // A data: URL whose data is Base64 stands for its decoded bytes; any other text
    // is the bytes themselves.
    const std::size_t comma = s.find(',');
    if (common::asciiStartsWithFold(s, "data:") && comma != std::string::npos) {
      std::string_view header = std::string_view(s).substr(5, comma - 5);
      constexpr std::string_view kMark = ";base64";
      // The length test guards the subtraction, which would wrap for a header shorter than the
      // mark. In "data:image/png;base64,AAAA" the comma is at 21, the header is "image/png;base64"
      // and its last 7 characters match. A data: URL without the mark is sent literally as text.
      if (header.size() >= kMark.size() && common::asciiEqualFold(header.substr(header.size() - kMark.size()), kMark)) {
        const std::string_view digits = std::string_view(s).substr(comma + 1);
        std::size_t size = 0;
        if (!common::base64DecodedSize(digits, size)) {
          return common::Error(argumentError(name, "the data: URL's Base64 is not valid " + std::string(kBase64Rule)));
        }
        // The limit applies to the decoded size, so longer Base64 text can pass, and an oversized
        // value is refused before anything is decoded.
        if (size > kMaxBinaryBytes) return common::Error(argumentError(name, "decodes to " + overLimit(size)));
        v.kind_ = Kind::kBase64;
        v.text_ = digits;
        // Parameters are dropped: "text/plain;charset=utf-8;base64" leaves "text/plain". With
        // nothing before the mark the type stays empty and binaryType chooses one.
        v.contentType_ = std::string(common::trimSpace(header.substr(0, header.find(';'))));
        return v;
      }
    }
    if (s.size() > kMaxBinaryBytes) return common::Error(argumentError(name, "is " + overLimit(s.size())));
    return v;
  }
  if (!value.is_object()) {
    v.owned_ = valueText(value);
    v.text_ = {};
    return v;
  }

  const common::Json *base64 = nullptr, *file = nullptr;
  for (const auto& [member, m] : value.items()) {
    // An unknown member is an error, so a misspelt "contenttype" is reported instead of being
    // silently ignored.
    if (member != "base64" && member != "file" && member != "filename" && member != "contentType") {
      return common::Error(argumentError(name, "unknown member " + common::quote(member) +
                                                   ": bytes are text, {\"base64\": …} or {\"file\": …}, with "
                                                   "optional \"filename\" and \"contentType\""));
    }
    if (!m.is_string()) return common::Error(argumentError(name, common::quote(member) + " must be a string"));
    if (member == "base64") base64 = &m;
    if (member == "file") file = &m;
    if (member == "filename") v.filename_ = m.get<std::string>();
    if (member == "contentType") v.contentType_ = m.get<std::string>();
  }
  // The two null tests are equal when both members are given or neither is, so one comparison
  // refuses both cases. It waits until after the loop because members may come in any order.
  if ((base64 == nullptr) == (file == nullptr)) {
    return common::Error(argumentError(name, "give either \"base64\" or \"file\""));
  }
  if (base64 != nullptr) {
    const std::string& digits = base64->get_ref<const std::string&>();
    std::size_t size = 0;
    if (!common::base64DecodedSize(digits, size)) {
      return common::Error(argumentError(name, "\"base64\" is not valid Base64 " + std::string(kBase64Rule)));
    }
    if (size > kMaxBinaryBytes) return common::Error(argumentError(name, "decodes to " + overLimit(size)));
    v.kind_ = Kind::kBase64;
    v.text_ = digits;
    return v;
  }

  // A file: inside the directory once every link is followed, a regular file, within
  // the bound. The path is judged as written first, so a name outside answers the same
  // whether or not it exists.
  v.path_ = file->get<std::string>();
  const std::string shown = "file " + common::quote(v.path_);
  if (filesDir.empty()) {
    return common::Error(argumentError(
        name, "reading a file needs KORVAXIS_FILES_DIR, the directory files may be read from; it is not set"));
  }
  if (v.path_.empty() || v.path_.find('\0') != std::string::npos) {
    return common::Error(argumentError(name, shown + " is no path"));
  }
  // The closing slash makes the prefix test stop at a directory boundary: with "/srv/files", the
  // path "/srv/files-old/a" does not count as inside.
  const std::string inside = filesDir.back() == '/' ? filesDir : filesDir + "/";
  auto within = [&](const std::string& path) {
    return path == filesDir || path.compare(0, inside.size(), inside) == 0;
  };
  // An absolute path is kept as written and must itself lie in the directory; a relative one is
  // taken from the directory, not from the process's working directory.
  const std::string joined = v.path_.front() == '/' ? v.path_ : inside + v.path_;
  if (!within(std::filesystem::path(joined).lexically_normal().string())) {
    return common::Error(argumentError(name, shown + " is outside KORVAXIS_FILES_DIR"));
  }
  // With a null buffer realpath allocates the result by malloc, hence the free deleter.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(joined.c_str(), nullptr), &std::free);
  if (real == nullptr) {
    return common::Error(argumentError(name, shown + " cannot be read: " + std::strerror(errno)));
  }
  const std::string resolved(real.get());
  // The resolved path is compared with filesDir as given, so filesDir has to be free of links
  // itself, or files inside it would be refused.
  if (!within(resolved)) return common::Error(argumentError(name, shown + " is outside KORVAXIS_FILES_DIR"));
  // Without blocking on a FIFO, and without following a link put in place since.
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return common::Error(argumentError(name, shown + " cannot be read: " + std::strerror(errno)));
  // Owned from here on, so each error return below closes the descriptor.
  v.file_ = std::make_shared<const OpenFile>(fd);
  // What was opened, by the kernel's account: a directory on the way swapped for a link
  // after realpath must not take the file out of the directory.
  const std::string fdLink = "/proc/self/fd/" + std::to_string(fd);
  std::string opened(4096, '\0');
  const ssize_t n = ::readlink(fdLink.c_str(), opened.data(), opened.size());
  if (n > 0 && static_cast<std::size_t>(n) < opened.size()) {
    // readlink writes no closing NUL, so the length it returns sets the end of the string.
    opened.resize(static_cast<std::size_t>(n));
    if (!within(opened)) return common::Error(argumentError(name, shown + " is outside KORVAXIS_FILES_DIR"));
  }
  struct stat st {};
  // Asked of the descriptor, not the path, so type and size belong to the file that was opened. A
  // FIFO, which O_NONBLOCK lets open at once, and the directory itself are refused by the test for
  // a regular file.
  if (::fstat(fd, &st) != 0) {
    return common::Error(argumentError(name, shown + " cannot be read: " + std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return common::Error(argumentError(name, shown + " is not a regular file"));
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > kMaxBinaryBytes) return common::Error(argumentError(name, shown + " is " + overLimit(size)));
  v.kind_ = Kind::kFile;
  v.size_ = size;
  // A "filename" member wins. Otherwise the name comes from the path as written, not as resolved,
  // so a link "latest.pdf" is sent under that name.
  if (v.filename_.empty()) v.filename_ = baseName(v.path_);
  return v;
}

// Chooses the type to send: the given one where the declaration allows it, else the first concrete
// type offered, else a concrete declared one, else application/octet-stream.
common::Result<std::string> binaryType(std::string_view name, const std::string& given, std::string_view declared,
                                       const std::vector<std::string>& offered) {
  if (!given.empty()) {
    if (!isMediaType(given)) {
      return common::Error(argumentError(name, "content type " + common::quote(given) + " is not a media type"));
    }
    const std::string e = essenceOf(given);
    if (declared.empty() ||
        std::any_of(offered.begin(), offered.end(), [&](const std::string& o) { return covers(o, e); })) {
      // Only the essence was matched, but the type is returned with its parameters.
      return std::string(common::trimSpace(given));
    }
  }
  if (declared.empty()) return std::string("application/octet-stream");
  for (const std::string& o : offered) {
    if (o.find('*') == std::string::npos) return std::string(common::trimSpace(o));
  }
  if (offered.empty() && declared.find('*') == std::string_view::npos) return std::string(common::trimSpace(declared));
  return std::string("application/octet-stream");
}

}  // namespace dispatcher
