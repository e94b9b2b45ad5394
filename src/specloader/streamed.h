// Reading a document into its records while its bytes arrive: the transfer's thread
// hands the bytes over (BodySink), and the reading thread runs the JSON fast path
// over them as far as they have come, so that the fetch and most of the reading
// overlap. The reading sees the bytes up to the last point between two tokens that
// has arrived, so that no token is cut in two. The bytes are still kept whole, in room of the announced length that never
// moves: whatever the fast path does not read to the end (YAML, a document the
// record builder declines, one that is not strict JSON) is then read from them exactly
// as Parse reads them, with the same result or error.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/result.h"
#include "specloader/document.h"
#include "specloader/specloader.h"

namespace specloader {

// Follows JSON bytes as they arrive, to tell where a window on them may end without
// cutting a token in two: after a structural character or white space outside
// strings. Strings are followed through their escapes. On bytes that are not strict
// JSON it may lose track, but only past the first fault, where any reading stops.
class TokenBoundaries {
 public:
  // The next bytes: how many of them lie before the last point between two tokens
  // (0 when there is none).
  std::size_t next(std::string_view bytes);

 private:
  bool inString_ = false;  // the bytes so far end inside a string
  bool escaped_ = false;   // and the next byte is escaped
};

// Thread contract: one transfer thread calls start, chunk and finish; one reading
// thread calls the rest. Destroy it only after both are done.
class StreamedReading : public BodySink {
 public:
  StreamedReading() = default;
  StreamedReading(const StreamedReading&) = delete;
  StreamedReading& operator=(const StreamedReading&) = delete;

  // The transfer's side. Without an announced length, or with bytes beyond it, the
  // bytes are only gathered and read once whole.
  void start(std::size_t announced) override;
  void chunk(std::string_view bytes) override;
  // No more bytes will come: complete when the transfer succeeded.
  void finish(bool complete);

  // The reading's side. Waits until the body begins or the transfer ends; returns
  // the announced length when the bytes are read as they arrive, else 0.
  std::size_t waitForStart();
  // Runs the fast path over the bytes as they arrive; returns when it has read them
  // all or declined, which may be before the transfer ends.
  void read();
  // Waits for finish; returns whether the transfer succeeded.
  bool waitForEnd();
  // Once read has returned: whether it read the whole document as the bytes arrived
  // (false where the whole bytes are read afterwards).
  bool readAsArrived() const { return read_; }
  // Work for the reading's idle time, set before the transfer starts: whenever the
  // reading has caught up with the bytes and would wait for more, it first hands
  // work, on its own thread, the bytes read so far (from the start; they stay where
  // they are), once for each time it catches up.
  void whileWaiting(std::function<void(std::string_view)> work) { idleWork_ = std::move(work); }
  // Once finish has been called: the bytes.
  const std::string& bytes() const { return body_; }
  // Once read has returned and the transfer has succeeded: Parse(std::move(bytes()),
  // beforeRelease, info), with the reading already done used where it stands.
  common::Result<std::vector<ToolSpec>> Parse(const std::function<void()>& beforeRelease, APIInfo* info);
  // Parse up to the specs, as specloader::Prepare.
  common::Result<PendingSpecs> Prepare(const std::function<void()>& beforeRelease, APIInfo* info);

 private:
  static const unsigned char* more(void* self, const unsigned char* end);
  // Waits for the body to begin; true when the reading then runs while it arrives.
  bool beginReading();

  common::Mutex mu_;
  common::CondVar cv_;
  bool started_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
  bool abandoned_ GUARDED_BY(mu_) = false;  // the bytes outgrew their room, or the transfer failed
  std::size_t visible_ GUARDED_BY(mu_) = 0;  // the bytes the reading may see
  bool waiting_ GUARDED_BY(mu_) = false;     // the reading waits for bytes
  bool reading_ GUARDED_BY(mu_) = false;     // the reading has begun on the bytes as they arrive
  bool done_ GUARDED_BY(mu_) = false;        // and is done with them
  bool complete_ GUARDED_BY(mu_) = false;    // finish: the transfer succeeded

  // Written by the transfer's thread alone; its room never moves while streaming_.
  std::string body_;
  // Set in start before started_ is published; cleared under mu_ when the bytes
  // outgrow their room.
  bool streaming_ = false;
  std::size_t announced_ = 0;
  const char* base_ = nullptr;  // the room's start, set with streaming_
  std::atomic<bool> stopped_{false};  // done_, read without the lock on every chunk
  std::function<void(std::string_view)> idleWork_;
  std::size_t idleAt_ GUARDED_BY(mu_) = 0;  // the bytes last handed to idleWork_
  std::size_t shown_ = 0;       // visible_ as last set by the transfer
  TokenBoundaries boundaries_;  // of the bytes so far

  // The reading's outcome.
  bool tried_ = false;          // the fast path ran over all the bytes that came
  bool read_ = false;           // and read the whole document
  bool builderDeclined_ = false;
  std::optional<document> doc_;
};

}  // namespace specloader
