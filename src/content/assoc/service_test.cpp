#include "content/assoc/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store_forwarding.h"
#include "catalogue/model/apps.h"

namespace tavmo::assoc {
namespace {

AppHandler viewer(std::string app, std::vector<std::string> ext, std::vector<std::string> mime = {},
                  std::string version = "1.0.0") {
  AppHandler h;
  h.ID = "app:" + app + "/v";
  h.App = app;
  h.View = "v";
  h.Version = std::move(version);
  h.Ext = std::move(ext);
  h.Mime = std::move(mime);
  return h;
}

AppHandler appOnly(std::string app, std::vector<std::string> ext) {
  AppHandler h;
  h.ID = "app:" + app;
  h.App = app;
  h.Version = "2.0.0";
  h.Ext = std::move(ext);
  return h;
}

// Apps zeta and alpha view csv and md, draw views pictures and draws png
// (and zzz) thumbnails; wordx and calc bring office engines. Listed out of
// name order, as a source may.
class testSource final : public Source, public EngineSource {
 public:
  std::vector<AppHandler> open{viewer("zeta", {"csv", "md"}), viewer("alpha", {"csv", "md"})};
  std::vector<AppHandler> thumbs{appOnly("draw", {"png", "zzz"})};
  std::vector<AppHandler> engines{appOnly("wordx", {"office"}), appOnly("calc", {"office"})};
  testSource() {
    AppHandler pics = viewer("draw", {}, {"image/*"});
    pics.ID = "app:draw/main";
    pics.View = "main";
    open.push_back(pics);
  }
  std::vector<AppHandler> OpenHandlers() const override { return open; }
  std::vector<AppHandler> ThumbnailHandlers() const override { return thumbs; }
  std::vector<AppHandler> EngineHandlers() const override { return engines; }
};

std::vector<std::string> ids(const std::vector<Handler>& list) {
  std::vector<std::string> out;
  for (const auto& h : list) out.push_back(h.ID);
  return out;
}
using IDs = std::vector<std::string>;

// A catalogue store whose chosen writes can be made to fail.
class faultyAssocStore final : public db::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  std::atomic<int> putsLeft{-1};  // writes that still pass; -1: all
  std::atomic<bool> failList{false};
  base::Result<void> PutFileAssociation(const base::Context& ctx, const model::FileAssociation& a) override {
    if (putsLeft.load() == 0) return base::Fail("disk full");
    if (putsLeft.load() > 0) --putsLeft;
    return ForwardingStore::PutFileAssociation(ctx, a);
  }
  base::Result<std::vector<model::FileAssociation>> ListFileAssociations(const base::Context& ctx) override {
    if (failList) return base::Fail("catalogue away");
    return ForwardingStore::ListFileAssociations(ctx);
  }
};

class AssocServiceTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    faulty = std::make_shared<faultyAssocStore>(store);
    svc = make(faulty);
  }
  std::unique_ptr<Service> make(std::shared_ptr<db::Store> s) {
    auto out = std::make_unique<Service>(std::move(s), [this] { return base::Time{} + std::chrono::seconds(clock.load()); });
    out->SetSource(src);
    out->SetBuiltinThumb([](std::string_view path, std::string_view) { return ExtOf(path) == "png"; });
    out->SetOnlyOfficeThumb([](std::string_view path, std::string_view) { return ExtOf(path) == "png"; });
    out->SetOnlyOfficeOpen([this](std::string_view, std::string_view) { return docs.load(); });
    out->SetOnlyOfficeEngine([this] { return docs.load(); });
    return out;
  }
  void record(std::string cap, std::string ext, IDs order, IDs off) {
    model::FileAssociation a;
    a.Capability = std::move(cap);
    a.Ext = std::move(ext);
    a.Handlers = std::move(order);
    a.Off = std::move(off);
    auto st = store->PutFileAssociation(ctx, a);
    ASSERT_TRUE(st) << st.error().message();
  }
  // The row's columns as the sqlite3 shell prints them ("" on MariaDB or
  // PostgreSQL, where the shell has nothing to open).
  std::string row(std::string_view cap, std::string_view ext) {
    if (dir_.empty()) return "";
    std::string cmd = "sqlite3 " + dir_ + "/instance.sqlite \"select handlers_json, off_json from file_associations " +
                      "where capability='" + std::string(cap) + "' and ext='" + std::string(ext) + "'\"";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::shared_ptr<testSource> src = std::make_shared<testSource>();
  std::shared_ptr<faultyAssocStore> faulty;
  std::unique_ptr<Service> svc;
  std::atomic<int64_t> clock{1000};
  std::atomic<bool> docs{true};
};

TEST_F(AssocServiceTest, DefaultChainsWithoutRules) {
  EXPECT_EQ(ids(svc->Chain(ctx, "open", "/docs/report.csv", "text/csv").On),
            (IDs{"onlyoffice", "app:alpha/v", "app:zeta/v", "builtin"}));
  // The document server never opens a png, whatever its test says.
  EXPECT_EQ(ids(svc->Chain(ctx, "open", "a.png", "image/png").On), (IDs{"app:draw/main", "builtin"}));
  EXPECT_EQ(ids(svc->Chain(ctx, "open", "README", "").On), (IDs{"builtin"}));
  EXPECT_EQ(ids(svc->Chain(ctx, "thumbnail", "a.png", "image/png").On), (IDs{"onlyoffice", "builtin", "app:draw"}));
  EXPECT_EQ(ids(svc->Chain(ctx, "thumbnail", "b.zzz", "").On), (IDs{"app:draw"}));
  EXPECT_EQ(ids(svc->Chain(ctx, "thumbnail", "c.csv", "text/csv").On), IDs{});
  EXPECT_EQ(ids(svc->EngineChain(ctx, "office").On), (IDs{"app:calc", "app:wordx", "onlyoffice"}));
  EXPECT_EQ(ids(svc->EngineChain(ctx, "draw").On), IDs{});
  auto csv = svc->Chain(ctx, "open", "report.csv", "");
  EXPECT_FALSE(csv.Custom);
  EXPECT_EQ(csv.On[1].Version, "1.0.0");

  docs = false;
  EXPECT_EQ(ids(svc->Chain(ctx, "open", "report.csv", "").On), (IDs{"app:alpha/v", "app:zeta/v", "builtin"}));
  EXPECT_EQ(ids(svc->EngineChain(ctx, "office").On), (IDs{"app:calc", "app:wordx"}));

  // Without a source there are no apps; without tests no server handlers.
  Service bare(store, [] { return base::Time{}; });
  EXPECT_EQ(ids(bare.Chain(ctx, "open", "report.csv", "").On), (IDs{"builtin"}));
  EXPECT_EQ(ids(bare.Chain(ctx, "thumbnail", "a.png", "").On), IDs{});
  EXPECT_EQ(ids(bare.EngineChain(ctx, "office").On), IDs{});
  // A source of engines alone serves engines only.
  bare.SetEngineSource(src);
  EXPECT_EQ(ids(bare.EngineChain(ctx, "office").On), (IDs{"app:calc", "app:wordx"}));
  EXPECT_EQ(ids(bare.Chain(ctx, "open", "report.csv", "").On), (IDs{"builtin"}));
}

TEST_F(AssocServiceTest, PutStoresCleanedRulesSeenAtOnceHereAndWithinTenSecondsElsewhere) {
  auto other = make(store);
  EXPECT_FALSE(other->Chain(ctx, "open", "notes.md", "").Custom);  // loaded: no rules

  IDs order{"app:zeta/v"}, off{};
  auto put = svc->Put(ctx, "open", "md", order, off, 7);
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(*put, (Rule{{"app:zeta/v"}, {}}));
  auto chain = svc->Chain(ctx, "open", "notes.md", "");
  EXPECT_EQ(ids(chain.On), (IDs{"app:zeta/v", "app:alpha/v", "builtin"}));
  EXPECT_TRUE(chain.Custom);
  if (!dir_.empty()) {
    EXPECT_EQ(row("open", "md"), R"(["app:zeta/v"]|[])");
  }
  auto stored = store->ListFileAssociations(ctx);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].UpdatedBy, std::optional<int64_t>(7));

  clock += 9;
  EXPECT_FALSE(other->Chain(ctx, "open", "notes.md", "").Custom);
  clock += 1;
  EXPECT_EQ(ids(other->Chain(ctx, "open", "notes.md", "").On), (IDs{"app:zeta/v", "app:alpha/v", "builtin"}));

  // Put cleans what it stores: builtin named in both lists stays off.
  IDs order2{" builtin", "app:alpha/v"}, off2{"builtin"};
  auto put2 = svc->Put(ctx, "open", "csv", order2, off2, std::nullopt);
  ASSERT_TRUE(put2) << put2.error().message();
  EXPECT_EQ(*put2, (Rule{{"app:alpha/v"}, {"builtin"}}));
  auto csv = svc->Chain(ctx, "open", "report.csv", "");
  EXPECT_EQ(ids(csv.On), (IDs{"app:alpha/v", "onlyoffice", "app:zeta/v"}));
  EXPECT_EQ(ids(csv.Off), (IDs{"builtin"}));
  EXPECT_FALSE(svc->OpenAllowed(ctx, "x/report.csv", "builtin"));
  EXPECT_TRUE(svc->OpenAllowed(ctx, "x/report.csv", "app:zeta/v"));
  EXPECT_TRUE(svc->OpenAllowed(ctx, "notes.txt", "builtin"));
  EXPECT_EQ(svc->Rules(ctx, "open").size(), 2u);
  EXPECT_EQ(svc->Rule(ctx, "open", "md"), (Rule{{"app:zeta/v"}, {}}));
  EXPECT_EQ(svc->Rule(ctx, "open", ""), std::nullopt);

  // A rule whose order names only a removed viewer keeps the defaults.
  record("open", "tsv", {"app:gone/v"}, {});
  svc->Forget();
  auto tsv = svc->Chain(ctx, "open", "t.tsv", "");
  EXPECT_EQ(ids(tsv.On), (IDs{"builtin"}));
  EXPECT_TRUE(tsv.Custom);

  ASSERT_TRUE(svc->Reset(ctx, "open", "md").value_or(false));
  EXPECT_FALSE(svc->Chain(ctx, "open", "notes.md", "").Custom);
  EXPECT_FALSE(svc->Reset(ctx, "open", "md").value_or(true));
}

TEST_F(AssocServiceTest, CheckRefusals) {
  struct {
    const char* cap;
    const char* kind;
    IDs order, off;
    const char* say;
    const char* message;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"open", "csv", {"app:x"}, {}, "not_handler", R"("app:x" is not a open handler)",
       {{"id", "app:x"}, {"capability", "open"}}},
      {"thumbnail", "csv", {"app:draw"}, {}, "cannot", R"("app:draw" does not draw thumbnails of .csv files here)",
       {{"id", "app:draw"}, {"ext", "csv"}}},
      {"open", "csv", {}, {"app:draw/main"}, "cannot", R"("app:draw/main" does not open .csv files here)",
       {{"id", "app:draw/main"}, {"ext", "csv"}}},
      {"engine", "office", {"app:none"}, {}, "cannot", R"("app:none" does not run the engine for .office files here)",
       {{"id", "app:none"}, {"ext", "office"}}},
      {"open", "CSV", {}, {}, "kind", R"("CSV" is not a kind of file (an extension, lower-case, no dot))",
       {{"ext", "CSV"}}},
      {"engine2", "csv", {}, {}, "capability", R"(capability "engine2" must be open or thumbnail)",
       {{"capability", "engine2"}}},
  };
  for (const auto& c : cases) {
    auto st = svc->Check(c.cap, c.kind, c.order, c.off);
    ASSERT_FALSE(st) << c.message;
    const ErrInvalid* e = base::As<ErrInvalid>(st.error());
    ASSERT_NE(e, nullptr) << c.message;
    EXPECT_EQ(e->Say, c.say);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(e->Params, c.params) << c.message;
    // A refused rule is never stored.
    EXPECT_FALSE(svc->Put(ctx, c.cap, c.kind, c.order, c.off, 1));
  }
  IDs both{"builtin"};
  EXPECT_TRUE(svc->Check("open", "csv", both, both));
  EXPECT_TRUE(svc->Check("engine", "office", IDs{"onlyoffice", "app:calc"}, IDs{}));
  EXPECT_TRUE(svc->Check("open", "md", IDs{}, IDs{}));
  EXPECT_EQ(store->ListFileAssociations(ctx).value_or(std::vector<model::FileAssociation>{1}).size(), 0u);

  auto reset = svc->Reset(ctx, "preview", "md");
  ASSERT_FALSE(reset);
  ASSERT_NE(base::As<ErrInvalid>(reset.error()), nullptr);
  EXPECT_EQ(base::As<ErrInvalid>(reset.error())->Say, "unknown");
  EXPECT_EQ(reset.error().message(), "no such kind or capability");
  EXPECT_FALSE(svc->Reset(ctx, "open", "Md"));
}

TEST_F(AssocServiceTest, PruneAppRemovesTheAppFromEveryRule) {
  record("open", "png", {"app:draw/main", "builtin"}, {"app:draw"});
  record("thumbnail", "png", {"app:draw"}, {});
  record("preview", "png", {"app:draw/q"}, {"app:draw/r"});
  record("open", "md", {"app:zeta/v"}, {"app:drawing/v"});
  EXPECT_TRUE(svc->Chain(ctx, "thumbnail", "a.png", "").Custom);

  ASSERT_TRUE(svc->PruneApp(ctx, "draw"));
  auto left = store->ListFileAssociations(ctx);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].Capability + " " + (*left)[0].Ext, "open md");
  EXPECT_EQ((*left)[0].Handlers, (IDs{"app:zeta/v"}));
  EXPECT_EQ((*left)[0].Off, (IDs{"app:drawing/v"}));
  EXPECT_EQ((*left)[1].Capability + " " + (*left)[1].Ext, "open png");
  EXPECT_EQ((*left)[1].Handlers, (IDs{"builtin"}));
  EXPECT_EQ((*left)[1].Off, IDs{});
  // Seen at once: the thumbnail rule is gone.
  EXPECT_FALSE(svc->Chain(ctx, "thumbnail", "a.png", "").Custom);
  EXPECT_TRUE(PruneApp(svc.get(), ctx, ""));
}

TEST_F(AssocServiceTest, PruneAppStopsAtTheFirstFailedWrite) {
  record("open", "csv", {"app:zeta/v", "builtin"}, {});
  record("open", "md", {"app:zeta/v", "builtin"}, {});
  EXPECT_TRUE(svc->Chain(ctx, "open", "a.csv", "").Custom);  // cached
  faulty->putsLeft = 1;
  auto st = svc->PruneApp(ctx, "zeta");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
  // The cache was not dropped; once it is, the first record's change shows.
  EXPECT_EQ(ids(svc->Chain(ctx, "open", "a.csv", "").On).front(), "app:zeta/v");
  svc->Forget();
  EXPECT_EQ(ids(svc->Chain(ctx, "open", "a.csv", "").On), (IDs{"builtin", "onlyoffice", "app:alpha/v", "app:zeta/v"}));
  EXPECT_EQ(ids(svc->Chain(ctx, "open", "a.md", "").On).front(), "app:zeta/v");

  // A failed load keeps the last good rules; with none, no rules at all.
  faulty->failList = true;
  clock += 60;
  EXPECT_TRUE(svc->Chain(ctx, "open", "a.md", "").Custom);
  auto fresh = make(faulty);
  EXPECT_FALSE(fresh->Chain(ctx, "open", "a.md", "").Custom);
  faulty->failList = false;
  EXPECT_TRUE(fresh->Chain(ctx, "open", "a.md", "").Custom);
}

TEST_F(AssocServiceTest, InstallKindsAndPlacement) {
  std::vector<AppHandler> open{viewer("zeta", {"csv"}, {}, "1.1.0")}, none;
  auto kinds = svc->InstallKinds(ctx, open, none);
  ASSERT_EQ(kinds.size(), 1u);
  EXPECT_EQ(kinds[0].Capability, "open");
  EXPECT_EQ(kinds[0].Ext, "csv");
  EXPECT_EQ(kinds[0].Mime, "text/csv");
  EXPECT_EQ(kinds[0].Handler.Version, "1.1.0");
  EXPECT_EQ(ids(kinds[0].Current), (IDs{"onlyoffice", "app:alpha/v", "app:zeta/v", "builtin"}));
  EXPECT_EQ(kinds[0].Default, "last");
  docs = false;
  EXPECT_EQ(svc->InstallKinds(ctx, open, none)[0].Default, "last");  // alpha sorts first
  src->open.clear();
  EXPECT_EQ(svc->InstallKinds(ctx, open, none)[0].Default, "first");
  src->open = testSource().open;

  // A drawer for png, which the built-in drawer draws: last.
  std::vector<AppHandler> thumb{appOnly("pix", {"png"})};
  auto tk = svc->InstallKinds(ctx, none, thumb);
  ASSERT_EQ(tk.size(), 1u);
  EXPECT_EQ(tk[0].Default, "last");
  EXPECT_EQ(ids(tk[0].Current), (IDs{"onlyoffice", "builtin", "app:draw"}));

  // The administrator places zeta first for md; its upgrade lands first again.
  std::vector<Placement> placements{{"open", "md", "app:other/v", "first"}, {"open", "md", "app:zeta/v", "first"}};
  EXPECT_EQ(PlaceForApp(svc.get(), ctx, "zeta", placements, nullptr, 3),
            (std::vector<std::string>{"open .md: app:other/v is not this app's"}));
  auto md = svc->Chain(ctx, "open", "a.md", "");
  EXPECT_EQ(ids(md.On), (IDs{"app:zeta/v", "app:alpha/v", "builtin"}));
  EXPECT_TRUE(md.Custom);
  std::vector<AppHandler> upgrade{viewer("zeta", {"md"}, {}, "2.0.0")};
  EXPECT_EQ(svc->InstallKinds(ctx, upgrade, none)[0].Default, "first");

  // Off: the current on ids without it become the order, it goes off.
  ASSERT_TRUE(svc->Place(ctx, "open", "md", "app:alpha/v", "off", 3));
  EXPECT_EQ(svc->Rule(ctx, "open", "md"), (Rule{{"app:zeta/v", "builtin"}, {"app:alpha/v"}}));
  md = svc->Chain(ctx, "open", "a.md", "");
  EXPECT_EQ(ids(md.Off), (IDs{"app:alpha/v"}));
  ASSERT_TRUE(svc->Place(ctx, "open", "md", "app:alpha/v", "last", 3));
  EXPECT_EQ(svc->Rule(ctx, "open", "md"), (Rule{{"app:zeta/v", "builtin", "app:alpha/v"}, {}}));

  struct {
    Placement p;
    const std::set<std::string>* added;
    const char* say;
    const char* message;
  } failures[] = {
      {{"open", "md", "app:zeta/v", "top"}, nullptr, "rule_place", R"(place "top" must be first, last or off)"},
      {{"open", "md", "app:zeta", "first"}, nullptr, "rule_placement", "placement open .md app:zeta is not well formed"},
      {{"open", "png", "app:zeta/v", "first"}, nullptr, "rule_cannot", R"("app:zeta/v" does not open .png files here)"},
      {{"open", "MD", "app:zeta/v", "first"}, nullptr, "rule_placement", "placement open .MD app:zeta/v is not well formed"},
  };
  for (const auto& f : failures) {
    std::vector<Placement> one{f.p};
    auto got = PlaceForAppFailures(svc.get(), ctx, "zeta", one, f.added, 3);
    ASSERT_EQ(got.size(), 1u) << f.message;
    EXPECT_EQ(got[0].Say, f.say);
    EXPECT_EQ(got[0].Message, f.message);
    EXPECT_EQ(got[0].Handler, f.p.Handler);
    EXPECT_FALSE(got[0].Params.empty());
  }
  std::set<std::string> added{"open .csv"};
  std::vector<Placement> mdFirst{{"open", "md", "app:zeta/v", "first"}};
  auto notNew = PlaceForAppFailures(svc.get(), ctx, "zeta", mdFirst, &added, 3);
  ASSERT_EQ(notNew.size(), 1u);
  EXPECT_EQ(notNew[0].Say, "place_not_new");
  EXPECT_EQ(PlaceForApp(svc.get(), ctx, "zeta", mdFirst, &added, 3),
            (std::vector<std::string>{"open .md: not a kind this version adds; its order stays as it is"}));
  EXPECT_TRUE(PlaceForApp(nullptr, ctx, "zeta", mdFirst, nullptr, 3).empty());

  // A store failure is a plain place_failed.
  faulty->putsLeft = 0;
  auto failed = PlaceForAppFailures(svc.get(), ctx, "zeta", mdFirst, nullptr, 3);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Say, "place_failed");
  EXPECT_EQ(failed[0].Message, "disk full");
}

TEST_F(AssocServiceTest, KindsOfTheAdministration) {
  // Without apps, rules or the document server nothing is listed.
  docs = false;
  Service bare(store, [] { return base::Time{}; });
  EXPECT_TRUE(bare.Kinds(ctx).empty());
  bare.SetOnlyOfficeOpen([](std::string_view, std::string_view) { return true; });
  auto only = bare.Kinds(ctx);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].Ext, "csv");
  EXPECT_EQ(ids(only[0].Open.On), (IDs{"onlyoffice", "builtin"}));

  record("thumbnail", "xyz", {}, {"builtin"});
  auto kinds = svc->Kinds(ctx);
  std::vector<std::string> exts;
  for (const Kind& k : kinds) exts.push_back(k.Ext);
  // csv and md from the viewers, the 19 image kinds, zzz, and xyz for its rule.
  EXPECT_EQ(kinds.size(), 23u);
  EXPECT_TRUE(std::is_sorted(exts.begin(), exts.end()));
  auto xyz = std::find_if(kinds.begin(), kinds.end(), [](const Kind& k) { return k.Ext == "xyz"; });
  ASSERT_NE(xyz, kinds.end());
  EXPECT_EQ(xyz->Mime, "");
  EXPECT_TRUE(xyz->Thumbnail.Custom);
  EXPECT_EQ(xyz->Thumbnail.Rule, (Rule{{}, {"builtin"}}));
  EXPECT_FALSE(xyz->Open.Custom);
  EXPECT_EQ(ids(xyz->Open.On), (IDs{"builtin"}));
  auto png = std::find_if(kinds.begin(), kinds.end(), [](const Kind& k) { return k.Ext == "png"; });
  ASSERT_NE(png, kinds.end());
  EXPECT_EQ(png->Mime, "image/png");
  EXPECT_EQ(ids(png->Thumbnail.On), (IDs{"onlyoffice", "builtin", "app:draw"}));
}

TEST_F(AssocServiceTest, ReadersSeeWholeRulesWhilePutsRun) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  const IDs a{"app:zeta/v", "app:alpha/v", "builtin"}, b{"builtin", "app:alpha/v", "app:zeta/v"},
      plain{"app:alpha/v", "app:zeta/v", "builtin"};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        IDs got = ids(svc->Chain(ctx, "open", "n.md", "text/markdown").On);
        if (got != a && got != b && got != plain) ++bad;
        ++reads;
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    IDs order = i % 2 ? a : b;
    ASSERT_TRUE(svc->Put(ctx, "open", "md", order, IDs{}, 1));
    // The sources and tests may be replaced while readers run.
    svc->SetSource(src);
    svc->SetBuiltinThumb([](std::string_view, std::string_view) { return false; });
  }
  while (reads < 100) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(ids(svc->Chain(ctx, "open", "n.md", "").On), a);
}

TEST(AssocAbsentService, AnswersAsIfNothingWereInstalled) {
  base::Context ctx = base::Background();
  EXPECT_EQ(ChainOf(nullptr, ctx, "open", "a.csv", ""), Chain{});
  EXPECT_EQ(EngineChainOf(nullptr, ctx, "office"), Chain{});
  EXPECT_EQ(RuleOf(nullptr, ctx, "open", "csv"), std::nullopt);
  EXPECT_TRUE(RulesOf(nullptr, ctx, "open").empty());
  EXPECT_TRUE(OpenAllowed(nullptr, ctx, "a.csv", "builtin"));
  EXPECT_FALSE(BuiltinThumb(nullptr, "a.png", "image/png"));
  EXPECT_FALSE(OnlyOfficeThumb(nullptr, "a.docx", ""));
  EXPECT_FALSE(OnlyOfficeOpen(nullptr, "a.csv", ""));
  EXPECT_TRUE(PruneApp(nullptr, ctx, "draw"));
  std::vector<Placement> p{{"open", "md", "app:x/v", "first"}};
  EXPECT_TRUE(PlaceForAppFailures(nullptr, ctx, "x", p, nullptr, std::nullopt).empty());
}

}  // namespace
}  // namespace tavmo::assoc
