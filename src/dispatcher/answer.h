// The answer of one call as a tool result, by what its bytes are: text (in its
// declared character set, brought to UTF-8), a picture, a sound, or any other file,
// which is saved to the files directory or embedded. Pure functions but saveAnswer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/media_type.h"
#include "common/result.h"
#include "common/tool_result.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/internal.h"

namespace dispatcher {

// Pictures and sounds up to this size go to the client as such; larger ones as files.
inline constexpr std::size_t kMaxPictureBytes = std::size_t{5} << 20;
// Without a files directory, other binary answers up to this size are embedded.
inline constexpr std::size_t kMaxEmbeddedBytes = std::size_t{1} << 20;
// The longest name a saved file takes, in bytes.
inline constexpr std::size_t kMaxFileName = 128;

// What the bytes of an answer are.
enum class AnswerBytes {
  kText,       // text as it stands: UTF-8 (or no type and valid UTF-8)
  kConverted,  // text in another declared character set; the UTF-8 form is given
  kBinary,     // not text, or not valid in its declared character set
};
AnswerBytes readAnswer(const common::MediaType& type, const std::string& body, std::string& converted);

// The file name an answer gives in its Content-Disposition (filename*, then filename),
// made safe by safeFileName; empty when it gives none that is usable.
std::string dispositionName(std::string_view disposition);

// name made safe to create inside a directory: its last path segment, without
// control characters, leading dots or white space, and at most kMaxFileName bytes
// (the extension kept where it can be), never cut inside a character. Empty when
// nothing usable is left or the name is not valid UTF-8.
std::string safeFileName(std::string_view name);

// The usual file extension of a media type, without the dot; "bin" for any other.
std::string_view extensionFor(std::string_view essence);

// n with its digits grouped by commas: 12,345.
std::string groupedDigits(std::size_t n);

// Creates name inside dir (never through a symbolic link, never over an existing
// file: "report-2.pdf", "report-3.pdf" … when taken) and writes bytes to it. Returns
// the path written.
common::Result<std::string> saveAnswer(const std::string& dir, const std::string& name, std::string_view bytes);

// The tool result of a response. filesDir is where binary answers are saved (empty:
// they are not).
// A picture's, sound's or embedded file's bytes move from resp into the result.
common::ToolResult answerResult(HttpResponse&& resp, const Answering& answering, const std::string& filesDir);

}  // namespace dispatcher
