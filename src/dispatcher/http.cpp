// The HTTP exchange on libcurl: one easy handle and one multi handle per thread, reused
// across calls so that sequential calls keep their connection alive; the transfer
// is driven with curl_multi_poll so that cancelling the call's context wakes it up.
// Redirects are followed by common::followHops, which plans what each hop carries.
#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/curl.h"
#include "common/error_text.h"
#include "common/hops.h"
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

// The body of one hop as libcurl reads it: the body's text with the files' bytes in
// their places, each file read at its offset (pread), so that a rewind or the next
// hop starts again from any point.
struct BodyReader {
  struct Piece {
    std::size_t start;  // in the body as sent
    std::size_t size;
    const char* text;      // a piece of the text, or null for a file
    const BodyFile* file;  // a file, from its start
  };
  std::vector<Piece> pieces;
  std::size_t total = 0;
  std::size_t pos = 0;
  std::string error;  // a file that could not be read to its end

  BodyReader() = default;
  BodyReader(const std::string& text, const std::vector<BodyFile>& files) {
    std::size_t from = 0;
    auto add = [&](const char* t, const BodyFile* f, std::size_t size) {
      if (size == 0) return;
      pieces.push_back({total, size, t, f});
      total += size;
    };
    for (const BodyFile& f : files) {
      add(text.data() + from, nullptr, f.at - from);
      add(nullptr, &f, f.size);
      from = f.at;
    }
    add(text.data() + from, nullptr, text.size() - from);
  }
};

std::size_t readBody(char* buf, std::size_t size, std::size_t count, void* user) noexcept {
  BodyReader& r = *static_cast<BodyReader*>(user);
  const std::size_t want = size * count;
  std::size_t done = 0;
  for (const BodyReader::Piece& p : r.pieces) {
    if (done == want) break;
    if (r.pos >= p.start + p.size) continue;
    const std::size_t offset = r.pos - p.start, n = std::min(want - done, p.size - offset);
    if (p.text != nullptr) {
      std::memcpy(buf + done, p.text + offset, n);
      done += n;
      r.pos += n;
      continue;
    }
    ssize_t got = -1;
    do {
      got = ::pread(p.file->file->fd(), buf + done, n, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      r.error = p.file->what + " cannot be read: " + (got < 0 ? std::strerror(errno) : "it shrank while it was sent");
      return CURL_READFUNC_ABORT;
    }
    done += static_cast<std::size_t>(got);
    r.pos += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < n) break;  // the rest on the next call
  }
  return done;
}

int seekBody(void* user, curl_off_t offset, int origin) noexcept {
  BodyReader& r = *static_cast<BodyReader*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > r.total) return CURL_SEEKFUNC_FAIL;
  r.pos = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// What the callbacks learn about the response of one hop.
struct Hop {
  long code = 0;
  std::string statusText;
  bool inHeaders = false;
  bool headersDone = false;  // the final (non-1xx) header block has ended
  bool hasLocation = false;
  std::string disposition;  // the last Content-Disposition value of the block
  std::string* body = nullptr;
  bool tooLarge = false;  // the decoded body passed kMaxResponseBody; the transfer stopped
  common::CurlCallbackError callbackError;  // set when a callback threw
  BodyReader request;                       // a body with files: what libcurl sends
};

void parseStatusLine(Hop& hop, std::string_view line) {
  common::StatusLine s = common::parseStatusLine(line);
  hop.code = s.code;
  hop.statusText = std::move(s.text);
  hop.hasLocation = false;
  hop.disposition.clear();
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
  } else if (hop.inHeaders && common::asciiStartsWithFold(line, "content-disposition:")) {
    hop.disposition = common::trimSpace(line.substr(20));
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
    if (!common::appendCurlLine(own, line.c_str())) return nullptr;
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

std::string describe(std::string_view method, const std::string& url, std::string_view cause) {
  std::string s(method);
  s += ' ';
  s += common::quote(common::cutURL(url));
  s += ": ";
  s += cause;
  return s;
}

// After a 301, 302 or 303, every method but GET and HEAD goes as a GET without body.
bool turnedIntoGet(const HttpRequest& req, const common::HopPlan& plan) {
  return plan.asGet && req.method != "GET" && req.method != "HEAD";
}
std::string_view hopMethod(const HttpRequest& req, const common::HopPlan& plan) {
  return turnedIntoGet(req, plan) ? std::string_view("GET") : std::string_view(req.method);
}

// One call's exchange: what every hop reads, and the outcome the hops write.
struct Exchange {
  const common::Context& ctx;
  const HttpRequest& req;
  Handles& handles;
  HttpOutcome& out;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Fails the call with a build error; nothing more is sent.
  std::optional<common::Redirect> buildFailure(std::string error) {
    out.failure = HttpFailure::build;
    out.error = std::move(error);
    return std::nullopt;
  }
};

// Every option of one hop, set afresh (the reset keeps live connections). own and
// withCredentials keep the header lists made for the hop. Fails with the build error.
common::Result<void> hopOptions(Exchange& x, const common::HopPlan& plan, Hop& hop, common::CurlList& own,
                                common::CurlList& withCredentials) {
  CURL* easy = x.handles.easy.get();
  const HttpRequest& req = x.req;
  const std::string_view method = hopMethod(req, plan);
  const std::string* body = turnedIntoGet(req, plan) ? nullptr : req.body;
  curl_easy_reset(easy);
  x.errbuf[0] = '\0';
  common::CurlOptions options(easy);
  options.set(CURLOPT_URL, plan.url.c_str())
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_PATH_AS_IS, 1L)
      .set(CURLOPT_NOSIGNAL, 1L)
      .trustStore()
      .set(CURLOPT_ACCEPT_ENCODING, "")
      .set(CURLOPT_USERAGENT, "korvaxis-mcp/0.1.0")
      .set(CURLOPT_TIMEOUT_MS, static_cast<long>(plan.left.count()))
      .set(CURLOPT_ERRORBUFFER, &x.errbuf[0])
      .set(CURLOPT_HEADERFUNCTION, &common::guardedCallback<Hop, onHeader>)
      .set(CURLOPT_HEADERDATA, &hop)
      .set(CURLOPT_WRITEFUNCTION, &common::guardedCallback<Hop, onBody>)
      .set(CURLOPT_WRITEDATA, &hop);
  const bool bodyMethod = body != nullptr || common::methodBody(method) == common::MethodBody::kAlways;
  // The call's own headers (header and cookie parameters, which may hold the API's
  // credentials) go only while the hops stay at the first hop's origin.
  const curl_slist* headers = callHeaders(x.handles, req, body, bodyMethod, plan.atFirstOrigin, own);
  if (headers == nullptr) return common::Error("out of memory for the request headers");
  const std::string methodText(method);
  if (bodyMethod) {
    // Methods that carry a body send Content-Length: 0 when there is none.
    if (body != nullptr && !req.bodyFiles.empty()) {
      // Files are read while they are sent, never held whole.
      hop.request = BodyReader(*body, req.bodyFiles);
      options.set(CURLOPT_POST, 1L)
          .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.request.total))
          .set(CURLOPT_READFUNCTION, &readBody)
          .set(CURLOPT_READDATA, &hop.request)
          .set(CURLOPT_SEEKFUNCTION, &seekBody)
          .set(CURLOPT_SEEKDATA, &hop.request);
    } else {
      options.set(CURLOPT_POST, 1L)
          .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0))
          .set(CURLOPT_POSTFIELDS, body ? body->data() : "");
    }
    if (method != "POST") options.set(CURLOPT_CUSTOMREQUEST, methodText.c_str());
  } else {
    options.set(CURLOPT_HTTPGET, 1L);
    if (method == "HEAD") {
      options.set(CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      options.set(CURLOPT_CUSTOMREQUEST, methodText.c_str());
    }
  }
  if (auto ok = common::attachCredentials(options, plan, headers, req.credentials, securityOf(req.security),
                                          withCredentials);
      !ok.ok()) {
    return ok.error();
  }
  return options.status();
}

// Why a transfer that did not complete failed.
std::string failureCause(const Transfer& t, const Hop& hop, CURL* easy, const char* errbuf) {
  if (t.cancelled) return "context canceled";
  if (!hop.request.error.empty()) return hop.request.error;
  if (t.multiError != CURLM_OK) return curl_multi_strerror(t.multiError);
  if (hop.tooLarge) {
    curl_off_t wire = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &wire);
    return "response body too large: over the " + std::to_string(kMaxResponseBody >> 20) +
           " MiB limit once decoded (" + std::to_string(kMaxResponseBody) + " bytes), after " +
           std::to_string(wire) + " bytes received";
  }
  // A callback's exception aborted the transfer; running out of memory keeps
  // libcurl's description of the aborted write.
  if (hop.callbackError.thrown && !hop.callbackError.noMemory) return hop.callbackError.what;
  if (t.result == CURLE_OUT_OF_MEMORY && !hop.headersDone && !hop.callbackError.thrown) {
    return common::kHeaderLineTooLong;
  }
  if (errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(t.result);
}

// Sends one hop. Returns the redirect to follow, or nothing once out holds the answer
// or the failure.
std::optional<common::Redirect> sendHop(Exchange& x, const common::HopPlan& plan) {
  CURL* easy = x.handles.easy.get();
  HttpOutcome& out = x.out;
  Hop hop;
  out.response.body.clear();
  hop.body = &out.response.body;
  common::CurlList own, withCredentials;
  if (auto ok = hopOptions(x, plan, hop, own, withCredentials); !ok.ok()) {
    return x.buildFailure(ok.error().message());
  }

  const Transfer t = runTransfer(x.ctx, x.handles.multi.get(), easy);
  if (t.cancelled || t.multiError != CURLM_OK || t.result != CURLE_OK) {
    // Once the final header block has arrived, a failure is one of reading the body.
    const HttpFailure failure = hop.headersDone ? HttpFailure::read : HttpFailure::network;
    const std::string cause = failureCause(t, hop, easy, x.errbuf);
    out.failure = failure;
    out.error = failure == HttpFailure::read ? cause : describe(hopMethod(x.req, plan), plan.shown, cause);
    out.response.body.clear();
    return std::nullopt;
  }

  long code = hop.code;
  if (code == 0) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  if (isRedirect(code)) {
    char* location = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr &&
        *location != '\0') {
      return common::Redirect{code, location};
    }
  }
  out.response.code = code;
  out.response.statusText = std::move(hop.statusText);
  if (out.response.statusText.empty()) out.response.statusText = std::to_string(code);
  out.response.contentDisposition = std::move(hop.disposition);
  char* contentType = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType != nullptr) {
    out.response.contentType = contentType;
  }
  return std::nullopt;
}

// Rejects a malformed URL before anything is sent, and one that a path text moved
// away from the base URL; gives the URL's origin. Unknown schemes pass here and fail
// at send time, when libcurl refuses every protocol but HTTP and HTTPS.
common::Result<std::string> checkURL(const HttpRequest& req) {
  auto u = common::parseCurlURL(req.url);
  if (!u.ok()) return u.error();
  std::string where = common::curlURLOrigin(u.value());
  if (req.origin.empty()) return where;
  // A path text can move the request elsewhere ("@host" after a base URL without a
  // path makes the base's host the user name): such a URL is never sent.
  const std::string_view expected = req.baseOrigin;
  if (where.empty() || where != expected) {
    return common::Error("URL " + common::quote(common::cutURL(shownURL(req))) +
                         " leaves the base URL's scheme, host and port " +
                         (expected.empty() ? common::quote(req.origin) : std::string(expected)));
  }
  return where;
}

}  // namespace

HttpOutcome performHTTP(const common::Context& ctx, const HttpRequest& req) {
  HttpOutcome out;
  if (auto ok = common::curlInit(); !ok.ok()) {
    out.failure = HttpFailure::build;
    out.error = ok.error().message();
    return out;
  }
  auto origin = checkURL(req);
  if (!origin.ok()) {
    out.failure = HttpFailure::build;
    out.error = origin.error().message();
    return out;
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
  CancelHook hook(ctx, handles);

  // The token's query value goes in on the wire only.
  std::string url = req.url;
  if (req.credentials != nullptr && req.querySecretAt != std::string::npos) {
    url.insert(req.querySecretAt, queryCredentialValue(*req.credentials));
  }
  Exchange x{ctx, req, *handles, out};
  const common::HopRules rules{req.baseOrigin, req.timeout, kMaxRedirects, req.credentials};
  common::HopPlan last;
  const common::HopsEnd end = common::followHops(
      rules, std::move(url), shownURL(req), [&x](const common::HopPlan& plan) { return sendHop(x, plan); }, last,
      std::move(origin.value()));
  if (end == common::HopsEnd::kTimedOut) {
    out.failure = HttpFailure::network;
    out.error = describe(hopMethod(req, last), last.shown, "timeout exceeded");
  } else if (end == common::HopsEnd::kTooManyRedirects) {
    out.failure = HttpFailure::network;
    out.error = describe(hopMethod(req, last), last.shown, "stopped after 10 redirects");
  }
  return out;
}

}  // namespace dispatcher
