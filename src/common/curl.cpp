/*
 * Wraps libcurl's C calls so that ownership and failure show in the types: handles and lists come
 * back in owning pointers, and refusals become Error values with libcurl's own text. CurlOptions
 * holds its first refusal through chained calls until status() words it. CurlCallbackError turns
 * an exception in flight into plain fields that outlast the callback.
 */
#include "common/curl.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>

#include "common/error_text.h"
#include "common/text.h"

namespace common {

Result<void> curlInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] {
    rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  });
  if (rc != CURLE_OK) return Error(std::string("initialise libcurl: ") + curl_easy_strerror(rc));
  return {};
}

CurlEasy newCurlEasy() { return CurlEasy(curl_easy_init()); }

CurlMulti newCurlMulti() { return CurlMulti(curl_multi_init()); }

bool appendCurlLine(CurlList& list, const char* line) {
  curl_slist* next = curl_slist_append(list.get(), line);
  if (next == nullptr) return false;  // list still owns what was appended
  (void)list.release();
  // next is the old head again unless the list was empty, so list must have let go of it by now:
  // reset would otherwise free the nodes it is taking over.
  list.reset(next);
  return true;
}

CurlList newCurlList(std::initializer_list<const char*> lines) {
  CurlList list;
  for (const char* line : lines) {
    if (!appendCurlLine(list, line)) return nullptr;
  }
  return list;
}

Result<CurlURL> parseCurlURL(const std::string& url) {
  CurlURL u(curl_url());
  if (!u) return Error("out of memory");
  const CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (uc != CURLUE_OK) return Error("parse " + quote(cutURL(url)) + ": " + curl_url_strerror(uc));
  return u;
}

CurlOptions& CurlOptions::trustStore() {
  static const char* const file = [] {
    const char* v = std::getenv("SSL_CERT_FILE");
    return (v != nullptr && *v != '\0') ? v : nullptr;
  }();
  static const char* const dir = [] {
    const char* v = std::getenv("SSL_CERT_DIR");
    return (v != nullptr && *v != '\0') ? v : nullptr;
  }();
  if (file != nullptr) set(CURLOPT_CAINFO, file);
  if (dir != nullptr) set(CURLOPT_CAPATH, dir);
  return *this;
}

Result<void> CurlOptions::status() const {
  if (failed_ == CURLE_OK) return {};
  std::string name;
  // The lookup gives null for an id the linked libcurl does not know; the number then stands in
  // for the name.
  if (const curl_easyoption* o = curl_easy_option_by_id(option_)) {
    name = std::string("CURLOPT_") + o->name;
  } else {
    name = "option " + std::to_string(static_cast<long>(option_));
  }
  return Error("set " + name + ": " + curl_easy_strerror(failed_));
}

void CurlCallbackError::record() noexcept {
  if (thrown) return;  // the first exception ended the transfer; keep that one
  thrown = true;
  try {
    // Rethrows the exception being handled so the clauses below can sort it by type; with none in
    // flight, this would end the process.
    throw;
  } catch (const std::bad_alloc&) {
    noMemory = true;
  } catch (const std::exception& e) {
    try {
      // Copying the text can itself run out of memory, and nothing may leave a noexcept function.
      what = e.what();
    } catch (...) {
      noMemory = true;
    }
  } catch (...) {
    try {
      what = "unknown exception";
    } catch (...) {
      noMemory = true;
    }
  }
}

}  // namespace common
