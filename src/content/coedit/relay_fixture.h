// Test support: a relay over a freshly migrated catalogue, with a clock the
// case moves, a blob folder of its own and a server secret key. Not for
// production code.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "content/coedit/coedit.h"
#include "kit/secretbox/secretbox.h"

namespace tavmo::coedit::testing {

// A body of n bytes of one letter, read in pieces; reading past failAfter
// bytes fails (a body cut off on its way).
class LetterBody final : public base::Reader {
 public:
  explicit LetterBody(int64_t n, char c = 'x', int64_t fail_after = -1) : left_(n), c_(c), fail_after_(fail_after) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (fail_after_ >= 0 && given_ >= fail_after_) return base::Fail("the body was cut off");
    ++reads;
    size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(std::min<size_t>(n, 7000))));
    std::fill(buf, buf + k, c_);
    left_ -= static_cast<int64_t>(k);
    given_ += static_cast<int64_t>(k);
    return k;
  }
  int reads = 0;

 private:
  int64_t left_;
  char c_;
  int64_t fail_after_;
  int64_t given_ = 0;
};

class CoEditFixture : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char tmpl[] = "/tmp/tavmo-coedit-blobs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    blobRoot = tmpl;
    auto box = secretbox::Box::New("a server secret key of thirty-two bytes");
    ASSERT_TRUE(box) << box.error().message();
    keys = std::make_shared<const secretbox::Box>(*box);
    clockMs->store(1'700'000'000'000);
  }
  void TearDown() override {
    relays.clear();
    if (!blobRoot.empty()) std::filesystem::remove_all(blobRoot);
    StoreTest::TearDown();
  }

  // Options as server assembly fills them, on st (this case's store when
  // null); tweak changes them before the relay is made.
  std::shared_ptr<Relay> MakeRelay(std::shared_ptr<db::Store> st = nullptr,
                                   const std::function<void(Options&)>& tweak = {}) {
    Options o;
    o.Store = st ? st : store;
    o.BlobDir = blobRoot + "/coedit";
    o.Keys = keys;
    auto ms = clockMs;
    o.Now = [ms] { return base::FromUnixMillis(ms->load()); };
    if (tweak) tweak(o);
    auto r = Relay::New(std::move(o));
    relays.push_back(r);
    return r;
  }

  void Advance(std::chrono::milliseconds d) { clockMs->fetch_add(d.count()); }

  static OpenRequest Req(std::string_view path = "/docs/plan.txt", std::string_view mode = kModeServer) {
    OpenRequest r;
    r.StorageID = 7;
    r.Path = std::string(path);
    r.Doc = DocKey(r.StorageID, r.Path);
    r.App = "notes";
    r.Build = "notes@1.2.0";
    r.FileSig = "size=12;mtime=1000;etag=abc";
    r.KeyMode = std::string(mode);
    return r;
  }
  static Identity Who(int64_t user, bool can_edit = true, std::string token = "") {
    Identity id;
    id.User = user;
    id.Name = "user " + std::to_string(user);
    id.CanEdit = can_edit;
    id.TokenHash = TokenHash(token.empty() ? "token-" + std::to_string(user) : token);
    return id;
  }

  // Opens, stores the base and returns the creator's answer: a ready session.
  Hello Ready(Relay& r, const OpenRequest& req = Req(), int64_t user = 1) {
    auto h = r.Open(ctx, req, Who(user));
    EXPECT_TRUE(h) << h.error().message();
    if (!h) return {};
    if (req.KeyMode == kModeFolder) {
      auto k = r.SetKey(ctx, h->SID, h->Me.Client, "sealed-by-the-folder");
      EXPECT_TRUE(k) << k.error().message();
    }
    LetterBody base(100, 'b');
    auto put = r.PutBlob(ctx, h->SID, h->Me.Client, "base", base);
    EXPECT_TRUE(put) << put.error().message();
    return std::move(*h);
  }

  int64_t Count(std::string_view sql) {
    int64_t n = -1;
    auto st = db_.QueryRow(ctx, sql).Scan(n);
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return n;
  }

  // The file names in a session's blob folder (none when it is gone).
  std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string blobRoot;
  std::shared_ptr<const secretbox::Box> keys;
  std::shared_ptr<std::atomic<int64_t>> clockMs = std::make_shared<std::atomic<int64_t>>(0);
  std::vector<std::shared_ptr<Relay>> relays;
};

}  // namespace tavmo::coedit::testing
