#include "lib/redis/redis.h"

#include <gtest/gtest.h>

#include "lib/redis/testserver.h"

namespace tavmo::redis {
namespace {

TEST(ParseURL, Forms) {
  struct {
    const char* url;
    const char* host;
    int port;
    const char* user;
    const char* password;
    int db;
  } ok[] = {
      {"redis://localhost", "localhost", 6379, "", "", 0},
      {"redis://127.0.0.1:6390/2", "127.0.0.1", 6390, "", "", 2},
      {"redis://:s3cret@h:1", "h", 1, "", "s3cret", 0},
      {"redis://alice:pw@h/0", "h", 6379, "alice", "pw", 0},
      {"redis://[::1]:7000", "::1", 7000, "", "", 0},
  };
  for (const auto& c : ok) {
    auto o = ParseURL(c.url);
    ASSERT_TRUE(o) << c.url << ": " << o.error().message();
    EXPECT_EQ(o->host, c.host) << c.url;
    EXPECT_EQ(o->port, c.port) << c.url;
    EXPECT_EQ(o->username, c.user) << c.url;
    EXPECT_EQ(o->password, c.password) << c.url;
    EXPECT_EQ(o->db, c.db) << c.url;
  }
  auto tls = ParseURL("rediss://h:6380");
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().message(), "redis: rediss:// is not supported: this build's Redis client has no TLS");
  for (const char* bad : {"http://h", "redis://h:0", "redis://h:99999", "redis://h/x", "redis://h:12ab"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

TEST(Client, CommandsPipelinesTransactionsScripts) {
  testing::Server srv;
  if (std::string why = srv.Start(); !why.empty()) GTEST_SKIP() << "redis: " << why;
  Options o;
  o.port = srv.Port();
  Client c = Client::New(o);
  base::Context ctx;
  EXPECT_EQ(c.Do(ctx, {"SET", "k", std::string("a\0b", 3)})->str, "OK");
  EXPECT_EQ(c.Do(ctx, {"GET", "k"})->str, std::string("a\0b", 3));  // binary safe
  EXPECT_TRUE(c.Do(ctx, {"GET", "missing"})->IsNil());
  auto wrong = c.Do(ctx, {"LPUSH", "k", "x"});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("WRONGTYPE"), std::string::npos);

  auto p = c.Pipeline(ctx, {{"INCR", "n"}, {"LPUSH", "k", "x"}, {"INCR", "n"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at(0).integer, 1);
  EXPECT_TRUE(p->at(1).IsError());  // kept in place, the rest still ran
  EXPECT_EQ(p->at(2).integer, 2);

  auto tx = c.Tx(ctx, {{"INCR", "n"}, {"INCR", "n"}});
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->at(1).integer, 4);

  const char* script = "return redis.call('INCRBY', KEYS[1], ARGV[1])";
  EXPECT_EQ(c.Eval(ctx, script, {"n"}, {"10"})->integer, 14);
  ASSERT_TRUE(c.Do(ctx, {"SCRIPT", "FLUSH"}));
  EXPECT_EQ(c.Eval(ctx, script, {"n"}, {"1"})->integer, 15);  // reloaded after NOSCRIPT

  // A blocking command ends with its context.
  auto [short_ctx, cancel] = base::WithTimeout(ctx, base::milliseconds(100));
  auto blocked = c.Do(short_ctx, {"BLPOP", "nothing", "10"});
  cancel();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), base::kErrDeadlineExceeded)) << blocked.error().message();
  EXPECT_EQ(c.Do(ctx, {"PING"})->str, "PONG");  // the pool still works
}

}  // namespace
}  // namespace tavmo::redis
