// App-drawn thumbnails through the registry with the xyzthumb guest: the
// outcomes of one drawing (picture, too large, slow, the guest's error, an
// answer that is no thumbnail), the thumbnail functions only, the hosts a
// drawing sent requests to in the app's log and the audit log, the limits
// and the drawings at once, and the module check.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "apps/runtime/runtime_testkit.h"
#include "apps/runtime/thumbs.h"
#include "base/io.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "edge/outbound/outbound.h"
#include "lib/crypto/hash.h"
#include "lib/http/router.h"
#include "lib/http/server.h"

namespace tavmo::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int64_t kMiBytes = int64_t{1} << 20;

// A body that says when it is first read and counts the bytes it gave.
class watchedBody final : public base::Reader {
 public:
  explicit watchedBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    read = true;
    size_t k = std::min(n, data_.size() - at_);
    std::copy_n(data_.data() + at_, k, buf);
    at_ += k;
    given += static_cast<int64_t>(k);
    return k;
  }
  std::atomic<bool> read{false};
  std::atomic<int64_t> given{0};

 private:
  std::string data_;
  size_t at_ = 0;
};

class AppThumbsTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    root = base::MakeTestDir("appthumbs");
    dir = root / "app-plugins";
    router = std::make_shared<http::Router>();
    router->Get("/pic", [this](http::ResponseWriter& w, http::Request&) {
      asked++;
      (void)w.Write("ok");
    });
    http::ServerOptions so;
    so.addr = "127.0.0.1:0";
    so.handler = router->AsHandler();
    auto s = http::Server::Listen(std::move(so));
    ASSERT_TRUE(s) << s.error().message();
    peer = std::move(*s);
    peer->Start();
    port = peer->Port();
  }
  void TearDown() override {
    if (reg) reg->Close(ctx);
    reg.reset();
    if (peer) (void)peer->Shutdown(base::seconds(5));
    std::error_code ec;
    fs::remove_all(root, ec);
    db::sqlstore::StoreTest::TearDown();
  }

  // The registry with one app of the guest: its thumbnails block draws
  // .xyz and image/x-xyz, of which grants says what was granted.
  void open(const std::vector<std::string>& grants, const std::string& guest = "xyzthumb",
            json limits = json::object()) {
    RegistryOptions o;
    o.Store = store;
    o.Dir = dir.string();
    o.Backend = wasmkernel::RuntimeSettings::Engine::kInterpret;
    http::ClientOptions t = outbound::Policy{.Loopback = true}.Transport(base::seconds(30));
    t.resolver = [](std::string_view, std::string_view) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    o.Outbound = t;
    auto r = Registry::New(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    reg = std::shared_ptr<Registry>(std::move(*r));
    json m = {{"manifest_version", 1},
              {"name", "xyzthumb"},
              {"version", "1.0.0"},
              {"label", {{"en", "XYZ pictures"}}},
              {"permissions", {"http:pics.test", "data"}},
              {"thumbnails", {{"applies", {{"ext", {"xyz"}}, {"mime", {"image/x-xyz"}}}}}}};
    if (!limits.empty()) m["limits"] = limits;
    model::AppPlugin p;
    p.Name = "xyzthumb";
    p.Version = "1.0.0";
    p.ManifestJSON = m.dump();
    p.PermissionsJSON = json(grants).dump();
    p.Enabled = true;
    p.Source = "upload";
    fs::create_directories(dir / "xyzthumb");
    std::ofstream(dir / "xyzthumb" / kManifestFile, std::ios::binary) << p.ManifestJSON;
    fs::copy_file(testkit::Guest(guest), dir / "xyzthumb" / "plugin.wasm");
    p.WasmPath = "plugin.wasm";
    p.SHA256 = crypto::Sha256Hex(base::ReadFile(testkit::Guest(guest)).value());
    auto made = store->CreateAppPlugin(ctx, p);
    ASSERT_TRUE(made) << made.error().message();
    id = made->ID;
    ASSERT_TRUE(reg->Load(ctx));
    app = reg->ByName("xyzthumb").value();
  }
  void openDrawer() {
    open({"http:pics.test", "data", "thumbnail:.xyz"});
    ASSERT_EQ(app->State().Word, "running") << app->State().Reason;
  }

  // One drawing of a file of that name, type and content (declared size:
  // the content's unless given).
  base::Result<std::string> draw(const std::string& content, const std::string& name = "a.xyz",
                                 const std::string& mime = "application/octet-stream", int64_t declared = -1,
                                 base::Context c = base::Background(), watchedBody* body = nullptr) {
    watchedBody own(content);
    ThumbDraw d;
    d.NodeID = 7;
    d.StorageID = 2;
    d.Path = "pics/" + name;
    d.Name = name;
    d.Mime = mime;
    d.Size = declared >= 0 ? declared : static_cast<int64_t>(content.size());
    d.Body = body ? body : &own;
    return reg->DrawThumbnail(c, "xyzthumb", d);
  }
  void limit(ThumbLimits l) { ASSERT_TRUE(reg->PutThumbLimits(ctx, id, l)) << "limits refused"; }
  bool logHas(const std::string& part) {
    for (const auto& l : app->Logs()->After(0).Lines)
      if ((l.Level + " " + l.Msg).find(part) != std::string::npos) return true;
    return false;
  }

  base::Context ctx = base::Background();
  fs::path root, dir;
  std::shared_ptr<http::Router> router;
  std::unique_ptr<http::Server> peer;
  int port = 0;
  std::atomic<int> asked{0};
  std::shared_ptr<Registry> reg;
  InstalledPtr app;
  int64_t id = 0;
};

// The drawing error a drawing failed with, copied out of it.
std::optional<thumb::DrawError> drawErr(const base::Result<std::string>& r) {
  const thumb::DrawError* d = r ? nullptr : base::As<thumb::DrawError>(r.error());
  if (!d) return std::nullopt;
  return *d;
}

TEST_F(AppThumbsTest, EachOutcomeOfADrawingNamesItsCodeAndLimit) {
  openDrawer();
  // Time enough for the largest answers on a loaded machine.
  limit({1, 60, 0, 0});
  struct Case {
    const char* why;
    std::string content;
    std::string name, mime;
    int64_t declared;
    std::string code;  // "" : drawn
    int64_t limit;
    std::string cause, log;
  };
  const std::string big(kMiBytes + 1, 'b');
  std::vector<Case> cases = {
      {"a picture", "draw me", "a.xyz", "", -1, "", 0, "", ""},
      {"text for an image is the pipeline's to refuse", "text", "b.xyz", "", -1, "", 0, "", ""},
      {"declared over the limit", "draw me", "c.xyz", "", 2 * kMiBytes, "too_large", kMiBytes, "", ""},
      {"longer than declared", big, "d.xyz", "", 10, "too_large", kMiBytes, "", ""},
      {"the guest's error", "trap", "f.xyz", "", -1, "failed", 0, "the drawing failed",
       "warn thumbnail of f.xyz: thumbnail (plugin_error): the drawing failed"},
      {"no thumbnail answer", "junk", "g.xyz", "", -1, "failed", 0, "the answer is not a thumbnail",
       "warn thumbnail of g.xyz: the answer is not a thumbnail"},
      {"an empty image", "size 0", "h.xyz", "", -1, "failed", 0, "no image, or one over the size limit",
       "warn thumbnail of h.xyz: an image of 0 bytes (1..4194304)"},
      {"the largest image", "size 4194304", "i.xyz", "", -1, "", 0, "", ""},
      {"one byte over", "size 4194305", "j.xyz", "", -1, "failed", 0, "no image, or one over the size limit",
       "warn thumbnail of j.xyz: an image of 4194305 bytes (1..4194304)"},
      {"a kind it does not draw", "draw me", "k.png", "image/png", -1, "failed", 0,
       "the app does not draw this kind of file", ""},
      // The media type was asked for but not granted.
      {"a type it was not granted", "draw me", "l.bin", "image/x-xyz", -1, "failed", 0,
       "the app does not draw this kind of file", ""},
      {"the type of a granted kind under another name", "draw me", "m.XYZ", "text/plain", -1, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    auto got = draw(c.content, c.name, c.mime.empty() ? "application/octet-stream" : c.mime, c.declared);
    if (c.code.empty()) {
      ASSERT_TRUE(got) << c.why << ": " << got.error().message();
      if (c.content == "draw me") {
        EXPECT_TRUE(got->starts_with("\x89PNG")) << c.why;
      } else if (c.content == "text") {
        EXPECT_EQ(*got, "this is not an image");
      } else {
        EXPECT_EQ(got->size(), 4194304u);
      }
      continue;
    }
    std::optional<thumb::DrawError> d = drawErr(got);
    ASSERT_TRUE(d) << c.why << ": " << (got ? std::string("drawn") : got.error().message());
    EXPECT_EQ(d->App, "xyzthumb") << c.why;
    EXPECT_EQ(d->Code, c.code) << c.why;
    EXPECT_EQ(d->Limit, c.limit) << c.why;
    if (c.cause.empty()) {
      EXPECT_FALSE(d->Err.has_value()) << c.why;
    } else {
      ASSERT_TRUE(d->Err.has_value()) << c.why;
      EXPECT_NE(d->Err->message().find(c.cause), std::string::npos) << c.why << ": " << d->Err->message();
    }
    EXPECT_EQ(thumb::appReason(*d), c.code == "timeout"     ? "app_timeout:xyzthumb:1000"
                                    : c.code == "too_large" ? "app_too_large:xyzthumb:1048576"
                                                            : "app_failed:xyzthumb")
        << c.why;
    if (!c.log.empty()) {
      EXPECT_TRUE(logHas(c.log)) << c.why;
    }
  }
  limit({1, 1, 0, 0});
  std::optional<thumb::DrawError> slow = drawErr(draw("slow", "e.xyz"));
  ASSERT_TRUE(slow);
  EXPECT_EQ(thumb::appReason(*slow), "app_timeout:xyzthumb:1000");
  EXPECT_TRUE(logHas("warn thumbnail of e.xyz: did not finish within 1s"));
  // Nothing of the drawings stays in the spool folder.
  EXPECT_TRUE(fs::is_empty(dir / "spool"));

  // A file refused by its declared size is not read at all.
  watchedBody body("draw me");
  auto refused = draw("", "n.xyz", "", 2 * kMiBytes, base::Background(), &body);
  ASSERT_TRUE(drawErr(refused));
  EXPECT_FALSE(body.read.load());
  // An app that is not installed draws nothing.
  ThumbDraw d{1, 1, "x.xyz", "x.xyz", "", 1, &body};
  std::optional<thumb::DrawError> none = drawErr(reg->DrawThumbnail(ctx, "nosuchapp", d));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Err->message(), "the app draws no thumbnails now");
}

TEST_F(AppThumbsTest, TheCallSeesItsInputAndUsesTheThumbnailFunctionsOnly) {
  openDrawer();
  auto echoed = draw("echo", "photo one.xyz");
  ASSERT_TRUE(echoed) << echoed.error().message();
  json in = json::parse(*echoed);
  EXPECT_EQ(in["file"]["ref"], "in:0");
  EXPECT_EQ(in["file"]["name"], "photo one.xyz");
  EXPECT_EQ(in["file"]["size"], 4);
  EXPECT_EQ(in["ext"], "xyz");
  EXPECT_EQ(in["max_width"], 320);
  EXPECT_EQ(in["max_height"], 320);
  EXPECT_EQ(in["max_output_bytes"], 4194304);
  EXPECT_EQ(in["locale"], "en");

  // data_get is granted, and still refused in a thumbnail call.
  std::optional<thumb::DrawError> d = drawErr(draw("data"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Code, "failed");
  EXPECT_NE(d->Err->message().find("a thumbnail call reads the file it was given and nothing else"), std::string::npos)
      << d->Err->message();
  // Nothing was sent anywhere: no audit row.
  EXPECT_TRUE(store->ListAuditRecent(ctx, 10).value().empty());
}

TEST_F(AppThumbsTest, TheHostsADrawingSentRequestsToAreLoggedAndAudited) {
  openDrawer();
  std::string url = "http://pics.test:" + std::to_string(port) + "/pic";
  auto got = draw("fetch " + url + "?token=secret\n", "sent.xyz");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(asked.load(), 1);
  auto audit = store->ListAuditRecent(ctx, 10).value();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Action, "app_plugin.thumbnail_sent");
  EXPECT_EQ(audit[0].TargetType, "file");
  EXPECT_EQ(audit[0].TargetID, "pics/sent.xyz");
  EXPECT_FALSE(audit[0].UserID.has_value());
  json meta = json::parse(audit[0].Metadata.text);
  EXPECT_EQ(meta, json::parse(R"({"plugin":"xyzthumb","version":"1.0.0","hosts":["pics.test"],"storage_id":2,
                                  "path":"pics/sent.xyz","node_id":7,"size":)" +
                              std::to_string(6 + url.size() + 14) + "}"));
  EXPECT_TRUE(logHas("info thumbnail of sent.xyz: sent to pics.test"));
  // A host the grant refuses is never asked, so it is not noted.
  ASSERT_TRUE(draw("fetch http://other.test:" + std::to_string(port) + "/pic\n", "other.xyz"));
  EXPECT_EQ(store->ListAuditRecent(ctx, 10).value().size(), 1u);
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(AppThumbsTest, LimitsDefaultsModulesAndTheKindsOffered) {
  openDrawer();
  auto a = reg->GetThumbLimits(ctx, id);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Values, (ThumbLimits{32, 10, 64, 2}));
  EXPECT_EQ(a->Stored, (ThumbLimits{}));
  // Only the granted kind is drawn and offered.
  EXPECT_EQ(a->Ext, (std::vector<std::string>{"xyz"}));
  EXPECT_TRUE(a->Mime.empty());
  auto handlers = reg->ThumbnailHandlers();
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_EQ(handlers[0].ID, "app:xyzthumb");
  EXPECT_EQ(handlers[0].Ext, (std::vector<std::string>{"xyz"}));
  EXPECT_TRUE(handlers[0].Mime.empty());
  auto lim = reg->AppLimits("xyzthumb");
  ASSERT_TRUE(lim);
  EXPECT_EQ(lim->first, 32 * kMiBytes);
  EXPECT_EQ(lim->second, base::seconds(10));
  EXPECT_FALSE(reg->AppLimits("nosuchapp"));

  // A new limit holds from the next drawing; a memory limit of its own
  // draws in a module compiled for it, again and again.
  limit({1, 0, 128, 1});
  EXPECT_EQ(reg->AppLimits("xyzthumb")->first, kMiBytes);
  for (int i = 0; i < 2; i++) ASSERT_TRUE(draw("draw me")) << i;
  EXPECT_EQ(drawErr(draw("draw me", "a.xyz", "", 2 * kMiBytes))->Limit, kMiBytes);
  limit({0, 0, 0, 0});
  EXPECT_EQ(reg->GetThumbLimits(ctx, id)->Values, (ThumbLimits{32, 10, 64, 2}));
  ASSERT_TRUE(draw("draw me"));

  // Switched off, the app draws and offers nothing.
  ASSERT_TRUE(reg->SetEnabled(ctx, id, false));
  EXPECT_TRUE(reg->ThumbnailHandlers().empty());
  EXPECT_FALSE(reg->AppLimits("xyzthumb"));
  EXPECT_EQ(drawErr(draw("draw me"))->Err->message(), "the app draws no thumbnails now");
}

TEST_F(AppThumbsTest, AppMemoryNotAMultipleOfSixteenDrawsInItsOwnModule) {
  open({"thumbnail:.xyz"}, "xyzthumb", json{{"memory_pages", 250}});
  ASSERT_EQ(app->State().Word, "running") << app->State().Reason;
  EXPECT_EQ(reg->GetThumbLimits(ctx, id)->Defaults.MemoryMB, 15);
  auto got = draw("draw me");
  EXPECT_TRUE(got) << got.error().message();
}

TEST_F(AppThumbsTest, DrawingsBeyondTheConcurrencyWaitForAPlace) {
  openDrawer();
  limit({0, 5, 0, 1});
  watchedBody slow("slow");
  std::optional<base::Result<std::string>> first;
  std::thread t([&] { first = draw("", "slow.xyz", "", 4, base::Background(), &slow); });
  // The first holds the place once it reads its content.
  for (int i = 0; i < 600 && !slow.read.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(slow.read.load());
  auto [shortCtx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  std::optional<thumb::DrawError> gaveUp = drawErr(draw("draw me", "a.xyz", "", -1, shortCtx));
  cancel();
  ASSERT_TRUE(gaveUp);
  EXPECT_EQ(gaveUp->Code, "failed");
  // A caller that waits long enough draws once the first is done.
  auto later = draw("draw me");
  t.join();
  EXPECT_TRUE(later) << later.error().message();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(drawErr(*first)->Code, "timeout");
}

TEST_F(AppThumbsTest, AThumbnailsBlockNeedsTheExport) {
  open({"thumbnail:.xyz"}, "xyzthumb_noexport");
  EXPECT_EQ(app->State().Word, "refused");
  EXPECT_NE(app->State().Reason.find("the manifest has a thumbnails block, but the module has no thumbnail export"),
            std::string::npos)
      << app->State().Reason;
  EXPECT_TRUE(reg->ThumbnailHandlers().empty());
}

TEST_F(AppThumbsTest, ThePipelineSeamAnswersThroughTheRegistry) {
  openDrawer();
  auto seam = NewAppThumbs(reg);
  ASSERT_TRUE(seam);
  EXPECT_EQ(seam->AppLimits("xyzthumb")->MaxBytes, 32 * kMiBytes);
  base::StringReader body("draw me");
  thumb::Handler h;
  h.ID = "app:xyzthumb";
  h.App = "xyzthumb";
  thumb::DrawRequest req;
  req.Name = "a.xyz";
  req.Size = 7;
  req.Body = &body;
  auto got = seam->DrawThumbnail(ctx, h, req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->starts_with("\x89PNG"));
  EXPECT_EQ(NewAppThumbs(nullptr), nullptr);
}

}  // namespace
}  // namespace tavmo::runtime
