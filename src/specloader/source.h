// Where the description is read from: <base URL>/openapi.json, another http(s) URL, or
// a file. Each read is whole: a file is read through one descriptor, so a file
// replaced by a rename is read old or new, and a file caught mid-write fails to
// parse, which fails the pass and keeps the last good registry.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/base_url.h"
#include "common/result.h"
#include "common/secret.h"
#include "specloader/specloader.h"

namespace specloader {

// Not thread-safe: the reconcile passes read it one at a time.
class Source {
 public:
  // where: KORVAXIS_SPEC_URL as given: an http:// or https:// URL, a file:// URL, or a
  // path (absolute, or relative to the working directory); empty for
  // <baseURL>/openapi.json. Credentials go to the base URL's origin only, so to an
  // http(s) description only where it has that origin.
  Source(std::string where, const std::string& baseURL, common::Credentials creds);

  // The body, or unchanged when an http(s) server answered the last validators with
  // 304. A failed read forgets the validators, so the next read is a whole one.
  common::Result<Fetched> read();
  // A whole read (no validators sent) whose body goes to sink as it arrives; a file
  // is read whole, then handed over at once. The answer's validators are kept, as
  // read() keeps them.
  common::Result<void> readInto(BodySink& sink);

  // Makes the Base of every spec a usable base URL: the document's first servers URL
  // (or "/" when it has none, as OpenAPI reads it), resolved against the
  // description's URL; for a file, a relative URL is an error naming KORVAXIS_API_URL.
  // The first usable base pins its origin: a later document whose base has another
  // scheme, host or port keeps the last base on the pinned origin (one log line per
  // move says so). Returns the base the specs now share (null when specs is empty).
  std::shared_ptr<const common::BaseURL> resolve(std::vector<ToolSpec>& specs);

  // The URL relative server URLs resolve against; empty for a file.
  const std::string& documentURL() const { return url_; }
  bool isFile() const { return !path_.empty(); }

 private:
  std::shared_ptr<const common::BaseURL> pin(std::shared_ptr<const common::BaseURL> base);
  // An error text of a fetch as it may be shown: no credential, no secret of the
  // base URL.
  std::string shownError(const std::string& message) const;

  std::string url_;   // http(s): the URL fetched
  std::string path_;  // a file: its path
  std::string given_;  // as configured, for error texts
  std::string baseURL_;  // as configured, for masking its secrets in error texts
  std::string credentialOrigin_;
  common::Credentials creds_;
  Validators validators_;
  // For resolve: the last base on the origin of the first usable one, and the origin
  // the document last moved calls to, logged once.
  std::shared_ptr<const common::BaseURL> pinned_;
  std::string moved_;
};

// Whether where (KORVAXIS_SPEC_URL) names a form Source reads: http://, https://,
// file:// (with an empty or "localhost" host), or a path without "://".
bool IsReadableSource(const std::string& where);

}  // namespace specloader
