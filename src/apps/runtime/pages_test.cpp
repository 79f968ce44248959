// App links through the registry as the forwarding guest makes them:
// pages and download links with their copies, PINs and lifetimes, links
// promised on outputs and kept once the output is written, what visitors
// reach of a page, the sweep of link folders, and the lifting of app locks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "access/perm/loader.h"
#include "apps/runtime/registry.h"
#include "apps/runtime/runtime_testkit.h"
#include "base/io.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_records.h"
#include "catalogue/share/share.h"
#include "kit/pathkey/pathkey.h"
#include "lib/crypto/hash.h"

namespace tavmo::runtime {
namespace {

namespace fs = std::filesystem;

nlohmann::json hostErrOf(std::string_view code, std::string_view message) {
  return {{"error", {{"code", code}, {"message", message}}}};
}

class AppLinks : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    root = base::MakeTestDir("apppages");
    dir = root / "app-plugins";
    files = root / "files";
    fs::create_directories(files / "docs");
    std::ofstream(files / "docs" / "a.txt") << "the contract text";
    std::ofstream(files / "docs" / "b.txt") << "an annex";
    model::Storage st;
    st.Name = "Files";
    st.Driver = "local";
    st.MountPath = "/Files";
    st.SyncMode = "poll";
    st.Enabled = true;
    st.ConfigJSON = nlohmann::json({{"path", files.string()}}).dump();
    storage = store->CreateStorage(ctx, st).value();
    for (const char* rel : {"docs/a.txt", "docs/b.txt"}) catalogue(rel);
    folder = std::make_shared<testkit::FolderStorage>(files);

    RegistryOptions o;
    o.Store = store;
    o.Dir = dir.string();
    o.Backend = wasmkernel::RuntimeSettings::Engine::kInterpret;
    reg = Registry::New(std::move(o)).value();
    shares = std::make_shared<share::Service>(store);
    ASSERT_TRUE(shares->AttachSecret("a secret key for the tests of app links"));
    reg->SetShares(shares);
    reg->SetPublicURL("https://files.example//");
    reg->SetACL(std::make_shared<acl::Resolver>(store, perm::NewLoader(store)));

    nlohmann::json m = {
        {"manifest_version", 1},
        {"name", "hostcall"},
        {"version", "1.0.0"},
        {"label", {{"en", "Host call"}}},
        {"permissions", {"public_pages", "files:lock"}},
        {"public_pages",
         {{{"id", "sign"}, {"label", {{"en", "Sign the contract"}}}, {"pin", "optional"}, {"default_ttl_days", 3},
           {"max_ttl_days", 5}},
          {{"id", "guarded"}, {"label", {{"en", "Guarded"}}}, {"pin", "required"}},
          {{"id", "open"}, {"label", {{"en", "Open"}}}, {"pin", "none"}}}}};
    model::AppPlugin p;
    p.Name = "hostcall";
    p.Version = "1.0.0";
    p.ManifestJSON = m.dump();
    p.PermissionsJSON = nlohmann::json(m["permissions"]).dump();
    p.Enabled = true;
    p.Source = "upload";
    fs::create_directories(dir / "hostcall");
    std::ofstream(dir / "hostcall" / kManifestFile, std::ios::binary) << p.ManifestJSON;
    fs::copy_file(testkit::Guest("hostcall"), dir / "hostcall" / "plugin.wasm");
    p.WasmPath = "plugin.wasm";
    p.SHA256 = crypto::Sha256Hex(base::ReadFile(testkit::Guest("hostcall")).value());
    ASSERT_TRUE(store->CreateAppPlugin(ctx, p));
    ASSERT_TRUE(reg->Load(ctx));
    auto loaded = reg->ByName("hostcall");
    ASSERT_TRUE(loaded) << "the app did not load";
    app = *loaded;
    ASSERT_EQ(app->State().Word, "running") << app->State().Reason;
  }
  void TearDown() override {
    if (reg) reg->Close(ctx);
    reg.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    db::sqlstore::StoreTest::TearDown();
  }

  void catalogue(const std::string& rel) {
    model::Node n;
    n.StorageID = storage.ID;
    n.Name = fs::path(rel).filename().string();
    n.Path = "/" + rel;
    n.PathHash = pathkey::Hash(storage.ID, n.Path);
    n.Type = "file";
    n.Size = static_cast<int64_t>(fs::file_size(files / rel));
    n.SyncState = "synced";
    ASSERT_TRUE(store->CreateNode(ctx, n));
  }

  // A call of an action job (writable) on docs/a.txt, for nobody (the
  // app's schedule) unless given a person.
  ScopePtr job(std::optional<model::User> actor = std::nullopt, bool writable = true) {
    ScopeOptions so;
    so.App = app->Host();
    so.Writable = writable;
    so.StorageID = storage.ID;
    so.Storage = folder;
    so.Actor = std::move(actor);
    ScopePtr s = reg->Runtime()->NewScope(std::move(so)).value();
    s->StorageName = "Files";
    s->AddInput("docs/a.txt", 17, "text/plain");
    return s;
  }
  nlohmann::json call(const ScopePtr& s, const std::string& fn, const nlohmann::json& in) {
    auto out = app->Running().value()->Call(WithScope(ctx, s), fn, in.dump());
    EXPECT_TRUE(out) << fn << ": " << out.error().message();
    return out ? nlohmann::json::parse(*out, nullptr, false) : nlohmann::json();
  }
  model::Share row(const nlohmann::json& answer) {
    return store->GetShareByToken(ctx, answer.value("token", "")).value();
  }
  bool logSays(std::string_view text) {
    for (const auto& l : app->Logs()->After(0).Lines) {
      if (l.Msg.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string readAll(base::File& f) {
    std::string out, buf(4096, '\0');
    while (true) {
      auto n = f.Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      out.append(buf.data(), *n);
    }
    return out;
  }

  base::Context ctx = base::Background();
  fs::path root, dir, files;
  model::Storage storage;
  std::shared_ptr<testkit::FolderStorage> folder;
  std::unique_ptr<Registry> reg;
  std::shared_ptr<share::Service> shares;
  InstalledPtr app;
};

TEST_F(AppLinks, CreateRefusesWhatNoLinkMayBe) {
  ScopePtr s = job();
  auto made = s->Create("out.txt").value();
  nlohmann::json files17 = nlohmann::json::array();
  for (int i = 0; i < 17; i++) files17.push_back({{"ref", "in:0"}});
  struct Case {
    const char* what;
    nlohmann::json in;
    nlohmann::json want;
  };
  const std::vector<Case> cases = {
      {"unknown page", {{"page_id", "nope"}}, hostErrOf("invalid", "the manifest declares no public page nope")},
      {"17 files", {{"page_id", "sign"}, {"files", files17}}, hostErrOf("too_large", "too many files for one link")},
      {"big state", {{"page_id", "sign"}, {"state", {{"x", std::string(70000, 'a')}}}},
       hostErrOf("too_large", "state over 64 KiB")},
      {"download link with two copies",
       {{"files", {{{"ref", "in:0"}}, {{"ref", "in:0"}}}}},
       hostErrOf("invalid",
                 "a link without a page hands over no copies - it serves the one file it points at. Name that file "
                 "with ref or path: one of this job's inputs, or one of the outputs it is writing")},
      {"unknown ref", {{"ref", "in:9"}},
       hostErrOf("not_found", "no such file ref in:9: name one of this job's inputs, or one of the outputs it is writing")},
      {"output and path", {{"ref", made.Ref}, {"path", "docs/b.txt"}},
       hostErrOf("invalid", "ref names an output of this job and path names docs/b.txt: a link is of ONE file - pass "
                            "one or the other")},
      {"download link of a file not given", {{"path", "Files://docs/b.txt"}},
       hostErrOf("permission_denied",
                 "a link without a page may only share a file this job was given: docs/b.txt is not one of its inputs")},
      {"page of a file not handed", {{"page_id", "sign"}, {"path", "docs/b.txt"}},
       hostErrOf("permission_denied",
                 "path is not a file this call was handed: name an input by ref, or a file this app keeps state on")},
      {"short pin", {{"pin", "123"}}, hostErrOf("invalid", "pin must be 4-12 characters")},
      {"long pin", {{"pin", "1234567890123"}}, hostErrOf("invalid", "pin must be 4-12 characters")},
  };
  for (const Case& c : cases) EXPECT_EQ(call(s, "share_create", c.in), c.want) << c.what;

  // Only action jobs make links; an output the action never keeps is no file.
  EXPECT_EQ(call(job(std::nullopt, false), "share_create", nlohmann::json::object()),
            hostErrOf("permission_denied", "public links are created from action jobs only"));
  s->OutputMode = "none";
  EXPECT_EQ(call(s, "share_create", {{"ref", made.Ref}}),
            hostErrOf("invalid", "this action keeps no outputs (output mode \"none\"), so " + made.Ref +
                                     " will never become a file: share one of the job's inputs, or give the action an "
                                     "output"));
  // Nothing refused left a link or a folder behind.
  EXPECT_EQ(store->ListAppPluginShares(ctx, app->Row.ID, false, 10, 0)->Total, 0);
  EXPECT_TRUE(!fs::exists(reg->PagesDir("hostcall")) || fs::is_empty(reg->PagesDir("hostcall")));
}

TEST_F(AppLinks, PinsLifetimesAndSubjects) {
  ScopePtr s = job();
  const base::Time now = base::Now();
  auto daysOf = [&](const model::Share& r) {
    return std::chrono::duration_cast<std::chrono::hours>(*r.ExpiresAt - now).count() / 24.0;
  };

  // "auto" is six digits, kept as the link's PIN; the address is on the
  // public base.
  nlohmann::json a = call(s, "share_create", {{"page_id", "sign"}, {"pin", "auto"}, {"ttl_days", 0}});
  ASSERT_TRUE(a.contains("pin")) << a;
  EXPECT_TRUE(std::regex_match(a["pin"].get<std::string>(), std::regex("^[0-9]{6}$"))) << a;
  EXPECT_EQ(a["url"], "https://files.example/s/" + a["token"].get<std::string>());
  model::Share ra = row(a);
  EXPECT_NEAR(daysOf(ra), 3, 0.05);  // the page's default
  EXPECT_TRUE(shares->CheckPIN(ctx, &ra, a["pin"].get<std::string>()));

  // The page's ceiling, then the share service's (7 days by default).
  EXPECT_NEAR(daysOf(row(call(s, "share_create", {{"page_id", "sign"}, {"ttl_days", 10}}))), 5, 0.05);
  EXPECT_NEAR(daysOf(row(call(s, "share_create", {{"ttl_days", 1000}}))), 7, 0.05);

  // "required" makes a PIN when none is asked; "none" drops one.
  nlohmann::json g = call(s, "share_create", {{"page_id", "guarded"}});
  EXPECT_TRUE(std::regex_match(g.value("pin", ""), std::regex("^[0-9]{6}$"))) << g;
  nlohmann::json o = call(s, "share_create", {{"page_id", "open"}, {"pin", "4321"}});
  EXPECT_FALSE(o.contains("pin")) << o;
  EXPECT_TRUE(row(o).PinHash.empty());

  // Twelve letters of two bytes each are twelve characters.
  nlohmann::json twelve = call(s, "share_create", {{"page_id", "sign"}, {"pin", "şşşşşşşşşşşş"}});
  EXPECT_EQ(twelve.value("pin", ""), "şşşşşşşşşşşş") << twelve;

  nlohmann::json subj = call(s, "share_create", {{"page_id", "sign"}, {"subject", std::string(200, 'x')}});
  EXPECT_EQ(row(subj).Subject, std::string(190, 'x') + "…");

  // A download link of the job's one input, named through files.
  nlohmann::json d = call(s, "share_create", {{"files", {{{"ref", "in:0"}}}}});
  model::Share rd = row(d);
  EXPECT_TRUE(rd.PageID.empty());
  EXPECT_EQ(rd.FilesJSON, "[]");
  EXPECT_EQ(store->GetNode(ctx, rd.NodeID)->Path, "/docs/a.txt");
  EXPECT_EQ(rd.CreatedVia, "hostcall");
}

TEST_F(AppLinks, PagesServeVisitorsTheirCopiesAndEvents) {
  ScopePtr s = job();
  nlohmann::json a = call(s, "share_create", {{"page_id", "sign"},
                                              {"subject", "Contract"},
                                              {"state", {{"step", 1}}},
                                              {"files", {{{"ref", "in:0"}, {"name", "contract.txt"}}}}});
  ASSERT_TRUE(a.contains("token")) << a;
  const std::string token = a["token"];
  model::Share link = row(a);
  std::vector<PageFileRecord> recs = PageFiles(link);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Ref, "pub:0");
  EXPECT_EQ(recs[0].File, "0-contract.txt");
  fs::path copy = fs::path(reg->PageDir("hostcall", token)) / "0-contract.txt";
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(reg->PageDir("hostcall", token)).permissions() & fs::perms::all, fs::perms::owner_all);

  // The token in upper case with blanks loads the page.
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto page = reg->LoadPage(ctx, "  " + upper + " ");
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_TRUE(page->App);
  EXPECT_EQ(reg->PageTitle(page->Link)->at("en"), "Sign the contract");

  auto f = reg->PageFile(page->Link, "pub:0");
  ASSERT_TRUE(f);
  EXPECT_EQ(readAll(*f->Body), "the contract text");
  EXPECT_TRUE(base::Is(reg->PageFile(page->Link, "pub:1").error(), kErrPageNotFound));

  // "open" counts a visit the call already sees; a page never opens a file.
  pluginwire::ViewEventInput open;
  open.Event = "open";
  open.Context.Locale = "en";
  auto first = reg->PageEvent(ctx, page->Link, *page->App, "192.0.2.7", open);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Nodes.at(0).Props->value("text", ""), "first visit");
  EXPECT_FALSE(first->Open);
  EXPECT_EQ(store->GetShareByToken(ctx, token)->VisitCount, 1);
  pluginwire::ViewEventInput press;
  press.Event = "action";
  press.ActionID = "press";
  auto pressed = reg->PageEvent(ctx, page->Link, *page->App, "192.0.2.7", press);
  ASSERT_TRUE(pressed);
  EXPECT_EQ(pressed->Nodes.at(0).Props->value("text", ""), "pressed");
  EXPECT_EQ(store->GetShareByToken(ctx, token)->VisitCount, 1);

  // The app reads and writes its page's state by token outside a page.
  nlohmann::json st = call(s, "share_state", {{"token", token}});
  EXPECT_EQ(st["state"], nlohmann::json({{"step", 1}})) << st;
  EXPECT_EQ(st["page"]["visits"], 1);
  EXPECT_EQ(st["page"]["has_pin"], false);
  EXPECT_EQ(call(s, "share_state", {{"token", token}, {"state", {{"step", 2}}}}), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(store->GetShareByToken(ctx, token)->StateJSON, R"({"step":2})");
  EXPECT_EQ(call(s, "share_state", nlohmann::json::object()),
            hostErrOf("invalid", "token is required outside a page call"));

  // Revoked by the app: gone for visitors, answered ok again.
  EXPECT_EQ(call(s, "share_revoke", {{"token", token}}), nlohmann::json({{"ok", true}}));
  EXPECT_TRUE(base::Is(reg->LoadPage(ctx, token).error(), kErrPageGone));
  EXPECT_EQ(call(s, "share_revoke", {{"token", token}}), nlohmann::json({{"ok", true}}));
}

TEST_F(AppLinks, LinkStatesForVisitors) {
  ScopePtr s = job();
  const std::string live = call(s, "share_create", {{"page_id", "sign"}})["token"];
  const std::string withPIN = call(s, "share_create", {{"page_id", "sign"}, {"pin", "2468"}})["token"];
  const std::string download = call(s, "share_create", nlohmann::json::object())["token"];
  const std::string expired = call(s, "share_create", {{"page_id", "sign"}})["token"];
  ASSERT_TRUE(store->RevokeShare(ctx, row({{"token", expired}}).ID));
  auto out = s->Create("signed.txt").value();
  const std::string promised = call(s, "share_create", {{"page_id", "sign"}, {"ref", out.Ref}})["token"];

  struct Case {
    const char* what;
    std::string token;
    const base::Sentinel* err;  // none: loads
  };
  for (const Case& c : std::vector<Case>{{"live", live, nullptr},
                                         {"with a PIN", withPIN, nullptr},
                                         {"download link", download, &kErrPageNotFound},
                                         {"expired", expired, &kErrPageGone},
                                         {"promised, not written", promised, &kErrPageNotFound},
                                         {"blank", "  ", &kErrPageNotFound}}) {
    auto p = reg->LoadPage(ctx, c.token);
    if (c.err == nullptr) {
      EXPECT_TRUE(p) << c.what << ": " << p.error().message();
    } else {
      ASSERT_FALSE(p) << c.what;
      EXPECT_TRUE(base::Is(p.error(), *c.err)) << c.what << ": " << p.error().message();
    }
  }
  // The PIN: missing, wrong, right.
  model::Share pinned = row({{"token", withPIN}});
  EXPECT_FALSE(shares->CheckPIN(ctx, &pinned, ""));
  EXPECT_TRUE(base::Is(shares->CheckPIN(ctx, &pinned, "1357").error(), share::ErrBadPIN));
  EXPECT_TRUE(shares->CheckPIN(ctx, &pinned, "2468"));

  // A stopped app's pages are gone.
  ASSERT_TRUE(reg->SetEnabled(ctx, app->Row.ID, false));
  EXPECT_TRUE(base::Is(reg->LoadPage(ctx, live).error(), kErrPageGone));
}

TEST_F(AppLinks, PromisedLinksAndLocksOpenWhenTheOutputIsWritten) {
  ScopePtr s = job();
  auto out = s->Create("signed.txt").value();
  nlohmann::json a = call(s, "share_create", {{"page_id", "sign"}, {"ref", out.Ref}, {"pin", "auto"}});
  nlohmann::json b = call(s, "share_create", {{"ref", out.Ref}});
  ASSERT_TRUE(a.contains("token") && b.contains("token")) << a << b;
  EXPECT_NE(a["token"], b["token"]);
  EXPECT_EQ(a["url"], "https://files.example/s/" + a["token"].get<std::string>());
  EXPECT_TRUE(call(s, "file_lock", {{"ref", out.Ref}, {"ttl_days", -1}}).value("promised", false));
  EXPECT_FALSE(store->GetShareByToken(ctx, a["token"].get<std::string>()));

  // Written (as the job runner does: the file, its node, then the keeping).
  std::ofstream(files / "docs" / "signed.txt") << "signed";
  catalogue("docs/signed.txt");
  reg->KeepPromisedShares(ctx, *s, *app, storage.ID, out.Ref, "/docs/signed.txt");
  reg->KeepPromisedLock(ctx, *s, *app, storage.ID, out.Ref, "/docs/signed.txt");
  auto page = reg->LoadPage(ctx, a["token"].get<std::string>());
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(store->GetNode(ctx, page->Link.NodeID)->Path, "/docs/signed.txt");
  EXPECT_TRUE(store->GetShareByToken(ctx, b["token"].get<std::string>()));
  EXPECT_TRUE(fs::is_directory(reg->PageDir("hostcall", a["token"].get<std::string>())));
  EXPECT_TRUE(logSays("public page sign promised for " + out.Ref + " is open (share "));
  auto audit = store->ListAuditRecent(ctx, 50);
  ASSERT_TRUE(audit);
  bool withOutput = false;
  for (const auto& e : *audit) {
    if (e.Action == "app_plugin.share_create" &&
        nlohmann::json::parse(e.Metadata.text, nullptr, false).value("output", "") == out.Ref)
      withOutput = true;
  }
  EXPECT_TRUE(withOutput);
  auto lock = store->GetAppPluginLock(ctx, storage.ID, pathkey::Hash(storage.ID, "/docs/signed.txt")).value();
  ASSERT_TRUE(lock);
  EXPECT_FALSE(lock->Until);
  EXPECT_TRUE(logSays("locked docs/signed.txt until it is lifted (promised for " + out.Ref + ")"));

  // An output the catalogue does not know leaves the promise unkept.
  auto lost = s->Create("lost.txt").value();
  std::string t = call(s, "share_create", {{"ref", lost.Ref}})["token"];
  reg->KeepPromisedShares(ctx, *s, *app, storage.ID, lost.Ref, "docs/lost.txt");
  EXPECT_TRUE(logSays("promised link for " + lost.Ref + " has no file to point at: docs/lost.txt is not in the catalogue"));
  EXPECT_FALSE(store->GetShareByToken(ctx, t));

  // A job that ends before writing drops its promises and their folders.
  auto never = s->Create("never.txt").value();
  call(s, "share_create", {{"page_id", "sign"}, {"ref", never.Ref}, {"files", {{{"ref", "in:0"}}}}});
  size_t staged = 0;
  for (const auto& e : fs::directory_iterator(reg->PagesDir("hostcall"))) {
    if (e.path().filename().string().starts_with("new-")) staged++;
  }
  EXPECT_GE(staged, 1u);
  s->Close();
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(reg->PagesDir("hostcall"))) {
    if (e.path().filename().string().starts_with("new-")) left++;
  }
  EXPECT_EQ(left, staged - 1);  // the no-node promise's folder waits for the sweep
}

// A file the storage has and the catalogue has not seen yet gets its row
// when a link needs one: an input of the call, and an output written whose
// catalogue record was lost; a file the storage lacks gets none.
TEST_F(AppLinks, LinksCatalogueFilesTheCatalogueHasNotSeen) {
  int asked = 0;
  reg->SetCatalogueInput([&](const base::Context& c, int64_t storage_id, std::string_view path) -> base::Result<model::Node> {
    ++asked;
    const std::string rel(base::Trim(path, "/"));
    if (!fs::is_regular_file(files / rel)) return base::Fail(base::Error("not on the storage"));
    model::Node n;
    n.StorageID = storage_id;
    n.Name = fs::path(rel).filename().string();
    n.Path = "/" + rel;
    n.PathHash = pathkey::Hash(storage_id, n.Path);
    n.Type = "file";
    n.Size = static_cast<int64_t>(fs::file_size(files / rel));
    n.SyncState = "synced";
    return store->CreateNode(c, n);
  });
  std::ofstream(files / "docs" / "unseen.txt") << "on disk only";
  ScopePtr in = job();
  in->AddInput("docs/unseen.txt", 12, "text/plain");
  nlohmann::json link = call(in, "share_create", {{"path", "docs/unseen.txt"}});
  ASSERT_TRUE(link.contains("token")) << link;
  auto node = store->GetNodeByPath(ctx, storage.ID, pathkey::Hash(storage.ID, "/docs/unseen.txt"));
  ASSERT_TRUE(node) << "the input was catalogued";
  EXPECT_EQ(row(link).NodeID, node->ID);
  EXPECT_TRUE(logSays("catalogued docs/unseen.txt, which the storage had and the catalogue had not seen yet"));
  // A second link finds the row: nothing is catalogued twice.
  const int before = asked;
  ASSERT_TRUE(call(in, "share_create", {{"path", "docs/unseen.txt"}}).contains("token"));
  EXPECT_EQ(asked, before);

  ScopePtr s = job();
  auto out = s->Create("late.txt").value();
  std::string promised = call(s, "share_create", {{"ref", out.Ref}})["token"];
  std::ofstream(files / "docs" / "late.txt") << "written, its record lost";
  reg->KeepPromisedShares(ctx, *s, *app, storage.ID, out.Ref, "docs/late.txt");
  auto kept = store->GetShareByToken(ctx, promised);
  ASSERT_TRUE(kept) << "the promise is kept on the row made now";
  EXPECT_EQ(store->GetNode(ctx, kept->NodeID)->Path, "/docs/late.txt");

  auto gone = s->Create("gone.txt").value();
  std::string unkept = call(s, "share_create", {{"ref", gone.Ref}})["token"];
  reg->KeepPromisedShares(ctx, *s, *app, storage.ID, gone.Ref, "docs/gone.txt");
  EXPECT_FALSE(store->GetShareByToken(ctx, unkept));
  EXPECT_TRUE(logSays("the document docs/gone.txt is not in the catalogue and could not be added: not on the storage"));
  EXPECT_FALSE(store->GetNodeByPath(ctx, storage.ID, pathkey::Hash(storage.ID, "/docs/gone.txt")));
}

TEST_F(AppLinks, SweepRemovesFoldersOfLinksGone) {
  ScopePtr s = job();
  const std::string live = call(s, "share_create", {{"page_id", "sign"}})["token"];
  const std::string expired = call(s, "share_create", {{"page_id", "sign"}})["token"];
  const std::string deleted = call(s, "share_create", {{"page_id", "sign"}})["token"];
  ASSERT_TRUE(store->RevokeShare(ctx, row({{"token", expired}}).ID));
  ASSERT_TRUE(store->DeleteShare(ctx, row({{"token", deleted}}).ID));
  const fs::path pages = reg->PagesDir("hostcall");
  fs::create_directories(pages / "new-old");
  fs::create_directories(pages / "new-fresh");
  fs::create_directories(pages / "keep-me");
  fs::last_write_time(pages / "new-old", fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));

  EXPECT_EQ(reg->SweepPages(ctx), 3);
  EXPECT_TRUE(fs::exists(pages / live));
  EXPECT_FALSE(fs::exists(pages / expired));
  EXPECT_FALSE(fs::exists(pages / deleted));
  EXPECT_FALSE(fs::exists(pages / "new-old"));
  EXPECT_TRUE(fs::exists(pages / "new-fresh"));
  EXPECT_TRUE(fs::exists(pages / "keep-me"));
  EXPECT_EQ(reg->SweepPages(ctx), 0);
}

TEST_F(AppLinks, OneAppServesAtMostAThousandLinks) {
  ScopePtr s = job();
  const int64_t node = row(call(s, "share_create", nlohmann::json::object())).NodeID;
  for (int64_t i = 1; i < kMaxAppLinks; i++) {
    share::CreateOpts o;
    o.NodeID = node;
    o.PluginID = app->Row.ID;
    o.PageID = "sign";
    ASSERT_TRUE(shares->Create(ctx, o));
  }
  EXPECT_EQ(call(s, "share_create", {{"page_id", "sign"}}),
            hostErrOf("too_large", "this app already has 1000 links that serve; revoke some first"));
}

TEST_F(AppLinks, AdministratorsListAndLiftLocks) {
  auto put = [&](const std::string& rel, std::optional<base::Time> until) {
    model::AppPluginLock l;
    l.StorageID = storage.ID;
    l.Rel = rel;
    l.PathHash = pathkey::Hash(storage.ID, "/" + rel);
    l.PluginID = app->Row.ID;
    l.PluginName = "hostcall";
    l.Until = until;
    l.CreatedAt = base::Now();
    ASSERT_TRUE(store->PutAppPluginLock(ctx, l));
  };
  put("docs/a.txt", std::nullopt);
  put("docs/b.txt", base::Now() - std::chrono::hours(1));
  auto locks = reg->Locks(ctx, 0);
  ASSERT_TRUE(locks);
  ASSERT_EQ(locks->size(), 1u);  // the expired one is left out before any sweep
  EXPECT_EQ((*locks)[0].Rel, "docs/a.txt");
  EXPECT_EQ(reg->Locks(ctx, storage.ID + 1)->size(), 0u);
  EXPECT_EQ(reg->StorageName(ctx, storage.ID), "Files");
  EXPECT_EQ(reg->StorageName(ctx, storage.ID + 1), "");

  EXPECT_FALSE(*reg->Unlock(ctx, storage.ID, "docs/none.txt"));
  EXPECT_FALSE(logSays("lifted by an administrator"));
  EXPECT_TRUE(*reg->Unlock(ctx, storage.ID, "/docs/a.txt/"));
  EXPECT_TRUE(logSays("lock on docs/a.txt lifted by an administrator"));
  EXPECT_FALSE(*reg->Unlock(ctx, storage.ID, "docs/a.txt"));
  EXPECT_TRUE(*reg->Unlock(ctx, storage.ID, "docs/b.txt"));  // an expired lock is lifted too
  EXPECT_EQ(store->ListAppPluginLocks(ctx, 0)->size(), 0u);
}

}  // namespace
}  // namespace tavmo::runtime
