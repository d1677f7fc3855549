/*
 * Tests `fetchPublicPeers` against the harness's local HTTPS directory server, shared by the whole
 * test binary. It covers parsing, redirects, non-200 replies, the body cap, cancellation,
 * timeouts, refused connections, and trust taken from SSL_CERT_FILE or SSL_CERT_DIR. Each test
 * gets a fresh `AppFixture`, whose thread pool runs the fetch coroutine while the test blocks on
 * its result.
 */
#include <gtest/gtest.h>

#include "discovery/directory.hpp"
#include "base/http_client.hpp"
#include "harness.hpp"

namespace mp::discovery {
namespace {

using namespace std::chrono_literals;

class Fetch : public ::testing::Test {
 protected:
  // Runs the fetch on the fixture's pool and blocks until it finishes. With no context given, it
  // is never cancelled.
  Result<std::vector<PublicPeer>> fetch(const std::string& url, ContextPtr ctx = Context::background()) {
    return f.run(fetchPublicPeers(f.http, ctx, url));
  }
  const test::DirectoryServer& server = test::directoryServer();
  test::AppFixture f;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Remembers whether the variable was set and its old value. A null `value` unsets it, and the
  // destructor restores or unsets it. Only the pointer to `name` is kept, so the name must outlive
  // the object; string literals do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// The statusbad row is dropped, which leaves two peers.
TEST_F(Fetch, ParsesThePage) {
  server.setPage(test::directoryPage({test::heading("Japan"), test::row("tls://a:1", "99"),
                                      test::row("tcp://b:2", "98", "statusbad"), test::heading("Chile"),
                                      test::row("tcp://c:3", "97")}),
                 "parses.html");
  auto got = fetch(server.url("/parses.html"));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Country, "Japan");
  EXPECT_EQ((*got)[0].Reliability, 99);
  EXPECT_EQ((*got)[1].Address, "tcp://c:3");
}

TEST_F(Fetch, FollowsRedirects) {
  server.setPage(test::directoryPage({test::row("tcp://r:1")}));
  auto got = fetch(server.url("/redirect"));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Address, "tcp://r:1");
}

// Any status but 200, including 201, is an error whose message holds the code and its reason
// phrase.
TEST_F(Fetch, StatusOtherThan200) {
  const std::pair<std::string, std::string> cases[] = {
      {"/status/404", "public peers returned 404 Not Found"},
      {"/status/500", "public peers returned 500 Internal Server Error"},
      {"/status/503", "public peers returned 503 Service Unavailable"},
      {"/status/201", "public peers returned 201 Created"},
      {"/no-such-file.html", "public peers returned 404 Not Found"},
  };
  for (const auto& [path, want] : cases) {
    auto got = fetch(server.url(path));
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message, want);
  }
}

// Whole one-row pages are appended until the text passes 3 MiB, so the count `n` is known. The
// fetch still succeeds and equals the parse of the first `kMaxDirectoryPage` bytes, so the cut is
// silent. The head being shorter than the whole page proves the cap was reached.
TEST_F(Fetch, BodyIsCutAt2MiBWithoutError) {
  // Rows of known size, numbered, until the page passes 3 MiB.
  std::string page;
  int n = 0;
  while (page.size() < 3 * 1024 * 1024) {
    char addr[32];
    std::snprintf(addr, sizeof addr, "tcp://h%06d:1", n++);
    page += test::directoryPage({test::row(addr)});
  }
  server.setPage(page, "big.html");
  auto got = fetch(server.url("/big.html"));
  ASSERT_TRUE(got) << got.error().message;
  auto all = parsePublicPeersHTML(page);
  auto head = parsePublicPeersHTML(std::string_view(page).substr(0, kMaxDirectoryPage));
  EXPECT_EQ(all.size(), static_cast<size_t>(n));
  EXPECT_LT(head.size(), all.size());
  EXPECT_EQ(*got, head);
}

// The canceller waits until the server has logged the slow request, so cancellation lands while
// the fetch is waiting for the reply and not before it is sent.
TEST_F(Fetch, CancellationEndsAWaitingFetch) {
  ContextPtr ctx = Context::background();
  // Cancelled once the directory has the request, so the fetch waits.
  std::thread canceller([this, ctx] {
    test::eventually([&] { return server.countRequests("/slow?ms=30000") == 1; }, 10s);
    ctx->cancel();
  });
  std::string url = server.url("/slow?ms=30000");
  auto got = fetch(url, ctx);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Get \"" + url + "\": context canceled");
}

// A context cancelled up front gives the same message as one cancelled mid-request.
TEST_F(Fetch, AlreadyCancelled) {
  ContextPtr ctx = Context::background();
  ctx->cancel();
  auto got = fetch(server.url("/"), ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Get \"" + server.url("/") + "\": context canceled");
}

// Calls the HTTP client directly with a 500 ms timeout on a path that stalls. The message keeps
// the request prefix and mentions the timeout.
TEST_F(Fetch, TimeOutCoversTheBody) {
  std::string url = server.url("/stall");
  auto got = f.run(f.http.get(Context::background(), url, {.timeout = 500ms}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("Get \"" + url + "\": ")) << got.error().message;
  EXPECT_NE(got.error().message.find("timed out"), std::string::npos) << got.error().message;
}

// Only the prefix is fixed; the extra length checks that some cause follows it.
TEST_F(Fetch, RefusedConnection) {
  std::string url = "https://" + test::Listeners::refused() + "/";
  auto got = fetch(url);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("Get \"" + url + "\": ")) << got.error().message;
  EXPECT_GT(got.error().message.size(), url.size() + 8);
}

// Clearing both variables also drops the SSL_CERT_FILE the server set, so the test CA is untrusted
// and the error mentions the certificate. Then a hashed directory listed after a missing one in a
// colon-separated SSL_CERT_DIR is enough for trust. The scopes put the variables back afterwards.
TEST_F(Fetch, TrustComesFromTheEnvironment) {
  server.setPage(test::directoryPage({test::row("tcp://t:1")}));
  {
    ScopedEnv noFile("SSL_CERT_FILE", nullptr);
    ScopedEnv noDir("SSL_CERT_DIR", nullptr);
    auto got = fetch(server.url("/"));
    ASSERT_FALSE(got) << "the test CA must not be trusted by default";
    EXPECT_NE(got.error().message.find("certificate"), std::string::npos) << got.error().message;
  }
  {
    // A directory of hashed certificates, one of several in the variable.
    test::TempDir hashed;
    std::filesystem::copy_file(server.caFile(), hashed.path() + "/test-ca.pem");
    ASSERT_EQ(std::system(("openssl rehash " + hashed.path() + " 2>/dev/null").c_str()), 0);
    ScopedEnv noFile("SSL_CERT_FILE", nullptr);
    ScopedEnv dir("SSL_CERT_DIR", ("/nonexistent:" + hashed.path()).c_str());
    auto got = fetch(server.url("/"));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->size(), 1u);
  }
}

}  // namespace
}  // namespace mp::discovery
