#include "cmd/reconciler.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "cmd/heap.h"
#include "common/log.h"
#include "common/mutex.h"
#include "specloader/streamed.h"

namespace cmd {
namespace {

// Below this size a second thread costs more than the digest it would take over, and
// the heap's usual growth serves the load.
constexpr std::size_t kLargeDocument = std::size_t{1} << 20;
// Heap room for the start-up load per byte of document: the parse of a large JSON
// document peaks near its size, the registry takes a fraction more.
constexpr std::size_t kLoadHeapPerByte = 2;

// Digests the bytes: on the reading's thread while it has caught up with them and
// waits for more, the rest once they are all in, on the transfer's thread beside the
// end of the reading (or the reading of the whole bytes). The transfer's thread, busy
// with fresh pages for the bytes, is what a reading that catches up waits for.
class DigestingSink : public specloader::BodySink {
 public:
  explicit DigestingSink(specloader::StreamedReading& to) : to_(to), ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx_);
      throw std::bad_alloc();
    }
    to_.whileWaiting([this](std::string_view bytes) { catchUp(bytes); });
  }
  ~DigestingSink() override { EVP_MD_CTX_free(ctx_); }
  DigestingSink(const DigestingSink&) = delete;
  DigestingSink& operator=(const DigestingSink&) = delete;

  void start(std::size_t announced) override { to_.start(announced); }
  void chunk(std::string_view bytes) override { to_.chunk(bytes); }
  // Once the bytes are all in.
  Digest digest() {
    common::MutexLock lock(&mu_);
    update(std::string_view(to_.bytes()).substr(digested_));
    Digest d{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_, d.data(), &n) != 1) throw std::bad_alloc();
    finished_ = true;
    return d;
  }

 private:
  // bytes: the first of the bytes, as many as the reading has seen.
  void catchUp(std::string_view bytes) {
    common::MutexLock lock(&mu_);
    if (!finished_ && bytes.size() > digested_) update(bytes.substr(digested_));
  }
  void update(std::string_view bytes) REQUIRES(mu_) {
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
    digested_ += bytes.size();
  }

  specloader::StreamedReading& to_;
  common::Mutex mu_;  // the two threads take turns at the digest
  EVP_MD_CTX* ctx_ GUARDED_BY(mu_);
  std::size_t digested_ GUARDED_BY(mu_) = 0;
  bool finished_ GUARDED_BY(mu_) = false;
};

}  // namespace

Digest sha256(const std::string& data) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

reconciler::reconciler(PendingFn update, std::string where, std::chrono::milliseconds period, ReadFn read)
    : update_(std::move(update)), shownPlace_(std::move(where)), period_(period), read_(std::move(read)) {}

std::string reconciler::periodText() const {
  auto ms = period_.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

void reconciler::reconcile() {
  // Whatever stops a pass, running out of memory included, fails that pass alone:
  // the registry of the last good one stays in use.
  try {
    pass();
  } catch (const std::bad_alloc&) {
    onFetchFailed(common::Error("out of memory"));
  } catch (const std::exception& e) {
    onFetchFailed(common::Error(e.what()));
  } catch (...) {
    onFetchFailed(common::Error("unknown failure"));
  }
}

void reconciler::pass() {
  if (reload_.exchange(false)) connected_ = false;
  if (stream_ && !(started_ && connected_) && streamedPass()) return;
  auto read = read_();
  if (!read.ok()) {
    onFetchFailed(read.error());
    return;
  }
  // Unchanged since the last read: that read's outcome stands.
  if (read.value().unchanged) return;
  std::string& raw = read.value().body;
  const std::string& body = raw;
  // The start-up pass runs on the main thread before any other starts, and is the
  // one a client waits for: its parse and registry build get a heap on huge pages.
  LoadHeapHold heap;
  if (!started_ && body.size() >= kLargeDocument) heap = holdLoadHeap(kLoadHeapPerByte * body.size());
  Digest digest{};
  std::thread digester;
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{digester};
  if (started_ && connected_) {
    // Only a document that differs from the loaded one is parsed.
    digest = sha256(body);
    if (digest == lastDigest_) return;
  } else if (body.size() >= kLargeDocument) {
    // Nothing is loaded, so the document is parsed whatever its digest: a large one
    // is digested on a second thread meanwhile.
    try {
      digester = std::thread([&digest, &body] { digest = sha256(body); });
    } catch (const std::system_error&) {
      digest = sha256(body);
    }
  } else {
    digest = sha256(body);
  }
  // The bytes are done with once read into records and digested: Prepare frees them,
  // and the update makes the input schemas from the records when it likes.
  specloader::APIInfo info;
  auto pending = specloader::Prepare(
      std::move(raw),
      [&digester] {
        if (digester.joinable()) digester.join();
      },
      &info);
  loaded(std::move(pending), info, digest);
}

void reconciler::loaded(common::Result<specloader::PendingSpecs> pending, const specloader::APIInfo& info,
                        const Digest& digest) {
  if (!pending.ok()) {
    onFetchFailed(pending.error());
    return;
  }
  const std::string note = scope_ ? scope_(pending.value()) : std::string();
  const std::size_t count = pending.value().size();
  if (auto given = update_(std::move(pending.value()), info); !given.ok()) {
    onFetchFailed(given.error());
    return;
  }
  onFetchSucceeded(count, digest, note);
}

bool reconciler::streamedPass() {
  specloader::StreamedReading reading;
  DigestingSink sink(reading);
  common::Result<void> fetched = common::Error("no transfer");
  Digest digest{};
  std::thread transfer;
  try {
    transfer = std::thread([&] {
      // Whatever stops the transfer fails it, as it fails a pass.
      try {
        fetched = stream_(shownPlace_, sink);
      } catch (const std::bad_alloc&) {
        fetched = common::Error("out of memory");
      } catch (const std::exception& e) {
        fetched = common::Error(e.what());
      } catch (...) {
        fetched = common::Error("unknown failure");
      }
      reading.finish(fetched.ok());
      if (!fetched.ok()) return;
      try {
        digest = sink.digest();
      } catch (const std::bad_alloc&) {
        fetched = common::Error("out of memory");
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{transfer};
  // The start-up pass's parse and registry build get a heap on huge pages, as in a
  // plain pass; the reading runs on this thread, whose allocations that heap serves.
  const std::size_t announced = reading.waitForStart();
  LoadHeapHold heap;
  if (!started_ && announced >= kLargeDocument) heap = holdLoadHeap(kLoadHeapPerByte * announced);
  reading.read();
  if (!reading.waitForEnd()) {
    transfer.join();
    onFetchFailed(fetched.error());
    return true;
  }
  // Bytes that were not read as they arrived are read whole below, as in a plain pass.
  if (heap == nullptr && !started_ && reading.bytes().size() >= kLargeDocument) {
    heap = holdLoadHeap(kLoadHeapPerByte * reading.bytes().size());
  }
  specloader::APIInfo info;
  auto pending = reading.Prepare([&transfer] { transfer.join(); }, &info);
  if (!fetched.ok()) {  // the digest could not be made
    onFetchFailed(fetched.error());
    return true;
  }
  loaded(std::move(pending), info, digest);
  return true;
}

void reconciler::onFetchFailed(const common::Error& err) {
  if (connected_) {
    common::logLine("lost connection to " + shownPlace_ + " (" + err.message() +
                    "); existing tools will return network errors until it returns");
  } else if (!started_) {
    common::logLine("Korvaxis not reachable at " + shownPlace_ + " (" + err.message() + "); will keep retrying every " +
                    periodText());
  }
  connected_ = false;
  started_ = true;
}

void reconciler::onFetchSucceeded(std::size_t count, const Digest& digest, const std::string& note) {
  const std::string loadedNote = note.empty() ? std::string() : " (" + note + ")";
  if (!started_) {
    common::logLine("connected to " + shownPlace_ + "; loaded " + std::to_string(count) + " tools" + loadedNote);
  } else if (!connected_) {
    common::logLine("reconnected to " + shownPlace_ + "; loaded " + std::to_string(count) + " tools" + loadedNote);
  } else if (digest != lastDigest_) {
    common::logLine("spec changed at " + shownPlace_ + ": " + std::to_string(count) + " tools (was " +
                    std::to_string(lastCount_) + (note.empty() ? std::string() : "; " + note) + ")");
  }
  connected_ = true;
  started_ = true;
  lastDigest_ = digest;
  lastCount_ = count;
}

void reconciler::loop() {
  using clock = std::chrono::steady_clock;
  auto boundary = clock::now() + period_;
  bool pending = false;
  for (;;) {
    if (once_ && connected_) return;
    if (!pending) {
      common::MutexLock lock(&stopMu_);
      while (!stopped_ && stopCv_.WaitUntil(&stopMu_, boundary)) {
      }
      if (stopped_) return;
      boundary += period_;
    }
    pending = false;
    try {
      reconcile();
    } catch (...) {
      // Not even the failure could be logged; the next tick tries again.
    }
    auto now = clock::now();
    if (boundary <= now) {
      // Ticks fell during the pass: one of them is kept and runs at once.
      pending = true;
      while (boundary <= now) boundary += period_;
    }
    common::MutexLock lock(&stopMu_);
    if (stopped_) return;
  }
}

void reconciler::stop() {
  common::MutexLock lock(&stopMu_);
  stopped_ = true;
  stopCv_.SignalAll();
}

}  // namespace cmd
