// The HTTP exchange on libcurl: one easy handle and one multi handle per thread, reused
// across calls so that sequential calls keep their connection alive; the transfer
// is driven with curl_multi_poll so that cancelling the call's context wakes it up.
#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/curl.h"
#include "common/error_text.h"
#include "common/http_text.h"
#include "common/text.h"
#include "dispatcher/credentials.h"
#include "dispatcher/internal.h"

namespace dispatcher {

namespace {

constexpr int kMaxRedirects = 10;
constexpr int kPollMillis = 1000;

// This thread's handles. The connection cache lives in the multi handle, so keeping
// both alive between calls keeps idle connections open for the next call.
struct Handles {
  common::CurlEasy easy = common::newCurlEasy();
  common::CurlMulti multi = common::newCurlMulti();
  // Header lists: "Expect:" keeps libcurl from waiting for 100-continue on large
  // bodies; "Content-Type:" keeps it from adding a form content type to an empty POST.
  common::CurlList jsonBody = common::newCurlList({"Expect:", "Content-Type: application/json"});
  common::CurlList emptyBody = common::newCurlList({"Expect:", "Content-Type:"});
  common::CurlList noBody = common::newCurlList({"Expect:"});

  bool usable() const { return easy && multi && jsonBody && emptyBody && noBody; }
};

// Shared so that a cancellation callback running on another thread keeps the multi
// handle alive while it wakes it. Null when libcurl cannot be set up on this thread.
std::shared_ptr<Handles> threadHandles() {
  thread_local std::shared_ptr<Handles> handles;
  if (!handles || !handles->usable()) {
    if (!common::curlInit().ok()) return nullptr;
    handles = std::make_shared<Handles>();
    if (!handles->usable()) handles.reset();
  }
  return handles;
}

bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// What the callbacks learn about the response of one hop.
struct Hop {
  long code = 0;
  std::string statusText;
  bool inHeaders = false;
  bool headersDone = false;  // the final (non-1xx) header block has ended
  bool hasLocation = false;
  std::string* body = nullptr;
  bool tooLarge = false;  // the decoded body passed kMaxResponseBody; the transfer stopped
  common::CurlCallbackError callbackError;  // set when a callback threw
};

void parseStatusLine(Hop& hop, std::string_view line) {
  common::StatusLine s = common::parseStatusLine(line);
  hop.code = s.code;
  hop.statusText = std::move(s.text);
  hop.hasLocation = false;
}

std::size_t onHeader(Hop& hop, char* buf, std::size_t len) {
  const std::string_view line = common::trimLineEnd(std::string_view(buf, len));
  if (line.substr(0, 5) == "HTTP/") {
    parseStatusLine(hop, line);
    hop.inHeaders = true;
    hop.headersDone = false;
  } else if (line.empty()) {
    if (hop.inHeaders && hop.code >= 200) hop.headersDone = true;
    hop.inHeaders = false;
  } else if (hop.inHeaders && common::asciiStartsWithFold(line, "location:")) {
    hop.hasLocation = true;
  }
  return len;
}

std::size_t onBody(Hop& hop, char* buf, std::size_t len) {
  // The body of a redirect that will be followed is not needed.
  if (isRedirect(hop.code) && hop.hasLocation) return len;
  // Counted as the bytes arrive, decoded: a small compressed answer can expand to
  // far more than the process may hold.
  if (len > kMaxResponseBody - hop.body->size()) {
    hop.tooLarge = true;
    return 0;
  }
  hop.body->append(buf, len);
  return len;
}

struct Transfer {
  CURLcode result = CURLE_OK;
  CURLMcode multiError = CURLM_OK;
  bool cancelled = false;
};

Transfer runTransfer(const common::Context& ctx, CURLM* multi, CURL* easy) {
  Transfer t;
  t.multiError = curl_multi_add_handle(multi, easy);
  if (t.multiError != CURLM_OK) return t;
  for (;;) {
    int running = 0;
    t.multiError = curl_multi_perform(multi, &running);
    if (t.multiError != CURLM_OK) break;
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        t.result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (running == 0) {  // no transfer left yet no completion reported
      t.multiError = CURLM_INTERNAL_ERROR;
      break;
    }
    if (ctx.cancelled()) {
      t.cancelled = true;
      break;
    }
    // Returns on socket activity, on libcurl's own timers, or on curl_multi_wakeup
    // from the cancellation callback.
    t.multiError = curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
    if (t.multiError != CURLM_OK) break;
  }
  curl_multi_remove_handle(multi, easy);
  return t;
}

// Removes the cancellation callback on every way out of performHTTP.
class CancelHook {
 public:
  CancelHook(const common::Context& ctx, std::shared_ptr<Handles> handles) : ctx_(ctx) {
    id_ = ctx_.onCancel([handles = std::move(handles)] { curl_multi_wakeup(handles->multi.get()); });
  }
  ~CancelHook() {
    if (id_ != 0) ctx_.removeOnCancel(id_);
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  const common::Context& ctx_;
  std::uint64_t id_ = 0;
};

// The header list of one hop: the thread's fixed lists, unless the call adds headers
// of its own (withOwn) or its body is not JSON; then a list made for the hop, kept in
// own. Null when out of memory.
curl_slist* callHeaders(Handles& h, const HttpRequest& req, const std::string* body, bool bodyMethod, bool withOwn,
                       common::CurlList& own) {
  const bool json = body != nullptr && req.contentType == "application/json";
  if ((!withOwn || req.headers.empty()) && (body == nullptr || json)) {
    return body != nullptr ? h.jsonBody.get() : bodyMethod ? h.emptyBody.get() : h.noBody.get();
  }
  std::vector<std::string> lines{"Expect:"};
  if (body != nullptr) {
    lines.push_back("Content-Type: " + req.contentType);
  } else if (bodyMethod) {
    lines.emplace_back("Content-Type:");
  }
  if (withOwn) lines.insert(lines.end(), req.headers.begin(), req.headers.end());
  own.reset();
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(own.get(), line.c_str());
    if (next == nullptr) return nullptr;
    (void)own.release();
    own.reset(next);
  }
  return own.get();
}

// The request's URL as texts quote it: the token's query value as "***".
std::string shownURL(const HttpRequest& req) {
  if (req.querySecretAt == std::string::npos || req.querySecretAt > req.url.size()) return req.url;
  std::string s = req.url;
  s.insert(req.querySecretAt, "***");
  return s;
}

std::string describe(const std::string& method, const std::string& url, std::string_view cause) {
  std::string s = method;
  s += ' ';
  s += common::quote(common::cutURL(url));
  s += ": ";
  s += cause;
  return s;
}

}  // namespace

HttpOutcome performHTTP(const common::Context& ctx, const HttpRequest& req) {
  HttpOutcome out;
  if (auto ok = common::curlInit(); !ok.ok()) {
    out.failure = HttpFailure::build;
    out.error = ok.error().message();
    return out;
  }

  // Reject a malformed URL before anything is sent. Unknown schemes pass here and
  // fail at send time, when libcurl refuses every protocol but HTTP and HTTPS.
  {
    auto u = common::parseCurlURL(req.url);
    if (!u.ok()) {
      out.failure = HttpFailure::build;
      out.error = u.error().message();
      return out;
    }
    std::string where;
    if (!req.origin.empty()) where = common::urlOrigin(req.url);
    // A path text can move the request elsewhere ("@host" after a base URL without a
    // path makes the base's host the user name): such a URL is never sent.
    if (!req.origin.empty()) {
      const std::string_view expected = req.baseOrigin;
      if (where.empty() || where != expected) {
        out.failure = HttpFailure::build;
        out.error = "URL " + common::quote(common::cutURL(shownURL(req))) +
                    " leaves the base URL's scheme, host and port " +
                    (expected.empty() ? common::quote(req.origin) : std::string(expected));
        return out;
      }
    }
  }

  if (ctx.cancelled()) {
    out.failure = HttpFailure::network;
    out.error = describe(req.method, shownURL(req), "context canceled");
    return out;
  }

  const std::shared_ptr<Handles> handles = threadHandles();
  if (handles == nullptr) {
    out.failure = HttpFailure::build;
    out.error = "cannot create an HTTP handle";
    return out;
  }
  CURL* easy = handles->easy.get();
  CancelHook hook(ctx, handles);

  const auto start = std::chrono::steady_clock::now();
  std::string method = req.method;
  // url goes on the wire; shown is what texts quote.
  std::string url = req.url;
  std::string shown = shownURL(req);
  if (req.credentials != nullptr && req.querySecretAt != std::string::npos) {
    url.insert(req.querySecretAt, queryCredentialValue(*req.credentials));
  }
  const std::string* body = req.body;
  // The call's own headers (header and cookie parameters, which may hold the API's
  // credentials) go only to the origin of the first hop.
  const std::string firstOrigin = req.headers.empty() ? std::string() : common::urlOrigin(url);
  bool withOwnHeaders = !req.headers.empty();
  char errbuf[CURL_ERROR_SIZE];

  for (int redirects = 0;;) {
    long timeoutMs = 0;
    if (req.timeout.count() > 0) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      auto left = req.timeout - elapsed;
      if (left.count() <= 0) {
        out.failure = HttpFailure::network;
        out.error = describe(method, shown, "timeout exceeded");
        return out;
      }
      timeoutMs = static_cast<long>(left.count());
    }

    // Every option is set afresh for each request; the reset keeps live connections.
    curl_easy_reset(easy);
    errbuf[0] = '\0';
    Hop hop;
    out.response.body.clear();
    hop.body = &out.response.body;
    common::CurlOptions options(easy);
    options.set(CURLOPT_URL, url.c_str())
        .set(CURLOPT_PROTOCOLS_STR, "http,https")
        .set(CURLOPT_PATH_AS_IS, 1L)
        .set(CURLOPT_NOSIGNAL, 1L)
        .trustStore()
        .set(CURLOPT_ACCEPT_ENCODING, "")
        .set(CURLOPT_USERAGENT, "korvaxis-mcp/0.1.0")
        .set(CURLOPT_TIMEOUT_MS, timeoutMs)
        .set(CURLOPT_ERRORBUFFER, &errbuf[0])
        .set(CURLOPT_HEADERFUNCTION, &common::guardedCallback<Hop, onHeader>)
        .set(CURLOPT_HEADERDATA, &hop)
        .set(CURLOPT_WRITEFUNCTION, &common::guardedCallback<Hop, onBody>)
        .set(CURLOPT_WRITEDATA, &hop);
    const bool bodyMethod = body != nullptr || method == "POST" || method == "PUT" || method == "PATCH";
    common::CurlList ownHeaders;
    curl_slist* headers = callHeaders(*handles, req, body, bodyMethod, withOwnHeaders, ownHeaders);
    if (headers == nullptr) {
      out.failure = HttpFailure::build;
      out.error = "out of memory for the request headers";
      return out;
    }
    if (bodyMethod) {
      // Methods that carry a body send Content-Length: 0 when there is none.
      options.set(CURLOPT_POST, 1L)
          .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0))
          .set(CURLOPT_POSTFIELDS, body ? body->data() : "")
          .set(CURLOPT_HTTPHEADER, headers);
      if (method != "POST") options.set(CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      options.set(CURLOPT_HTTPGET, 1L).set(CURLOPT_HTTPHEADER, headers);
      if (method == "HEAD") {
        options.set(CURLOPT_NOBODY, 1L);
      } else if (method != "GET") {
        options.set(CURLOPT_CUSTOMREQUEST, method.c_str());
      }
    }
    // Credentials only to the base URL's scheme, host and port: the first hop, checked
    // above, and a redirect back there.
    common::CurlList withCredentials;
    if (req.credentials != nullptr && (redirects == 0 || common::urlOrigin(url) == req.baseOrigin)) {
      withCredentials = hopHeaders(headers, *req.credentials, securityOf(req.security));
      if (!withCredentials) {
        out.failure = HttpFailure::build;
        out.error = "out of memory";
        return out;
      }
      options.set(CURLOPT_HTTPHEADER, withCredentials.get());
      hopUserPassword(options, *req.credentials);
    }
    if (auto ok = options.status(); !ok.ok()) {
      out.failure = HttpFailure::build;
      out.error = ok.error().message();
      return out;
    }

    Transfer t = runTransfer(ctx, handles->multi.get(), easy);
    // Once the final header block has arrived, a failure is one of reading the body.
    const HttpFailure failure = hop.headersDone ? HttpFailure::read : HttpFailure::network;
    if (t.cancelled || t.multiError != CURLM_OK || t.result != CURLE_OK) {
      std::string cause;
      if (t.cancelled) {
        cause = "context canceled";
      } else if (t.multiError != CURLM_OK) {
        cause = curl_multi_strerror(t.multiError);
      } else if (hop.tooLarge) {
        curl_off_t wire = 0;
        curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &wire);
        cause = "response body too large: over the " + std::to_string(kMaxResponseBody >> 20) +
                " MiB limit once decoded (" + std::to_string(kMaxResponseBody) + " bytes), after " +
                std::to_string(wire) + " bytes received";
      } else if (hop.callbackError.thrown && !hop.callbackError.noMemory) {
        // A callback's exception aborted the transfer; running out of memory keeps
        // libcurl's description of the aborted write.
        cause = hop.callbackError.what;
      } else if (t.result == CURLE_OUT_OF_MEMORY && !hop.headersDone && !hop.callbackError.thrown) {
        cause = common::kHeaderLineTooLong;
      } else if (errbuf[0] != '\0') {
        cause = errbuf;
      } else {
        cause = curl_easy_strerror(t.result);
      }
      out.failure = failure;
      out.error = failure == HttpFailure::read ? cause : describe(method, shown, cause);
      out.response.body.clear();
      return out;
    }

    long code = hop.code;
    if (code == 0) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);

    // Redirects: 301, 302 and 303 turn every method but GET and HEAD into a GET
    // without body; 307 and 308 repeat the request as it was.
    if (isRedirect(code)) {
      char* location = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr &&
          *location != '\0') {
        if (redirects == kMaxRedirects) {
          out.failure = HttpFailure::network;
          out.error = describe(method, shown, "stopped after 10 redirects");
          return out;
        }
        ++redirects;
        url = location;
        withOwnHeaders = withOwnHeaders && common::urlOrigin(url) == firstOrigin;
        // The target is the server's text and may echo a credential.
        shown = req.credentials != nullptr ? common::redactSecrets(*req.credentials, url) : url;
        if (code != 307 && code != 308 && method != "GET" && method != "HEAD") {
          method = "GET";
          body = nullptr;
        }
        continue;
      }
    }

    out.response.code = code;
    out.response.statusText = std::move(hop.statusText);
    if (out.response.statusText.empty()) out.response.statusText = std::to_string(code);
    char* contentType = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType != nullptr) {
      out.response.contentType = contentType;
    }
    return out;
  }
}


}  // namespace dispatcher
