// https:// upstreams signed by a private CA: the binary trusts what SSL_CERT_FILE or
// SSL_CERT_DIR names, for the document fetch and for operation calls alike, and
// verification stays on. The CA and the server certificate are made afresh with the
// openssl tool for each run.

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/json.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using common::Json;
using namespace std::chrono_literals;

// A throw-away CA ("ca.pem", also hashed into "cadir"), a server certificate for
// 127.0.0.1 signed by it, and a second CA ("other.pem") that signed nothing.
class Certificates {
 public:
  Certificates() : dir_("tls") {
    if (dir_.path().empty()) return;
    dir_.write("server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    const std::string newKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string ca = " -x509 -days 2 -addext basicConstraints=critical,CA:TRUE"
                           " -addext keyUsage=critical,keyCertSign,cRLSign";
    const std::string script =
        "set -e; cd '" + dir_.path() + "'; exec >openssl.log 2>&1\n" +
        "openssl req" + newKey + ca + " -subj '/CN=korvaxis test CA' -keyout ca.key -out ca.pem\n" +
        "openssl req" + newKey + ca + " -subj '/CN=korvaxis other CA' -keyout other.key -out other.pem\n" +
        "openssl req" + newKey + " -subj '/CN=127.0.0.1' -keyout server.key -out server.csr\n" +
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile server.ext -out server.pem\n" +
        "mkdir cadir && cp ca.pem cadir/ && openssl rehash cadir\n";
    ok_ = std::system(script.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

 private:
  testsupport::TempDir dir_;
  bool ok_ = false;
};

// One operation, GET /ping, on an https:// server at 127.0.0.1.
class TlsUpstream {
 public:
  TlsUpstream(const std::string& cert, const std::string& key) : svr_(cert.c_str(), key.c_str()) {
    const Json doc = {{"openapi", "3.0.3"},
                      {"info", {{"title", "t"}, {"version", "1"}}},
                      {"paths",
                       {{"/ping",
                         {{"get",
                           {{"operationId", "ping"},
                            {"summary", "Answers pong"},
                            {"responses", {{"200", {{"description", "ok"}}}}}}}}}}}};
    svr_.Get("/openapi.json", [body = doc.dump()](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    svr_.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"pong":true})", "application/json");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~TlsUpstream() {
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return svr_.is_valid() && port_ > 0; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::SSLServer svr_;
  int port_ = -1;
  std::thread thread_;
};

TEST(TlsTrust, CertificateVariablesLetAPrivateCAInAndVerificationStaysOn) {
  Certificates certs;
  ASSERT_TRUE(certs.ok()) << "openssl failed; see " << certs.path("openssl.log");
  TlsUpstream upstream(certs.path("server.pem"), certs.path("server.key"));
  ASSERT_TRUE(upstream.ok());

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"neither set (empty): the system store", {}, false},
      {"SSL_CERT_FILE names another CA", {{"SSL_CERT_FILE", certs.path("other.pem")}}, false},
      {"SSL_CERT_FILE names the CA", {{"SSL_CERT_FILE", certs.path("ca.pem")}}, true},
      {"SSL_CERT_DIR holds the CA", {{"SSL_CERT_DIR", certs.path("cadir")}}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::map<std::string, std::string> env = tc.env;
    // The machine's own settings must not decide the case.
    for (const char* var : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) env.emplace(var, "");
    auto p = testsupport::startServer(upstream.url(), env);
    testsupport::Client c(*p);
    ASSERT_TRUE(c.initialize());
    if (!tc.trusted) {
      EXPECT_TRUE(p->waitStderr("Korvaxis not reachable at " + upstream.url() + " (")) << p->stderrText();
      EXPECT_NE(p->stderrText().find("certificate"), std::string::npos) << p->stderrText();
      p->closeStdin();
      EXPECT_EQ(p->wait(), 0);
      continue;
    }
    EXPECT_TRUE(p->waitStderr("connected to " + upstream.url() + "; loaded 1 tools")) << p->stderrText();
    // The call goes through the dispatcher's own connection, which must trust the CA too.
    auto r = c.call("callOperation", {{"name", "ping"}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(testsupport::resultIsError(*r)) << testsupport::resultText(*r);
    EXPECT_EQ(testsupport::resultText(*r), "{\n  \"pong\": true\n}");
    p->closeStdin();
    EXPECT_EQ(p->wait(), 0);
  }
}

}  // namespace
