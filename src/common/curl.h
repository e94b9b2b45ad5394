// The libcurl plumbing that the document fetch and the dispatcher share: the one
// global initialisation, handles owned by RAII types, option setting that reports a
// refused option, and callbacks that keep exceptions out of libcurl's C frames. What
// each transfer asks of libcurl (its options, limits and connection reuse) stays with
// its user.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>

#include "common/result.h"

namespace common {

// curl_global_init, once per process, and SIGPIPE ignored when it is at its default:
// with CURLOPT_NOSIGNAL libcurl leaves the signal alone, and a peer that closes a
// TLS connection must not end the process. Every later call gives the first call's
// outcome. Thread-safe.
Result<void> curlInit();

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlURLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;
using CurlURL = std::unique_ptr<CURLU, CurlURLDeleter>;

// Fresh handles; null when libcurl cannot create one. Call curlInit first.
CurlEasy newCurlEasy();
CurlMulti newCurlMulti();
// A header list of the given lines, in order; null when out of memory.
CurlList newCurlList(std::initializer_list<const char*> lines);
// Appends line to list; false when out of memory, the list then as it was.
bool appendCurlLine(CurlList& list, const char* line);

// Parses url as libcurl will send it (unknown schemes and the path as written are
// kept). Fails with "parse <url as %q>: <libcurl's reason>", or "out of memory".
Result<CurlURL> parseCurlURL(const std::string& url);

// The origin of a parsed URL, as common::urlOrigin gives it ("scheme://host:port" in
// lower case, the scheme's default port written out); "" when a part is missing.
std::string curlURLOrigin(const CurlURL& u);

// Sets options on one easy handle and keeps the first one libcurl refuses: an option
// the linked libcurl does not know (CURLOPT_PROTOCOLS_STR is new in 7.85) or a value
// it rejects. Ignoring the refusal would drop the option silently, and with it, say,
// the protocol restriction. Options after a refusal are not set. Values are passed as
// libcurl reads them: long, curl_off_t or a pointer (callbacks included).
class CurlOptions {
 public:
  explicit CurlOptions(CURL* easy) : easy_(easy) {}
  CurlOptions(const CurlOptions&) = delete;
  CurlOptions& operator=(const CurlOptions&) = delete;

  template <typename T>
  CurlOptions& set(CURLoption option, T value) {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>,
                  "libcurl reads a long, a curl_off_t or a pointer");
    if (failed_ == CURLE_OK) {
      const CURLcode rc = curl_easy_setopt(easy_, option, value);
      if (rc != CURLE_OK) {
        failed_ = rc;
        option_ = option;
      }
    }
    return *this;
  }

  // CURLOPT_CAINFO and CURLOPT_CAPATH from SSL_CERT_FILE and SSL_CERT_DIR: libcurl is
  // built with the system store's paths compiled in, and those take the place of
  // OpenSSL's own defaults, so OpenSSL would never look at the two variables. Setting
  // them here lets a private CA in as OpenSSL-based tools do: each replaces the bundle
  // file or the hashed directory only when set and not empty. Verification stays on
  // either way. The variables are read once, on first use.
  CurlOptions& trustStore();

  // Nothing, or "set CURLOPT_<NAME>: <libcurl's reason>" for the first refusal.
  Result<void> status() const;

 private:
  CURL* easy_;
  CURLcode failed_ = CURLE_OK;
  CURLoption option_{};
};

// What an exception thrown inside a libcurl callback left behind. The callback itself
// returns the abort value, so libcurl ends the transfer with a write error.
struct CurlCallbackError {
  bool thrown = false;
  bool noMemory = false;  // it was std::bad_alloc
  std::string what;       // what() of any other exception

  // Records the exception being handled; call only inside a catch block.
  void record() noexcept;
};

// A write or header callback for libcurl built from fn(state, data, length), which
// returns the bytes it took. state is the callback's user pointer and has a member
// `CurlCallbackError callbackError`; any exception fn throws is recorded there and
// the transfer is aborted, so none unwinds through libcurl's C frames.
template <typename State, std::size_t (*Fn)(State&, char*, std::size_t)>
std::size_t guardedCallback(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  State& state = *static_cast<State*>(user);
  try {
    return Fn(state, data, size * count);
  } catch (...) {
    state.callbackError.record();
    return 0;
  }
}

}  // namespace common
