// Arguments that hold bytes (a whole binary body, a binary multipart part): text as
// its UTF-8 bytes, {"base64": …}, a data: URL, or {"file": …} inside the files
// directory. Every check runs before a byte is written, so a refused argument sends
// nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace dispatcher {

// The most bytes one binary argument may hold (decoded, or the file's size).
inline constexpr std::size_t kMaxBinaryBytes = std::size_t{64} << 20;

// An open file, closed when it goes.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A file whose bytes join a request body while it is sent: size bytes from the
// file's start, placed before the byte at of the body's text. what names it in an
// error ("argument \"logo\": file \"logo.png\"").
struct BodyFile {
  std::shared_ptr<const OpenFile> file;
  std::size_t at = 0;
  std::size_t size = 0;
  std::string what;
};

// One binary argument, checked and ready to write. A file is open; its bytes are not
// read here but while the body is sent (BodyFile).
class BinaryValue {
 public:
  // The file name the argument gives ("filename", else a file's base name); "" for none.
  const std::string& filename() const { return filename_; }
  // The media type the argument gives ("contentType", else a data: URL's); "" for none.
  const std::string& contentType() const { return contentType_; }
  // How many bytes the argument holds; whether they come from a file.
  std::size_t size() const;
  bool fromFile() const { return kind_ == Kind::kFile; }
  // Appends the bytes to out; a file's go into files, at the end of out as it stands.
  void appendTo(std::string& out, std::vector<BodyFile>& files) const;

  // Checks value, the argument name holds. filesDir is KORVAXIS_FILES_DIR ("" when
  // unset: {"file": …} is refused). Errors name the argument.
  static common::Result<BinaryValue> Of(std::string_view name, const common::Json& value, const std::string& filesDir);

 private:
  enum class Kind { kText, kBase64, kFile };
  Kind kind_ = Kind::kText;
  std::string name_;
  std::string_view text_;                 // kText: the bytes; kBase64: the digits (both into the argument)
  std::string owned_;                     // kText of a value that is no string: its text form
  std::string path_;                      // kFile: as the argument gives it
  std::shared_ptr<const OpenFile> file_;  // kFile
  std::size_t size_ = 0;                  // kFile: as found when it was opened
  std::string filename_;
  std::string contentType_;
};

// The media type a binary argument goes as: given (from the argument) when declared
// allows it (one of offered, or a wildcard among them covers it, or declared is
// empty), else declared, where a wildcard or a list of types gives its first type, or
// application/octet-stream. Fails when given is not a media type.
common::Result<std::string> binaryType(std::string_view name, const std::string& given, std::string_view declared,
                                       const std::vector<std::string>& offered);

}  // namespace dispatcher
