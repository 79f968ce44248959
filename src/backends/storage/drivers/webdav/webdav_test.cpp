#include "backends/storage/drivers/webdav/webdav.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/http/testserver_test.h"

namespace tavmo::storage::webdav {
namespace {

using namespace std::chrono_literals;
using http::testing::Answer;
using http::testing::Conn;
using http::testing::RawRequest;
using http::testing::TestServer;

// A multistatus of the folder /dav/r/docs as a server words it: another
// prefix, an absolute href, a collection that reports a size and a time.
constexpr std::string_view kListing = R"(<?xml version="1.0" encoding="utf-8"?>
<R:multistatus xmlns:R="DAV:">
 <R:response><R:href>/dav/r/docs/</R:href><R:propstat><R:prop><R:resourcetype><R:collection/></R:resourcetype></R:prop></R:propstat></R:response>
 <R:response><R:href>/dav/r/docs/a%20b+c.txt</R:href>
  <R:propstat><R:prop><R:getcontentlength>12</R:getcontentlength><R:getlastmodified>Mon, 02 Jan 2006 15:04:05 GMT</R:getlastmodified>
   <R:getetag>"e1"</R:getetag><R:getcontenttype>text/plain</R:getcontenttype><R:resourcetype/></R:prop><R:status>HTTP/1.1 200 OK</R:status></R:propstat>
  <R:propstat><R:prop><R:displayname/></R:prop><R:status>HTTP/1.1 404 Not Found</R:status></R:propstat></R:response>
 <R:response><R:href>http://elsewhere.example/dav/r/docs/sub/</R:href><R:propstat><R:prop><R:getcontentlength>4096</R:getcontentlength>
   <R:getlastmodified>Mon, 02 Jan 2006 15:04:05 GMT</R:getlastmodified><R:getetag>"d"</R:getetag><R:getcontenttype>httpd/unix-directory</R:getcontenttype>
   <R:resourcetype><R:collection/></R:resourcetype></R:prop></R:propstat></R:response>
 <R:response><R:href>/dav/r/docs/odd</R:href><R:propstat><R:prop><R:getcontentlength> 7</R:getcontentlength><R:getlastmodified>yesterday</R:getlastmodified></R:prop></R:propstat></R:response>
</R:multistatus>)";

constexpr std::string_view kEmptyMultistatus = R"(<?xml version="1.0"?><D:multistatus xmlns:D="DAV:"></D:multistatus>)";

std::string fileStatus(std::string_view href, int64_t size) {
  return fmt::format(
      R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>{}</D:href><D:propstat><D:prop><D:getcontentlength>{}</D:getcontentlength><D:resourcetype/></D:prop></D:propstat></D:response></D:multistatus>)",
      href, size);
}

std::string quota(std::string_view props) {
  return fmt::format(
      R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/dav/r/</D:href><D:propstat><D:prop>{}</D:prop></D:propstat></D:response></D:multistatus>)",
      props);
}

// A driver configured for srv with root "r" under "/dav/".
std::shared_ptr<Driver> driverFor(const TestServer& srv, nlohmann::json extra = nlohmann::json::object(),
                                  const base::Context& ctx = base::Background()) {
  auto d = std::make_shared<Driver>();
  Config cfg{{"url", srv.URL("/dav/")}, {"user", "alice"}, {"password", "pw:secret"}, {"root", "r"}};
  cfg.update(extra);
  auto st = d->Init(ctx, cfg);
  EXPECT_TRUE(st) << st.error().message();
  return d;
}

std::string readAll(storage::Reader& r) {
  auto s = base::ReadAll(*r);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : "";
}

int freePort() {
  TestServer probe(nullptr);
  return probe.port();
}

TEST(WebDAVDriver, DescriptorAndRegistration) {
  Register();
  auto d = storage::DescriptorFor("webdav");
  ASSERT_TRUE(d);
  std::vector<std::string> keys;
  for (const auto& f : d->Fields) keys.push_back(f.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "user", "password", "root", "insecure_skip_tls_verify",
                                            "attempt_timeout_s", "max_attempts", "total_timeout_s"}));
  EXPECT_TRUE(d->Field("password")->Secret);
  EXPECT_TRUE(d->Field("root")->Root);
  EXPECT_EQ(d->Field("root")->Aliases, (std::vector<std::string>{"base_path", "remote_path"}));
  EXPECT_EQ(d->Field("attempt_timeout_s")->Default, nlohmann::json(30));
  EXPECT_EQ(d->Field("attempt_timeout_s")->HelpI18nKey, "storages.fieldHelp.webdavAttemptTimeout");
  EXPECT_TRUE(d->Field("attempt_timeout_s")->Help.ends_with("only when the work is done."));
  EXPECT_EQ(d->Field("max_attempts")->Default, nlohmann::json(3));
  EXPECT_EQ(d->Field("total_timeout_s")->Default, nlohmann::json(15));
  EXPECT_TRUE(storage::CheckDescriptor(*d));
  auto drv = storage::Get("webdav");
  ASSERT_TRUE(drv);
  EXPECT_EQ((*drv)->Name(), "webdav");
  storage::Capabilities want;
  want.Read = want.Range = want.Write = want.Move = want.Copy = want.Delete = want.Mkdir = true;
  EXPECT_EQ((*drv)->Capabilities(), want);
  EXPECT_NE(storage::As<storage::SpaceReporter>(*drv), nullptr);
}

TEST(WebDAVDriver, InitRefusesBadConfigurationsWithoutContact) {
  TestServer srv([](Conn& c, RawRequest&) { Answer(c, 500, ""); });
  struct Case {
    Config cfg;
    std::string err;
  };
  const Case cases[] = {
      {{{"url", ""}, {"user", "u"}}, "webdav: url and user required"},
      {{{"url", srv.URL("/")}, {"user", "  "}}, "webdav: url and user required"},
      {{{"url", "ftp://127.0.0.1/x"}, {"user", "u"}}, "webdav: bad url"},
      {{{"url", "http:///nohost"}, {"user", "u"}}, "webdav: bad url"},
      {{{"url", "http://[::1/"}, {"user", "u"}}, "webdav: bad url"},
  };
  for (const auto& c : cases) {
    Driver d;
    auto st = d.Init(base::Background(), c.cfg);
    ASSERT_FALSE(st) << c.cfg.dump();
    EXPECT_TRUE(st.error().message().starts_with(c.err)) << st.error().message();
  }
  // A good configuration does not contact the server either.
  Driver d;
  EXPECT_TRUE(d.Init(base::Background(), {{"url", srv.URL("/")}, {"username", "u"}}));
  EXPECT_EQ(srv.accepted(), 0);
}

TEST(WebDAVDriver, AddressesStayBelowTheRootAndCarryOnlyTheConfiguredCredentials) {
  TestServer srv([](Conn& c, RawRequest&) { Answer(c, 201, ""); });
  auto d = std::make_shared<Driver>();
  ASSERT_TRUE(d->Init(base::Background(), {{"url", srv.URL("/dav/", "url-user:url-pass@127.0.0.1")},
                                           {"user", "alice"},
                                           {"password", "pw:secret"},
                                           {"remote_path", "/r/"}}));
  std::string base = fmt::format("http://127.0.0.1:{}/dav/r", srv.port());
  EXPECT_EQ(d->urlFor(""), base);
  EXPECT_EQ(d->urlFor("a b/../c+d"), base + "/c+d");
  EXPECT_EQ(d->urlFor("../../etc/passwd"), base + "/etc/passwd");
  EXPECT_EQ(d->urlFor("x/%/ü"), base + "/x/%25/%C3%BC");

  ASSERT_TRUE(d->Mkdir(base::Background(), "new"));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "MKCOL");
  EXPECT_EQ(reqs[0].target, "/dav/r/new");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic " + base::Base64Encode("alice:pw:secret"));
}

TEST(WebDAVDriver, ListingAnswers) {
  TestServer srv([](Conn& c, RawRequest& r) {
    if (r.target == "/dav/r/docs") return Answer(c, 207, kListing);
    if (r.target == "/dav/r/ok") return Answer(c, 200, kListing);
    if (r.target == "/dav/r/dtd") {
      return Answer(c, 207, R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><D:multistatus xmlns:D="DAV:"/>)");
    }
    if (r.target == "/dav/r/other") return Answer(c, 207, "<D:error xmlns:D=\"DAV:\"/>");
    Answer(c, 404, "");
  });
  auto d = driverFor(srv);
  auto list = d->List(base::Background(), "docs");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  const auto& f = (*list)[0];
  EXPECT_EQ(f.Name, "a b+c.txt");
  EXPECT_EQ(f.Path, "docs/a b+c.txt");
  EXPECT_EQ(f.Kind, "file");
  EXPECT_EQ(f.Size, 12);
  EXPECT_EQ(base::FormatRFC3339(f.Mtime), "2006-01-02T15:04:05Z");
  EXPECT_EQ(f.Etag, "\"e1\"");
  EXPECT_EQ(f.Mime, "text/plain");
  const auto& sub = (*list)[1];
  EXPECT_EQ(sub.Path, "docs/sub");
  EXPECT_EQ(sub.Kind, "dir");
  EXPECT_EQ(sub.Size, 0);
  EXPECT_TRUE(base::IsZero(sub.Mtime));
  EXPECT_EQ(sub.Etag, "\"d\"");
  EXPECT_EQ(sub.Mime, "httpd/unix-directory");
  const auto& odd = (*list)[2];
  EXPECT_EQ(odd.Size, 0);
  EXPECT_TRUE(base::IsZero(odd.Mtime));

  auto reqs = srv.requests();
  EXPECT_EQ(reqs[0].method, "PROPFIND");
  EXPECT_EQ(reqs[0].Header("Depth"), "1");
  EXPECT_EQ(reqs[0].Header("Content-Length"), "239");

  struct Case {
    std::string folder, err;
  };
  for (const auto& c : std::vector<Case>{{"ok", "webdav: list http 200"},
                                         {"missing", "storage: not found"},
                                         {"dtd", "webdav: parse: xml: document type declarations"},
                                         {"other", "webdav: parse: expected element type <multistatus>"}}) {
    auto l = d->List(base::Background(), c.folder);
    ASSERT_FALSE(l) << c.folder;
    EXPECT_TRUE(l.error().message().starts_with(c.err)) << l.error().message();
  }
  EXPECT_TRUE(base::Is(d->List(base::Background(), "missing").error(), storage::ErrNotFound));
}

TEST(WebDAVDriver, StatAndSpace) {
  TestServer srv([](Conn& c, RawRequest& r) {
    if (r.target == "/dav/r/f.txt") return Answer(c, 207, fileStatus("/dav/r/f.txt", 5));
    if (r.target == "/dav/r/empty") return Answer(c, 207, kEmptyMultistatus);
    if (r.target == "/dav/r/locked") return Answer(c, 401, "<html>sign in</html>");
    Answer(c, 404, "");
  });
  auto d = driverFor(srv);
  auto st = d->Stat(base::Background(), "f.txt");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Name, "f.txt");
  EXPECT_EQ(st->Size, 5);
  EXPECT_EQ(srv.requests().back().Header("Depth"), "0");
  EXPECT_TRUE(base::Is(d->Stat(base::Background(), "empty").error(), storage::ErrNotFound));
  EXPECT_TRUE(base::Is(d->Stat(base::Background(), "gone").error(), storage::ErrNotFound));
  EXPECT_EQ(d->Stat(base::Background(), "locked").error().message(), "webdav: stat http 401");

  struct Case {
    std::string props;
    bool ok;
    uint64_t total, used, free;
  };
  for (const auto& c : std::vector<Case>{
           {"<D:quota-available-bytes>100</D:quota-available-bytes><D:quota-used-bytes>20</D:quota-used-bytes>", true, 120, 20, 100},
           {"<D:quota-available-bytes> 100 </D:quota-available-bytes>", true, 100, 0, 100},
           {"<D:quota-available-bytes>-3</D:quota-available-bytes><D:quota-used-bytes>20</D:quota-used-bytes>", false, 0, 0, 0},
           {"<D:displayname>x</D:displayname>", false, 0, 0, 0},
       }) {
    std::string body = quota(c.props);
    TestServer q([&](Conn& conn, RawRequest&) { Answer(conn, 207, body); });
    auto s = driverFor(q)->Space(base::Background(), "ignored");
    ASSERT_EQ(s.has_value(), c.ok) << c.props << (s ? "" : s.error().message());
    if (!s) {
      EXPECT_TRUE(base::Is(s.error(), storage::ErrUnsupported)) << s.error().message();
      continue;
    }
    EXPECT_EQ(s->Total, c.total);
    EXPECT_EQ(s->Used, c.used);
    EXPECT_EQ(s->Free, c.free);
    EXPECT_EQ(s->Volume, fmt::format("webdav://alice@127.0.0.1:{}", q.port()));
    EXPECT_EQ(q.requests()[0].target, "/dav/r");
    EXPECT_EQ(q.requests()[0].Header("Content-Length"), "161");
  }
}

TEST(WebDAVDriver, StatusRulesOfTheOperations) {
  // The status the scripted server gives each method and target.
  TestServer srv([](Conn& c, RawRequest& r) {
    std::string body = c.ReadAllBody(r);
    auto code = std::stoi(std::string(base::PathBase(r.target)).substr(0, 3));
    if (r.method == "GET" && (code == 200 || code == 206)) {
      return Answer(c, code, "0123456789");
    }
    Answer(c, code, "");
  });
  auto d = driverFor(srv);
  auto ctx = base::Background();
  struct Case {
    std::string name;
    std::function<base::Status(int)> op;
    std::vector<std::pair<int, std::string>> codes;  // "" is success
  };
  auto statusOf = [](auto r) -> base::Status {
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  std::vector<Case> cases{
      {"delete", [&](int code) { return d->Delete(ctx, fmt::format("{}", code)); },
       {{204, ""}, {404, ""}, {403, "webdav: delete http 403"}, {423, "webdav: delete http 423"}}},
      {"mkdir", [&](int code) { return d->Mkdir(ctx, fmt::format("{}", code)); },
       {{201, ""}, {405, ""}, {409, "webdav: mkdir http 409"}}},
      {"read", [&](int code) { return statusOf(d->Read(ctx, fmt::format("{}", code))); },
       {{200, ""}, {404, "storage: not found"}, {500, "webdav: read http 500"}, {301, "webdav: read http 301"}}},
      {"write",
       [&](int code) {
         base::StringReader r("hello");
         return d->Write(ctx, fmt::format("{}", code), r, 5);
       },
       {{201, ""}, {204, ""}, {409, "webdav: write http 409"}, {507, "webdav: write http 507"}}},
      {"move", [&](int code) { return d->Move(ctx, fmt::format("{}", code), "to"); },
       {{201, ""}, {412, "webdav: move http 412"}}},
      {"copy", [&](int code) { return d->Copy(ctx, fmt::format("{}", code), "to"); },
       {{204, ""}, {507, "webdav: copy http 507"}}},
  };
  for (const auto& c : cases) {
    for (const auto& [code, want] : c.codes) {
      auto st = c.op(code);
      if (want.empty()) {
        EXPECT_TRUE(st) << c.name << " " << code << ": " << st.error().message();
      } else {
        ASSERT_FALSE(st) << c.name << " " << code;
        EXPECT_EQ(st.error().message(), want) << c.name;
      }
    }
  }
  // MOVE and COPY name the destination as an absolute address.
  for (const auto& r : srv.requests()) {
    if (r.method == "MOVE" || r.method == "COPY") {
      EXPECT_EQ(r.Header("Destination"), srv.URL("/dav/r/to"));
      EXPECT_EQ(r.Header("Overwrite"), "T");
    }
    if (r.method == "PUT") {
      EXPECT_EQ(r.Header("Content-Length"), "5");
    }
  }
}

TEST(WebDAVDriver, RangeReads) {
  TestServer srv([](Conn& c, RawRequest& r) {
    std::string name(base::PathBase(r.target));
    int code = std::stoi(name.substr(0, 3));
    Answer(c, code, code == 200 || code == 206 ? "0123456789" : "", "X-Range: " + r.Header("Range") + "\r\n");
  });
  auto d = driverFor(srv);
  auto ctx = base::Background();
  auto r = d->ReadRange(ctx, "206", 2, 3);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readAll(*r), "012");  // cut to the length asked
  EXPECT_EQ(srv.requests().back().Header("Range"), "bytes=2-4");
  r = d->ReadRange(ctx, "200", 0, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(readAll(*r), "0123");
  r = d->ReadRange(ctx, "206", 7, -1);
  ASSERT_TRUE(r);
  EXPECT_EQ(srv.requests().back().Header("Range"), "bytes=7-");
  r = d->ReadRange(ctx, "416", 50, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(readAll(*r), "");
  auto ignored = d->ReadRange(ctx, "200", 3, 2);
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error().message(),
            "webdav: server ignored Range bytes=3-4 (answered 200); refusing to serve wrong bytes");
  EXPECT_TRUE(base::Is(d->ReadRange(ctx, "404", 0, 1).error(), storage::ErrNotFound));
  EXPECT_EQ(d->ReadRange(ctx, "500", 0, 1).error().message(), "webdav: read range http 500");
  size_t before = srv.requests().size();
  EXPECT_EQ(d->ReadRange(ctx, "x", -1, 1).error().message(), "webdav: negative range offset -1");
  r = d->ReadRange(ctx, "x", 5, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(readAll(*r), "");
  EXPECT_EQ(srv.requests().size(), before);
}

TEST(WebDAVDriver, ParentsAreMadeAndSizesHeld) {
  std::mutex mu;
  std::set<std::string> made{"/dav/r"};
  TestServer srv([&](Conn& c, RawRequest& r) {
    std::string body = c.ReadAllBody(r);
    std::lock_guard lk(mu);
    if (r.method == "PROPFIND") {
      if (made.contains(r.target)) return Answer(c, 207, fileStatus(r.target, 0));
      return Answer(c, 404, "");
    }
    if (r.method == "MKCOL") {
      if (!made.contains(std::string(base::PathDir(r.target)))) return Answer(c, 409, "");
      made.insert(r.target);
      return Answer(c, 201, "");
    }
    if (!made.contains(std::string(base::PathDir(r.target)))) return Answer(c, 409, "");
    Answer(c, 201, "");
  });
  auto d = driverFor(srv);
  base::StringReader five("12345");
  ASSERT_TRUE(d->Write(base::Background(), "a/b/c.txt", five, 5));
  std::vector<std::string> seen;
  for (const auto& r : srv.requests()) seen.push_back(r.method + " " + r.target);
  EXPECT_EQ(seen, (std::vector<std::string>{"PROPFIND /dav/r/a/b", "MKCOL /dav/r/a", "MKCOL /dav/r/a/b",
                                            "PUT /dav/r/a/b/c.txt"}));
  EXPECT_TRUE(d->Move(base::Background(), "a/b/c.txt", "x/y.txt"));
  EXPECT_TRUE(made.contains("/dav/r/x"));

  // A body shorter or longer than its size is not stored as something else.
  base::StringReader shorter("12345");
  auto st = d->Write(base::Background(), "s.txt", shorter, 10);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Contains(st.error().message(), "the upload ended after 5 of its 10 bytes")) << st.error().message();
  base::StringReader longer("123456");
  st = d->Write(base::Background(), "l.txt", longer, 5);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Contains(st.error().message(), "runs past its size of 5 bytes")) << st.error().message();
  base::StringReader notEmpty("x");
  EXPECT_FALSE(d->Write(base::Background(), "e.txt", notEmpty, 0));
}

TEST(WebDAVDriver, RetriesOnlyWhatMayBeSentAgain) {
  std::atomic<int> propfinds{0}, puts{0};
  TestServer srv([&](Conn& c, RawRequest& r) {
    if (r.method == "PROPFIND") {
      if (++propfinds <= 2) return Answer(c, 503, "busy");
      return Answer(c, 207, fileStatus("/dav/r/f", 1));
    }
    if (r.method == "PUT") {
      ++puts;
      if (r.target == "/dav/r/cut") {
        std::string part;
        c.ReadBody(r, [&](std::string_view p) { part.append(p); });
        return;  // closes without an answer
      }
      c.ReadAllBody(r);
      return Answer(c, 503, "");
    }
    if (r.method == "MKCOL") srv.Stall(30s);
  });
  auto d = driverFor(srv, {{"attempt_timeout_s", 1}, {"total_timeout_s", 15}});
  auto st = d->Stat(base::Background(), "f");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(propfinds.load(), 3);

  base::StringReader body("hello");
  auto w = d->Write(base::Background(), "f", body, 5);
  ASSERT_FALSE(w);
  EXPECT_EQ(puts.load(), 1);
  EXPECT_TRUE(base::Is(w.error(), storage::ErrUnavailable)) << w.error().message();
  EXPECT_TRUE(base::Contains(w.error().message(), "is unavailable: the store answered 503 Service Unavailable (1 attempt"))
      << w.error().message();
  EXPECT_TRUE(base::Contains(w.error().message(), "webdav: put answered 503 Service Unavailable"));

  base::StringReader big(std::string(1 << 20, 'x'));
  w = d->Write(base::Background(), "cut", big, 1 << 20);
  ASSERT_FALSE(w);
  EXPECT_EQ(puts.load(), 2);

  auto started = std::chrono::steady_clock::now();
  auto mk = d->Mkdir(base::Background(), "slow");
  ASSERT_FALSE(mk);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(base::Contains(mk.error().message(), "no answer within 1s of sending the request (1 attempt"))
      << mk.error().message();

  // A PUT whose connection was never made is tried again.
  auto gone = std::make_shared<Driver>();
  ASSERT_TRUE(gone->Init(base::Background(), {{"url", fmt::format("http://127.0.0.1:{}/", freePort())},
                                              {"user", "u"},
                                              {"password", "topsecret"}}));
  base::StringReader again("hello");
  w = gone->Write(base::Background(), "f", again, 5);
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Contains(w.error().message(), "is unavailable: the connection was refused (3 attempts"))
      << w.error().message();
  EXPECT_TRUE(w.error().message().starts_with("webdav server http://127.0.0.1:")) << w.error().message();
  EXPECT_FALSE(base::Contains(w.error().message(), "topsecret"));
}

TEST(WebDAVDriver, StallsAreCutAndMovingAnswersAreNot) {
  TestServer srv([&](Conn& c, RawRequest& r) {
    if (r.target == "/dav/r/silent") return srv.Stall(30s);
    if (r.target == "/dav/r/trickle") {
      // A listing that arrives in pieces, each within the limit, for
      // longer than the limit in all.
      std::string body(kListing);
      c.Write(fmt::format("HTTP/1.1 207 Multi-Status\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body.size()));
      size_t piece = body.size() / 4 + 1;
      for (size_t at = 0; at < body.size(); at += piece) {
        std::this_thread::sleep_for(400ms);
        c.Write(body.substr(at, piece));
      }
      return;
    }
    if (r.target == "/dav/r/stops") {
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nfirst part");
      return srv.Stall(30s);
    }
    if (r.method == "COPY") {
      std::this_thread::sleep_for(1500ms);
      return Answer(c, 201, "");
    }
    Answer(c, 404, "");
  });
  auto d = driverFor(srv, {{"attempt_timeout_s", 1}, {"max_attempts", 3}, {"total_timeout_s", 3}});
  auto started = std::chrono::steady_clock::now();
  auto l = d->List(base::Background(), "silent");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(l);
  EXPECT_TRUE(base::Is(l.error(), storage::ErrUnavailable));
  EXPECT_TRUE(base::Contains(l.error().message(), "is unavailable: no answer within 1s of sending the request"))
      << l.error().message();
  EXPECT_LT(took, 20s) << "the 3 s total limit, not the peer's 30 s stall, ended the call";

  auto trickle = d->List(base::Background(), "trickle");
  EXPECT_TRUE(trickle) << trickle.error().message();

  auto r = d->Read(base::Background(), "stops");
  ASSERT_TRUE(r) << r.error().message();
  char buf[64];
  auto n = (*r)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first part");
  auto more = (*r)->Read(buf, sizeof buf);
  ASSERT_FALSE(more);
  EXPECT_TRUE(base::Contains(more.error().message(), "the answer stopped arriving for 1s")) << more.error().message();

  // A copy is answered when done: the long limit, not the attempt timeout.
  EXPECT_TRUE(d->Copy(base::Background(), "big", "copy"));
}

TEST(WebDAVDriver, RedirectsAreNotFollowed) {
  TestServer elsewhere([](Conn& c, RawRequest&) { Answer(c, 207, kEmptyMultistatus); }, nullptr, "127.0.0.2");
  TestServer srv([&](Conn& c, RawRequest&) {
    Answer(c, 301, "", "Location: " + elsewhere.URL("/dav/r/", "127.0.0.2") + "\r\n");
  });
  auto l = driverFor(srv)->List(base::Background(), "");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "webdav: list http 301");
  EXPECT_EQ(elsewhere.accepted(), 0);
}

TEST(WebDAVDriver, DialGuardSeesEveryConnection) {
  TestServer srv([](Conn& c, RawRequest&) { Answer(c, 207, kEmptyMultistatus); });
  std::atomic<int> asked{0};
  auto ctx = storage::WithDialGuard(base::Background(), [&](std::string_view, const std::vector<std::string>&) {
    ++asked;
    return base::Status(base::Fail("outbound: loopback addresses are not allowed"));
  });
  auto d = driverFor(srv, nlohmann::json::object(), ctx);
  auto l = d->List(base::Background(), "");
  ASSERT_FALSE(l);
  EXPECT_TRUE(base::Contains(l.error().message(), "loopback addresses are not allowed")) << l.error().message();
  EXPECT_GE(asked.load(), 1);
  EXPECT_EQ(srv.accepted(), 0);
}

}  // namespace
}  // namespace tavmo::storage::webdav
