// Keeps the operation registry in step with the upstream's OpenAPI document: one pass
// at start-up, then one every period, logging reaching, losing and regaining the
// upstream and changes of its document.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/result.h"
#include "specloader/specloader.h"

namespace cmd {

using Digest = std::array<unsigned char, 32>;

Digest sha256(const std::string& data);

// Thread contract: one thread at a time runs reconcile() or loop() and reads the
// state; stop() may be called from any thread.
class reconciler {
 public:
  // Reads the document through read, which may answer that it is unchanged since the
  // last read (a 304): such a pass does nothing and logs nothing. The program passes
  // specloader::Source::read, and readWhileFetching(Source::readInto) for passes with
  // nothing loaded; tests script the bytes (reconciler_testing.h adapts plainer
  // callbacks). A pass digests the bytes and parses only a document it has not already
  // loaded: the outcome of an unchanged document is known, so an unchanged pass costs
  // one read and one digest.
  //
  // update takes the document before its specs are made: it makes them
  // (PendingSpecs::Make) when it likes, or fails the pass with an error. The pass logs
  // the number of operations it was given. where names the document's place in the log
  // lines. period is 10 s in the program; tests pass a shorter one.
  using ReadFn = std::function<common::Result<specloader::Fetched>()>;
  using PendingFn = std::function<common::Result<void>(specloader::PendingSpecs, const specloader::APIInfo&)>;
  reconciler(PendingFn update, std::string where, std::chrono::milliseconds period, ReadFn read);

  // Gives the document's bytes to a sink as they arrive, or the fetch's error; apiURL
  // is the place the log lines name.
  using StreamFn = std::function<common::Result<void>(const std::string& apiURL, specloader::BodySink& sink)>;
  // From now on, a pass that parses whatever the digest (nothing is loaded: the first
  // one, and those after the upstream was lost) reads the document while it arrives
  // through stream, with the same outcome and log lines; the fetch and its digest run
  // on a second thread. The program reads through its description source
  // (specloader::Source::readInto); the default, FetchInto, reads <apiURL>/openapi.json.
  void readWhileFetching(StreamFn stream = specloader::FetchInto) { stream_ = std::move(stream); }

  // Leaves operations out of every document a pass loads, before its specs are made,
  // and says what it left out; the pass's log line adds that text when it is not
  // empty. Counts and names in the lines are those of the operations kept.
  using ScopeFn = std::function<std::string(specloader::PendingSpecs&)>;
  void limitTo(ScopeFn scope) { scope_ = std::move(scope); }
  // From now on, loop() returns once a document is loaded: the description is read
  // until a pass loads it, then never again.
  void stopOnceLoaded() { once_ = true; }

  // One pass: fetch, digest, Update when new, log on state changes. Any exception of
  // the pass (std::bad_alloc included) is a failed pass.
  void reconcile();
  // Runs a pass every period until stop(); a tick that falls during a pass is kept
  // once, so a slow pass is followed by at most one immediate pass.
  void loop();
  // Ends loop() (tests only; the program's loop runs until the process ends).
  void stop();

  // The registry of the last document could not be built: the next pass loads the
  // document again, as after an outage. Safe on any thread.
  void reloadNextPass() { reload_.store(true); }

  bool connected() const { return connected_; }
  bool started() const { return started_; }

 private:
  void pass();
  // A pass that reads the document while it arrives; false when no second thread
  // could be had (nothing has happened then).
  bool streamedPass();
  void loaded(common::Result<specloader::PendingSpecs> pending, const specloader::APIInfo& info,
              const Digest& digest);
  void onFetchFailed(const common::Error& err);
  void onFetchSucceeded(std::size_t count, const Digest& digest, const std::string& note);
  std::string periodText() const;

  PendingFn update_;
  std::string shownPlace_;  // the document's place as log lines name it
  std::chrono::milliseconds period_;
  ReadFn read_;
  StreamFn stream_;
  ScopeFn scope_;
  bool once_ = false;
  bool connected_ = false;
  bool started_ = false;
  Digest lastDigest_{};
  std::size_t lastCount_ = 0;
  std::atomic<bool> reload_{false};

  common::Mutex stopMu_;
  common::CondVar stopCv_;
  bool stopped_ GUARDED_BY(stopMu_) = false;
};

}  // namespace cmd
