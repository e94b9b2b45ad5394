#include "specloader/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/curl.h"
#include "common/http_text.h"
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

common::Result<std::string> readFile(const std::string& path, const std::string& given) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Error("read " + given + ": " + std::strerror(errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return common::Error("read " + given + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return common::Error("read " + given + ": is a directory");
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

std::shared_ptr<const common::BaseURL> Source::resolve(std::vector<ToolSpec>& specs) const {
  if (specs.empty()) return nullptr;
  // Every spec of one reading shares its document's entry.
  const std::string written = specs.front().Base != nullptr ? specs.front().Base->url : "/";
  auto base = std::make_shared<common::BaseURL>();
  std::string absolute;
  if (common::asciiStartsWithFold(written, "http://") || common::asciiStartsWithFold(written, "https://")) {
    absolute = written;
  } else if (!path_.empty()) {
    base->error = "the document's servers URL " + common::quote(written) +
                  " is relative to a description read from a file: set KORVAXIS_API_URL";
  } else {
    common::CurlURL u(curl_url());
    char* text = nullptr;
    if (u && curl_url_set(u.get(), CURLUPART_URL, url_.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u.get(), CURLUPART_URL, written.c_str(), 0) == CURLUE_OK &&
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
  std::shared_ptr<const common::BaseURL> shared = std::move(base);
  for (ToolSpec& s : specs) s.Base = shared;
  return shared;
}

bool IsReadableSource(const std::string& where) {
  if (common::asciiStartsWithFold(where, "http://") || common::asciiStartsWithFold(where, "https://")) return true;
  if (common::asciiStartsWithFold(where, "file://")) return !filePath(where).empty();
  return where.find("://") == std::string::npos;
}

Source::Source(std::string where, const std::string& baseURL, common::Credentials creds)
    : given_(std::move(where)), creds_(std::move(creds)) {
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
    if (creds_.any()) return common::Error(common::redactSecrets(creds_, got.error().message()));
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
    if (creds_.any()) return common::Error(common::redactSecrets(creds_, got.error().message()));
    return got.error();
  }
  return {};
}

}  // namespace specloader
