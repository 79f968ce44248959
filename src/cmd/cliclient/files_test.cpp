// The client's reads of the server against scripted loopback answers: remote
// paths, what each file call sends, downloads that refuse anything but the
// whole file, ranged reads, pacing, and operations followed to their end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/io.h"
#include "base/url.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/client.h"
#include "cmd/cliclient/fakeserver_test.h"
#include "cmd/cliclient/request_impl.h"

namespace tavmo::cliclient {
namespace {

using testing::FakeServer;
using testing::Seen;

TEST(RemotePaths, ParseCleanAndRefuse) {
  struct Case {
    std::string in, adapter, rel, refusal;
  };
  for (const Case& c : std::vector<Case>{
           {"docs://", "docs", "", ""},
           {"docs:///", "docs", "", ""},
           {"docs://./", "docs", "", ""},
           {"docs://a//b/", "docs", "a/b", ""},
           {"docs://a/./b", "docs", "a/b", ""},
           {"docs://..a", "docs", "..a", ""},
           {"docs://.../x", "docs", ".../x", ""},
           {"My Files://Fotoğraflar/2026", "My Files", "Fotoğraflar/2026", ""},
           {"docs://a/../b", "", "", "bad remote path \"docs://a/../b\": parent traversal not allowed"},
           {"docs://..", "", "", "bad remote path \"docs://..\": parent traversal not allowed"},
           {"docs:/a", "", "", "bad remote path \"docs:/a\": want adapter://path"},
           {"docs", "", "", "bad remote path \"docs\": want adapter://path"},
           {"://a", "", "", "bad remote path \"://a\": want adapter://path"},
       }) {
    auto p = ParseRemotePath(c.in);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(p) << c.in;
      EXPECT_EQ(p.error().message(), c.refusal);
      continue;
    }
    ASSERT_TRUE(p) << c.in << ": " << p.error().message();
    EXPECT_EQ(p->Adapter, c.adapter) << c.in;
    EXPECT_EQ(p->Rel, c.rel) << c.in;
  }
  RemotePath a{"docs", "a"};
  EXPECT_EQ(a.Dir().String(), "docs://");
  EXPECT_EQ(a.Dir().Dir().String(), "docs://");
  EXPECT_EQ((RemotePath{"docs", ""}).Base(), "");
  EXPECT_EQ((RemotePath{"docs", "x/y/z.txt"}).Base(), "z.txt");
  EXPECT_EQ((RemotePath{"docs", "x/y"}).Join("c/./d/").String(), "docs://x/y/c/d");
  // A ".." in a joined path climbs no higher than the storage's root.
  EXPECT_EQ((RemotePath{"docs", "x"}).Join("../../../etc").String(), "docs://etc");
  EXPECT_TRUE((RemotePath{"docs", "x"}).Join("..").IsRoot());
}

// A file-manager peer: answers by action and records what it was sent.
struct ManagerPeer {
  std::function<void(http::ResponseWriter&, const Seen&)> answer = [](http::ResponseWriter& w, const Seen&) {
    FakeServer::Reply(w, 200, R"({"ok":true})");
  };
  FakeServer srv{[this](http::ResponseWriter& w, const Seen& s) { answer(w, s); }};
  Client client() const { return New(Settings{srv.URL(), "t", "", "", false}); }
};

TEST(FileCalls, WhatEachCallSends) {
  ManagerPeer peer;
  peer.answer = [](http::ResponseWriter& w, const Seen& s) {
    if (s.target.find("action=index") != std::string::npos) {
      return FakeServer::Reply(
          w, 200,
          R"({"adapter":"docs","storages":["docs","media"],"dirname":"docs://a","read_only":false,"files":[)"
          R"({"id":7,"path":"docs://a/r.txt","basename":"r.txt","type":"file","size":12,"mime_type":"text/plain","last_modified":1773065100000},)"
          R"({"path":"docs://a/New","basename":"New","type":"dir","size":0,"last_modified":0}]})");
    }
    if (s.path == "/api/files/share") {
      return FakeServer::Reply(w, 200, R"({"share":{"url":"http://x/s/abc","token":"abc","has_pin":true,"password_pin":"1234"}})");
    }
    if (s.target.find("action=space") != std::string::npos) {
      return FakeServer::Reply(w, 200, R"({"total":100,"used":40,"free":60,"known":true})");
    }
    if (s.path == "/api/files/search") return FakeServer::Reply(w, 200, R"({"results":[{"id":1,"name":"r"}],"total":1})");
    FakeServer::Reply(w, 200, R"({"ok":true})");
  };
  Client c = peer.client();
  auto ctx = base::Background();

  auto st = c.StatPath(ctx, "docs://a/r.txt");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Name, "r.txt");
  EXPECT_EQ(st->Size, 12);
  EXPECT_FALSE(st->IsDir);
  EXPECT_EQ(base::UnixMillis(st->ModTime), 1773065100000);
  auto dir = c.StatPath(ctx, "docs://a//New/");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->IsDir);
  EXPECT_TRUE(base::IsZero(dir->ModTime));
  auto missing = c.StatPath(ctx, "docs://a/none");
  ASSERT_FALSE(missing);
  ASSERT_NE(AsAPIError(missing.error()), nullptr);
  EXPECT_EQ(AsAPIError(missing.error())->Status, 404);
  EXPECT_EQ(missing.error().message(), "HTTP 404: no such path");
  size_t before = peer.srv.Requests().size();
  auto root = c.StatPath(ctx, "docs://");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Name, "docs");
  EXPECT_TRUE(root->IsDir);
  EXPECT_EQ(c.Remove(ctx, "docs://").error().message(), "refusing to delete a storage root");
  EXPECT_EQ(c.Mkdir(ctx, "docs:///").error().message(), "mkdir needs a folder path below the storage root");
  EXPECT_EQ(c.Share(ctx, "docs://", false, 0).error().message(),
            "share needs a file or folder path, not a storage root");
  EXPECT_EQ(c.Search(ctx, "x", "Name", 0, 0).error().message(), "bad --scope \"Name\": want name, content or all");
  EXPECT_EQ(peer.srv.Requests().size(), before);

  ASSERT_TRUE(c.Mkdir(ctx, "docs://a/b/New"));
  ASSERT_TRUE(c.Remove(ctx, "docs://a//r.txt"));
  ASSERT_TRUE(rename(c, ctx, "docs", "a/r.txt", "s.txt"));
  auto share = c.Share(ctx, "docs://a/r.txt", false, 0);
  ASSERT_TRUE(share) << share.error().message();
  EXPECT_EQ(share->URL, "http://x/s/abc");
  EXPECT_EQ(share->PIN, "1234");
  ASSERT_TRUE(c.Share(ctx, "docs://a/r.txt", true, 2));
  auto space = c.Space(ctx, "");
  ASSERT_TRUE(space);
  EXPECT_EQ(space->Free, 60u);
  EXPECT_TRUE(space->Known);
  ASSERT_TRUE(c.Space(ctx, "docs://a/"));
  base::Values extra;
  extra.Add("type", "");
  extra.Add("type", "pdf");
  extra.Add("q", "");
  extra.Add("scope", "all");
  auto found = c.SearchFiltered(ctx, "report", "name", 3, 20, extra);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->Results.size(), 1u);

  auto seen = peer.srv.Requests();
  auto body = [&](size_t i) { return nlohmann::json::parse(seen[i].body); };
  size_t i = before;
  EXPECT_EQ(seen[i].target, "/api/files/manager?action=newfolder");
  EXPECT_EQ(seen[i].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(body(i), (nlohmann::json{{"path", "docs://a/b"}, {"name", "New"}}));
  ++i;
  EXPECT_EQ(seen[i].target, "/api/files/manager?action=delete");
  EXPECT_EQ(body(i), (nlohmann::json{{"path", "docs://a"}, {"items", {{{"path", "docs://a/r.txt"}}}}}));
  ++i;
  EXPECT_EQ(seen[i].target, "/api/files/manager?action=rename");
  EXPECT_EQ(body(i), (nlohmann::json{{"path", "docs://a"}, {"item", "docs://a/r.txt"}, {"name", "s.txt"}}));
  ++i;
  EXPECT_EQ(seen[i].path, "/api/files/share");
  EXPECT_EQ(body(i), (nlohmann::json{{"path", "docs://a/r.txt"}}));  // no PIN, no expiry
  ++i;
  nlohmann::json pinned = body(i);
  EXPECT_EQ(pinned["password"], true);
  auto expires = base::ParseRFC3339(pinned["expires_at"].get<std::string>());
  ASSERT_TRUE(expires);
  EXPECT_NEAR(static_cast<double>(base::UnixSeconds(*expires) - base::UnixSeconds(base::Now())), 2 * 86400.0, 120.0);
  EXPECT_TRUE(pinned["expires_at"].get<std::string>().ends_with("Z"));
  ++i;
  EXPECT_EQ(seen[i].target, "/api/files/manager?action=space");
  ++i;
  EXPECT_EQ(seen[i].target, "/api/files/manager?action=space&path=docs%3A%2F%2Fa");
  ++i;
  EXPECT_EQ(seen[i].target, "/api/files/search?limit=20&q=report&scope=all&storage_id=3&type=pdf");
}

TEST(FileCalls, UndecodableAnswersSayWhatWasRead) {
  ManagerPeer peer;
  peer.answer = [](http::ResponseWriter& w, const Seen&) { FakeServer::Reply(w, 200, R"({"files":"nope","free":"x"})"); };
  Client c = peer.client();
  auto l = c.List(base::Background(), "docs://");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message().rfind("parse listing: ", 0), 0u) << l.error().message();
  EXPECT_FALSE(*c.IsDir(base::Background(), "docs://x"));
  EXPECT_TRUE(*c.IsDir(base::Background(), "docs://"));
  auto space = c.Space(base::Background(), "");
  ASSERT_FALSE(space);
  EXPECT_EQ(space.error().message().rfind("parse space: ", 0), 0u) << space.error().message();
  EXPECT_EQ(c.Share(base::Background(), "docs://x", false, 0).error().message(), "share response carried no URL");
}

TEST(Ranges, ContentRangeForms) {
  EXPECT_EQ(wholeObjectRange(" bytes 0-99/100 "), 100);
  EXPECT_EQ(wholeObjectRange("bytes 0-0/1"), 1);
  for (std::string bad : {"bytes 0-99/200", "bytes 1-100/100", "bytes 0-99/*", "bytes */100", "items 0-9/10",
                          "bytes 0-/10", "bytes 0--1/0"}) {
    EXPECT_FALSE(wholeObjectRange(bad)) << bad;
  }
  EXPECT_EQ(unsatisfiedRangeTotal("bytes */0"), 0);
  EXPECT_EQ(unsatisfiedRangeTotal("bytes */ 512 "), 512);
  EXPECT_FALSE(unsatisfiedRangeTotal("bytes */-1"));
  EXPECT_FALSE(unsatisfiedRangeTotal("bytes 0-1/2"));
}

// A download peer: status, headers and body as the case says; the body sent
// without a declared length when length is -1.
struct DownloadPeer {
  int status = 200;
  std::string content_range;
  std::string body;
  int64_t length = -2;  // -2: the body's own length
  FakeServer srv{[this](http::ResponseWriter& w, const Seen&) {
    if (!content_range.empty()) w.Header().Set("Content-Range", content_range);
    w.Header().Set("Content-Type", "application/octet-stream");
    if (length != -1) w.Header().Set("Content-Length", std::to_string(length == -2 ? body.size() : length));
    w.WriteHeader(status);
    if (length == -1) (void)http::Flush(w);  // the header goes now: chunked, no length
    if (!body.empty()) (void)w.Write(body);
  }};
};

TEST(Downloads, NothingButTheWholeFileReachesTheWriter) {
  struct Case {
    std::string name;
    int status;
    std::string range, body;
    int64_t length, expected;
    std::string error;  // "" for success
    size_t written;
  };
  for (const Case& c : std::vector<Case>{
           {"whole 200", 200, "", "hello world!", -2, 12, "", 12},
           {"whole 206", 206, "bytes 0-11/12", "hello world!", -2, -1, "", 12},
           {"empty file", 416, "bytes */0", "", -2, -1, "", 0},
           {"empty file, size 0 expected", 416, "bytes */0", "", -2, 0, "", 0},
           {"empty answer, size 5 expected", 416, "bytes */0", "", -2, 5, "HTTP 416", 0},
           {"a part of the file", 206, "bytes 0-99/200", std::string(100, 'x'), -2, -1,
            "docs://f: the server answered bytes=0- with \"bytes 0-99/200\" instead of the whole file; nothing was "
            "written",
            0},
           {"declared 10, 12 expected", 200, "", "0123456789", -2, 12,
            "docs://f: the server listed 12 bytes but sent 10; nothing was written", 0},
           {"undeclared 11, 12 expected", 200, "", "0123456789A", -1, 12,
            "docs://f: the server listed 12 bytes but sent 11; nothing was written", 11},
           {"undeclared 13, 12 expected", 200, "", "0123456789ABC", -1, 12,
            "docs://f: the server listed 12 bytes but sent 13; nothing was written", 12},
           {"a status report", 202, "", R"({"error":"preparing","message":"being fetched"})", -2, -1,
            "HTTP 202: the server is still preparing this file and sent a status report instead of it (being "
            "fetched); nothing was written",
            0},
           {"refused", 403, "", R"({"error":"forbidden"})", -2, -1, "HTTP 403: forbidden", 0},
       }) {
    DownloadPeer peer;
    peer.status = c.status;
    peer.content_range = c.range;
    peer.body = c.body;
    peer.length = c.length;
    Client client = New(Settings{peer.srv.URL(), "t", "", "", false});
    base::StringWriter w;
    int64_t written = -1;
    auto n = client.DownloadSized(base::Background(), "docs://f", w, c.expected, &written);
    if (c.error.empty()) {
      ASSERT_TRUE(n) << c.name << ": " << n.error().message();
      EXPECT_EQ(*n, static_cast<int64_t>(c.written)) << c.name;
    } else {
      ASSERT_FALSE(n) << c.name;
      EXPECT_EQ(n.error().message().substr(0, c.error.size()), c.error) << c.name;
    }
    EXPECT_EQ(w.str().size(), c.written) << c.name;
    EXPECT_EQ(written, static_cast<int64_t>(c.written)) << c.name;
    auto seen = peer.srv.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header.Get("Range"), "bytes=0-");
    EXPECT_EQ(seen[0].target, "/api/files/manager?action=download&path=docs%3A%2F%2Ff");
  }
  Client none = New(Settings{"http://127.0.0.1:1", "", "", "", false});
  base::StringWriter w;
  EXPECT_EQ(none.Download(base::Background(), "docs://", w).error().message(),
            "download needs a file path, not a storage root");
}

TEST(Downloads, ProgressCountsWhatTheWriterWasGiven) {
  struct Step {
    std::string name;
    int64_t done, total;
  };
  for (int64_t length : {int64_t{-2}, int64_t{-1}}) {
    DownloadPeer peer;
    peer.status = 200;
    peer.body = std::string(600 * 1024, 'z');
    peer.length = length;
    Client client = New(Settings{peer.srv.URL(), "t", "", "", false});
    std::vector<Step> steps;
    base::Context ctx = WithByteProgress(base::Background(), [&](std::string_view name, int64_t done, int64_t total) {
      steps.push_back({std::string(name), done, total});
    });
    base::StringWriter w;
    ASSERT_TRUE(client.Download(ctx, "docs://f", w));
    ASSERT_GE(steps.size(), 2u);
    const int64_t total = length == -2 ? 600 * 1024 : -1;  // -1: the server named no length
    EXPECT_EQ(steps.front().done, 0);
    EXPECT_EQ(steps.back().done, 600 * 1024);
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(steps[i].name, "docs://f");
      EXPECT_EQ(steps[i].total, total);
      if (i > 0) {
        EXPECT_GE(steps[i].done, steps[i - 1].done);
      }
    }
  }
}

TEST(Downloads, ARangedReadAndTheSizeQuery) {
  struct Case {
    int status;
    std::string range, body;
    int64_t offset, length;
    std::string want, error;
  };
  for (const Case& c : std::vector<Case>{
           {206, "bytes 10-14/100", "abcde", 10, 5, "abcde", ""},
           {200, "", "0123456789abcdef", 0, 4, "0123", ""},
           {200, "", "0123456789abcdef", 10, 4, "", "cliclient: the server ignored the requested range"},
           {416, "bytes */16", "", 16, 4, "", "EOF"},
           {404, "", R"({"error":"not found"})", 0, 4, "", "HTTP 404: not found"},
       }) {
    DownloadPeer peer;
    peer.status = c.status;
    peer.content_range = c.range;
    peer.body = c.body;
    Client client = New(Settings{peer.srv.URL(), "t", "", "", false});
    auto got = client.ReadRange(base::Background(), "docs://f", c.offset, c.length);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      if (c.status == 416) {
        EXPECT_TRUE(base::Is(got.error(), ErrEOF));
      }
      if (c.status == 200) {
        EXPECT_TRUE(base::Is(got.error(), ErrRangeIgnored));
      }
    }
    EXPECT_EQ(peer.srv.Requests()[0].header.Get("Range"),
              "bytes=" + std::to_string(c.offset) + "-" + std::to_string(c.offset + c.length - 1));
  }
  Client nowhere = New(Settings{"http://127.0.0.1:1", "", "", "", false});
  EXPECT_EQ(nowhere.ReadRange(base::Background(), "d://f", 0, 0).error().message(), "cliclient: bad range 0+0");
  EXPECT_EQ(nowhere.ReadRange(base::Background(), "d://f", -1, 5).error().message(), "cliclient: bad range -1+5");

  for (auto [status, range, length, want] : std::vector<std::tuple<int, std::string, int64_t, std::string>>{
           {206, "bytes 0-0/4096", -2, "4096"},
           {206, "bytes 0-0/*", -2, "cliclient: the server did not report a size"},
           {200, "", 3, "3"},
           {500, "", -2, "HTTP 500"},
       }) {
    DownloadPeer peer;
    peer.status = status;
    peer.content_range = range;
    peer.body = status == 200 ? "abc" : status == 206 ? "x" : R"({"error":"boom"})";
    peer.length = length;
    Client client = New(Settings{peer.srv.URL(), "t", "", "", false});
    auto size = client.SizeOf(base::Background(), "docs://f");
    EXPECT_EQ(size ? std::to_string(*size) : size.error().message(), want);
    EXPECT_EQ(peer.srv.Requests()[0].header.Get("Range"), "bytes=0-0");
  }
}

TEST(Pacing, TheBucketHoldsOneSecondAndDebtsAreWaitedOff) {
  EXPECT_EQ(NewRateLimiter(0), nullptr);
  EXPECT_EQ(NewRateLimiter(-5), nullptr);
  auto l = NewRateLimiter(1000);
  ASSERT_NE(l, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  // A full bucket of 1,000 tokens: 3,000 bytes wait 2 s.
  EXPECT_EQ(l->take(3000, t0), base::seconds(2));
  // The next caller pays the debt off too: 2 s of debt and 500 more.
  EXPECT_EQ(l->take(500, t0), base::milliseconds(2500));
  // Time refills it, at most to the burst.
  EXPECT_EQ(l->take(0, t0 + std::chrono::seconds(100)), base::Duration(0));
  EXPECT_EQ(l->take(1000, t0 + std::chrono::seconds(100)), base::Duration(0));
  EXPECT_EQ(l->take(1, t0 + std::chrono::seconds(100)), base::milliseconds(1));
  // A wait ends with its context.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread stop([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  auto slow = NewRateLimiter(1);
  auto st = slow->WaitN(ctx, 3600);  // an hour of debt
  stop.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrCanceled));
  EXPECT_TRUE(l->WaitN(base::Background(), 0));
  // Paced reads go in steps of at most 32 KiB; no limiter reads through.
  base::StringReader big(std::string(100000, 'z'));
  auto fast = NewRateLimiter(1e12);
  auto paced = Paced(fast, base::Background(), big);
  std::vector<char> buf(100000);
  EXPECT_EQ(*paced->Read(buf.data(), buf.size()), pacedReader::kStep);
  base::StringReader small(std::string(100000, 'z'));
  auto plain = Paced(nullptr, base::Background(), small);
  EXPECT_EQ(*plain->Read(buf.data(), buf.size()), 100000u);
}

// An operation peer: GET /api/files/ops/{id} answers the states in turn;
// the folders list as listing, any other path is not found.
struct OpsPeer {
  std::vector<std::string> states{"running", "running", "ok"};
  std::atomic<size_t> polls{0};
  std::set<std::string> folders{"a://x", "b://y", "d://x"};
  std::string listing = R"({"files":[]})";
  std::string submitted = R"({"op":{"id":5,"status":"pending"}})";
  FakeServer srv{[this](http::ResponseWriter& w, const Seen& s) {
    if (s.path.starts_with("/api/files/ops/")) {
      size_t i = std::min(polls++, states.size() - 1);
      return FakeServer::Reply(w, 200, nlohmann::json{{"id", 5}, {"kind", "move"}, {"status", states[i]},
                                                      {"total", 3}, {"done", 1}, {"failed", 2}, {"error", "disk full"}}
                                           .dump());
    }
    if (s.target.find("action=index") != std::string::npos) {
      std::string path = base::ParseURL(s.target)->Query().Get("path");
      if (folders.count(path) != 0) return FakeServer::Reply(w, 200, listing);
      return FakeServer::Reply(w, 404, R"({"error":"not found"})");
    }
    if (s.path == "/api/files/move" || s.path == "/api/files/copy") return FakeServer::Reply(w, 202, submitted);
    FakeServer::Reply(w, 200, R"({"ok":true})");
  }};
  Client client() const {
    Client c = New(Settings{srv.URL(), "t", "", "", false});
    c.OpPollInterval = base::milliseconds(1);
    return c;
  }
};

TEST(Operations, FollowedToTheirEnd) {
  OpsPeer peer;
  Client c = peer.client();
  OpResult ok = c.WaitOp(base::Background(), 5);
  ASSERT_TRUE(ok.Err) << ok.Err.error().message();
  ASSERT_TRUE(ok.Op);
  EXPECT_EQ(ok.Op->Status, "ok");
  EXPECT_EQ(peer.polls.load(), 3u);
  EXPECT_NE(ok.Raw.find("\"ok\""), std::string::npos);

  struct Case {
    std::string status, error_text, want;
  };
  for (const Case& k : std::vector<Case>{
           {"partial", "", "operation #5 finished with 2 of 3 item(s) failed: disk full"},
           {"cancelled", "", "operation #5 was cancelled"},
           {"failed", "Disk is full.", "operation #5 failed: Disk is full."},
       }) {
    Op op{5, "move", k.status, 3, 1, 2, "disk full", "", {}, "", k.error_text, 0, 0, ""};
    EXPECT_EQ(opFailure(op).message(), k.want);
    ASSERT_NE(base::As<OpError>(opFailure(op)), nullptr);
  }
  EXPECT_EQ(opFailure(Op{9, "", "failed", 0, 0, 0, "", "", {}, "", "", 0, 0, ""}).message(),
            "operation #9 failed: no reason given");
  EXPECT_EQ(opFailure(Op{9, "", "partial", 4, 0, 1, "", "", {}, "", "", 0, 0, ""}).message(),
            "operation #9 finished with 1 of 4 item(s) failed");

  // An answer whose operation has already ended is judged without a poll.
  size_t polls = peer.polls.load();
  OpResult done = settle(c, base::Background(), R"({"op":{"id":5,"status":"partial","total":3,"failed":1}})");
  ASSERT_FALSE(done.Err);
  EXPECT_EQ(done.Err.error().message(), "operation #5 finished with 1 of 3 item(s) failed");
  EXPECT_EQ(peer.polls.load(), polls);
  OpResult none = settle(c, base::Background(), R"({"ok":true})");
  EXPECT_TRUE(none.Err);
  EXPECT_FALSE(none.Op);
  EXPECT_FALSE(settle(c, base::Background(), "not json").Err);

  // A wait the context ends keeps the last state it read.
  peer.states = {"running"};
  c.OpPollInterval = base::Duration(0);  // the default 500 ms
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread stop([&, cn = cancel] {
    while (peer.polls.load() < polls + 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cn();
  });
  OpResult stopped = c.WaitOp(ctx, 5);
  stop.join();
  ASSERT_FALSE(stopped.Err);
  EXPECT_EQ(stopped.Err.error().message(),
            "stopped waiting for operation #5 (running); the server carries on with it: context canceled");
  EXPECT_TRUE(base::Is(stopped.Err.error(), base::kErrCanceled));
  ASSERT_TRUE(stopped.Op);
  EXPECT_EQ(stopped.Op->Status, "running");
}

TEST(Operations, MovesAndCopiesPlanWhereTheSourceLands) {
  OpsPeer peer;
  peer.states = {"ok"};
  Client c = peer.client();
  auto ctx = base::Background();
  auto posted = [&](std::string_view path) {
    for (const Seen& s : peer.srv.Requests()) {
      if (s.path == path) return nlohmann::json::parse(s.body);
    }
    return nlohmann::json();
  };

  // Same storage, same folder, a target that is no folder: a rename.
  auto renamed = c.Move(ctx, "a://x/f.txt", "a://x/g.txt");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_FALSE(renamed->Op);
  EXPECT_FALSE(renamed->Into);
  EXPECT_EQ(renamed->To.String(), "a://x/g.txt");
  EXPECT_TRUE(posted("/api/files/move").is_null());
  EXPECT_EQ(peer.srv.Requests().back().target, "/api/files/manager?action=rename");

  // A target ending in "/" is a folder, asked nothing.
  auto into = c.Move(ctx, "a://x/f.txt", "b://new/");
  ASSERT_TRUE(into) << into.error().message();
  EXPECT_TRUE(into->Into);
  EXPECT_EQ(into->To.String(), "b://new/f.txt");
  ASSERT_TRUE(into->Op);
  EXPECT_EQ(posted("/api/files/move"), (nlohmann::json{{"source", {"a://x/f.txt"}}, {"target", "b://new"}}));

  // A storage root is a folder; a copy always goes through an operation.
  auto copied = c.Copy(ctx, "a://x/f.txt", "b://");
  ASSERT_TRUE(copied);
  EXPECT_EQ(posted("/api/files/copy"), (nlohmann::json{{"source", {"a://x/f.txt"}}, {"target", "b://"}}));

  // A new name elsewhere when nothing is there; refused when something is.
  ASSERT_TRUE(c.Copy(ctx, "a://x/f.txt", "b://y/g.txt"));
  peer.listing = R"({"files":[{"basename":"g.txt","type":"file","path":"b://y/g.txt"}]})";
  size_t before = peer.srv.Requests().size();
  for (auto [verb, word] : std::vector<std::pair<std::string, std::string>>{{"move", "moved"}, {"copy", "copied"}}) {
    Transfer planned;
    auto r = verb == "move" ? c.Move(ctx, "a://x/f.txt", "b://y/g.txt", &planned)
                            : c.Copy(ctx, "a://x/f.txt", "b://y/g.txt", &planned);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrTargetExists));
    EXPECT_EQ(r.error().message(),
              "the target already exists: b://y/g.txt - nothing was " + word + "; remove it first or pick another name");
  }
  for (size_t i = before; i < peer.srv.Requests().size(); ++i) {
    EXPECT_EQ(peer.srv.Requests()[i].method, "GET");  // nothing was started
  }
  EXPECT_EQ(c.Move(ctx, "a://", "b://").error().message(), "cannot move a storage root");
  EXPECT_EQ(c.Copy(ctx, "a:///", "b://").error().message(), "cannot copy a storage root - copy its folders");

  // A failed operation still says where the source was going.
  peer.listing = R"({"files":[]})";
  peer.states = {"failed"};
  Transfer planned;
  auto failed = c.Copy(ctx, "a://x/f.txt", "b://y/", &planned);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "operation #5 failed: disk full");
  EXPECT_EQ(planned.To.String(), "b://y/f.txt");
  ASSERT_TRUE(planned.Op);
  peer.submitted = R"({"accepted":true})";
  auto unnamed = c.Copy(ctx, "a://x/f.txt", "b://y/");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(), "the server accepted the copy but named no operation to follow");
}

TEST(Operations, NodeIDsAndFolders) {
  OpsPeer peer;
  peer.listing = R"({"files":[{"id":42,"basename":"a.txt","type":"file"},{"basename":"b.txt","type":"file"}]})";
  Client c = peer.client();
  EXPECT_EQ(*c.NodeID(base::Background(), "d://x/a.txt"), 42);
  EXPECT_EQ(c.NodeID(base::Background(), "d://x/b.txt").error().message(),
            "d://x/b.txt has no record on the server yet: it is on the storage but not catalogued (the next scan of "
            "the storage catalogues it); pass --id when you know it");
  auto gone = c.NodeID(base::Background(), "d://x/c.txt");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNoSuchEntry));
  EXPECT_EQ(gone.error().message(), "d://x/c.txt: no such file or folder");
  EXPECT_EQ(c.NodeID(base::Background(), "d://").error().message(), "a storage root is not a file");
  EXPECT_FALSE(c.IsDir(base::Background(), "d:/x"));
}

}  // namespace
}  // namespace tavmo::cliclient
