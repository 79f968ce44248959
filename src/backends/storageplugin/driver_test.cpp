#include "backends/storageplugin/driver.h"

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <typeinfo>

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backends/storageplugin/conformance.h"
#include "backends/storageplugin/dirplug_test.h"
#include "base/strings.h"

namespace tavmo::storageplugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugtest::messageOf;
using plugtest::Plug;
using plugtest::WaitUntil;

// What a driver counted.
class recordedOps final : public OpMetrics {
 public:
  void Count(std::string_view plugin, std::string_view op, std::string_view outcome) override {
    std::lock_guard lock(mu_);
    counts_.push_back(std::string(plugin) + " " + std::string(op) + " " + std::string(outcome));
  }
  void Observe(std::string_view, std::string_view op, double seconds) override {
    std::lock_guard lock(mu_);
    observed_.push_back(std::string(op));
    EXPECT_GE(seconds, 0);
  }
  void AddInFlight(std::string_view, int delta) override {
    std::lock_guard lock(mu_);
    inFlight_ += delta;
    peak_ = std::max(peak_, inFlight_);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    observed_.clear();
    return std::exchange(counts_, {});
  }
  int InFlight() {
    std::lock_guard lock(mu_);
    return inFlight_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> counts_, observed_;
  int inFlight_ = 0, peak_ = 0;
};

// The manager's entry as a driver sees it: the running process's client,
// a limiter and the metric label.
class plugHandle final : public Handle, public limitedHandle {
 public:
  plugHandle(Process& p, int64_t slots) : p_(p), lim_(std::make_shared<limiter>(slots, "plugin dirplug")) {}
  base::Result<std::shared_ptr<storageplugin::Client>> Client() const override {
    if (auto c = p_.Client()) return c;
    return base::Fail(base::Error("plugin dirplug is failed"));
  }
  std::string DriverName() const override { return "plugin:dirplug"; }
  std::shared_ptr<limiter> limits() const override { return lim_; }
  std::string metricName() const override { return "dirplug"; }

 private:
  Process& p_;
  std::shared_ptr<limiter> lim_;
};

Capabilities allCaps() {
  Capabilities c;
  c.Range = c.Write = c.Delete = c.Move = c.Copy = c.Mkdir = c.SetMtime = c.Watch = c.Presign = c.Multipart = true;
  return c;
}


base::Result<std::string> readWhole(base::Result<storage::Reader> r) {
  if (!r) return base::Fail(r.error());
  auto all = base::ReadAll(**r);
  (void)(*r)->Close();
  return all;
}

TEST(PluginDriver, ShapesOfferExactlyWhatIsDeclared) {
  auto handle = std::make_shared<fixedHandle>(nullptr, "dirplug");
  struct Case {
    const char* what;
    std::function<void(Capabilities&)> set;
    // Writer, Toucher, Watcher, Presigner, PartUploader
    bool x, t, w, p, m;
  };
  const Case cases[] = {
      {"nothing", [](Capabilities&) {}, false, false, false, false, false},
      {"everything", [](Capabilities& c) { c = allCaps(); }, true, true, true, true, true},
      {"write+delete", [](Capabilities& c) { c.Write = c.Delete = true; }, true, false, false, false, false},
      {"write without delete, with watch",
       [](Capabilities& c) {
         c.Write = true;
         c.Watch = true;
       },
       false, false, true, false, false},
      {"read-only watch and presign",
       [](Capabilities& c) { c.Watch = c.Presign = true; }, false, false, true, true, false},
      {"read-only presign", [](Capabilities& c) { c.Presign = true; }, false, false, false, true, false},
      {"read-only set_mtime, watch and presign",
       [](Capabilities& c) { c.SetMtime = c.Watch = c.Presign = true; }, false, false, false, false, false},
      {"read-only multipart and watch",
       [](Capabilities& c) { c.Multipart = c.Watch = true; }, false, false, false, false, false},
      {"writable set_mtime and multipart",
       [](Capabilities& c) { c.Write = c.Delete = c.SetMtime = c.Multipart = true; }, true, true, false, false, true},
      {"writable watch and presign, range, move, copy, mkdir",
       [](Capabilities& c) { c.Write = c.Delete = c.Watch = c.Presign = c.Range = c.Move = c.Copy = c.Mkdir = true; },
       true, false, true, true, false},
  };
  for (const auto& k : cases) {
    Capabilities caps;
    k.set(caps);
    auto d = NewDriver(handle, caps);
    SCOPED_TRACE(k.what);
    // Every shape reads, reads ranges and closes.
    EXPECT_NE(storage::As<storage::RangeReader>(d), nullptr);
    EXPECT_NE(storage::As<storage::Closer>(d), nullptr);
    for (bool has : {storage::As<storage::Writer>(d) != nullptr, storage::As<storage::Deleter>(d) != nullptr,
                     storage::As<storage::Mover>(d) != nullptr, storage::As<storage::Copier>(d) != nullptr,
                     storage::As<storage::Mkdirer>(d) != nullptr}) {
      EXPECT_EQ(has, k.x);
    }
    EXPECT_EQ(storage::As<storage::Toucher>(d) != nullptr, k.t);
    EXPECT_EQ(storage::As<storage::Watcher>(d) != nullptr, k.w);
    EXPECT_EQ(storage::As<storage::Presigner>(d) != nullptr, k.p);
    EXPECT_EQ(storage::As<storage::MultipartUploader>(d) != nullptr, k.m);
    EXPECT_EQ(storage::As<storage::PartUploader>(d) != nullptr, k.m);
    storage::Capabilities sc = d->Capabilities();
    EXPECT_TRUE(sc.Read && sc.Range);
    EXPECT_EQ(sc.Write, caps.Writable());
    EXPECT_EQ(sc.Mkdir, caps.Writable());
    EXPECT_EQ(sc.Presign, caps.Presign);
    EXPECT_EQ(d->Name(), "plugin:dirplug");
  }
  // Every combination of the ten flags lands on one of twenty shapes.
  std::set<std::string> shapes;
  for (int bits = 0; bits < 1024; ++bits) {
    Capabilities c;
    bool* flags[] = {&c.Range, &c.Write, &c.Delete, &c.Move, &c.Copy, &c.Mkdir, &c.SetMtime, &c.Watch, &c.Presign, &c.Multipart};
    for (int i = 0; i < 10; ++i) *flags[i] = (bits >> i) & 1;
    auto d = NewDriver(handle, c);
    shapes.insert(typeid(*d).name());
  }
  EXPECT_EQ(shapes.size(), 20u);
}

TEST(PluginDriver, BoundDriverAndEmulatedRanges) {
  Plug plug("dirplug");
  auto c = plug.Up();
  ASSERT_TRUE(c);
  const base::Context ctx = base::Background();
  auto self = c->SelfTest(ctx);
  ASSERT_TRUE(self);
  auto bound = newBoundDriver(std::make_shared<fixedHandle>(c, "dirplug"), allCaps(), c, *self);
  const std::string content(kProbeContent);
  base::StringReader body(content);
  ASSERT_TRUE(storage::As<storage::Writer>(bound)->Write(ctx, "probe.bin", body, 61));
  EXPECT_EQ(*readWhole(bound->Read(ctx, "probe.bin")), content);
  EXPECT_EQ(*readWhole(storage::As<storage::RangeReader>(bound)->ReadRange(ctx, "probe.bin", 8, 10)), "nformance ");

  // An instance that ignores Range, and a driver told range is not there.
  Capabilities noRange = allCaps();
  noRange.Range = false;
  plugHandle handle(plug.proc, 10);
  auto d = NewDriver(std::shared_ptr<Handle>(std::shared_ptr<void>(), &handle), noRange);
  ASSERT_TRUE(d->Init(ctx, {{"root", plug.root.string()}, {"without", {"range"}}}));
  fs::path f = plug.root / "f.bin";
  {
    std::ofstream(f) << content;
  }
  auto* rr = storage::As<storage::RangeReader>(d);
  plug.ClearRequests();
  EXPECT_EQ(*readWhole(rr->ReadRange(ctx, "f.bin", 3, 4)), content.substr(3, 4));
  EXPECT_EQ(*readWhole(rr->ReadRange(ctx, "f.bin", 60, -1)), content.substr(60));
  auto lines = plug.RequestLines();
  ASSERT_EQ(lines.size(), 2u) << plug.Requests();
  for (const auto& l : lines) EXPECT_TRUE(base::Contains(l, "/read?path=f.bin range=- ")) << l;
  plug.ClearRequests();
  EXPECT_EQ(*readWhole(rr->ReadRange(ctx, "f.bin", 3, 0)), "");
  EXPECT_EQ(plug.Requests(), "");
  EXPECT_EQ(*readWhole(rr->ReadRange(ctx, "f.bin", 1000, 4)), "");
  EXPECT_EQ(messageOf(rr->ReadRange(ctx, "f.bin", -1, 4)), "plugin: negative offset");
  // Declared, the range goes to the plug-in.
  auto ranged = NewDriver(std::shared_ptr<Handle>(std::shared_ptr<void>(), &handle), allCaps());
  ASSERT_TRUE(ranged->Init(ctx, {{"root", plug.root.string()}}));
  plug.ClearRequests();
  EXPECT_EQ(*readWhole(storage::As<storage::RangeReader>(ranged)->ReadRange(ctx, "f.bin", 3, 4)), content.substr(3, 4));
  EXPECT_TRUE(base::Contains(plug.Requests(), "range=bytes=3-6 ")) << plug.Requests();
}

TEST(PluginDriver, WritesAreBufferedUpToEightMiB) {
  Plug plug("dirplug");
  ASSERT_TRUE(plug.Up());
  const base::Context ctx = base::Background();
  plugHandle handle(plug.proc, 10);
  auto d = NewDriver(std::shared_ptr<Handle>(std::shared_ptr<void>(), &handle), allCaps());
  ASSERT_TRUE(d->Init(ctx, {{"root", plug.root.string()}}));
  auto* w = storage::As<storage::Writer>(d);
  auto forget = [&] {
    auto c = plug.proc.Client();
    ASSERT_TRUE(c);
    // The plug-in forgets every instance, as a restart would.
    std::string sock;
    for (const auto& e : fs::directory_iterator(plug.folder / "run"))
      if (e.path().extension() == ".sock") sock = e.path().string();
    std::string cmd = "curl -sf --unix-socket '" + sock + "' -H 'Authorization: Bearer " + plug.token +
                      "' -X POST http://plugin/v1/test/forget >/dev/null; echo $?";
    ASSERT_EQ(base::CommandOutput(cmd), "0\n");
  };

  // Exactly 8 MiB: held, and sent again whole after no_instance.
  std::string big(8 << 20, 'b');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  forget();
  plug.ClearRequests();
  base::StringReader src(big);
  ASSERT_TRUE(w->Write(ctx, "big.bin", src, static_cast<int64_t>(big.size()))) << plug.Requests();
  EXPECT_EQ(plugtest::ReadText(plug.root / "big.bin"), big);
  auto lines = plug.RequestLines();
  ASSERT_EQ(lines.size(), 3u) << plug.Requests();
  EXPECT_TRUE(base::Contains(lines[0], "PUT ") && base::Contains(lines[0], "size=8388608 te=-")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("POST /v1/instances ")) << lines[1];
  EXPECT_TRUE(base::Contains(lines[2], "PUT ") && base::Contains(lines[2], "size=8388608 te=-")) << lines[2];

  // Delete and set_mtime after the plug-in forgot its instances: each
  // answered no_instance once, then done on a new instance.
  struct After {
    std::string op;
    std::function<base::Status()> call;
    std::string method;
  };
  const base::Time when = base::FromUnixSeconds(1700000000);
  const After afters[] = {
      {"delete", [&] { return storage::As<storage::Deleter>(d)->Delete(ctx, "big.bin"); }, "/delete "},
      {"set_mtime",
       [&] {
         std::ofstream(plug.root / "t.txt") << "t";
         return storage::As<storage::Toucher>(d)->SetMtime(ctx, "t.txt", when);
       },
       "/set-mtime "},
  };
  for (const auto& a : afters) {
    forget();
    plug.ClearRequests();
    ASSERT_TRUE(a.call()) << a.op << ": " << plug.Requests();
    // The request lines, without the lines of their bodies.
    std::vector<std::string> ls;
    for (const auto& l : plug.RequestLines())
      if (!l.starts_with(" ")) ls.push_back(l);
    ASSERT_EQ(ls.size(), 3u) << plug.Requests();
    EXPECT_TRUE(base::Contains(ls[0], a.method)) << ls[0];
    EXPECT_TRUE(ls[1].starts_with("POST /v1/instances ")) << ls[1];
    EXPECT_TRUE(base::Contains(ls[2], a.method)) << ls[2];
  }
  EXPECT_FALSE(fs::exists(plug.root / "big.bin"));
  struct stat st {};
  ASSERT_EQ(::stat((plug.root / "t.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);
  // Unknown size: streamed in chunks.
  plug.ClearRequests();
  base::StringReader unsized(big);
  ASSERT_TRUE(w->Write(ctx, "unsized.bin", unsized, -1));
  EXPECT_EQ(fs::file_size(plug.root / "unsized.bin"), big.size());
  EXPECT_TRUE(base::Contains(plug.Requests(), "size=-1 te=chunked")) << plug.Requests();

  // A body one byte short of its size: refused before anything is sent.
  plug.ClearRequests();
  base::StringReader shortBody("123456789");
  EXPECT_EQ(messageOf(w->Write(ctx, "f", shortBody, 10)), "plugin: write f: got 9 bytes, size says 10");
  base::StringReader longBody("12345678901");
  EXPECT_EQ(messageOf(w->Write(ctx, "f", longBody, 10)), "plugin: write f: got 11 bytes, size says 10");
  EXPECT_EQ(plug.Requests(), "");
  EXPECT_FALSE(fs::exists(plug.root / "f"));
}

TEST(PluginDriver, RestartedPluginGetsANewInstanceAndListsAreRead) {
  Plug plug("dirplug");
  ASSERT_TRUE(plug.Up());
  const base::Context ctx = base::Background();
  plugHandle handle(plug.proc, 10);
  auto d = NewDriver(std::shared_ptr<Handle>(std::shared_ptr<void>(), &handle), allCaps());
  fs::create_directories(plug.root / "x");
  {
    std::ofstream(plug.root / "x" / "real.txt") << "r";
  }
  ASSERT_TRUE(d->Init(ctx, {{"root", plug.root.string()}, {"odd_list", true}}));
  auto first = plug.proc.Client();
  pid_t pid = 0;
  for (const auto& e : fs::directory_iterator(plug.folder / "run")) {
    std::string n = e.path().filename().string();
    if (n.starts_with("dirplug-") && n.ends_with(".sock")) pid = std::atoi(n.c_str() + 8);
  }
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return plug.proc.Client() != nullptr && plug.proc.Client() != first; }));
  plug.ClearRequests();
  auto list = d->List(ctx, "x");
  ASSERT_TRUE(list) << list.error().message();
  auto lines = plug.RequestLines();
  ASSERT_EQ(lines.size(), 2u) << plug.Requests();
  // The new instance first, without a no_instance answer before it.
  EXPECT_TRUE(lines[0].starts_with("POST /v1/instances ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("GET /v1/instances/")) << lines[1];
  std::vector<std::string> got;
  for (const auto& o : *list) got.push_back(o.Path + "|" + o.Name + "|" + o.Kind + "|" + std::to_string(o.Size));
  EXPECT_EQ(got, (std::vector<std::string>{"x/real.txt|real.txt|file|1", "x/a|a|file|1", "x/l|l|file|0"}));
  auto root = d->List(ctx, "");
  ASSERT_TRUE(root);
  for (const auto& o : *root) EXPECT_FALSE(o.Path.empty());
  bool sawA = false;
  for (const auto& o : *root) sawA = sawA || o.Path == "a";
  EXPECT_TRUE(sawA);

  // While the plug-in is down, calls say so under the driver's name.
  plug.proc.Stop();
  auto down = d->Stat(ctx, "x");
  EXPECT_EQ(messageOf(down), "plugin:dirplug: plugin dirplug is failed");
}

TEST(PluginDriver, EmulatedMoveCopiesThenDeletesChildrenFirst) {
  Plug plug("dirplug");
  ASSERT_TRUE(plug.Up());
  const base::Context ctx = base::Background();
  plugHandle handle(plug.proc, 10);
  Capabilities caps;
  caps.Write = caps.Delete = caps.Mkdir = true;
  auto d = NewDriver(std::shared_ptr<Handle>(std::shared_ptr<void>(), &handle), caps);
  ASSERT_TRUE(d->Init(ctx, {{"root", plug.root.string()}, {"without", {"move", "copy"}}}));
  fs::create_directories(plug.root / "src" / "sub");
  {
    std::ofstream(plug.root / "src" / "a.txt") << "aaa";
    std::ofstream(plug.root / "src" / "sub" / "b.txt") << "bb";
  }
  plug.ClearRequests();
  ASSERT_TRUE(storage::As<storage::Mover>(d)->Move(ctx, "src", "dst")) << plug.Requests();
  EXPECT_EQ(plugtest::ReadText(plug.root / "dst" / "a.txt"), "aaa");
  EXPECT_EQ(plugtest::ReadText(plug.root / "dst" / "sub" / "b.txt"), "bb");
  EXPECT_FALSE(fs::exists(plug.root / "src"));
  std::vector<std::string> deletes, order;
  auto lines = plug.RequestLines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (base::Contains(lines[i], "/move ") || base::Contains(lines[i], "/copy ")) ADD_FAILURE() << lines[i];
    if (base::Contains(lines[i], "/delete ") && i + 1 < lines.size()) deletes.push_back(lines[i + 1]);
    for (const char* op : {"/write?", "/delete "}) {
      if (base::Contains(lines[i], op)) order.push_back(op);
    }
  }
  // Everything written before anything is deleted; children before folders.
  EXPECT_EQ(order, (std::vector<std::string>{"/write?", "/write?", "/delete ", "/delete ", "/delete ", "/delete "}));
  EXPECT_EQ(deletes, (std::vector<std::string>{"  path=src/a.txt", "  path=src/sub/b.txt", "  path=src/sub",
                                               "  path=src"}));
  // Mkdir undeclared: success without a call.
  Capabilities flat = caps;
  flat.Mkdir = false;
  auto objects = NewDriver(std::shared_ptr<Handle>(std::shared_ptr<void>(), &handle), flat);
  ASSERT_TRUE(objects->Init(ctx, {{"root", plug.root.string()}, {"without", {"mkdir"}}}));
  plug.ClearRequests();
  EXPECT_TRUE(storage::As<storage::Mkdirer>(objects)->Mkdir(ctx, "never"));
  EXPECT_EQ(plug.Requests(), "");
  // The tree delete after a copy finds the source gone: nothing to do,
  // and the move succeeds.
  Capabilities copyOnly = caps;
  copyOnly.Copy = true;
  auto copier = NewDriver(std::shared_ptr<Handle>(std::shared_ptr<void>(), &handle), copyOnly);
  ASSERT_TRUE(copier->Init(ctx, {{"root", plug.root.string()},
                                 {"answers", {{"stat", {{"status", 404}, {"body", R"({"error":"not_found"})"}}}}}}));
  plug.ClearRequests();
  EXPECT_TRUE(storage::As<storage::Mover>(copier)->Move(ctx, "dst/a.txt", "again.txt")) << plug.Requests();
  EXPECT_TRUE(base::Contains(plug.Requests(), "/copy ")) << plug.Requests();
  EXPECT_TRUE(base::Contains(plug.Requests(), "/stat?path=dst%2Fa.txt ")) << plug.Requests();
  EXPECT_FALSE(base::Contains(plug.Requests(), "/delete ")) << plug.Requests();
  EXPECT_EQ(plugtest::ReadText(plug.root / "again.txt"), "aaa");

  // A copy of a file that is not there fails with the storage's error.
  auto gone = storage::As<storage::Copier>(d)->Copy(ctx, "missing", "elsewhere");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), storage::ErrNotFound)) << gone.error().message();
}

// Each operation: the label it is counted under, whether it takes a slot,
// and what it does with its capability switched off.
TEST(PluginDriver, OperationsLabelsSlotsAndEmulation) {
  Plug plug("dirplug");
  ASSERT_TRUE(plug.Up());
  const base::Context ctx = base::Background();
  plugHandle handle(plug.proc, 1);
  handle.limits()->setWait(50ms);
  auto metrics = std::make_shared<recordedOps>();
  auto h = std::shared_ptr<Handle>(std::shared_ptr<void>(), &handle);
  auto d = NewDriver(h, allCaps(), metrics);
  ASSERT_TRUE(d->Init(ctx, {{"root", plug.root.string()}}));
  {
    std::ofstream(plug.root / "f.txt") << "0123456789";
  }
  using Op = std::function<base::Status(storage::Driver&)>;
  auto st = [](auto r) -> base::Status {
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  struct Case {
    const char* label;
    Op op;
    // Counted with the capability switched off (the driver told, the
    // instance refusing it), or "absent" when the shape has no interface.
    std::vector<std::string> off;
    std::function<void(Capabilities&)> drop;
    const char* without;
  };
  const Case cases[] = {
      {"list", [&](storage::Driver& x) { return st(x.List(ctx, "")); }, {"list"}, nullptr, nullptr},
      {"stat", [&](storage::Driver& x) { return st(x.Stat(ctx, "f.txt")); }, {"stat"}, nullptr, nullptr},
      {"read", [&](storage::Driver& x) { return st(readWhole(x.Read(ctx, "f.txt"))); }, {"read"}, nullptr, nullptr},
      {"read_range",
       [&](storage::Driver& x) { return st(readWhole(storage::As<storage::RangeReader>(x)->ReadRange(ctx, "f.txt", 2, 3))); },
       {"read"}, [](Capabilities& c) { c.Range = false; }, "range"},
      {"write",
       [&](storage::Driver& x) {
         base::StringReader r("w");
         return storage::As<storage::Writer>(x)->Write(ctx, "w.txt", r, 1);
       },
       {"write"}, nullptr, nullptr},
      {"mkdir", [&](storage::Driver& x) { return storage::As<storage::Mkdirer>(x)->Mkdir(ctx, "m"); }, {},
       [](Capabilities& c) { c.Mkdir = false; }, "mkdir"},
      {"copy", [&](storage::Driver& x) { return storage::As<storage::Copier>(x)->Copy(ctx, "f.txt", "c.txt"); },
       {"stat", "read", "write"}, [](Capabilities& c) { c.Copy = false; }, "copy"},
      {"move", [&](storage::Driver& x) { return storage::As<storage::Mover>(x)->Move(ctx, "c.txt", "m.txt"); },
       {"copy", "stat", "delete"}, [](Capabilities& c) { c.Move = false; }, "move"},
      {"delete", [&](storage::Driver& x) { return storage::As<storage::Deleter>(x)->Delete(ctx, "m.txt"); },
       {"delete"}, nullptr, nullptr},
      {"set_mtime",
       [&](storage::Driver& x) { return storage::As<storage::Toucher>(x)->SetMtime(ctx, "f.txt", base::Now()); },
       {"absent"}, [](Capabilities& c) { c.SetMtime = false; }, "set_mtime"},
      {"op", [&](storage::Driver& x) { return st(storage::As<storage::Watcher>(x)->Subscribe(ctx)); }, {"absent"},
       [](Capabilities& c) { c.Watch = false; }, "watch"},
      {"op", [&](storage::Driver& x) { return st(storage::As<storage::Presigner>(x)->PresignDownload(ctx, "f.txt", 60s)); },
       {"absent"}, [](Capabilities& c) { c.Presign = false; }, "presign"},
      {"op", [&](storage::Driver& x) { return st(storage::As<storage::Presigner>(x)->PresignUpload(ctx, "u.txt", 4)); },
       {"absent"}, [](Capabilities& c) { c.Presign = false; }, "presign"},
      {"op",
       [&](storage::Driver& x) {
         auto* mp = storage::As<storage::PartUploader>(x);
         auto init = mp->InitMultipart(ctx, "mp.bin", 2, 1);
         if (!init) return base::Status(base::Fail(init.error()));
         return mp->AbortMultipart(ctx, "mp.bin", init->UploadID);
       },
       {"absent"}, [](Capabilities& c) { c.Multipart = false; }, "multipart"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    metrics->Take();
    ASSERT_TRUE(k.op(*d)) << messageOf(k.op(*d));
    auto counted = metrics->Take();
    ASSERT_FALSE(counted.empty());
    for (const auto& c : counted) EXPECT_EQ(c, std::string("dirplug ") + k.label + " ok");
    EXPECT_EQ(metrics->InFlight(), 0);

    // With the only slot held, the call waits and is refused as busy.
    {
      auto held = handle.limits()->acquire(ctx);
      ASSERT_TRUE(held);
      auto refused = k.op(*d);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(base::Is(refused.error(), kErrAtLimit)) << refused.error().message();
      EXPECT_EQ(refused.error().message(),
                "plugin dirplug: plugin is at its concurrency limit (1 operations already in flight)");
      EXPECT_EQ(metrics->Take(), (std::vector<std::string>{std::string("dirplug ") + k.label + " busy"}));
    }

    if (!k.drop) continue;
    Capabilities off = allCaps();
    k.drop(off);
    auto od = NewDriver(h, off, metrics);
    ASSERT_TRUE(od->Init(ctx, {{"root", plug.root.string()}, {"without", {k.without}}}));
    {
      std::ofstream(plug.root / "c.txt") << "copy me";
    }
    metrics->Take();
    if (k.off == std::vector<std::string>{"absent"}) {
      // The shape leaves the interface out.
      bool has = std::string(k.without) == "set_mtime"   ? storage::As<storage::Toucher>(od) != nullptr
                 : std::string(k.without) == "watch"     ? storage::As<storage::Watcher>(od) != nullptr
                 : std::string(k.without) == "presign"   ? storage::As<storage::Presigner>(od) != nullptr
                                                         : storage::As<storage::PartUploader>(od) != nullptr;
      EXPECT_FALSE(has);
      continue;
    }
    ASSERT_TRUE(k.op(*od)) << messageOf(k.op(*od));
    std::vector<std::string> want;
    for (const auto& label : k.off) want.push_back("dirplug " + label + " ok");
    EXPECT_EQ(metrics->Take(), want);
  }

  // A part upload takes no slot and is not counted.
  auto* mp = storage::As<storage::PartUploader>(d);
  auto init = mp->InitMultipart(ctx, "parts.bin", 3, 1);
  ASSERT_TRUE(init);
  metrics->Take();
  std::string etag;
  {
    auto held = handle.limits()->acquire(ctx);
    ASSERT_TRUE(held);
    base::StringReader part("abc");
    auto sent = mp->UploadPart(ctx, "parts.bin", init->UploadID, 1, part, 3);
    ASSERT_TRUE(sent) << sent.error().message();
    etag = *sent;
  }
  EXPECT_FALSE(etag.empty());
  EXPECT_TRUE(metrics->Take().empty());
  ASSERT_TRUE(mp->CompleteMultipart(ctx, "parts.bin", init->UploadID, {{1, etag}}));
  EXPECT_EQ(plugtest::ReadText(plug.root / "parts.bin"), "abc");
}

TEST(PluginDriver, LimiterHoldsTenAndRefusesTheEleventh) {
  Plug plug("dirplug");
  ASSERT_TRUE(plug.Up());
  const base::Context ctx = base::Background();
  plugHandle handle(plug.proc, 0);  // not positive: 10 slots
  auto metrics = std::make_shared<recordedOps>();
  auto h = std::shared_ptr<Handle>(std::shared_ptr<void>(), &handle);
  auto d = NewDriver(h, allCaps(), metrics);
  fs::path gate = plug.folder / "gate";
  ASSERT_TRUE(d->Init(ctx, {{"root", plug.root.string()}, {"hold_stat_until", gate.string()}}));
  {
    std::ofstream(plug.root / "f.txt") << "f";
  }
  std::vector<std::future<base::Result<storage::Object>>> held;
  for (int i = 0; i < 10; ++i) held.push_back(std::async(std::launch::async, [&] { return d->Stat(ctx, "f.txt"); }));
  ASSERT_TRUE(WaitUntil([&] { return handle.limits()->stats().InFlight == 10; }))
      << handle.limits()->stats().InFlight << " " << plug.Requests();
  Stats s = handle.limits()->stats();
  EXPECT_EQ(s.MaxInFlight, 10);
  EXPECT_EQ(s.Waited, 0);
  auto eleventh = d->Stat(ctx, "f.txt");
  ASSERT_FALSE(eleventh);
  EXPECT_EQ(eleventh.error().message(),
            "plugin dirplug: plugin is at its concurrency limit (10 operations already in flight)");
  s = handle.limits()->stats();
  EXPECT_EQ(s.Waited, 1);
  EXPECT_EQ(s.Rejected, 1);
  auto counted = metrics->Take();
  EXPECT_EQ(std::count(counted.begin(), counted.end(), "dirplug stat busy"), 1);

  // A twelfth waits for a slot that frees in time, and proceeds.
  auto twelfth = std::async(std::launch::async, [&] { return d->Stat(ctx, "f.txt"); });
  ASSERT_TRUE(WaitUntil([&] { return handle.limits()->stats().Waited == 2; }));
  {
    std::ofstream(gate) << "go";
  }
  for (auto& f : held) EXPECT_TRUE(f.get());
  EXPECT_TRUE(twelfth.get());
  s = handle.limits()->stats();
  EXPECT_EQ(s.InFlight, 0);
  EXPECT_EQ(s.Rejected, 1);
  EXPECT_EQ(metrics->InFlight(), 0);
  nlohmann::ordered_json j = s;
  EXPECT_EQ(j.dump(), R"({"in_flight":0,"waited":2,"rejected":1,"max_in_flight":10})");

  // A caller whose context ends while it waits is refused with its error.
  auto d2 = NewDriver(h, allCaps(), metrics);
  ASSERT_TRUE(d2->Init(ctx, {{"root", plug.root.string()}, {"hold_stat_until", gate.string() + "-2"}}));
  std::vector<std::future<base::Result<storage::Object>>> again;
  for (int i = 0; i < 10; ++i) again.push_back(std::async(std::launch::async, [&] { return d2->Stat(ctx, "f.txt"); }));
  ASSERT_TRUE(WaitUntil([&] { return handle.limits()->stats().InFlight == 10; }));
  auto [short_ctx, cancel] = base::WithTimeout(ctx, 100ms);
  auto late = d2->Stat(short_ctx, "f.txt");
  cancel();
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::kErrDeadlineExceeded)) << late.error().message();
  EXPECT_EQ(handle.limits()->stats().Rejected, 2);
  {
    std::ofstream(gate.string() + "-2") << "go";
  }
  for (auto& f : again) EXPECT_TRUE(f.get());
}

TEST(PluginDriver, InstancesPresignAndWatch) {
  Plug plug("dirplug");
  ASSERT_TRUE(plug.Up());
  const base::Context ctx = base::Background();
  plugHandle handle(plug.proc, 10);
  auto h = std::shared_ptr<Handle>(std::shared_ptr<void>(), &handle);
  auto d = NewDriver(h, allCaps());
  // Before Init, and after Close, calls say the storage is closed.
  EXPECT_EQ(messageOf(d->List(ctx, "")), "plugin:dirplug: the storage was closed");
  EXPECT_EQ(messageOf(d->Init(ctx, {{"root", (plug.folder / "nowhere").string()}})),
            "plugin:dirplug: init: plugin: root " + (plug.folder / "nowhere").string() +
                " is not a folder (invalid_config, http 400)");
  ASSERT_TRUE(d->Init(ctx, {{"root", plug.root.string()}}));
  // A new configuration makes a new instance and lets the old one go.
  ASSERT_TRUE(d->Init(ctx, {{"root", plug.root.string()}, {"presign_url", "javascript:alert(1)"}}));
  EXPECT_TRUE(WaitUntil([&] { return base::Contains(plug.Requests(), "DELETE /v1/instances/"); }));
  auto* ps = storage::As<storage::Presigner>(d);
  EXPECT_EQ(messageOf(ps->PresignDownload(ctx, "f", 60s)),
            "plugin:dirplug: presign-download returned an address that is not http(s)");
  EXPECT_EQ(messageOf(ps->PresignUpload(ctx, "f", 1)),
            "plugin:dirplug: presign-upload returned an address that is not http(s)");
  ASSERT_TRUE(d->Init(ctx, {{"root", plug.root.string()}, {"presign_no_method", true}}));
  auto up = ps->PresignUpload(ctx, "f", 1);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Method, "PUT");
  EXPECT_TRUE(up->URL.starts_with("https://"));
  ASSERT_TRUE(d->Init(ctx, {{"root", plug.root.string()},
                            {"answers",
                             {{"presign-download", {{"status", 200}, {"body", R"({"url":""})"}}},
                              {"multipart/init", {{"status", 200}, {"body", R"({"upload_id":""})"}}}}}}));
  EXPECT_EQ(messageOf(ps->PresignDownload(ctx, "f", 60s)), "plugin:dirplug: presign-download returned no url");
  EXPECT_EQ(messageOf(storage::As<storage::PartUploader>(d)->InitMultipart(ctx, "f", 1, 1)),
            "plugin:dirplug: multipart init returned no upload id");

  // Watch: events of writes made through the driver, until the queue is
  // dropped.
  ASSERT_TRUE(d->Init(ctx, {{"root", plug.root.string()}}));
  // A bound on the wait: the stream ends with its context.
  auto [wctx, wcancel] = base::WithTimeout(ctx, 30s);
  auto q = storage::As<storage::Watcher>(d)->Subscribe(wctx);
  ASSERT_TRUE(q) << q.error().message();
  base::StringReader body("e");
  ASSERT_TRUE(storage::As<storage::Writer>(d)->Write(ctx, "dir/e.txt", body, 1));
  storage::Event ev;
  ASSERT_TRUE((*q)->Next(ev));
  EXPECT_EQ(ev.Op, "create");
  EXPECT_EQ(ev.Path, "dir/e.txt");
  q->reset();
  wcancel();

  EXPECT_TRUE(storage::CloseDriver(*d));
  EXPECT_EQ(messageOf(d->List(ctx, "")), "plugin:dirplug: the storage was closed");
  EXPECT_TRUE(WaitUntil([&] {
    auto lines = plug.RequestLines();
    return !lines.empty() && lines.back().starts_with("DELETE /v1/instances/");
  }));
}

}  // namespace
}  // namespace tavmo::storageplugin
