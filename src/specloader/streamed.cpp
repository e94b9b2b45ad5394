// The document read while its bytes arrive (streamed.h).
#include "specloader/streamed.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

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

#if !defined(__SSE2__)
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
#endif

#if defined(__SSE2__)
// Of 64 bytes: bit i set where byte i is a quote, a backslash, or a byte that ends a
// token outside strings.
struct BlockMasks {
  std::uint64_t quotes = 0, backslashes = 0, ends = 0;
};

BlockMasks classify(const unsigned char* p) {
  BlockMasks m;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    auto eq = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    // '[' and ']' are '{' and '}' but for the bit 0x20.
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i brackets = _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')),
                                          _mm_cmpeq_epi8(folded, _mm_set1_epi8('}')));
    const __m128i space = _mm_or_si128(_mm_or_si128(eq(' '), eq('\n')), _mm_or_si128(eq('\t'), eq('\r')));
    const __m128i ends = _mm_or_si128(_mm_or_si128(eq(','), eq(':')), _mm_or_si128(brackets, space));
    const int shift = 16 * i;
    m.quotes |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(eq('"')))) << shift;
    m.backslashes |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(eq('\\')))) << shift;
    m.ends |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(ends))) << shift;
  }
  return m;
}

// Bit i set where an odd run of backslashes ends just before byte i: the bytes that
// are escaped. escaped (in and out) carries whether the block's first byte is.
std::uint64_t escapedBytes(std::uint64_t backslashes, bool& escaped) {
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;
  const std::uint64_t in = escaped ? 1 : 0;
  backslashes &= ~in;  // an escaped backslash starts no run
  const std::uint64_t follows = (backslashes << 1) | in;
  const std::uint64_t oddStarts = backslashes & ~kEven & ~follows;
  std::uint64_t evenStarts = 0;
  escaped = __builtin_add_overflow(oddStarts, backslashes, &evenStarts);
  return (kEven ^ (evenStarts << 1)) & follows;
}

// Bit i set where an odd number of the set bits lie at or before i.
std::uint64_t prefixXor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}
#endif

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
  const std::size_t upTo = before + boundaries_.next(bytes);
  // The reading is woken for a batch of bytes, not for every chunk: each wake-up
  // costs a switch between threads, which on a busy machine may wait for a core.
  if (upTo == before || upTo - shown_ < kBatch) return;
  shown_ = upTo;
  common::MutexLock lock(&mu_);
  visible_ = upTo;
  if (waiting_) cv_.SignalAll();
}

std::size_t TokenBoundaries::next(std::string_view bytes) {
  std::size_t safe = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
#if defined(__SSE2__)
  // Sixty-four bytes at a time: the quotes not escaped open and close strings, and
  // the last byte that ends a token outside them is the boundary. Backslashes are
  // taken as escapes wherever they stand; strict JSON has them only in strings.
  const auto block = [&](const unsigned char* b, std::size_t at, std::size_t length) {
    const BlockMasks m = classify(b);
    bool escapedOut = escaped_;
    const std::uint64_t escaped = escapedBytes(m.backslashes, escapedOut);
    // Inside a string: from an opening quote up to, not with, its closing one.
    const std::uint64_t inside = prefixXor(m.quotes & ~escaped) ^ (inString_ ? ~std::uint64_t{0} : 0);
    std::uint64_t ends = m.ends & ~inside;
    if (length == 64) {
      escaped_ = escapedOut;
      inString_ = (inside >> 63) != 0;
    } else {  // the bytes past length are zeros: neither quotes nor backslashes
      escaped_ = ((escaped >> length) & 1) != 0;
      inString_ = ((inside >> (length - 1)) & 1) != 0;
      ends &= (std::uint64_t{1} << length) - 1;
    }
    if (ends != 0) safe = at + 64 - static_cast<std::size_t>(__builtin_clzll(ends));
  };
  std::size_t at = 0;
  for (; n - at >= 64; at += 64) block(p + at, at, 64);
  if (at < n) {
    unsigned char tail[64] = {};
    std::memcpy(tail, p + at, n - at);
    block(tail, at, n - at);
  }
#else
  for (std::size_t at = 0; at < n; ++at) {
    const char c = static_cast<char>(p[at]);
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
    } else if (c == '"') {
      inString_ = true;
    } else if (endsToken(c)) {
      safe = at + 1;
    }
  }
#endif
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
  if (r->idleWork_) {
    // The reading has caught up: the idle work first, once for these bytes, without
    // the lock, so that the bytes come on meanwhile.
    bool due = false;
    {
      common::MutexLock lock(&r->mu_);
      due = !r->abandoned_ && !r->finished_ && r->visible_ <= have && r->idleAt_ < have;
      if (due) r->idleAt_ = have;
    }
    if (due) r->idleWork_(std::string_view(r->base_, have));
  }
  common::MutexLock lock(&r->mu_);
  while (!r->abandoned_ && !r->finished_ && r->visible_ <= have) {
    r->waiting_ = true;
    r->cv_.Wait(&r->mu_);
    r->waiting_ = false;
  }
  if (r->abandoned_ || r->visible_ <= have) return end;
  return base + r->visible_;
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
  if (!decoded.ok()) return decoded.error();
  if (info != nullptr) *info = apiInfo(decoded.value().Info);
  return PendingSpecs(std::move(decoded.value()));
}

common::Result<std::vector<ToolSpec>> StreamedReading::Parse(const std::function<void()>& beforeRelease,
                                                            APIInfo* info) {
  auto pending = Prepare(beforeRelease, info);
  if (!pending.ok()) return pending.error();
  return pending.value().Make();
}

}  // namespace specloader
