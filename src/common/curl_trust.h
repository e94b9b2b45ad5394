// Which certificate authorities libcurl verifies https:// servers against.
#pragma once

#include <curl/curl.h>

#include <cstdlib>

namespace common {

// libcurl is built with the system store's paths compiled in, and those take the
// place of OpenSSL's own defaults, so OpenSSL would never look at SSL_CERT_FILE and
// SSL_CERT_DIR. Setting them here lets a private CA in as OpenSSL-based tools do:
// SSL_CERT_FILE replaces the bundle file and SSL_CERT_DIR the hashed directory, each
// only when set and not empty. Verification stays on either way. The variables are
// read once, on first use.
inline void applyTrustStore(CURL* curl) {
  static const char* const file = [] {
    const char* v = std::getenv("SSL_CERT_FILE");
    return (v != nullptr && *v != '\0') ? v : nullptr;
  }();
  static const char* const dir = [] {
    const char* v = std::getenv("SSL_CERT_DIR");
    return (v != nullptr && *v != '\0') ? v : nullptr;
  }();
  if (file != nullptr) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  if (dir != nullptr) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
}

}  // namespace common
