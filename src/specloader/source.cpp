#include "specloader/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/curl.h"
#include "common/http_text.h"
#include "common/log.h"
#include "common/secret.h"
#include "common/text.h"

namespace specloader {
namespace {

// The path of a file:// URL, or empty when its host is neither empty nor localhost.
std::string filePath(std::string_view url) {
  std::string_view rest = url.substr(7);  // after "file://"
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !common::asciiEqualFold(host, "localhost")) return {};
  rest = rest.substr(slash);
  return common::percentDecoded(rest.substr(0, rest.find_first_of("?#")));
}

// The most a description file may hold; reading stops past it.
constexpr std::size_t kMaxFileBytes = std::size_t{256} << 20;

std::string tooLarge(const std::string& given) {
  return "read " + given + ": larger than the " + std::to_string(kMaxFileBytes >> 20) + " MiB limit";
}

// Only a regular file is read: the open does not wait for a FIFO's writer, and a
// device or FIFO is refused once opened, before a byte is read.
common::Result<std::string> readFile(const std::string& path, const std::string& given) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return common::Error("read " + given + ": " + std::strerror(errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return common::Error("read " + given + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return common::Error("read " + given + ": is a directory");
  if (!S_ISREG(st.st_mode)) return common::Error("read " + given + ": not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return common::Error(tooLarge(given));
  std::string body;
  if (st.st_size > 0) body.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Error("read " + given + ": " + std::strerror(errno));
    }
    body.append(buf, static_cast<std::size_t>(n));
    if (body.size() > kMaxFileBytes) return common::Error(tooLarge(given));
  }
  // A regular file written to while it was read is not taken: the next pass reads it
  // again.
  struct stat after {};
  if (S_ISREG(st.st_mode) && ::fstat(fd, &after) == 0 &&
      (after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
       after.st_mtim.tv_nsec != st.st_mtim.tv_nsec || static_cast<off_t>(body.size()) != after.st_size)) {
    return common::Error("read " + given + ": the file changed while it was read");
  }
  return body;
}

}  // namespace

std::shared_ptr<const common::BaseURL> Source::resolve(std::vector<ToolSpec>& specs) {
  if (specs.empty()) return nullptr;
  // Every spec of one reading shares its document's entry; texts quote it with its
  // user part and query values masked.
  const std::string given = specs.front().Base != nullptr ? specs.front().Base->url : "/";
  const std::string written = common::maskBaseURL(given, given);
  auto base = std::make_shared<common::BaseURL>();
  std::string absolute;
  if (common::asciiStartsWithFold(given, "http://") || common::asciiStartsWithFold(given, "https://")) {
    absolute = given;
  } else if (!path_.empty()) {
    base->error = "the document's servers URL " + common::quote(written) +
                  " is relative to a description read from a file: set KORVAXIS_API_URL";
  } else {
    common::CurlURL u(curl_url());
    char* text = nullptr;
    if (u && curl_url_set(u.get(), CURLUPART_URL, url_.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u.get(), CURLUPART_URL, given.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) {
      absolute = text;
    }
    curl_free(text);
    if (absolute.empty()) {
      base->error = "the document's servers URL " + common::quote(written) + " is not a URL: set KORVAXIS_API_URL";
    }
  }
  if (base->error.empty()) {
    const std::size_t q = absolute.find('?');
    base->url = common::trimTrailingSlashes(std::string_view(absolute).substr(0, q));
    if (q != std::string::npos) base->query = absolute.substr(q + 1);
    base->origin = common::urlOrigin(base->url);
    if (base->origin.empty()) {
      base->error = "the document's servers URL " + common::quote(written) + " is not a URL: set KORVAXIS_API_URL";
    }
  }
  std::shared_ptr<const common::BaseURL> shared = pin(std::move(base));
  for (ToolSpec& s : specs) s.Base = shared;
  return shared;
}

std::shared_ptr<const common::BaseURL> Source::pin(std::shared_ptr<const common::BaseURL> base) {
  if (!base->error.empty()) return base;
  if (pinned_ == nullptr || base->origin == pinned_->origin) {
    pinned_ = base;
    moved_.clear();
    return base;
  }
  // Whoever can change the description must not move the calls, and the credentials
  // they carry, to another scheme, host or port: they stay where they went.
  const auto shown = [](const common::BaseURL& b) {
    const std::string url = b.query.empty() ? b.url : b.url + "?" + b.query;
    return common::maskBaseURL(url, url);
  };
  if (moved_ != base->origin) {
    moved_ = base->origin;
    common::logLine("the document's servers entry moved to " + shown(*base) + "; calls stay at " + shown(*pinned_) +
                    ", where they went first: KORVAXIS_API_URL chooses where calls go");
  }
  return pinned_;
}

bool IsReadableSource(const std::string& where) {
  if (common::asciiStartsWithFold(where, "http://") || common::asciiStartsWithFold(where, "https://")) return true;
  if (common::asciiStartsWithFold(where, "file://")) return !filePath(where).empty();
  return where.find("://") == std::string::npos;
}

Source::Source(std::string where, const std::string& baseURL, common::Credentials creds)
    : given_(std::move(where)), baseURL_(baseURL), creds_(std::move(creds)) {
  if (given_.empty()) {
    const std::size_t q = baseURL.find('?');
    url_ = common::trimTrailingSlashes(std::string_view(baseURL).substr(0, q));
    url_ += "/openapi.json";
    if (q != std::string::npos) url_ += std::string_view(baseURL).substr(q);
    given_ = url_;
  } else if (common::asciiStartsWithFold(given_, "http://") || common::asciiStartsWithFold(given_, "https://")) {
    url_ = given_;
  } else if (common::asciiStartsWithFold(given_, "file://")) {
    path_ = filePath(given_);
  } else {
    path_ = given_;
  }
  if (!url_.empty() && creds_.any()) {
    const std::string base = common::urlOrigin(baseURL.substr(0, baseURL.find('?')));
    if (!base.empty() && common::urlOrigin(url_) == base) credentialOrigin_ = base;
  }
}

std::string Source::shownError(const std::string& message) const {
  return common::maskBaseURL(creds_.any() ? common::redactSecrets(creds_, message) : message, baseURL_);
}

common::Result<Fetched> Source::read() {
  if (!path_.empty()) {
    auto body = readFile(path_, given_);
    if (!body.ok()) return body.error();
    return Fetched{false, std::move(body.value())};
  }
  static const common::Credentials kNone;
  const bool withCredentials = !credentialOrigin_.empty();
  auto got = FetchURL(url_, withCredentials ? creds_ : kNone, credentialOrigin_, &validators_);
  if (!got.ok()) {
    validators_ = Validators{};
    return common::Error(shownError(got.error().message()));
  }
  return got;
}

common::Result<void> Source::readInto(BodySink& sink) {
  if (!path_.empty()) {
    auto body = readFile(path_, given_);
    if (!body.ok()) return body.error();
    sink.start(body.value().size());
    sink.chunk(body.value());
    return {};
  }
  static const common::Credentials kNone;
  const bool withCredentials = !credentialOrigin_.empty();
  validators_ = Validators{};
  auto got = FetchURL(url_, withCredentials ? creds_ : kNone, credentialOrigin_, &validators_, &sink);
  if (!got.ok()) {
    validators_ = Validators{};
    return common::Error(shownError(got.error().message()));
  }
  return {};
}

}  // namespace specloader
