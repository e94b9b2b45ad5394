// JSON-RPC 2.0 framing for the serving layer: one message per line. Decoding a line
// into a request or a notification, the response lines, writing whole lines under one
// lock, and reading lines from a file descriptor.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/mutex.h"
#include "common/result.h"
#include "common/context.h"
#include "mcp/types.h"

namespace mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The error text of serving that ends by cancellation.
inline constexpr std::string_view kCanceled = "context canceled";

// One input line, decoded.
struct Message {
  enum class Kind {
    kRequest,       // id, method and params are set
    kNotification,  // method and params are set
    kNone,          // nothing to do: a response to nothing asked, or a notification without a method
    kError,         // reply is the error line to answer with
  };
  Kind kind = Kind::kNone;
  std::string id = "null";  // the request id as JSON text
  std::string method;
  common::Json params;
  std::string reply;
};

// One input line: a single message, or the members of a batch.
struct Incoming {
  bool batch = false;  // a non-empty array: every member is answered, in one array line
  std::vector<Message> messages;  // one unless batch
};

// Decodes one line. Not JSON: -32700 "Parse error"; not an object, or an id or a method
// of the wrong type: -32600 "Invalid Request"; a "jsonrpc" other than "2.0": -32600
// "Invalid JSON-RPC version" (answered for notifications too, with id null). A
// non-empty array is a batch, each member decoded as a message of its own; an empty
// array is one -32600 "Invalid Request".
Incoming decodeLine(std::string_view line);

// The response lines, without the line feed. id is JSON text.
std::string errorLine(std::string_view id, int code, std::string_view message);
std::string resultLine(std::string_view id, std::string_view result);
// The initialize result: the tools capability with list changes, the instructions
// when there are any, the negotiated version and the server's name and version.
std::string initializeResult(std::string_view protocolVersion, std::string_view name, std::string_view version,
                             std::string_view instructions);
// resultLine(id, <r as a call-tool result>): the text item, then r.more with their
// bytes in Base64. audio says whether the negotiated protocol version has audio items;
// without, an audio item is written as an embedded resource.
std::string toolResultLine(std::string_view id, const ToolResult& r, bool audio = false);

// Whether a protocol version has audio content items (2025-03-26 and later).
bool hasAudio(std::string_view protocolVersion);

// The outcome of a write of a response to a request handled on the reading thread: a
// failure is logged as "Error handling message: %v" and returned as "failed to write
// response: %w", which ends serving.
common::Result<void> replyOutcome(common::Result<void> written);

// Writes whole lines to one file descriptor, one line at a time, so that lines never
// interleave. A closed writer drops lines and reports success.
// Thread-safe: every method may be called from any thread.
class LineWriter {
 public:
  LineWriter() = default;
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes to fd from now on; the caller keeps fd open and ignores SIGPIPE.
  void open(int fd);
  // Drops every later line. A line being written finishes.
  void close();

  // Writes line and a line feed.
  common::Result<void> writeLine(std::string line);

  // Writes one line that fill builds while the lock is held, for lines too long to
  // hold whole: fill appends to buf and may hand what it holds so far to flush, which
  // writes it and leaves buf empty. The line feed is added after fill returns.
  using Flush = std::function<common::Result<void>(std::string& buf)>;
  using Fill = std::function<common::Result<void>(std::string& buf, const Flush& flush)>;
  common::Result<void> writeInPieces(const Fill& fill);

  // As writeLine and writeInPieces, for the response to a request handled on the
  // reading thread: a failure is logged as "Error handling message: %v" and returned
  // as "failed to write response: %w", which ends serving.
  common::Result<void> reply(std::string line);
  common::Result<void> replyInPieces(const Fill& fill);

  // Whether a write since open failed with EPIPE: the output's reader is gone.
  bool readerGone() const { return readerGone_.load(); }

 private:
  common::Result<void> put(int fd, std::string_view data);

  common::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  std::atomic<bool> closed_{false};  // read without the lock by writers about to wait for it
  std::atomic<bool> readerGone_{false};
};

// Reads lines from a file descriptor and hands each to a handler, in order.
// Thread-compatible: one thread reads; wake may be called from any thread.
class LineReader {
 public:
  LineReader();
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // False when the wake-up pipe could not be made; read cannot be interrupted then.
  bool ok() const { return wakeR_ >= 0; }

  // Makes a read blocked in read look at its context again.
  void wake();

  // Reads and hands lines (without their line feed) to handle until end of input
  // (success; an unterminated last line is dropped), cancellation of ctx (error
  // "context canceled"), a read error (logged as "Error reading input: %v" and
  // returned) or a failure of handle (returned).
  common::Result<void> read(int fd, const common::Context& ctx,
                            const std::function<common::Result<void>(std::string_view line)>& handle);

 private:
  int wakeR_ = -1;
  int wakeW_ = -1;
};

}  // namespace mcp
