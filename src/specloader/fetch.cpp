// Fetching the OpenAPI document over HTTP with libcurl.
#include <curl/curl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "specloader/specloader.h"

namespace specloader {
namespace {

constexpr long kTimeoutMs = 5000;  // connecting, redirects and the body together
constexpr long kMaxRedirects = 10;

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Reason phrases for protocols whose status line has none (HTTP/2 and later).
const char* standardReason(long code) {
  switch (code) {
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view trimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

struct Transfer {
  std::string body;
  std::string status;     // code and reason of the latest response, as sent
  long code = 0;
  bool location = false;  // the latest response names a redirect target
  bool final200 = false;  // the final response's headers arrived with status 200
  bool rejected = false;  // stopped at the end of a final response that is not 200
  std::size_t expected = 0;  // the 200 response's Content-Length, to size the body once
};

// Room reserved ahead for a body whose length is announced; a larger announcement
// only grows the body as it arrives.
constexpr std::size_t kMaxReserve = std::size_t{256} << 20;

// Sees every header line of every response, redirects included. A status line
// starts a response; the blank line ends its headers, where the transfer stops
// unless the response is informational, a redirect curl follows, or a 200.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  const std::string_view line = trimLineEnd(std::string_view(data, total));
  if (line.substr(0, 5) == "HTTP/") {
    const std::size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    t->code = 0;
    for (std::size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      t->code = t->code * 10 + (rest[i] - '0');
    }
    t->status.assign(rest);
    const std::string_view version = line.substr(5, sp == std::string_view::npos ? 0 : sp - 5);
    if (rest.size() <= 3 && !version.empty() && version[0] >= '2') {
      const char* reason = standardReason(t->code);
      if (*reason != '\0') t->status = std::string(rest.substr(0, 3)) + " " + reason;
    }
    t->location = false;
    t->final200 = false;
    t->expected = 0;
    return total;
  }
  if (line.empty()) {
    if (t->code >= 100 && t->code < 200) return total;
    if (t->code >= 300 && t->code < 400 && t->location) return total;
    if (t->code == 200) {
      t->final200 = true;
      return total;
    }
    t->rejected = true;
    return 0;  // the body of a failed response is not read
  }
  if (startsWithFold(line, "content-length:")) {
    std::size_t n = 0;
    for (char c : line.substr(15)) {
      if (c >= '0' && c <= '9') {
        n = n * 10 + static_cast<std::size_t>(c - '0');
        if (n > kMaxReserve) break;
      } else if (c != ' ' && c != '\t') {
        break;
      }
    }
    t->expected = std::min(n, kMaxReserve);
  }
  if (startsWithFold(line, "location:")) {
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    t->location = !v.empty();
  }
  return total;
}

// Sizes the body once from the announced length. A large buffer is a fresh mapping,
// and taking its pages one fault at a time while curl copies into it costs more than
// the copy; they are taken in one call instead (ignored where the kernel lacks it).
void reserveBody(std::string& body, std::size_t n) {
  body.reserve(n);
#ifdef MADV_POPULATE_WRITE
  constexpr std::size_t kMinPopulate = std::size_t{1} << 20;
  if (n < kMinPopulate) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(body.data()) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(body.data()) + n) & ~(page - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->final200) return 0;
  if (t->body.empty() && t->expected > 0) reserveBody(t->body, t->expected);
  t->body.append(data, size * count);
  return size * count;
}

}  // namespace

common::Result<std::string> FetchRaw(const std::string& baseURL) {
  std::string url(common::trimTrailingSlashes(baseURL));
  url += "/openapi.json";

  initCurl();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return common::Error("fetch " + url + ": cannot create an HTTP client");
  struct Cleanup {
    CURL* c;
    ~Cleanup() { curl_easy_cleanup(c); }
  } cleanup{curl};

  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(curl);
  if (t.rejected) return common::Error("fetch " + url + ": status " + t.status);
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

common::Result<Loader> FetchFrom(const std::string& baseURL) {
  auto raw = FetchRaw(baseURL);
  if (!raw) return raw.error();
  auto specs = Parse(raw.value());
  if (!specs) return specs.error();
  return Loader{std::move(specs.value()), std::move(raw.value())};
}

}  // namespace specloader
