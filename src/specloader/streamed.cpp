// The document read while its bytes arrive (streamed.h).
#include "specloader/streamed.h"

#include <cstring>
#include <new>
#include <utility>

#include "common/json_lex.h"
#include "common/large_buffer.h"
#include "specloader/parse.h"
#include "specloader/record_builder.h"
#include "specloader/tree_reader.h"

namespace specloader {
namespace {

// Room taken at once for an announced length; a larger announcement is only gathered.
constexpr std::size_t kMaxStreamed = std::size_t{256} << 20;
// The bytes the reading is shown at a time while they arrive.
constexpr std::size_t kBatch = std::size_t{1} << 20;

// Outside strings, a byte after which no token goes on.
bool endsToken(char c) {
  switch (c) {
    case ',':
    case ':':
    case '{':
    case '}':
    case '[':
    case ']':
    case ' ':
    case '\t':
    case '\n':
    case '\r':
      return true;
    default:
      return false;
  }
}

}  // namespace

void StreamedReading::start(std::size_t announced) {
  if (announced > 0 && announced <= kMaxStreamed) {
    // Address space only: pages count once the bytes are written into them. Where
    // even that cannot be had, the bytes are gathered as they come.
    try {
      common::reserveLarge(body_, announced);
      base_ = body_.data();
      streaming_ = true;
      announced_ = announced;
    } catch (const std::bad_alloc&) {
    }
  }
  common::MutexLock lock(&mu_);
  started_ = true;
  cv_.SignalAll();
}

void StreamedReading::chunk(std::string_view bytes) {
  if (streaming_ && body_.size() + bytes.size() > body_.capacity()) {
    // More than announced: the room is about to move, so the reading stops first
    // and is done with it; the whole bytes are read once they are in.
    common::MutexLock lock(&mu_);
    abandoned_ = true;
    streaming_ = false;
    cv_.SignalAll();
    while (reading_ && !done_) cv_.Wait(&mu_);
  }
  const std::size_t before = body_.size();
  body_.append(bytes.data(), bytes.size());
  // Once the reading has stopped, the bytes are only gathered.
  if (!streaming_ || stopped_.load(std::memory_order_relaxed)) return;
  const std::size_t upTo = before + betweenTokens(bytes);
  // The reading is woken for a batch of bytes, not for every chunk: each wake-up
  // costs a switch between threads, which on a busy machine may wait for a core.
  if (upTo == before || upTo - shown_ < kBatch) return;
  shown_ = upTo;
  common::MutexLock lock(&mu_);
  visible_ = upTo;
  if (waiting_) cv_.SignalAll();
}

std::size_t StreamedReading::betweenTokens(std::string_view bytes) {
  // Strings are followed through their escapes; outside them, a structural character
  // or white space ends any token. On bytes that are not strict JSON the reading
  // fails before the point where this loses track, as it fails on the whole bytes.
  std::size_t safe = 0;
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
        ++p;
        continue;
      }
      // Sixteen bytes at a time through the plain runs that make most of a document.
      p = reinterpret_cast<const char*>(common::jsonlex::internal::skipPlain<true>(
          reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end)));
      if (p == end) break;
      if (*p == '"') {
        inString_ = false;
      } else if (*p == '\\') {
        escaped_ = true;
      }
      ++p;
      continue;
    }
    // Outside strings: up to the next opening quote, and the last structural character
    // or white space of that run, found from its end (runs between strings are short,
    // and most end in one).
    const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    const char* const runEnd = quote != nullptr ? quote : end;
    for (const char* q = runEnd; q > p; --q) {
      if (endsToken(q[-1])) {
        safe = static_cast<std::size_t>(q - bytes.data());
        break;
      }
    }
    if (quote == nullptr) break;
    inString_ = true;
    p = quote + 1;
  }
  return safe;
}

void StreamedReading::finish(bool complete) {
  common::MutexLock lock(&mu_);
  finished_ = true;
  started_ = true;
  complete_ = complete;
  if (complete) {
    visible_ = body_.size();
  } else {
    abandoned_ = true;
  }
  cv_.SignalAll();
}

std::size_t StreamedReading::waitForStart() {
  common::MutexLock lock(&mu_);
  while (!started_) cv_.Wait(&mu_);
  return streaming_ && !abandoned_ ? announced_ : 0;
}

bool StreamedReading::beginReading() {
  common::MutexLock lock(&mu_);
  while (!started_) cv_.Wait(&mu_);
  reading_ = streaming_ && !abandoned_;
  return reading_;
}

const unsigned char* StreamedReading::more(void* self, const unsigned char* end) {
  auto* r = static_cast<StreamedReading*>(self);
  const auto* base = reinterpret_cast<const unsigned char*>(r->base_);
  const std::size_t have = static_cast<std::size_t>(end - base);
  for (;;) {
    {
      common::MutexLock lock(&r->mu_);
      bool work = false;
      while (!r->abandoned_ && !r->finished_ && r->visible_ <= have) {
        if (r->idleWork_ && r->idleAt_ < have) {
          r->idleAt_ = have;
          work = true;
          break;
        }
        r->waiting_ = true;
        r->cv_.Wait(&r->mu_);
        r->waiting_ = false;
      }
      if (!work) {
        if (r->abandoned_ || r->visible_ <= have) return end;
        return base + r->visible_;
      }
    }
    // Without the lock, so that the bytes come on meanwhile.
    r->idleWork_(std::string_view(r->base_, have));
  }
}

void StreamedReading::read() {
  if (!beginReading()) return;
  RecordBuilder records;
  TreeReader direct(true, &records);
  // The window starts empty at the room's start, which stays put while streaming.
  // Done with the bytes however the reading ends, so that the transfer never waits
  // for it in vain.
  struct Done {
    StreamedReading* r;
    ~Done() {
      r->stopped_.store(true, std::memory_order_relaxed);
      common::MutexLock lock(&r->mu_);
      r->done_ = true;
      r->cv_.SignalAll();
    }
  };
  bool whole;
  {
    Done done{this};
    whole = direct.readJSON(std::string_view(base_, 0), &StreamedReading::more, this);
  }
  common::MutexLock lock(&mu_);
  if (abandoned_) return;  // cut short: the whole bytes decide
  tried_ = true;
  builderDeclined_ = records.declined();
  read_ = whole;
  if (whole) doc_.emplace(std::move(records.result()));
}

bool StreamedReading::waitForEnd() {
  common::MutexLock lock(&mu_);
  while (!finished_) cv_.Wait(&mu_);
  return complete_;
}

common::Result<PendingSpecs> StreamedReading::Prepare(const std::function<void()>& beforeRelease, APIInfo* info) {
  common::Result<document> decoded = read_ && doc_ ? common::Result<document>(std::move(*doc_))
                                     : tried_      ? decodeDocumentAfterFastRecords(body_, builderDeclined_)
                                                   : decodeDocument(body_);
  doc_.reset();
  if (beforeRelease) beforeRelease();
  std::string().swap(body_);
  if (!decoded) return decoded.error();
  if (info != nullptr) *info = apiInfo(decoded.value().Info);
  return PendingSpecs(std::move(decoded.value()));
}

common::Result<std::vector<ToolSpec>> StreamedReading::Parse(const std::function<void()>& beforeRelease,
                                                            APIInfo* info) {
  auto pending = Prepare(beforeRelease, info);
  if (!pending) return pending.error();
  return pending.value().Make();
}

}  // namespace specloader
