// The files an administrator adds for an app's interface, through a
// registry over a SQLite catalogue: paths held to the kinds table, uploads
// checked and put in place whole, the ceiling, removal, serving under the
// interface address, and catalogues read from the test code host.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/codehost_testkit.h"
#include "apps/runtime/registry.h"
#include "apps/runtime/runtime_testkit.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "content/appmanifest/extras.h"
#include "content/appmanifest/manifest.h"
#include "lib/crypto/hash.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"

namespace tavmo::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kDic = "dictionaries/en_US/en_US.dic.txt";

// A reader of n bytes of one letter, made as they are read.
class lettersReader final : public base::Reader {
 public:
  explicit lettersReader(int64_t n) : left_(n) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t m = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    std::fill(buf, buf + m, 'w');
    left_ -= static_cast<int64_t>(m);
    return m;
  }

 private:
  int64_t left_;
};

std::string extrasModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "none";
  return fmt::format("{:o}", st.st_mode & 0777);
}

// The text of a failed result; "ok" for none.
template <typename T>
std::string saidOf(const base::Result<T>& r) {
  if (r) return "ok";
  if (const InstallError* e = AsInstallError(r.error())) return e->Code;
  return r.error().message();
}

class ExtrasTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    root = base::MakeTestDir("extras");
    uiZip = testkit::ZipOf(root, {{"index.html", "<p>speller</p>"}});
    ASSERT_FALSE(uiZip.empty());
  }
  void TearDown() override {
    if (reg) reg->Close(ctx);
    reg.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    db::sqlstore::StoreTest::TearDown();
  }
  void open(const std::string& raw_base = "", bool demo = false) {
    if (reg) reg->Close(ctx);
    RegistryOptions o;
    o.Store = store;
    o.Dir = (root / "app-plugins").string();
    o.Backend = wasmkernel::RuntimeSettings::Engine::kInterpret;
    o.LoopbackSources = true;
    o.Demo = demo;
    if (!raw_base.empty()) o.GitHubRawBase = raw_base;
    auto r = Registry::New(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    reg = std::move(*r);
    ASSERT_TRUE(reg->Load(ctx));
  }
  // The interface app "speller" reading dictionaries, with a catalogue
  // pinned to pin (none without).
  static json speller(const std::string& catalog_url = "", const std::string& pin = "") {
    json entry = json::object();
    if (!catalog_url.empty()) entry["catalog"] = {{"url", catalog_url}, {"sha256", pin}};
    return {{"manifest_version", 1},
            {"name", "speller"},
            {"version", "1.0.0"},
            {"label", {{"en", "Speller"}}},
            {"permissions", {"files:read"}},
            {"ui", {{"package_fetch", true}, {"extras", {{"dictionaries", entry}}}}},
            {"views", {{{"id", "v"}, {"label", {{"en", "V"}}}, {"placement", "page"}, {"ui", "index.html"}}}}};
  }
  int64_t install(const json& m, InstallInput in = {}) {
    in.Manifest = m.dump();
    in.UI = std::make_shared<base::StringReader>(uiZip);
    auto parsed = appmanifest::ParseManifest(in.Manifest);
    EXPECT_TRUE(parsed) << parsed.error().message();
    if (!parsed) return 0;
    for (const auto& p : parsed->Perms) in.Granted.push_back(p);
    auto st = reg->Install(ctx, in);
    EXPECT_TRUE(st) << st.error().message();
    return st ? st->ID : 0;
  }
  base::Result<ExtraFile> put(int64_t id, std::string_view path, std::string bytes) {
    base::StringReader r(std::move(bytes));
    return reg->PutExtra(ctx, id, path, r);
  }
  fs::path extras() const { return root / "app-plugins" / "_extras" / "speller"; }
  // Every entry under the app's extras folder, relative.
  std::vector<std::string> onDisk() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(extras(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      out.push_back(it->path().lexically_relative(extras()).generic_string());
    std::sort(out.begin(), out.end());
    return out;
  }
  http::ResponseRecorder get(std::string_view path, std::string method = "GET", std::string inm = "") {
    http::Handler serve = reg->UIHandler([](const http::Request&) { return std::optional<std::string>("http://h"); });
    http::ResponseRecorder w;
    http::Request r = http::NewRequest(method, "/_appui/speller/" + crypto::Sha256Hex(uiZip).substr(0, 16) + "/" +
                                                   std::string(path));
    if (!inm.empty()) r.header.Set("If-None-Match", inm);
    serve(w, r);
    return w;
  }

  fs::path root;
  std::string uiZip;
  std::unique_ptr<Registry> reg;
  base::Context ctx = base::Background();
};

TEST(ExtraKinds, PathsOfTheDictionaryKind) {
  struct Case {
    std::string path;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"dictionaries/en_US/en_US.dic.txt", true},
           {"dictionaries/en_US/en_US.aff.txt", true},
           {"dictionaries/tr/tr_TR.dic.txt", true},
           {"dictionaries/en-US/en_US.dic.txt", false},
           {"dictionaries/en_US/en_US.dic", false},
           {"dictionaries/en_US/en_US.txt", false},
           {"dictionaries/./en_US/en_US.dic.txt", false},
           {"dictionaries/en_US/../en_US.dic.txt", false},
           {"dictionaries//en_US/en_US.dic.txt", false},
           {"/dictionaries/en_US/en_US.dic.txt", false},
           {"dictionaries/e/en_US.dic.txt", false},
           {"dictionaries/en_US/.partial-abc", false},
           {"dictionaries/en_US/sub/en_US.dic.txt", false},
           {"fonts/en_US/en_US.dic.txt", false},
           {"", false},
       }) {
    const appmanifest::ExtraKind* k = appmanifest::ExtraKindOf(c.path);
    EXPECT_EQ(k != nullptr, c.ok) << c.path;
    if (k != nullptr) {
      EXPECT_EQ(k->Name, "dictionaries");
      EXPECT_EQ(k->ContentType, "text/plain; charset=utf-8");
      EXPECT_TRUE(k->Text());
    }
  }
}

// An upload is stored whole under the app's folder (folders 0750) with
// its digest; every refusal leaves no temporary file and no empty folder.
TEST_F(ExtrasTest, UploadsAreCheckedAndLeaveNothingWhenRefused) {
  open();
  int64_t id = install(speller());
  ASSERT_GT(id, 0);
  auto stored = put(id, kDic, "hello\nworld\n");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(ToJSON(*stored)["path"], kDic);
  EXPECT_EQ(stored->Kind, "dictionaries");
  EXPECT_EQ(stored->Size, 12);
  EXPECT_EQ(stored->SHA256, crypto::Sha256Hex("hello\nworld\n"));
  EXPECT_EQ(base::ReadFile((extras() / kDic).string()).value_or(""), "hello\nworld\n");
  EXPECT_EQ(extrasModeOf(extras() / "dictionaries"), "750");
  EXPECT_EQ(extrasModeOf(extras() / "dictionaries" / "en_US"), "750");

  std::string zeroAt8191(8191, 'a');
  zeroAt8191 += '\0';
  std::string zeroAt8192(8192, 'a');
  zeroAt8192 += '\0';
  struct Case {
    std::string path, body, want;
  };
  const std::vector<Case> cases = {
      {"../x.dic.txt", "x", "extras: not a path an added file may have"},
      {"dictionaries/en-US/en_US.dic.txt", "x", "extras: not a path an added file may have"},
      {"dictionaries/de_DE/.partial-x", "x", "extras: not a path an added file may have"},
      {"dictionaries/de_DE/de_DE.dic.txt", zeroAt8191, "extras: the file is not text"},
      {"dictionaries/de_DE/de_DE.aff.txt", zeroAt8192, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(saidOf(put(id, c.path, c.body)), c.want) << c.path;
  EXPECT_EQ(saidOf(put(id, "dictionaries/fr_FR/fr_FR.dic.txt", std::string(8191, 'a') + '\0')),
            "extras: the file is not text");
  EXPECT_EQ(onDisk(), (std::vector<std::string>{"dictionaries", "dictionaries/de_DE", "dictionaries/de_DE/de_DE.aff.txt",
                                                "dictionaries/en_US", "dictionaries/en_US/en_US.dic.txt"}));

  // 128 MiB is the most one file may hold.
  lettersReader most(kExtraMaxFileBytes);
  auto big = reg->PutExtra(ctx, id, "dictionaries/xx/big.dic.txt", most);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->Size, kExtraMaxFileBytes);
  lettersReader over(kExtraMaxFileBytes + 1);
  auto refused = reg->PutExtra(ctx, id, "dictionaries/yy/big.dic.txt", over);
  EXPECT_EQ(saidOf(refused), "extras: the file is larger than one added file may be");
  EXPECT_FALSE(fs::exists(extras() / "dictionaries" / "yy"));
  fs::remove(extras() / "dictionaries" / "xx" / "big.dic.txt");

  // Unknown apps and demo instances.
  EXPECT_EQ(saidOf(put(id + 100, kDic, "x")), "not_found");
  EXPECT_EQ(saidOf(reg->Extras(ctx, id + 100)), "not_found");
  EXPECT_EQ(reg->DeleteExtra(ctx, id + 100, kDic).error().message(), "not_found: no such plugin");
  open("", true);
  EXPECT_EQ(saidOf(put(id, kDic, "x")), "demo_refused");
  EXPECT_FALSE(reg->DeleteExtra(ctx, id, kDic));
}

// The listing leaves out uploads in progress and files of no kind; the
// ceiling counts the others, not the file being replaced.
TEST_F(ExtrasTest, TheListingAndTheCeiling) {
  open();
  int64_t id = install(speller("extras.json", std::string(64, 'c')));
  ASSERT_GT(id, 0);
  ASSERT_TRUE(put(id, "dictionaries/tr/tr.dic.txt", "kelime\n"));
  ASSERT_TRUE(put(id, "dictionaries/en_US/en_US.aff.txt", "SET UTF-8\n"));
  sourcesPut(extras() / "dictionaries/en_US/.partial-abc", "half");
  sourcesPut(extras() / "dictionaries/en_US/notes.md", "not an extra");
  auto a = reg->Extras(ctx, id);
  ASSERT_TRUE(a) << a.error().message();
  json j = ToJSON(*a);
  ASSERT_EQ(j["files"].size(), 2u) << j.dump();
  EXPECT_EQ(j["files"][0]["path"], "dictionaries/en_US/en_US.aff.txt");
  EXPECT_EQ(j["files"][1]["path"], "dictionaries/tr/tr.dic.txt");
  EXPECT_FALSE(j["files"][0].contains("sha256"));
  EXPECT_EQ(j["bytes"], 17);
  EXPECT_EQ(j["max_file_bytes"], 134217728);
  EXPECT_EQ(j["max_bytes"], 1073741824);
  EXPECT_EQ(j["kinds"], json({"dictionaries"}));
  EXPECT_EQ(j["catalogs"], json({"dictionaries"}));
  EXPECT_EQ(j["read"], true);

  // 2,000 files: a new path is refused, a replaced one passes.
  for (int i = 0; i < 1998; ++i) {
    const std::string folder = {'d', char('a' + i / 676), char('a' + i / 26 % 26), char('a' + i % 26)};
    sourcesPut(extras() / "dictionaries" / folder / "ww.dic.txt", "w");
  }
  ASSERT_EQ(reg->Extras(ctx, id)->Files.size(), 2000u);
  EXPECT_EQ(saidOf(put(id, "dictionaries/zz/zz.dic.txt", "w")), "extras: the app's added files are at their ceiling");
  EXPECT_FALSE(fs::exists(extras() / "dictionaries" / "zz"));
  EXPECT_EQ(saidOf(put(id, "dictionaries/tr/tr.dic.txt", "kelimeler\n")), "ok");
  fs::remove_all(extras() / "dictionaries");
  // 1 GiB in eight sparse files of 128 MiB: one byte more is refused.
  for (int i = 0; i < 8; ++i) {
    fs::path p = extras() / fmt::format("dictionaries/big/b{}.dic.txt", std::string(2, 'a' + i));
    sourcesPut(p, "");
    ASSERT_EQ(::truncate(p.c_str(), kExtraMaxFileBytes), 0);
  }
  EXPECT_EQ(saidOf(put(id, "dictionaries/one/one.dic.txt", "w")), "extras: the app's added files are at their ceiling");
  EXPECT_EQ(saidOf(put(id, "dictionaries/big/baa.dic.txt", "w")), "ok") << "a replaced file's size does not count";
  // The app's removal takes its extras with it.
  ASSERT_TRUE(reg->Remove(ctx, id));
  EXPECT_FALSE(fs::exists(extras()));
}

// Serving under extra/ of the interface address: the kind's type, the
// static policy, a tag of size and time; 304 for a known tag; nothing of
// an undeclared kind, of a missing file or without the grant, while the
// stored files can still be removed.
TEST_F(ExtrasTest, ServingAndTheGrant) {
  open();
  int64_t id = install(speller());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(put(id, kDic, "hello\nworld\n"));
  auto w = get("extra/" + std::string(kDic));
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.body, "hello\nworld\n");
  auto h = w.Result();
  EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h.Get("Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(h.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(h.Get("Content-Length"), "12");
  struct stat st {};
  ASSERT_EQ(::stat((extras() / kDic).c_str(), &st), 0);
  const std::string tag =
      fmt::format("\"x{:x}-{:x}\"", 12, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  EXPECT_EQ(h.Get("ETag"), tag);
  auto again = get("extra/" + std::string(kDic), "GET", "W/\"other\", " + tag);
  EXPECT_EQ(again.code, 304);
  EXPECT_EQ(again.body, "");
  auto head = get("extra/" + std::string(kDic), "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  ASSERT_TRUE(put(id, kDic, "hello\nworld\nagain\n"));
  auto changed = get("extra/" + std::string(kDic), "GET", tag);
  EXPECT_EQ(changed.code, 200);
  EXPECT_NE(changed.Result().Get("ETag"), tag);

  for (std::string p : {"extra/dictionaries/de_DE/de_DE.dic.txt", "extra/dictionaries/en-US/x.dic.txt",
                        "extra/fonts/a/b.dic.txt", "dictionaries/en_US/en_US.dic.txt"})
    EXPECT_EQ(get(p).code, 404) << p;

  // Without the grant: nothing served, nothing added, removal still works.
  InstalledPtr app = *reg->ByName("speller");
  std::vector<appmanifest::Permission> fewer;
  for (const std::string& p : app->Grants.List())
    if (p != "ui:package-fetch") fewer.push_back(p);
  app->Grants = appmanifest::Grants(fewer);
  EXPECT_EQ(get("extra/" + std::string(kDic)).code, 404);
  EXPECT_EQ(saidOf(put(id, "dictionaries/tr/tr.dic.txt", "x")), "extras: this app's interface reads no added files");
  EXPECT_FALSE(reg->Extras(ctx, id)->Read);
  ASSERT_TRUE(reg->DeleteExtra(ctx, id, kDic));
  EXPECT_EQ(reg->DeleteExtra(ctx, id, kDic).error().message(), "extras: no such added file");
  EXPECT_EQ(reg->DeleteExtra(ctx, id, "dictionaries/../x.dic.txt").error().message(),
            "extras: not a path an added file may have");
  EXPECT_TRUE(onDisk().empty()) << "emptied folders are pruned";
}

// ---- catalogues

json catalog(json items) { return {{"format", "tavmo-extras/1"}, {"kind", "dictionaries"}, {"items", items}}; }
json file(const std::string& path, const std::string& body, std::string url = "") {
  return {{"path", path}, {"url", url.empty() ? path : url}, {"size", body.size()}, {"sha256", crypto::Sha256Hex(body)}};
}

TEST(ExtraCatalogs, TheDocumentRules) {
  json nine = json::array();
  for (int i = 0; i < 9; ++i) nine.push_back(file("en/f" + std::string(1, 'a' + i) + ".dic.txt", "x"));
  json many = json::array();
  for (int i = 0; i < 501; ++i) many.push_back({{"id", "x"}, {"files", json::array()}});
  struct Case {
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {"{", "extras: the catalog: not a catalog: "},
      {json({{"format", "tavmo-extras/2"}, {"kind", "dictionaries"}}).dump(),
       R"(extras: the catalog: format "tavmo-extras/2" of kind "dictionaries", not tavmo-extras/1 of dictionaries)"},
      {json({{"format", "tavmo-extras/1"}, {"kind", "fonts"}}).dump(),
       R"(extras: the catalog: format "tavmo-extras/1" of kind "fonts", not tavmo-extras/1 of dictionaries)"},
      {catalog(many).dump(), "extras: the catalog: more than 500 items"},
      {catalog({{{"id", "en-US"}, {"files", {file("en-US/a.dic.txt", "x")}}}}).dump(),
       R"(extras: the catalog: item "en-US": an id is letters and _, 2 to 16 of them, each once)"},
      {catalog({{{"id", "en"}, {"files", {file("en/aa.dic.txt", "x")}}}, {{"id", "en"}, {"files", {file("en/bb.dic.txt", "x")}}}})
           .dump(),
       R"(extras: the catalog: item "en": an id is letters and _, 2 to 16 of them, each once)"},
      {catalog({{{"id", "en"}, {"files", nine}}}).dump(), "extras: the catalog: item en: 1 to 8 files"},
      {catalog({{{"id", "en"}, {"files", json::array()}}}).dump(), "extras: the catalog: item en: 1 to 8 files"},
      {catalog({{{"id", "en"}, {"files", {file("de/aa.dic.txt", "x")}}}}).dump(),
       "extras: de/aa.dic.txt: not a place a file of item en may have"},
      {catalog({{{"id", "en"}, {"files", {file("en/a.dic", "x")}}}}).dump(),
       "extras: en/a.dic: not a place a file of item en may have"},
      {catalog({{{"id", "en"}, {"files", {{{"path", "en/aa.dic.txt"}, {"url", "a"}, {"size", 0}, {"sha256", std::string(64, 'a')}}}}}})
           .dump(),
       "extras: en/aa.dic.txt: a file has an address, a size up to the ceiling and a sha256"},
      {catalog({{{"id", "en"}, {"files", {{{"path", "en/aa.dic.txt"}, {"url", " "}, {"size", 1}, {"sha256", std::string(64, 'a')}}}}}})
           .dump(),
       "extras: en/aa.dic.txt: a file has an address, a size up to the ceiling and a sha256"},
      {catalog({{{"id", "en"}, {"files", {{{"path", "en/aa.dic.txt"}, {"url", "a"}, {"size", 1}, {"sha256", std::string(64, 'A')}}}}}})
           .dump(),
       "extras: en/aa.dic.txt: a file has an address, a size up to the ceiling and a sha256"},
      {catalog({{{"id", "en_US"}, {"label", "English"}, {"files", {file("en_US/en_US.dic.txt", "x")}}}}).dump(), ""},
  };
  for (const Case& c : cases) {
    auto got = ParseExtraCatalog(c.body, "dictionaries");
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Items.at(0).Label, "English");
      continue;
    }
    ASSERT_FALSE(got) << c.body.substr(0, 80);
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    EXPECT_NE(AsExtraCatalogError(got.error()), nullptr);
  }
}

// A catalogue next to an address install's manifest: its pin checked
// before it is read, its items with how far each is stored, an item
// installed whole or not at all.
TEST_F(ExtrasTest, CataloguesOfAnAddressInstall) {
  START_CODEHOST(host, "");
  open();
  const std::string dic = "hello\nworld\n", aff = "SET UTF-8\n";
  json doc = catalog({{{"id", "en_US"}, {"label", "English (US)"}, {"license", "MIT"},
                       {"files", {file("en_US/en_US.dic.txt", dic, "en_US.dic.txt"), file("en_US/en_US.aff.txt", aff, "words/en_US.aff.txt")}}},
                      {{"id", "tr"}, {"files", {file("tr/tr.dic.txt", "kelime\n"), file("tr/tr.aff.txt", "SET\n", "tr-wrong.txt")}}}});
  const std::string body = doc.dump();
  sourcesPut(host.dir() / "files/speller/extras.json", body);
  sourcesPut(host.dir() / "files/speller/en_US.dic.txt", dic);
  sourcesPut(host.dir() / "files/speller/words/en_US.aff.txt", aff);
  sourcesPut(host.dir() / "files/speller/tr/tr.dic.txt", "kelime\n");
  sourcesPut(host.dir() / "files/speller/tr-wrong.txt", "SEX\n");
  InstallInput in;
  in.Source = "url";
  in.ManifestURL = host.base() + "/files/speller/tavmo-app.json";
  in.SourceURL = in.ManifestURL;
  int64_t id = install(speller("extras.json", crypto::Sha256Hex(body)), in);
  ASSERT_GT(id, 0);

  auto listed = reg->ExtraCatalog(ctx, id, "dictionaries");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(ToJSON(*listed).dump(),
            R"x({"kind":"dictionaries","items":[{"id":"en_US","label":"English (US)","license":"MIT","size":22,"files":2,"installed":false},{"id":"tr","size":11,"files":2,"installed":false}]})x");
  EXPECT_EQ(saidOf(reg->ExtraCatalog(ctx, id, "fonts")), "extras: this app does not take files of that kind");

  auto [none, wrong] = reg->InstallExtraItem(ctx, id, "dictionaries", "tr");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(wrong.error().message(), "extras: tr/tr.aff.txt: its size or sha256 is not the catalog's");
  EXPECT_TRUE(onDisk().empty()) << "nothing of an item is stored when a file fails";
  EXPECT_EQ(reg->InstallExtraItem(ctx, id, "dictionaries", "de").second.error().message(),
            "extras: the catalog has no such item");

  auto [stored, ok] = reg->InstallExtraItem(ctx, id, "dictionaries", "en_US");
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Path, "dictionaries/en_US/en_US.dic.txt");
  EXPECT_EQ(stored[0].SHA256, crypto::Sha256Hex(dic));
  EXPECT_EQ(base::ReadFile((extras() / "dictionaries/en_US/en_US.aff.txt").string()).value_or(""), aff);
  EXPECT_TRUE(reg->ExtraCatalog(ctx, id, "dictionaries")->Items[0].Installed);
  ASSERT_TRUE(reg->DeleteExtra(ctx, id, "dictionaries/en_US/en_US.aff.txt"));
  auto partly = reg->ExtraCatalog(ctx, id, "dictionaries");
  EXPECT_FALSE(partly->Items[0].Installed);
  EXPECT_TRUE(partly->Items[0].Partial);

  // A catalogue that is not the pinned one is refused before it is read.
  sourcesPut(host.dir() / "files/speller/extras.json", "not even JSON");
  EXPECT_EQ(saidOf(reg->ExtraCatalog(ctx, id, "dictionaries")),
            "extras: the catalog: its sha256 is not the one the app's manifest pins");
}

// Where a catalogue is read: a repository app's at its recorded tag
// ("{tag}" filled in); an upload has no address for a relative one.
TEST_F(ExtrasTest, CatalogueAddresses) {
  START_CODEHOST(host, "");
  open(host.base());
  const std::string body = catalog(json::array()).dump();
  sourcesPut(host.dir() / "repos/acme/speller/v1.2.0/dicts/v1.2.0.json", body);
  InstallInput in;
  in.Source = "github";
  in.SourceURL = "https://github.com/acme/speller@v1.2.0";
  int64_t id = install(speller("dicts/{tag}.json", crypto::Sha256Hex(body)), in);
  ASSERT_GT(id, 0);
  auto got = reg->ExtraCatalog(ctx, id, "dictionaries");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Items.empty());
  EXPECT_EQ(ToJSON(*got).dump(), R"({"kind":"dictionaries","items":[]})");
  ASSERT_TRUE(reg->Remove(ctx, id));

  id = install(speller("extras.json", crypto::Sha256Hex(body)));
  EXPECT_EQ(saidOf(reg->ExtraCatalog(ctx, id, "dictionaries")),
            "extras: the catalog is read where the app was installed from, and this install has no such address");
  ASSERT_TRUE(reg->Remove(ctx, id));
  id = install(speller());
  EXPECT_EQ(saidOf(reg->ExtraCatalog(ctx, id, "dictionaries")), "extras: this app's release offers no catalog of that kind");
  EXPECT_TRUE(reg->Extras(ctx, id)->Catalogs.empty());
}

}  // namespace
}  // namespace tavmo::runtime
