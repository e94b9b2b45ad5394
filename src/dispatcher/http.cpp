// The HTTP exchange on libcurl: one easy handle and one multi handle per thread, reused
// across calls so that sequential calls keep their connection alive; the transfer
// is driven with curl_multi_poll so that cancelling the call's context wakes it up.
#include <curl/curl.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <new>
#include <tuple>

#include "common/curl_trust.h"
#include "common/http_text.h"
#include "common/text.h"
#include "dispatcher/internal.h"

namespace dispatcher {

namespace {

constexpr int kMaxRedirects = 10;
constexpr int kPollMillis = 1000;

void globalInit() {
  static const bool initialised = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A peer that closes a connection must not end the process: TLS writes can raise
    // SIGPIPE, and with CURLOPT_NOSIGNAL libcurl leaves the signal alone.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)initialised;
}

curl_slist* makeList(std::initializer_list<const char*> lines) {
  curl_slist* list = nullptr;
  for (const char* l : lines) {
    curl_slist* next = curl_slist_append(list, l);
    if (next == nullptr) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = next;
  }
  return list;
}

// This thread's handles. The connection cache lives in the multi handle, so keeping
// both alive between calls keeps idle connections open for the next call.
struct Handles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  // Header lists: "Expect:" keeps libcurl from waiting for 100-continue on large
  // bodies; "Content-Type:" keeps it from adding a form content type to an empty POST.
  curl_slist* jsonBody = makeList({"Expect:", "Content-Type: application/json"});
  curl_slist* emptyBody = makeList({"Expect:", "Content-Type:"});
  curl_slist* noBody = makeList({"Expect:"});

  bool usable() const { return easy && multi && jsonBody && emptyBody && noBody; }

  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(jsonBody);
    curl_slist_free_all(emptyBody);
    curl_slist_free_all(noBody);
  }
};

// Shared so that a cancellation callback running on another thread keeps the multi
// handle alive while it wakes it.
const std::shared_ptr<Handles>& threadHandles() {
  thread_local std::shared_ptr<Handles> handles;
  if (!handles || !handles->usable()) {
    globalInit();
    handles = std::make_shared<Handles>();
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
};

void parseStatusLine(Hop& hop, std::string_view line) {
  common::StatusLine s = common::parseStatusLine(line);
  hop.code = s.code;
  hop.statusText = std::move(s.text);
  hop.hasLocation = false;
}

size_t onHeader(char* buf, size_t size, size_t nitems, void* userdata);

// libcurl calls this from C frames, which no exception may cross: running out of
// memory aborts the transfer instead.
size_t onHeaderNoThrow(char* buf, size_t size, size_t nitems, void* userdata) {
  try {
    return onHeader(buf, size, nitems, userdata);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

size_t onHeader(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  const size_t len = size * nitems;
  const std::string_view line = common::trimLineEnd(std::string_view(buf, len));
  if (line.substr(0, 5) == "HTTP/") {
    parseStatusLine(*hop, line);
    hop->inHeaders = true;
    hop->headersDone = false;
  } else if (line.empty()) {
    if (hop->inHeaders && hop->code >= 200) hop->headersDone = true;
    hop->inHeaders = false;
  } else if (hop->inHeaders && common::startsWithFold(line, "location:")) {
    hop->hasLocation = true;
  }
  return len;
}

size_t onBody(char* buf, size_t size, size_t nmemb, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  const size_t len = size * nmemb;
  // The body of a redirect that will be followed is not needed.
  if (isRedirect(hop->code) && hop->hasLocation) return len;
  try {
    hop->body->append(buf, len);
  } catch (const std::bad_alloc&) {
    return 0;  // aborts the transfer with a write error
  }
  return len;
}

struct Transfer {
  CURLcode result = CURLE_OK;
  CURLMcode multiError = CURLM_OK;
  bool cancelled = false;
};

Transfer runTransfer(const mcp::Context& ctx, CURLM* multi, CURL* easy) {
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
  CancelHook(const mcp::Context& ctx, std::shared_ptr<Handles> handles) : ctx_(ctx) {
    id_ = ctx_.onCancel([handles = std::move(handles)] { curl_multi_wakeup(handles->multi); });
  }
  ~CancelHook() {
    if (id_ != 0) ctx_.removeOnCancel(id_);
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  const mcp::Context& ctx_;
  std::uint64_t id_ = 0;
};

// "scheme://host:port" of a parsed URL, lower-cased, the scheme's default port
// filled in; empty when a part is missing.
std::string originOf(CURLU* u) {
  std::string out;
  for (auto [part, flags, sep] : {std::tuple{CURLUPART_SCHEME, 0u, "://"}, std::tuple{CURLUPART_HOST, 0u, ":"},
                                  std::tuple{CURLUPART_PORT, static_cast<unsigned>(CURLU_DEFAULT_PORT), ""}}) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return "";
    for (const char* c = text; *c != '\0'; ++c) out += (*c >= 'A' && *c <= 'Z') ? static_cast<char>(*c + 32) : *c;
    curl_free(text);
    out += sep;
  }
  return out;
}

std::string describe(const std::string& method, const std::string& url, std::string_view cause) {
  std::string s = method;
  s += ' ';
  s += common::quote(url);
  s += ": ";
  s += cause;
  return s;
}

}  // namespace

std::string urlOrigin(std::string_view url) {
  std::string out;
  if (CURLU* u = curl_url()) {
    if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      out = originOf(u);
    }
    curl_url_cleanup(u);
  }
  return out;
}

HttpOutcome performHTTP(const mcp::Context& ctx, const HttpRequest& req) {
  HttpOutcome out;
  globalInit();

  // Reject a malformed URL before anything is sent. Unknown schemes pass here and
  // fail at send time, when libcurl refuses every protocol but HTTP and HTTPS.
  {
    CURLU* u = curl_url();
    if (u == nullptr) {
      out.failure = HttpFailure::build;
      out.error = "out of memory";
      return out;
    }
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
    std::string where;
    if (uc == CURLUE_OK && !req.origin.empty()) where = originOf(u);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) {
      out.failure = HttpFailure::build;
      out.error = "parse " + common::quote(req.url) + ": " + curl_url_strerror(uc);
      return out;
    }
    // A path text can move the request elsewhere ("@host" after a base URL without a
    // path makes the base's host the user name): such a URL is never sent.
    if (!req.origin.empty()) {
      const std::string_view expected = req.baseOrigin;
      if (where.empty() || where != expected) {
        out.failure = HttpFailure::build;
        out.error = "URL " + common::quote(req.url) + " leaves the base URL's scheme, host and port " +
                    (expected.empty() ? common::quote(req.origin) : std::string(expected));
        return out;
      }
    }
  }

  if (ctx.cancelled()) {
    out.failure = HttpFailure::network;
    out.error = describe(req.method, req.url, "context canceled");
    return out;
  }

  const std::shared_ptr<Handles>& handles = threadHandles();
  if (!handles->usable()) {
    out.failure = HttpFailure::build;
    out.error = "cannot create an HTTP handle";
    return out;
  }
  CURL* easy = handles->easy;
  CancelHook hook(ctx, handles);

  const auto start = std::chrono::steady_clock::now();
  std::string method = req.method;
  std::string url = req.url;
  const std::string* body = req.body;
  char errbuf[CURL_ERROR_SIZE];

  for (int redirects = 0;;) {
    long timeoutMs = 0;
    if (req.timeout.count() > 0) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      auto left = req.timeout - elapsed;
      if (left.count() <= 0) {
        out.failure = HttpFailure::network;
        out.error = describe(method, url, "timeout exceeded");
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
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    common::applyTrustStore(easy);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "korvaxis-mcp/0.1.0");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderNoThrow);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    if (body != nullptr || method == "POST" || method == "PUT" || method == "PATCH") {
      // Methods that carry a body send Content-Length: 0 when there is none.
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body ? body->data() : "");
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, body ? handles->jsonBody : handles->emptyBody);
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handles->noBody);
      if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      } else if (method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
    }

    Transfer t = runTransfer(ctx, handles->multi, easy);
    // Once the final header block has arrived, a failure is one of reading the body.
    const HttpFailure failure = hop.headersDone ? HttpFailure::read : HttpFailure::network;
    if (t.cancelled || t.multiError != CURLM_OK || t.result != CURLE_OK) {
      std::string cause;
      if (t.cancelled) {
        cause = "context canceled";
      } else if (t.multiError != CURLM_OK) {
        cause = curl_multi_strerror(t.multiError);
      } else if (errbuf[0] != '\0') {
        cause = errbuf;
      } else {
        cause = curl_easy_strerror(t.result);
      }
      out.failure = failure;
      out.error = failure == HttpFailure::read ? cause : describe(method, url, cause);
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
          out.error = describe(method, url, "stopped after 10 redirects");
          return out;
        }
        ++redirects;
        url = location;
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
