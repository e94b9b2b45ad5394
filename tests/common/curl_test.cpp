#include "common/curl.h"

#include <signal.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/upstream.h"

namespace common {
namespace {

using ::testing::StartsWith;

// Every option libcurl refuses ends as an error naming it, and only the first one is
// reported: options after it are not set.
TEST(CurlOptions, RefusedOptionsFailLoudly) {
  ASSERT_TRUE(curlInit().ok());
  const std::string badArgument = curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT);
  struct Case {
    const char* name;
    std::function<void(CurlOptions&)> apply;
    std::string want;  // the message's start
  } cases[] = {
      {"unknown protocol", [](CurlOptions& o) { o.set(CURLOPT_PROTOCOLS_STR, "http,bogus"); },
       "set CURLOPT_PROTOCOLS_STR: "},
      {"empty protocol list", [](CurlOptions& o) { o.set(CURLOPT_REDIR_PROTOCOLS_STR, ""); },
       "set CURLOPT_REDIR_PROTOCOLS_STR: " + badArgument},
      {"negative redirect limit", [](CurlOptions& o) { o.set(CURLOPT_MAXREDIRS, -2L); },
       "set CURLOPT_MAXREDIRS: " + badArgument},
      // What an option missing from the linked libcurl looks like: a number among the
      // long options that names none (within the enumeration's range of values, so the
      // conversion is defined).
      {"option libcurl does not know", [](CurlOptions& o) { o.set(static_cast<CURLoption>(9999), 1L); },
       std::string("set option 9999: ") + curl_easy_strerror(CURLE_UNKNOWN_OPTION)},
      {"first refusal kept",
       [](CurlOptions& o) {
         o.set(CURLOPT_NOSIGNAL, 1L).set(CURLOPT_MAXREDIRS, -2L).set(CURLOPT_PROTOCOLS_STR, "");
       },
       "set CURLOPT_MAXREDIRS: " + badArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlEasy easy = newCurlEasy();
    ASSERT_TRUE(easy);
    CurlOptions options(easy.get());
    c.apply(options);
    auto st = options.status();
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), StartsWith(c.want));
  }
}

TEST(CurlOptions, AcceptedOptionsAreSet) {
  ASSERT_TRUE(curlInit().ok());
  testsupport::Upstream up;
  up.setDocument("{}");
  up.start();
  const std::string url = up.url() + "/openapi.json";
  CurlEasy easy = newCurlEasy();
  ASSERT_TRUE(easy);
  CurlOptions options(easy.get());
  options.set(CURLOPT_URL, url.c_str()).set(CURLOPT_PROTOCOLS_STR, "http,https").set(CURLOPT_NOBODY, 1L);
  ASSERT_TRUE(options.status().ok());
  EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_OK);
  long code = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
  EXPECT_EQ(code, 200);

  // After a refusal nothing more is set: the URL below never reaches the handle.
  CurlEasy second = newCurlEasy();
  ASSERT_TRUE(second);
  CurlOptions refused(second.get());
  refused.set(CURLOPT_MAXREDIRS, -2L).set(CURLOPT_URL, url.c_str());
  EXPECT_FALSE(refused.status().ok());
  EXPECT_EQ(curl_easy_perform(second.get()), CURLE_URL_MALFORMAT);
}

TEST(CurlInit, IgnoresSigpipe) {
  ASSERT_TRUE(curlInit().ok());
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

struct Thrower {
  std::function<void()> raise;
  bool inHeader = false;  // throw from the header callback rather than the body's
  int calls = 0;  // calls of the throwing callback
  CurlCallbackError callbackError;
};

std::size_t throwingHeader(Thrower& t, char*, std::size_t length) {
  if (t.inHeader) {
    ++t.calls;
    t.raise();
  }
  return length;
}

std::size_t throwingBody(Thrower& t, char*, std::size_t length) {
  if (!t.inHeader) {
    ++t.calls;
    t.raise();
  }
  return length;
}

// A callback's exception stays on this side of libcurl: the transfer ends with a
// write error and the exception is recorded, whatever was thrown and from which
// callback.
TEST(CurlCallbacks, ExceptionsEndTheTransferAndAreRecorded) {
  ASSERT_TRUE(curlInit().ok());
  testsupport::Upstream up;
  up.setDocument(std::string(100000, 'x'), "text/plain");
  up.start();
  const std::string url = up.url() + "/openapi.json";
  struct Case {
    const char* name;
    std::function<void()> raise;
    bool inHeader;
    bool noMemory;
    std::string what;
  } cases[] = {
      {"runtime_error in body", [] { throw std::runtime_error("boom"); }, false, false, "boom"},
      {"bad_alloc in body", [] { throw std::bad_alloc(); }, false, true, ""},
      {"non-exception in body", [] { throw 42; }, false, false, "unknown exception"},
      {"runtime_error in header", [] { throw std::runtime_error("header boom"); }, true, false, "header boom"},
      {"bad_alloc in header", [] { throw std::bad_alloc(); }, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlEasy easy = newCurlEasy();
    ASSERT_TRUE(easy);
    Thrower t;
    t.raise = c.raise;
    t.inHeader = c.inHeader;
    CurlOptions options(easy.get());
    options.set(CURLOPT_URL, url.c_str())
        .set(CURLOPT_HEADERFUNCTION, &guardedCallback<Thrower, throwingHeader>)
        .set(CURLOPT_HEADERDATA, &t)
        .set(CURLOPT_WRITEFUNCTION, &guardedCallback<Thrower, throwingBody>)
        .set(CURLOPT_WRITEDATA, &t);
    ASSERT_TRUE(options.status().ok());
    EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_WRITE_ERROR);
    EXPECT_TRUE(t.callbackError.thrown);
    EXPECT_EQ(t.callbackError.noMemory, c.noMemory);
    EXPECT_EQ(t.callbackError.what, c.what);
    // The first throw aborted the transfer: no callback ran after it.
    EXPECT_EQ(t.calls, 1);
  }
}

}  // namespace
}  // namespace common
