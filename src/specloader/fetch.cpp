// Fetching the OpenAPI document over HTTP with libcurl.
#include <curl/curl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/curl.h"
#include "common/http_text.h"
#include "common/large_buffer.h"
#include "common/text.h"
#include "specloader/specloader.h"

namespace specloader {
namespace {

constexpr long kTimeoutMs = 5000;  // connecting, redirects and the body together
constexpr long kMaxRedirects = 10;

struct Transfer {
  std::string body;
  std::string status;     // code and reason of the latest response, as sent
  long code = 0;
  bool location = false;  // the latest response names a redirect target
  bool final200 = false;  // the final response's headers arrived with status 200
  bool rejected = false;  // stopped at the end of a final response that is not 200
  std::size_t expected = 0;  // the 200 response's Content-Length, to size the body once
  common::CurlCallbackError callbackError;  // set when a callback threw (the body outgrew memory)
  // A large body's pages, faulted in ahead of the bytes on a second thread.
  std::optional<common::Prefault> prefault;
  BodySink* sink = nullptr;  // takes the body instead of body, when set
  bool started = false;      // the sink has been told the body begins
};

// Room reserved ahead for a body whose length is announced; a larger announcement
// only grows the body as it arrives.
constexpr std::size_t kMaxReserve = std::size_t{256} << 20;
// The first room of a body with an announced length, at most that length.
constexpr std::size_t kFirstReserve = std::size_t{8} << 20;
// From this announced length on, the body's pages are faulted in while it arrives.
constexpr std::size_t kPrefaultFrom = std::size_t{4} << 20;

// Sees every header line of every response, redirects included. A status line
// starts a response; the blank line ends its headers, where the transfer stops
// unless the response is informational, a redirect curl follows, or a 200.
std::size_t onHeader(Transfer& t, char* data, std::size_t total) {
  const std::string_view line = common::trimLineEnd(std::string_view(data, total));
  if (line.substr(0, 5) == "HTTP/") {
    common::StatusLine s = common::parseStatusLine(line);
    t.code = s.code;
    t.status = std::move(s.text);
    t.location = false;
    t.final200 = false;
    t.expected = 0;
    return total;
  }
  if (line.empty()) {
    if (t.code >= 100 && t.code < 200) return total;
    if (t.code >= 300 && t.code < 400 && t.location) return total;
    if (t.code == 200) {
      t.final200 = true;
      return total;
    }
    t.rejected = true;
    return 0;  // the body of a failed response is not read
  }
  if (common::startsWithFold(line, "content-length:")) {
    std::size_t n = 0;
    for (char c : line.substr(15)) {
      if (c >= '0' && c <= '9') {
        n = n * 10 + static_cast<std::size_t>(c - '0');
        if (n > kMaxReserve) break;
      } else if (c != ' ' && c != '\t') {
        break;
      }
    }
    t.expected = std::min(n, kMaxReserve);
  }
  if (common::startsWithFold(line, "location:")) {
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    t.location = !v.empty();
  }
  return total;
}

// An announced length is not memory to take until bytes back it: room grows with
// what has arrived, doubling from kFirstReserve, up to the announced length.
std::size_t onBody(Transfer& t, char* data, std::size_t length) {
  if (!t.final200) return 0;
  if (t.sink != nullptr) {
    if (!t.started) {
      t.started = true;
      t.sink->start(t.expected);
    }
    t.sink->chunk(std::string_view(data, length));
    return length;
  }
  const std::size_t need = t.body.size() + length;
  if (need > t.body.capacity() && t.expected > 0) {
    const std::size_t room = std::max(need, std::min(t.expected, std::max(kFirstReserve, 2 * t.body.capacity())));
    t.prefault.reset();  // its pages move with the room
    common::reserveLarge(t.body, room - t.body.size());
    const std::size_t ahead = t.body.capacity() - t.body.size();
    if (ahead >= kPrefaultFrom) t.prefault.emplace(t.body.data() + t.body.size(), ahead);
  }
  t.body.append(data, length);
  return length;
}

}  // namespace

namespace {

common::Result<std::string> fetch(const std::string& baseURL, BodySink* sink) {
  std::string url(common::trimTrailingSlashes(baseURL));
  url += "/openapi.json";

  if (auto ok = common::curlInit(); !ok.ok()) return ok.error().wrap("fetch " + url);
  // The check the dispatcher makes before it sends anything: a URL that libcurl would
  // have to guess a scheme for (such as 127.0.0.1:8787/openapi.json) is refused
  // rather than fetched over a guessed protocol.
  if (auto ok = common::parseCurlURL(url); !ok.ok()) return ok.error().wrap("fetch " + url);
  common::CurlEasy handle = common::newCurlEasy();
  if (!handle) return common::Error("fetch " + url + ": cannot create an HTTP client");
  CURL* curl = handle.get();

  Transfer t;
  t.sink = sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  common::CurlOptions options(curl);
  options.set(CURLOPT_URL, url.c_str())
      .set(CURLOPT_HTTPGET, 1L)
      .set(CURLOPT_TIMEOUT_MS, kTimeoutMs)
      .set(CURLOPT_FOLLOWLOCATION, 1L)
      .set(CURLOPT_MAXREDIRS, kMaxRedirects)
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_NOSIGNAL, 1L)
      .trustStore()
      .set(CURLOPT_ERRORBUFFER, &errbuf[0])
      .set(CURLOPT_HEADERFUNCTION, &common::guardedCallback<Transfer, onHeader>)
      .set(CURLOPT_HEADERDATA, &t)
      .set(CURLOPT_WRITEFUNCTION, &common::guardedCallback<Transfer, onBody>)
      .set(CURLOPT_WRITEDATA, &t);
  if (auto ok = options.status(); !ok.ok()) return ok.error().wrap("fetch " + url);

  const CURLcode rc = curl_easy_perform(curl);
  if (t.rejected) return common::Error("fetch " + url + ": status " + t.status);
  if (t.callbackError.thrown) {
    t.prefault.reset();
    std::string().swap(t.body);  // what arrived is given back before the message is built
    return common::Error((t.final200 ? "read " : "fetch ") + url + ": " +
                         (t.callbackError.noMemory ? "cannot allocate memory for the response" : t.callbackError.what));
  }
  if (rc != CURLE_OK) {
    common::Error cause(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    // Once a 200 response has begun, a failure is a failure to read its body.
    return cause.wrap((t.final200 ? "read " : "fetch ") + url);
  }
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  if (!t.final200 || code != 200) {
    return common::Error("fetch " + url + ": status " + (t.status.empty() ? std::to_string(code) : t.status));
  }

  return std::move(t.body);
}

}  // namespace

common::Result<std::string> FetchRaw(const std::string& baseURL) { return fetch(baseURL, nullptr); }

common::Result<void> FetchInto(const std::string& baseURL, BodySink& sink) {
  auto r = fetch(baseURL, &sink);
  if (!r.ok()) return r.error();
  return {};
}

common::Result<Loader> FetchFrom(const std::string& baseURL) {
  auto raw = FetchRaw(baseURL);
  if (!raw.ok()) return raw.error();
  auto specs = Parse(raw.value());
  if (!specs.ok()) return specs.error();
  return Loader{std::move(specs.value()), std::move(raw.value())};
}

}  // namespace specloader
