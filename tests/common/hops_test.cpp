// The redirect loop both HTTP users share: what each hop is planned to carry, the
// redirect limit and the overall time, and the one place credentials join a hop.
#include "common/hops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using common::HopPlan;
using common::HopsEnd;
using common::Redirect;

std::vector<std::string> linesOf(const curl_slist* l) {
  std::vector<std::string> out;
  for (; l != nullptr; l = l->next) out.emplace_back(l->data);
  return out;
}

TEST(Hops, EachHopIsPlannedFromItsURL) {
  common::Credentials creds;
  creds.token.emplace("tok-1234");
  const common::HopRules rules{"http://127.0.0.1:8000", std::chrono::milliseconds(0), 10, &creds};
  // The answers of the hops in turn: a 303 away (echoing the token), a 307 back to
  // the base origin written in capitals, then a final answer.
  const std::vector<std::optional<Redirect>> answers = {
      Redirect{303, "http://127.0.0.2:8000/b?echo=tok-1234"}, Redirect{307, "HTTP://127.0.0.1:8000/c"}, std::nullopt};
  std::vector<HopPlan> seen;
  HopPlan last;
  const HopsEnd end = common::followHops(
      rules, "http://127.0.0.1:8000/a?k=tok-1234", "http://127.0.0.1:8000/a?k=***",
      [&](const HopPlan& plan) {
        seen.push_back(plan);
        return answers.at(seen.size() - 1);
      },
      last);
  EXPECT_EQ(end, HopsEnd::kDone);
  ASSERT_EQ(seen.size(), 3u);
  struct Want {
    int redirects;
    const char* shown;
    bool toBase, atFirstOrigin, asGet;
  };
  const Want want[] = {
      {0, "http://127.0.0.1:8000/a?k=***", true, true, false},
      {1, "http://127.0.0.2:8000/b?echo=***", false, false, true},
      // Back at the base: credentials again, the call's own headers not (they stay
      // away once a hop left), and still a GET after the 303.
      {2, "HTTP://127.0.0.1:8000/c", true, false, true},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].redirects, want[i].redirects);
    EXPECT_EQ(seen[i].shown, want[i].shown);
    EXPECT_EQ(seen[i].toBase, want[i].toBase);
    EXPECT_EQ(seen[i].atFirstOrigin, want[i].atFirstOrigin);
    EXPECT_EQ(seen[i].asGet, want[i].asGet);
    EXPECT_EQ(seen[i].left.count(), 0);  // no overall limit
  }
  EXPECT_EQ(seen[0].url, "http://127.0.0.1:8000/a?k=tok-1234");  // the wire keeps the secret
  EXPECT_EQ(seen[2].origin, "http://127.0.0.1:8000");
  EXPECT_EQ(last.redirects, 2);

  // 307 and 308 alone keep the method; no base origin sends credentials nowhere.
  seen.clear();
  const common::HopRules noBase{"", std::chrono::milliseconds(0), 10, nullptr};
  const std::vector<std::optional<Redirect>> keep = {Redirect{308, "http://127.0.0.1:8000/x"}, std::nullopt};
  (void)common::followHops(
      noBase, "http://127.0.0.1:8000/", "http://127.0.0.1:8000/",
      [&](const HopPlan& plan) {
        seen.push_back(plan);
        return keep.at(seen.size() - 1);
      },
      last);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].asGet);
  EXPECT_TRUE(seen[1].atFirstOrigin);
  EXPECT_FALSE(seen[0].toBase || seen[1].toBase);
}

TEST(Hops, LimitsEndTheLoop) {
  // maxRedirects redirects are followed; an answer that asks for one more ends the
  // loop on the hop that gave it.
  for (const int max : {0, 3}) {
    SCOPED_TRACE(max);
    int sent = 0;
    HopPlan last;
    const HopsEnd end = common::followHops(
        common::HopRules{"", std::chrono::milliseconds(0), max, nullptr}, "http://127.0.0.1:1/", "shown",
        [&](const HopPlan&) {
          ++sent;
          return std::optional<Redirect>(Redirect{302, "http://127.0.0.1:1/again"});
        },
        last);
    EXPECT_EQ(end, HopsEnd::kTooManyRedirects);
    EXPECT_EQ(sent, max + 1);
    EXPECT_EQ(last.redirects, max);
  }

  // The overall time is checked before each hop; the hop not sent is the one named.
  int sent = 0;
  HopPlan last;
  const auto limit = std::chrono::milliseconds(50);
  const HopsEnd end = common::followHops(
      common::HopRules{"", limit, 10, nullptr}, "http://127.0.0.1:1/", "shown",
      [&](const HopPlan& plan) {
        ++sent;
        EXPECT_GT(plan.left.count(), 0);
        EXPECT_LE(plan.left, limit);
        std::this_thread::sleep_for(limit);
        return std::optional<Redirect>(Redirect{302, "http://127.0.0.1:1/next"});
      },
      last);
  EXPECT_EQ(end, HopsEnd::kTimedOut);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(last.redirects, 1);
  EXPECT_EQ(last.shown, "http://127.0.0.1:1/next");
}

TEST(Hops, CredentialsJoinOnlyHopsToTheBase) {
  common::CurlEasy easy = common::newCurlEasy();
  ASSERT_TRUE(easy);
  common::Credentials creds;
  creds.token.emplace("tok-1234");
  creds.headers.push_back({"X-Key", common::Secret("k")});
  creds.headers.push_back({"X-Empty", common::Secret("")});
  const common::CurlList lines = common::newCurlList({"Expect:", "Cookie: a=1"});
  common::OperationSecurity cookie{common::TokenPlace::kCookie, "sid", "", ""};
  common::OperationSecurity bearer;
  struct Case {
    const char* name;
    bool toBase;
    const common::Credentials* creds;
    const common::OperationSecurity& security;
    std::vector<std::string> want;  // empty: the hop's own lines go as they are
  };
  const Case cases[] = {
      {"elsewhere", false, &creds, bearer, {}},
      {"none configured", true, nullptr, bearer, {}},
      {"bearer", true, &creds, bearer,
       {"Expect:", "Cookie: a=1", "X-Key: k", "X-Empty;", "Authorization: Bearer tok-1234"}},
      {"cookie joins the Cookie line", true, &creds, cookie,
       {"Expect:", "Cookie: a=1; sid=tok-1234", "X-Key: k", "X-Empty;"}},
      {"document fetch: no token", true, &creds, common::noToken(), {"Expect:", "Cookie: a=1", "X-Key: k", "X-Empty;"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HopPlan plan;
    plan.toBase = c.toBase;
    common::CurlOptions options(easy.get());
    common::CurlList keep;
    ASSERT_TRUE(common::attachCredentials(options, plan, lines.get(), c.creds, c.security, keep).ok());
    EXPECT_TRUE(options.status().ok());
    EXPECT_THAT(linesOf(keep.get()), testing::ElementsAreArray(c.want));
  }
}

}  // namespace
