#include "mcp/jsonrpc.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/json_lex.h"
#include "common/large_buffer.h"
#include "common/log.h"
#include "common/text.h"

namespace mcp {
namespace {

using common::Error;
using common::Json;
using common::Result;

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kKeepReadCapacity = 1024 * 1024;  // larger read buffers are shrunk after use

std::string errText(int e) { return std::generic_category().message(e); }

void drainFd(int fd) {
  char b[256];
  while (::read(fd, b, sizeof b) > 0) {
  }
}

// Writes all of data, waiting out EINTR, partial writes and a non-blocking fd.
// err receives the errno of a failed write.
Result<void> writeAll(int fd, std::string_view data, int* err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    *err = errno;
    return Error("write: " + errText(*err));
  }
  return {};
}

Message errorMessage(std::string_view id, int code, std::string_view text) {
  Message m;
  m.kind = Message::Kind::kError;
  m.reply = errorLine(id, code, text);
  return m;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpace(*p)) ++p;
  return p;
}

const char* afterString(const char* p, const char* end) {
  const auto* q = common::jsonlex::closingQuote(reinterpret_cast<const unsigned char*>(p + 1),
                                                reinterpret_cast<const unsigned char*>(end));
  const char* close = reinterpret_cast<const char*>(q);
  return close == end ? end : close + 1;
}

// The end of the value that starts at p, in text known to be valid JSON.
const char* skipValue(const char* p, const char* end) {
  if (*p == '"') return afterString(p, end);
  if (*p != '{' && *p != '[') {
    while (p < end && !isSpace(*p) && *p != ',' && *p != ']' && *p != '}') ++p;
    return p;
  }
  std::size_t depth = 0;
  while (p < end) {
    const char c = *p;
    if (c == '"') {
      p = afterString(p, end);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return p + 1;
    ++p;
  }
  return end;
}

// The elements of the array text, each trimmed; text is valid JSON.
std::vector<std::string_view> elementTexts(std::string_view text) {
  std::vector<std::string_view> out;
  const char* end = text.data() + text.size();
  const char* p = skipSpace(text.data(), end);
  if (p == end || *p != '[') return out;
  for (p = skipSpace(p + 1, end); p < end && *p != ']'; p = skipSpace(p, end)) {
    const char* v = skipValue(p, end);
    out.emplace_back(p, static_cast<std::size_t>(v - p));
    p = skipSpace(v, end);
    if (p < end && *p == ',') ++p;
  }
  return out;
}

// The text of the object's last member named name (the one the reader keeps); text
// is a valid JSON object.
std::string_view memberText(std::string_view text, std::string_view name) {
  std::string_view found;
  const char* end = text.data() + text.size();
  const char* p = skipSpace(text.data(), end);
  if (p == end || *p != '{') return found;
  std::string buf;
  for (p = skipSpace(p + 1, end); p < end && *p == '"'; p = skipSpace(p, end)) {
    auto* q = reinterpret_cast<const unsigned char*>(p);
    std::string_view key;
    if (common::jsonlex::scanString<common::jsonlex::Unicode::kReplace>(
            q, reinterpret_cast<const unsigned char*>(end), &buf, key) != common::jsonlex::StringError::kNone) {
      return {};
    }
    p = skipSpace(reinterpret_cast<const char*>(q), end);
    if (p == end || *p != ':') return {};
    p = skipSpace(p + 1, end);
    const char* v = skipValue(p, end);
    if (key == name) found = std::string_view(p, static_cast<std::size_t>(v - p));
    p = skipSpace(v, end);
    if (p < end && *p == ',') ++p;
  }
  return found;
}

// text is the message's own JSON text, which a number id is echoed from: a fraction
// or an exponent written back from a double could come out with other digits.
Message decodeMessage(Json& msg, std::string_view text) {
  if (!msg.is_object()) return errorMessage("null", kInvalidRequest, "Invalid Request");

  Message out;
  auto idIt = msg.find("id");
  const bool hasId = idIt != msg.end();
  if (hasId) {
    if (!(idIt->is_string() || idIt->is_number() || idIt->is_null() || common::isNumberText(*idIt))) {
      return errorMessage("null", kInvalidRequest, "Invalid Request");
    }
    if (idIt->is_number_float()) {
      out.id = std::string(memberText(text, "id"));
    } else {
      auto enc = common::encodeJSON(*idIt);
      if (!enc.ok()) return errorMessage("null", kInvalidRequest, "Invalid Request");
      out.id = std::move(enc).value();
    }
    if (out.id.empty()) return errorMessage("null", kInvalidRequest, "Invalid Request");
  }

  auto ver = msg.find("jsonrpc");
  if (ver == msg.end() || !ver->is_string() || ver->get_ref<const std::string&>() != "2.0") {
    return errorMessage(out.id, kInvalidRequest, "Invalid JSON-RPC version");
  }

  auto m = msg.find("method");
  if (auto p = msg.find("params"); p != msg.end()) out.params = std::move(*p);

  if (!hasId) {
    if (m != msg.end() && m->is_string()) {
      out.kind = Message::Kind::kNotification;
      out.method = m->get_ref<const std::string&>();
      // A cancellation names its call by the id's text, as the call was filed.
      if (out.method == "notifications/cancelled" && out.params.is_object()) {
        auto rid = out.params.find("requestId");
        if (rid != out.params.end() && rid->is_number_float()) {
          const std::string_view raw = memberText(memberText(text, "params"), "requestId");
          if (!raw.empty()) *rid = common::numberText(raw);
        }
      }
    }
    return out;
  }
  if (m == msg.end()) {
    // A response to nothing this server asked; nothing to answer.
    if (msg.contains("result") || msg.contains("error")) return out;
    return errorMessage(out.id, kInvalidRequest, "Invalid Request");
  }
  if (!m->is_string()) return errorMessage(out.id, kInvalidRequest, "Invalid Request");
  out.kind = Message::Kind::kRequest;
  out.method = m->get_ref<const std::string&>();
  return out;
}

}  // namespace

Incoming decodeLine(std::string_view line) {
  Incoming in;
  // Numbers no value type keeps whole (ids such as 18446744073709551617 or 1e400,
  // long integer arguments) are held as their text.
  auto parsed = common::parseJSON(line, common::kMaxJSONDepth, common::Numbers::kKeepText);
  if (!parsed.ok()) {
    in.messages.push_back(errorMessage("null", kParseError, "Parse error"));
    return in;
  }
  Json& v = parsed.value();
  if (v.is_array() && !v.empty()) {
    in.batch = true;
    auto& members = v.get_ref<Json::array_t&>();
    // Member texts are needed only to echo an id written as a fraction or exponent.
    std::vector<std::string_view> texts;
    for (const Json& m : members) {
      if (m.is_object()) {
        auto id = m.find("id");
        if (id != m.end() && id->is_number_float()) {
          texts = elementTexts(line);
          break;
        }
      }
    }
    in.messages.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      in.messages.push_back(decodeMessage(members[i], i < texts.size() ? texts[i] : std::string_view()));
    }
    return in;
  }
  in.messages.push_back(decodeMessage(v, line));
  return in;
}

Result<void> replyOutcome(Result<void> written) {
  if (written.ok()) return written;
  Error e = written.error().wrap("failed to write response");
  common::logLine("Error handling message: " + e.message());
  return e;
}

std::string errorLine(std::string_view id, int code, std::string_view message) {
  std::string s = R"({"error":{"code":)";
  s += std::to_string(code);
  s += R"(,"message":)";
  common::encodeJSONString(s, message);
  s += R"(},"id":)";
  s += id;
  s += R"(,"jsonrpc":"2.0"})";
  return s;
}

std::string resultLine(std::string_view id, std::string_view result) {
  std::string s = R"({"id":)";
  s += id;
  s += R"(,"jsonrpc":"2.0","result":)";
  s += result;
  s += '}';
  return s;
}

std::string initializeResult(std::string_view protocolVersion, std::string_view name, std::string_view version,
                             std::string_view instructions) {
  std::string r = R"({"capabilities":{"tools":{"listChanged":true}},)";
  if (!instructions.empty()) {
    r += R"("instructions":)";
    common::encodeJSONString(r, instructions);
    r += ',';
  }
  r += R"("protocolVersion":)";
  common::encodeJSONString(r, protocolVersion);
  r += R"(,"serverInfo":{"name":)";
  common::encodeJSONString(r, name);
  r += R"(,"version":)";
  common::encodeJSONString(r, version);
  r += "}}";
  return r;
}

// Written into one string: a describe answer can run to megabytes; building it in
// place, with room for escapes reserved up front, spares two copies of it and the
// page faults of their growth.
std::string toolResultLine(std::string_view id, const ToolResult& r, bool audio) {
  std::size_t room = r.text.size() + r.text.size() / 4 + id.size() + 96;
  for (const common::ContentItem& item : r.more) {
    room += (item.bytes.size() + 2) / 3 * 4 + item.mimeType.size() + item.uri.size() * 2 + 96;
  }
  std::string s;
  common::reserveLarge(s, room);
  s += R"({"id":)";
  s += id;
  s += R"(,"jsonrpc":"2.0","result":{"content":[{"text":)";
  common::encodeJSONString(s, r.text);
  s += R"(,"type":"text"})";
  for (const common::ContentItem& item : r.more) {
    using Kind = common::ContentItem::Kind;
    if (item.kind == Kind::kResource || (item.kind == Kind::kAudio && !audio)) {
      s += R"(,{"resource":{"blob":")";
      common::appendBase64(s, item.bytes);
      s += R"(","mimeType":)";
      common::encodeJSONString(s, item.mimeType);
      s += R"(,"uri":)";
      common::encodeJSONString(s, item.uri.empty() ? std::string_view("korvaxis-mcp://answer") : item.uri);
      s += R"(},"type":"resource"})";
      continue;
    }
    s += R"(,{"data":")";
    common::appendBase64(s, item.bytes);
    s += R"(","mimeType":)";
    common::encodeJSONString(s, item.mimeType);
    s += item.kind == Kind::kAudio ? R"(,"type":"audio"})" : R"(,"type":"image"})";
  }
  s += ']';
  if (r.isError) s += R"(,"isError":true)";
  s += "}}";
  return s;
}

bool hasAudio(std::string_view protocolVersion) { return protocolVersion >= "2025-03-26"; }

// ---- LineWriter ----

void LineWriter::open(int fd) {
  {
    common::MutexLock l(&mu_);
    fd_ = fd;
  }
  closed_ = false;
  readerGone_ = false;
}

// Does not take the lock: a writer blocked on a client that does not read holds it.
void LineWriter::close() { closed_ = true; }

// The line feed goes in place where the line has room for it; a line that fills its
// room exactly is written in two parts rather than copied into more memory.
Result<void> LineWriter::writeLine(std::string line) {
  const bool inPlace = line.size() < line.capacity();
  if (inPlace) line += '\n';
  common::MutexLock l(&mu_);
  if (closed_.load()) return {};
  auto w = put(fd_, line);
  if (!w.ok() || inPlace) return w;
  return put(fd_, "\n");
}

Result<void> LineWriter::writeInPieces(const Fill& fill) {
  common::MutexLock l(&mu_);
  if (closed_.load()) return {};
  const int fd = fd_;
  const Flush flush = [this, fd](std::string& buf) {
    auto w = put(fd, buf);
    buf.clear();
    return w;
  };
  std::string buf;
  auto w = fill(buf, flush);
  if (!w.ok()) return w;
  buf += '\n';
  return put(fd, buf);
}

Result<void> LineWriter::put(int fd, std::string_view data) {
  int err = 0;
  auto w = writeAll(fd, data, &err);
  if (err == EPIPE) readerGone_ = true;
  return w;
}

Result<void> LineWriter::reply(std::string line) { return replyOutcome(writeLine(std::move(line))); }

Result<void> LineWriter::replyInPieces(const Fill& fill) { return replyOutcome(writeInPieces(fill)); }

// ---- LineReader ----

LineReader::LineReader() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeR_ = p[0];
    wakeW_ = p[1];
  }
}

LineReader::~LineReader() {
  for (int fd : {wakeR_, wakeW_}) {
    if (fd >= 0) ::close(fd);
  }
}

void LineReader::wake() {
  if (wakeW_ >= 0) (void)!::write(wakeW_, "x", 1);
}

Result<void> LineReader::read(int fd, const common::Context& ctx,
                              const std::function<Result<void>(std::string_view line)>& handle) {
  auto readError = [](int e) -> Result<void> {
    std::string msg = "read: " + errText(e);
    common::logLine("Error reading input: " + msg);
    return Error(msg);
  };
  if (fd < 0) return readError(EBADF);  // poll would skip it and wait forever
  drainFd(wakeR_);
  std::string buf;
  std::size_t scan = 0;  // buf[0, scan) holds no line feed
  for (;;) {
    if (ctx.cancelled()) return Error(std::string(kCanceled));
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeR_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return readError(errno);
    }
    if (fds[1].revents != 0) {
      drainFd(wakeR_);
      continue;
    }
    if (fds[0].revents & POLLNVAL) return readError(EBADF);
    if (fds[0].revents == 0) continue;

    const std::size_t old = buf.size();
    buf.resize(old + kReadChunk);
    ssize_t got = ::read(fd, buf.data() + old, kReadChunk);
    if (got < 0) {
      buf.resize(old);
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return readError(errno);
    }
    buf.resize(old + static_cast<std::size_t>(got));
    if (got == 0) return {};  // end of input; an unterminated last line is dropped

    std::size_t start = 0;
    for (;;) {
      const void* nl = std::memchr(buf.data() + scan, '\n', buf.size() - scan);
      if (nl == nullptr) break;
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
      auto r = handle(std::string_view(buf.data() + start, end - start));
      if (!r.ok()) return r;
      start = scan = end + 1;
      if (ctx.cancelled()) return Error(std::string(kCanceled));
    }
    if (start > 0) buf.erase(0, start);
    scan = buf.size();
    // A long line grew the buffer; give that memory back once the line is handled
    // rather than holding it for the rest of the session.
    if (buf.capacity() > kKeepReadCapacity && buf.size() <= kKeepReadCapacity / 2) buf.shrink_to_fit();
  }
}

}  // namespace mcp
