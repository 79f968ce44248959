#include "server/office_backends.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/testdir.h"
#include "content/officeengine/protocol.h"
#include "content/onlyoffice/convert.h"
#include "content/onlyoffice/fakeds_test.h"
#include "content/onlyoffice/service.h"

namespace tavmo::server {
namespace {

namespace fs = std::filesystem;
namespace oe = officeengine;

// The runner as the back ends see it: a status set by the test, the
// package and releases it was handed, and the page images asked of it
// (with the staged file's bytes and mode while it exists).
class fakeAppEngine final : public appEngine {
 public:
  oe::Status status;
  std::vector<std::optional<oe::Package>> packages;
  std::vector<std::string> released;
  struct asked {
    oe::Thumbnail t;
    std::string bytes;
    unsigned mode = 0;
  };
  std::vector<asked> thumbs;
  std::vector<oe::Conversion> conversions;
  std::optional<base::Error> fail;

  base::Status Convert(const base::Context&, const oe::Conversion& c) override {
    conversions.push_back(c);
    if (fail) return base::Fail(*fail);
    return base::Ok();
  }
  base::Result<std::string> DrawThumbnail(const base::Context&, const oe::Thumbnail& t) override {
    asked a{t, "", 0};
    std::ifstream in(t.Src, std::ios::binary);
    a.bytes.assign(std::istreambuf_iterator<char>(in), {});
    struct stat st{};
    if (::stat(t.Src.c_str(), &st) == 0) a.mode = st.st_mode & 0777;
    thumbs.push_back(a);
    if (fail) return base::Fail(*fail);
    return std::string("\x89PNG page");
  }
  void Release(std::string_view app) override { released.emplace_back(app); }
  void SetPackage(std::optional<oe::Package> p) override { packages.push_back(std::move(p)); }
  oe::Status Status() override { return status; }
};

std::shared_ptr<onlyoffice::Service> docServer(bool on) {
  return onlyoffice::Service::New(nullptr, nullptr, on ? "https://docs.example" : "", on ? "secret" : "",
                                  "https://files.example", base::Duration{});
}

class pageSource final : public base::ReadCloser {
 public:
  explicit pageSource(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  base::Status Close() override { return base::Ok(); }

 private:
  std::string s_;
  size_t pos_ = 0;
};

thumb::OfficePage pageOf(const std::string& name, std::string bytes = "the document's bytes") {
  thumb::OfficePage p;
  p.NodeID = 7;
  p.StorageID = 1;
  p.Name = name;
  p.MaxBytes = 4096;
  p.Source = [bytes](const base::Context&) -> base::Result<storage::Reader> {
    return storage::Reader(std::make_unique<pageSource>(bytes));
  };
  return p;
}

std::pair<std::string, std::string> drawnClass(const base::Result<std::string>& r) {
  if (r) return {"ok", ""};
  const thumb::OfficeError* e = base::As<thumb::OfficeError>(r.error());
  if (!e) return {"unclassified", r.error().message()};
  return {e->Class, e->What};
}

const engineHandler kDocServerHandler{"onlyoffice", ""};
engineHandler appHandler(const std::string& name) { return {"app:" + name, name}; }

TEST(OfficeBackends, TheFirstUsableBackEndInTheChainIsPicked) {
  struct Case {
    const char* name;
    std::optional<std::vector<engineHandler>> chain;  // none: no association service
    bool ds;
    std::string runnerApp, runnerState;
    std::optional<std::string> picked;
    bool preparing;
    std::pair<std::string, std::string> drawn;  // the drawer's class and what when nothing is picked
  } cases[] = {
      {"app preparing, document server on", std::vector{appHandler("docs"), kDocServerHandler}, true, "docs", "preparing", "onlyoffice",
       true, {}},
      {"app preparing, document server off", std::vector{appHandler("docs"), kDocServerHandler}, false, "docs", "preparing", std::nullopt,
       true, {"unconfigured", "preparing"}},
      {"document server first", std::vector{kDocServerHandler, appHandler("docs")}, true, "docs", "ready", "onlyoffice", false, {}},
      {"app ready", std::vector{appHandler("docs"), kDocServerHandler}, true, "docs", "ready", "app:docs", false, {}},
      {"app failed, nothing else", std::vector{appHandler("docs")}, false, "docs", "failed", std::nullopt, false,
       {"unconfigured", "none"}},
      {"the runner holds another app", std::vector{appHandler("docs")}, false, "other", "ready", std::nullopt, false,
       {"unconfigured", "none"}},
      {"an unknown handler", std::vector{engineHandler{"builtin", ""}, kDocServerHandler}, true, "", "absent", "onlyoffice", false,
       {}},
      {"no associations, document server on", std::nullopt, true, "docs", "ready", "onlyoffice", false, {}},
      {"no associations, document server off", std::nullopt, false, "docs", "ready", std::nullopt, false,
       {"unconfigured", "none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<fakeAppEngine>();
    runner->status.App = c.runnerApp;
    runner->status.State = c.runnerState;
    officeBackends::Options o;
    o.ds = docServer(c.ds);
    o.runner = runner;
    if (c.chain) o.assoc = [chain = *c.chain](const base::Context&) { return chain; };
    officeBackends b(o);
    auto p = b.pick(base::Background());
    EXPECT_EQ(p.handler ? std::optional<std::string>(p.handler->ID) : std::nullopt, c.picked);
    EXPECT_EQ(p.preparing, c.preparing);
    EXPECT_EQ(b.Ready(base::Background()), c.picked.has_value());
    EXPECT_EQ(b.OfficePreparing(base::Background()), !c.picked && c.preparing);
    if (!c.picked) {
      EXPECT_EQ(drawnClass(b.DrawPage(base::Background(), pageOf("a.docx"))), c.drawn);
      auto st = b.Convert(base::Background(), runtime::OfficeRequest{});
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), c.preparing ? runtime::kErrOfficePreparing : runtime::kErrOfficeNoBackend))
          << st.error().message();
    }
    EXPECT_TRUE(runner->thumbs.empty());
  }
}

TEST(OfficeBackends, AnAppEngineDrawsAStagedCopyOfThePage) {
  fs::path work = base::MakeTestDir("office-backends");
  auto runner = std::make_shared<fakeAppEngine>();
  runner->status = {"ready", "docs", "1.0", "", base::Time{}};
  officeBackends::Options o;
  o.runner = runner;
  o.assoc = [](const base::Context&) { return std::vector{appHandler("docs")}; };
  o.workDir = work.string();
  officeBackends b(o);

  auto png = b.DrawPage(base::Background(), pageOf("Reports/Q3.DOCX", "word bytes"));
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(*png, "\x89PNG page");
  ASSERT_EQ(runner->thumbs.size(), 1u);
  const auto& t = runner->thumbs[0];
  EXPECT_EQ(fs::path(t.t.Src).filename(), "document.docx");
  EXPECT_TRUE(fs::path(t.t.Src).parent_path().filename().string().starts_with("tavmo-office-src-"));
  EXPECT_EQ(fs::path(t.t.Src).parent_path().parent_path(), work);
  EXPECT_EQ(t.bytes, "word bytes");
  EXPECT_EQ(t.mode, 0600u);
  EXPECT_EQ(t.t.From, "docx");
  EXPECT_EQ(t.t.Size, 320);
  EXPECT_EQ(t.t.Params, "");
  EXPECT_EQ(t.t.MaxBytes, 4096);
  EXPECT_TRUE(fs::is_empty(work)) << "the staged copy is removed";

  // Spreadsheets are drawn with their layout.
  ASSERT_TRUE(b.DrawPage(base::Background(), pageOf("sheet.xlsx")));
  EXPECT_EQ(runner->thumbs.back().t.Params, onlyoffice::ThumbLayoutParams("xlsx").value());

  // Pages that cannot be staged never reach the engine.
  thumb::OfficePage noSource = pageOf("a.docx");
  noSource.Source = nullptr;
  thumb::OfficePage badSource = pageOf("a.docx");
  badSource.Source = [](const base::Context&) -> base::Result<storage::Reader> {
    return base::Fail(base::Error("the storage is offline"));
  };
  struct Refused {
    thumb::OfficePage page;
    std::pair<std::string, std::string> want;
  } refused[] = {
      {pageOf("README"), {"corrupt", "type"}},
      {pageOf("a.d/ocx"), {"corrupt", "type"}},
      {pageOf("archive.tar.gz$"), {"corrupt", "type"}},
      {noSource, {"transient", "source"}},
      {badSource, {"transient", "source"}},
  };
  size_t asked = runner->thumbs.size();
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.page.Name);
    EXPECT_EQ(drawnClass(b.DrawPage(base::Background(), r.page)), r.want);
  }
  EXPECT_EQ(runner->thumbs.size(), asked);
  EXPECT_TRUE(fs::is_empty(work));
}

TEST(OfficeBackends, EngineFailuresReachTheDrawerClassified) {
  auto engineError = [](int code, const char* what, bool over = false) {
    return oe::Error{code, what, over, base::Error("the cause")}.ToError();
  };
  struct Case {
    const char* name;
    base::Error err;
    std::pair<std::string, std::string> want;
  } cases[] = {
      {"over the limit", engineError(-10, "result", true), {"corrupt", "large-image"}},
      {"memory", engineError(-10, "memory"), {"too_large", "memory"}},
      {"broken input", engineError(-3, "x2t-trap"), {"corrupt", "x2t-trap"}},
      {"refused type", engineError(-7, "from-md"), {"corrupt", "from-md"}},
      {"converter exit", engineError(-9, "x2t-89"), {"corrupt", "x2t-89"}},
      {"password", engineError(-5, "x2t-password"), {"password", "x2t-password"}},
      {"io", engineError(-1, "io"), {"transient", "io"}},
      {"preparing", base::Error(oe::ErrEnginePreparing), {"unconfigured", "preparing"}},
      {"closed", base::Error(oe::ErrEngineClosed), {"unconfigured", "none"}},
      {"no app", base::Error(oe::ErrEngineNoApp), {"unconfigured", "none"}},
      {"not prepared", base::Wrap(base::Error(oe::ErrEngineNotPrepared), "a start"), {"unconfigured", "none"}},
      {"anything else", base::Error("a child went away"), {"transient", "failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<fakeAppEngine>();
    runner->status = {"ready", "docs", "1.0", "", base::Time{}};
    runner->fail = c.err;
    officeBackends::Options o;
    o.runner = runner;
    o.assoc = [](const base::Context&) { return std::vector{appHandler("docs")}; };
    officeBackends b(o);
    auto got = b.DrawPage(base::Background(), pageOf("a.docx"));
    EXPECT_EQ(drawnClass(got), c.want);
    // The cause is kept.
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.err.message()), std::string::npos) << got.error().message();
  }
  // A caller whose context ended hears of a timeout.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto e = engineThumbError(ctx, engineError(-3, "x2t-trap"));
  const thumb::OfficeError* oe = base::As<thumb::OfficeError>(e);
  ASSERT_TRUE(oe);
  EXPECT_EQ(oe->Class, "transient");
  EXPECT_EQ(oe->What, "timeout");
}

TEST(OfficeBackends, ConversionsThroughAnAppEngineAndTheirFailures) {
  auto runner = std::make_shared<fakeAppEngine>();
  runner->status = {"ready", "docs", "1.0", "", base::Time{}};
  officeBackends::Options o;
  o.runner = runner;
  o.assoc = [](const base::Context&) { return std::vector{appHandler("docs")}; };
  officeBackends b(o);
  runtime::OfficeRequest req{"/in/a.csv", "Budget.csv", "csv", "xlsx", 4, 46, "/out/b.xlsx", 1 << 20};
  ASSERT_TRUE(b.Convert(base::Background(), req));
  ASSERT_EQ(runner->conversions.size(), 1u);
  const oe::Conversion& c = runner->conversions[0];
  EXPECT_EQ(std::tie(c.Src, c.From, c.To, c.Delimiter, c.CodePage, c.Dst, c.MaxBytes),
            std::tie(req.Src, req.From, req.To, req.Delimiter, req.CodePage, req.Dst, req.MaxBytes));

  auto engineError = [](int code, const char* what, bool over = false) {
    return oe::Error{code, what, over, base::Error("the cause")}.ToError();
  };
  struct Case {
    const char* name;
    base::Error err;
    const base::Sentinel* sentinel;  // or an OfficeError:
    int code;
    const char* reason;
  } cases[] = {
      {"over the limit", engineError(-10, "result", true), &runtime::kErrOfficeTooLarge, 0, ""},
      {"memory", engineError(-10, "memory"), nullptr, -10, "memory: the cause"},
      {"refused type", oe::Error{-7, "to-md", false, std::nullopt}.ToError(), nullptr, -7, "to-md"},
      {"preparing", base::Error(oe::ErrEnginePreparing), &runtime::kErrOfficePreparing, 0, ""},
      {"closed", base::Error(oe::ErrEngineClosed), &runtime::kErrOfficeNoBackend, 0, ""},
      {"not prepared", base::Error(oe::ErrEngineNotPrepared), &runtime::kErrOfficeNoBackend, 0, ""},
      {"anything else", base::Error("a child went away"), nullptr, 0, "a child went away"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    runner->fail = k.err;
    auto st = b.Convert(base::Background(), req);
    ASSERT_FALSE(st);
    if (k.sentinel) {
      EXPECT_TRUE(base::Is(st.error(), *k.sentinel)) << st.error().message();
      continue;
    }
    const runtime::OfficeError* e = base::As<runtime::OfficeError>(st.error());
    ASSERT_TRUE(e) << st.error().message();
    EXPECT_EQ(e->Code, k.code);
    EXPECT_EQ(e->Reason, k.reason);
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(base::Is(engineConvertError(ctx, engineError(-3, "x2t-trap")), base::kErrCanceled));
}

TEST(OfficeBackends, TheDocumentServersConverterRefusesBeforeItPosts) {
  fs::path dir = base::MakeTestDir("office-backends-conv");
  std::ofstream(dir / "in.docx") << "bytes";
  struct Case {
    const char* name;
    std::shared_ptr<onlyoffice::Service> svc;
    std::string src;
    const base::Sentinel* sentinel;
    const char* reason;
  } cases[] = {
      {"no service", nullptr, (dir / "in.docx").string(), &runtime::kErrOfficeNoBackend, ""},
      {"not configured", docServer(false), (dir / "in.docx").string(), &runtime::kErrOfficeNoBackend, ""},
      {"no input", docServer(true), (dir / "missing.docx").string(), nullptr, "reading the input: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    officeEngine conv(c.svc);
    EXPECT_EQ(conv.Ready(base::Background()), c.svc && c.svc->Enabled());
    auto st = conv.Convert(base::Background(), runtime::OfficeRequest{c.src, "in.docx", "docx", "pdf", 0, 0,
                                                                      (dir / "out.pdf").string(), 0});
    ASSERT_FALSE(st);
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(st.error(), *c.sentinel)) << st.error().message();
    } else {
      const runtime::OfficeError* e = base::As<runtime::OfficeError>(st.error());
      ASSERT_TRUE(e) << st.error().message();
      EXPECT_EQ(e->Code, 0);
      EXPECT_TRUE(e->Reason.starts_with(c.reason)) << e->Reason;
    }
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
  }
  EXPECT_EQ(fileSHA256((dir / "in.docx").string()).value(),
            "277089d91c0bdf4f2e6862ba7e4a07605119431f5d13f726dd352b06f1b206a9");
}

// The document server's converter against the test document server,
// which fetches the offered input from this side's endpoints.
TEST(OfficeBackends, TheDocumentServerConvertsAnOfferedFileIntoANewFile) {
  namespace dst = onlyoffice::dstest;
  using dst::FakeDocserver;
  START_FAKE(ds, dst::fakeEnv());
  auto svc = onlyoffice::Service::New(nullptr, {}, ds.base(), std::string(dst::kFakeSecret), "", {});
  dst::DocEndpoints here(svc);
  fs::path dir = base::MakeTestDir("office-backends-ds");
  std::ofstream(dir / "in.txt") << "plain text to convert";
  officeEngine conv(svc);
  ASSERT_TRUE(conv.Ready(base::Background()));
  runtime::OfficeRequest req{(dir / "in.txt").string(), "in.txt", "txt", "docx", 0, 0, (dir / "out.docx").string(),
                             1 << 20};
  auto st = conv.Convert(base::Background(), req);
  ASSERT_TRUE(st) << st.error().message();
  std::ifstream in(dir / "out.docx", std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(out.substr(0, 2), "PK");
  EXPECT_EQ(fs::status(dir / "out.docx").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_GE(here.Fetches(), 1);

  // An existing result is left alone; a result over the limit is refused
  // and nothing is written.
  auto again = conv.Convert(base::Background(), req);
  ASSERT_FALSE(again);
  const runtime::OfficeError* e = base::As<runtime::OfficeError>(again.error());
  ASSERT_TRUE(e) << again.error().message();
  EXPECT_TRUE(e->Reason.starts_with("writing the result: ")) << e->Reason;
  std::ifstream kept(dir / "out.docx", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), out);
  req.Dst = (dir / "small.docx").string();
  req.MaxBytes = 10;
  auto big = conv.Convert(base::Background(), req);
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), runtime::kErrOfficeTooLarge)) << big.error().message();
  EXPECT_FALSE(fs::exists(dir / "small.docx"));
  // Every conversion has a key of its own.
  std::set<std::string> keys;
  for (const nlohmann::json& l : dst::conversionPosts(ds, 6))
    if (l["claims"].is_object() && l["claims"].contains("key")) keys.insert(l["claims"]["key"].get<std::string>());
  EXPECT_EQ(keys.size(), 3u);
}

TEST(OfficeBackends, DocumentServerFailuresReachTheDrawerClassified) {
  auto convertError = [](const char* cls, const char* what) {
    return onlyoffice::ConvertError{-4, cls, 200, what, std::nullopt}.AsError();
  };
  struct Case {
    base::Error err;
    std::pair<std::string, std::string> want;
  } cases[] = {
      {base::Error(onlyoffice::kErrNotConfigured), {"unconfigured", ""}},
      {convertError("corrupt", "download"), {"corrupt", "download"}},
      {convertError("password", "password"), {"password", "password"}},
      {convertError("encrypted", "drm"), {"encrypted", "drm"}},
      {convertError("too_large", "size"), {"too_large", "size"}},
      {convertError("transient", "timeout"), {"transient", "timeout"}},
      {base::Error("connection refused"), {"transient", "failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.message());
    base::Error e = officeDrawError(c.err);
    const thumb::OfficeError* oe = base::As<thumb::OfficeError>(e);
    ASSERT_TRUE(oe);
    EXPECT_EQ(std::make_pair(oe->Class, oe->What), c.want);
  }
}

TEST(OfficeBackends, EnginesAreHandedToTheRunnerAndReported) {
  auto runner = std::make_shared<fakeAppEngine>();
  std::vector<officeEnginePackage> installed = {
      {"docs", "1.0", "Docs", "/apps/docs/engine.zip", "aa", "/apps/docs/ui.zip", "bb", "web"},
      {"other", "2.0", "Other", "/apps/other/engine.zip", "cc", "/apps/other/ui.zip", "dd", ""},
  };
  std::vector<engineHandler> chain = {kDocServerHandler, appHandler("other"), appHandler("docs")};
  officeBackends::Options o;
  o.ds = docServer(true);
  o.runner = runner;
  o.assoc = [&chain](const base::Context&) { return chain; };
  o.apps = [&installed] { return installed; };
  o.hostVersion = "9.9.9";
  officeBackends b(o);

  b.EnginesChanged();
  oe::Package other{"other", "2.0", "/apps/other/engine.zip", "cc", "/apps/other/ui.zip", "dd", "", "9.9.9"};
  ASSERT_EQ(runner->packages.size(), 1u);
  EXPECT_EQ(runner->packages[0], other);
  // The chain is walked past handlers of apps without an engine.
  chain = {appHandler("gone"), appHandler("docs")};
  b.EnginesChanged();
  ASSERT_TRUE(runner->packages.back());
  EXPECT_EQ(runner->packages.back()->App, "docs");
  EXPECT_EQ(runner->packages.back()->EditorDir, "web");
  // No engine left: the runner drops its package.
  installed.clear();
  b.EnginesChanged();
  EXPECT_EQ(runner->packages.back(), std::nullopt);
  officeBackends::Options noAssoc = o;
  noAssoc.assoc = nullptr;
  installed = {{"docs", "1.0", "Docs", "e", "aa", "u", "bb", ""}};
  officeBackends(noAssoc).EnginesChanged();
  EXPECT_EQ(runner->packages.back(), std::nullopt);

  b.ReleaseEngine("docs");
  EXPECT_EQ(runner->released, std::vector<std::string>{"docs"});

  installed = {{"docs", "1.0", "Docs", "e", "aa", "u", "bb", ""}, {"other", "2.0", "Other", "e", "cc", "u", "dd", ""}};
  base::Time since = base::Time{} + std::chrono::seconds(1700000000);
  runner->status = {"failed", "docs", "1.0", "the engine could not be prepared", since};
  auto states = b.States(base::Background());
  std::map<std::string, engineBackendState> want = {
      {"onlyoffice", {"ready", "", std::nullopt}},
      {"app:docs", {"failed", "the engine could not be prepared", since}},
      {"app:other", {"idle", "", std::nullopt}},
  };
  EXPECT_EQ(states, want);
  officeBackends::Options offline;
  offline.ds = docServer(false);
  EXPECT_EQ(officeBackends(offline).States(base::Background()),
            (std::map<std::string, engineBackendState>{{"onlyoffice", {"off", "", std::nullopt}}}));
  // Without app plug-ins nothing is handed anywhere.
  officeBackends(offline).EnginesChanged();
  officeBackends(offline).ReleaseEngine("docs");
}

}  // namespace
}  // namespace tavmo::server
