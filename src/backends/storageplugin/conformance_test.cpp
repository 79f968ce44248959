#include "backends/storageplugin/conformance.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backends/storageplugin/dirplug_test.h"
#include "backends/storageplugin/driver.h"
#include "base/strings.h"

namespace tavmo::storageplugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugtest::Plug;

Capabilities everything() {
  Capabilities c;
  c.Range = c.Write = c.Delete = c.Move = c.Copy = c.Mkdir = c.SetMtime = c.Watch = c.Presign = c.Multipart = true;
  return c;
}

// "name status" of each result, in the report's order.
std::vector<std::string> outcomes(const Report& r) {
  std::vector<std::string> out;
  for (const auto& p : r.Results) out.push_back(p.Name + " " + p.Status);
  return out;
}

const ProbeResult* resultOf(const Report& r, std::string_view name) {
  for (const auto& p : r.Results)
    if (p.Name == name) return &p;
  return nullptr;
}

// A plug-in driver with a few answers bent, to show what the probes make
// of them: the time a touch stores, the address a presign gives, and what
// deleting a path that is gone answers.
class bentDriver final : public storage::Driver,
                         public storage::Writer,
                         public storage::Deleter,
                         public storage::RangeReader,
                         public storage::Toucher,
                         public storage::Presigner {
 public:
  explicit bentDriver(storage::DriverPtr inner) : d_(std::move(inner)) {}
  base::Duration touchSkew{0};
  std::string presignAddress = "https://files.example/x?sig=1";
  std::optional<base::Error> goneAnswer;

  storage::Capabilities Capabilities() const override { return d_->Capabilities(); }
  base::Status Init(const base::Context& ctx, const storage::Config& c) override { return d_->Init(ctx, c); }
  base::Result<std::vector<storage::Object>> List(const base::Context& ctx, std::string_view f) override {
    return d_->List(ctx, f);
  }
  std::string Name() const override { return d_->Name(); }
  base::Result<storage::Reader> Read(const base::Context& ctx, std::string_view p) override { return d_->Read(ctx, p); }
  base::Result<storage::Object> Stat(const base::Context& ctx, std::string_view p) override { return d_->Stat(ctx, p); }
  base::Status Write(const base::Context& ctx, std::string_view p, base::Reader& r, int64_t size) override {
    return storage::As<storage::Writer>(d_)->Write(ctx, p, r, size);
  }
  base::Status Delete(const base::Context& ctx, std::string_view p) override {
    if (goneAnswer && !d_->Stat(ctx, p)) return base::Fail(*goneAnswer);
    return storage::As<storage::Deleter>(d_)->Delete(ctx, p);
  }
  base::Result<storage::Reader> ReadRange(const base::Context& ctx, std::string_view p, int64_t off,
                                          int64_t len) override {
    return storage::As<storage::RangeReader>(d_)->ReadRange(ctx, p, off, len);
  }
  base::Status SetMtime(const base::Context& ctx, std::string_view p, base::Time t) override {
    return storage::As<storage::Toucher>(d_)->SetMtime(ctx, p, t + touchSkew);
  }
  base::Result<std::string> PresignDownload(const base::Context&, std::string_view, base::Duration) override {
    return presignAddress;
  }
  base::Result<storage::PresignedUpload> PresignUpload(const base::Context&, std::string_view, int64_t) override {
    return base::Fail(storage::ErrUnsupported);
  }

 private:
  storage::DriverPtr d_;
};

// A bound driver over a fresh self-test instance of plug's plug-in.
struct selfTest {
  std::shared_ptr<Client> c;
  std::string id;
  storage::DriverPtr d;
  selfTest(Plug& plug, const Capabilities& caps) {
    c = plug.Up();
    EXPECT_TRUE(c);
    if (!c) return;
    auto s = c->SelfTest(base::Background());
    EXPECT_TRUE(s);
    id = *s;
    d = newBoundDriver(std::make_shared<fixedHandle>(c, "dirplug"), caps, c, id);
  }
  ~selfTest() {
    if (c) (void)c->DeleteInstance(base::Background(), id);
  }
};

TEST(PluginConformance, ReferencePluginPassesEveryProbe) {
  Plug plug("dirplug");
  auto described = plug.Up();
  ASSERT_TRUE(described);
  auto desc = described->Describe(base::Background());
  ASSERT_TRUE(desc);
  selfTest st(plug, desc->Capabilities);
  Report r = RunConformance(base::Background(), *st.d, desc->Capabilities, "", "selftest");
  EXPECT_TRUE(r.Verified) << r.Summary();
  EXPECT_EQ(r.Scratch, "selftest");
  EXPECT_EQ(outcomes(r), (std::vector<std::string>{"list pass", "not_found pass", "write pass", "read pass",
                                                   "stat pass", "list_after_write pass", "range pass",
                                                   "set_mtime pass", "copy pass", "move pass", "mkdir pass",
                                                   "delete pass", "delete_idempotent pass", "presign pass",
                                                   "multipart pass", "watch pass"}));
  EXPECT_EQ(r.Summary(), "16 passed");
  EXPECT_TRUE(r.FailureError());
  EXPECT_TRUE(r.Failures().empty());
  nlohmann::ordered_json j = r;
  EXPECT_EQ(j["verified"], true);
  EXPECT_EQ(j["results"][0]["name"], "list");
  EXPECT_FALSE(j["results"][0].contains("detail"));
  EXPECT_TRUE(j["results"][0].contains("took_ms"));
  EXPECT_TRUE(j["ran_at"].get<std::string>().ends_with("Z"));
}

TEST(PluginConformance, AnAcceptedAndDroppedTimeFailsItsProbe) {
  Plug plug("dirplug-liemtime");
  Capabilities caps = everything();
  caps.Presign = false;
  selfTest st(plug, caps);
  ASSERT_TRUE(st.d);
  Report r = RunConformance(base::Background(), *st.d, caps, "", "selftest");
  EXPECT_FALSE(r.Verified);
  // The failure first, then the passes in their order, then the skip.
  auto o = outcomes(r);
  ASSERT_EQ(o.size(), 16u);
  EXPECT_EQ(o.front(), "set_mtime fail");
  EXPECT_EQ(o[1], "list pass");
  EXPECT_EQ(o[6], "list_after_write pass");
  EXPECT_EQ(o[7], "range pass");
  EXPECT_EQ(o[8], "copy pass");
  EXPECT_EQ(o.back(), "presign skip");
  const ProbeResult* p = resultOf(r, "set_mtime");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->Detail.starts_with("set_mtime was accepted but Stat still reports ")) << p->Detail;
  EXPECT_TRUE(base::Contains(p->Detail,
                             " (want 2001-02-03T04:05:06Z) - a timestamp that is accepted and dropped makes every sync "
                             "run copy everything again"))
      << p->Detail;
  auto fe = r.FailureError();
  ASSERT_FALSE(fe);
  EXPECT_TRUE(fe.error().message().starts_with("plugin fails its own claims - set_mtime: ")) << fe.error().message();
  EXPECT_EQ(r.Summary(), "14 passed, 1 FAILED, 1 skipped");
}

TEST(PluginConformance, ReadOnlyAndFailedRuns) {
  Plug plug("dirplug");
  ASSERT_TRUE(plug.Up());
  const base::Context ctx = base::Background();
  auto c = plug.proc.Client();
  auto boundOver = [&](const Capabilities& caps, nlohmann::json config) {
    auto id = c->CreateInstance(ctx, config);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return newBoundDriver(std::make_shared<fixedHandle>(c, "dirplug"), caps, c, id ? *id : "");
  };
  // Read-only: exactly the first four, the skips where they fell.
  Capabilities ro;
  ro.Range = true;
  auto d = boundOver(ro, {{"root", plug.root.string()}, {"read_only", true}});
  Report r = RunConformance(ctx, *d, ro, "", "selftest");
  EXPECT_EQ(outcomes(r), (std::vector<std::string>{"list pass", "not_found pass", "write skip", "read skip"}));
  EXPECT_EQ(resultOf(r, "write")->Detail, "plugin does not declare write");
  EXPECT_EQ(resultOf(r, "read")->Detail, "read-only plugin: nothing was created to read back");
  EXPECT_TRUE(r.Verified);
  EXPECT_EQ(r.Summary(), "2 passed, 2 skipped");

  // A listing that fails ends the run at once.
  auto broken = boundOver(everything(), {{"root", plug.root.string()},
                                         {"answers", {{"list", {{"status", 500}, {"body", "listing broke"}}}}}});
  r = RunConformance(ctx, *broken, everything(), "", "selftest");
  EXPECT_EQ(outcomes(r), std::vector<std::string>{"list fail"});
  EXPECT_EQ(r.Results[0].Detail, "plugin: listing broke (, http 500)");
  EXPECT_FALSE(r.Verified);

  // A missing path answered with a 500 instead of not_found.
  auto noCode = boundOver(ro, {{"root", plug.root.string()},
                               {"answers", {{"stat", {{"status", 500}, {"body", "no such key"}}}}}});
  r = RunConformance(ctx, *noCode, ro, "", "selftest");
  EXPECT_EQ(resultOf(r, "not_found")->Detail,
            "Stat on a missing path answered plugin: no such key (, http 500), want storage.ErrNotFound (return the "
            "SDK's ErrNotFound / the protocol's not_found code, so tavmo answers 404 rather than 500)");

  // Writes that store nothing.
  Capabilities w;
  w.Write = w.Delete = true;
  auto sink = boundOver(w, {{"root", plug.root.string()}, {"answers", {{"write", {{"status", 200}, {"body", "{}"}}}}}});
  r = RunConformance(ctx, *sink, w, "", "selftest");
  EXPECT_EQ(resultOf(r, "read")->Detail,
            "the object is gone immediately after a Write that reported success - the write path accepted the bytes "
            "and stored nothing");
  EXPECT_EQ(resultOf(r, "copy"), nullptr);
  EXPECT_EQ(resultOf(r, "move"), nullptr);

  // A write that fails: no read-back probes.
  auto refused = boundOver(w, {{"root", plug.root.string()}, {"read_only", true}});
  r = RunConformance(ctx, *refused, w, "", "selftest");
  EXPECT_EQ(outcomes(r), (std::vector<std::string>{"write fail", "list pass", "not_found pass", "presign skip",
                                                   "multipart skip", "watch skip"}));
  EXPECT_EQ(resultOf(r, "write")->Detail, "storage: read-only");

  // Move declared without copy.
  Capabilities moveOnly = w;
  moveOnly.Move = true;
  auto mover = boundOver(moveOnly, {{"root", plug.root.string()}});
  r = RunConformance(ctx, *mover, moveOnly, "", "selftest");
  EXPECT_EQ(resultOf(r, "copy")->Status, "skip");
  EXPECT_EQ(resultOf(r, "copy")->Detail, "not declared (tavmo emulates it as read+write)");
  EXPECT_EQ(resultOf(r, "move")->Status, "pass");
  EXPECT_TRUE(r.Verified) << r.Summary();
}

TEST(PluginConformance, BentAnswers) {
  Plug plug("dirplug");
  ASSERT_TRUE(plug.Up());
  const base::Context ctx = base::Background();
  auto c = plug.proc.Client();
  Capabilities caps;
  caps.Write = caps.Delete = caps.Range = caps.SetMtime = caps.Presign = true;
  auto fresh = [&] {
    auto id = c->CreateInstance(ctx, {{"root", plug.root.string()}});
    EXPECT_TRUE(id);
    return std::make_shared<bentDriver>(newBoundDriver(std::make_shared<fixedHandle>(c, "dirplug"), everything(), c, *id));
  };
  struct Case {
    std::function<void(bentDriver&)> bend;
    const char* probe;
    const char* status;
    std::string detail;
  };
  const Case cases[] = {
      {[](bentDriver& b) { b.touchSkew = 1s; }, "set_mtime", "pass", ""},
      {[](bentDriver& b) { b.touchSkew = -1s; }, "set_mtime", "pass", ""},
      {[](bentDriver& b) { b.touchSkew = 2s; }, "set_mtime", "fail",
       "set_mtime was accepted but Stat still reports 2001-02-03T04:05:08Z (want 2001-02-03T04:05:06Z) - a timestamp "
       "that is accepted and dropped makes every sync run copy everything again"},
      {[](bentDriver& b) { b.presignAddress = "/relative/path"; }, "presign", "fail",
       "presign-download returned \"/relative/path\", which is not an absolute URL"},
      {[](bentDriver& b) { b.presignAddress = "javascript:alert(1)"; }, "presign", "fail",
       "presign-download returned \"javascript:alert(1)\", which is not an absolute URL"},
      {[](bentDriver& b) { b.presignAddress = "https://cdn.example/f?sig=abc&exp=1"; }, "presign", "pass", ""},
      {[](bentDriver& b) { b.goneAnswer = base::Error(storage::ErrNotFound); }, "delete_idempotent", "pass", ""},
      {[](bentDriver& b) { b.goneAnswer = base::Error("bucket locked"); }, "delete_idempotent", "fail",
       "deleting a path that is already gone answered bucket locked - Delete must be idempotent"},
  };
  for (const auto& k : cases) {
    auto d = fresh();
    k.bend(*d);
    Report r = RunConformance(ctx, *d, caps, "", "selftest");
    const ProbeResult* p = resultOf(r, k.probe);
    ASSERT_NE(p, nullptr) << k.probe;
    EXPECT_EQ(p->Status, k.status) << k.probe << ": " << p->Detail;
    EXPECT_EQ(p->Detail, k.detail) << k.probe;
  }
}

TEST(PluginConformance, VerifyStorageCleansItsScratchFolder) {
  Plug plug("dirplug");
  ASSERT_TRUE(plug.Up());
  const base::Context ctx = base::Background();
  auto c = plug.proc.Client();
  auto scratchLeft = [&] {
    for (const auto& e : fs::directory_iterator(plug.root))
      if (e.path().filename().string().starts_with(".tavmo-conformance-")) return true;
    return false;
  };
  {
    std::ofstream(plug.root / "kept.txt") << "k";
  }
  Capabilities flat = everything();
  flat.Mkdir = false;
  Capabilities ro;
  struct Case {
    const char* what;
    Capabilities caps;
    nlohmann::json config;
  };
  const Case cases[] = {
      {"with folders", everything(), {{"root", plug.root.string()}}},
      {"an object store", flat, {{"root", plug.root.string()}, {"without", {"mkdir"}}}},
      {"read-only", ro, {{"root", plug.root.string()}, {"read_only", true}}},
  };
  for (const auto& k : cases) {
    auto id = c->CreateInstance(ctx, k.config);
    ASSERT_TRUE(id);
    auto d = newBoundDriver(std::make_shared<fixedHandle>(c, "dirplug"), k.caps, c, *id);
    plug.ClearRequests();
    Report r = VerifyStorage(ctx, *d, k.caps);
    EXPECT_TRUE(r.Verified) << k.what << ": " << r.Summary();
    EXPECT_EQ(r.Scratch, "storage");
    EXPECT_FALSE(scratchLeft()) << k.what;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(plug.root)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"kept.txt"}) << k.what;
    if (!k.caps.Writable()) {
      // At the storage root, and nothing deleted.
      EXPECT_TRUE(base::Contains(plug.Requests(), "/list?path= ")) << plug.Requests();
      EXPECT_FALSE(base::Contains(plug.Requests(), "/delete")) << plug.Requests();
    } else {
      EXPECT_TRUE(base::Contains(plug.Requests(), "/list?path=.tavmo-conformance-")) << plug.Requests();
    }
  }
}

TEST(PluginConformance, SummariesAndFailureErrors) {
  EXPECT_EQ(Summary(nullptr), "not verified");
  Report empty;
  EXPECT_EQ(Summary(&empty), "0 passed");
  Report r;
  r.Results = {{"write", "fail", "disk full", {}, 0},
               {"list", "pass", "", {}, 0},
               {"read", "fail", "short read", {}, 0},
               {"watch", "skip", "not declared", {}, 0}};
  EXPECT_EQ(r.Summary(), "1 passed, 2 FAILED, 1 skipped");
  EXPECT_EQ(r.FailureError().error().message(), "plugin fails its own claims - write: disk full; read: short read");
  EXPECT_EQ(r.Failures().size(), 2u);
}

}  // namespace
}  // namespace tavmo::storageplugin
