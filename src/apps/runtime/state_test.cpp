// The state and file lock host functions over a catalogue, as a guest
// reaches them (the forwarding guest), and the actor checks they lean on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "access/perm/loader.h"
#include "apps/runtime/guard.h"
#include "apps/runtime/locks.h"
#include "apps/runtime/runtime.h"
#include "apps/runtime/runtime_testkit.h"
#include "base/testdir.h"
#include "base/time.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::runtime {
namespace {

namespace fs = std::filesystem;
using testkit::AppManifest;

std::string envelopeOf(const char* code, const std::string& message) {
  return nlohmann::json({{"error", {{"code", code}, {"message", message}}}}).dump();
}

class AppRows : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    dir_ = base::MakeTestDir("app-rows");
    files_ = dir_ / "files";
    fs::create_directories(files_ / "docs" / "sub");
    for (const char* f : {"docs/a.txt", "docs/b.txt", "a.txt", "docs/sub/c.txt"}) std::ofstream(files_ / f) << f;
    model::Storage st;
    st.Name = "Files";
    st.Driver = "local";
    st.MountPath = "/Files";
    st.SyncMode = "poll";
    st.Enabled = true;
    st.ConfigJSON = nlohmann::json({{"path", files_.string()}}).dump();
    storage_ = store->CreateStorage(ctx, st).value();
    for (const char* role : {"user", "viewer"}) {
      users_[role] = store->CreateUser(ctx, std::string(role) + "@t.test", "!", role, "en", "UTC").value();
    }
    for (const char* name : {"hostcall", "other"}) {
      model::AppPlugin p;
      p.Name = name;
      p.Version = "1.0.0";
      p.Enabled = true;
      apps_[name] = store->CreateAppPlugin(ctx, p).value().ID;
    }
    services_ = std::make_shared<CallServices>();
    services_->Store = store;
    services_->ACL = std::make_shared<acl::Resolver>(store, perm::NewLoader(store));
    services_->Now = [this] { return now_; };

    auto folders = PrepareAppFolder((dir_ / "app-plugins").string());
    ASSERT_TRUE(folders);
    Options opt;
    opt.CacheDir = testkit::SharedCache();
    opt.SpoolDir = folders->Spool;
    opt.Services = services_;
    rt_ = Runtime::New(std::move(opt)).value();
    manifest_ = AppManifest("hostcall", {"state", "files:lock"});
    manifest_.Messages["signing"] = pluginwire::Text{{"en", "Waiting for signatures"}};
    compiled_ = rt_->Compile(ctx, testkit::Guest("hostcall"), "", manifest_, nullptr).value();
    host_ = std::make_shared<AppHost>();
    host_->ID = apps_["hostcall"];
    host_->Name = "hostcall";
    host_->Manifest = manifest_;
    host_->Grants = appmanifest::Grants(manifest_.Perms);
    host_->Log = std::make_shared<pluginlog::Log>();
    folder_ = std::make_shared<testkit::FolderStorage>(files_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    db::sqlstore::StoreTest::TearDown();
  }

  // A scope of an action job (writable) or another call, for the account.
  ScopePtr scopeFor(bool writable, const std::string& role = "user", std::vector<std::string> inputs = {"docs/a.txt"}) {
    ScopeOptions so;
    so.App = host_;
    so.Writable = writable;
    so.StorageID = storage_.ID;
    so.Storage = folder_;
    if (!role.empty()) so.Actor = users_[role];
    ScopePtr s = rt_->NewScope(std::move(so)).value();
    s->StorageName = "Files";
    for (const std::string& in : inputs) s->AddInput(in, 1, "");
    return s;
  }
  std::string call(const ScopePtr& s, const std::string& fn, const nlohmann::json& in) {
    auto out = compiled_->Call(WithScope(ctx, s), fn, in.dump());
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::string();
  }
  std::string hashOf(const std::string& rel) { return pathkey::Hash(storage_.ID, "/" + rel); }
  std::optional<model::AppPluginLock> lockOn(const std::string& rel) {
    return store->GetAppPluginLock(ctx, storage_.ID, hashOf(rel)).value();
  }
  void putLock(const std::string& rel, const std::string& app, std::optional<base::Time> until) {
    model::AppPluginLock l;
    l.StorageID = storage_.ID;
    l.PathHash = hashOf(rel);
    l.Rel = rel;
    l.PluginID = apps_[app];
    l.PluginName = app;
    l.Until = until;
    l.CreatedAt = now_;
    ASSERT_TRUE(store->PutAppPluginLock(ctx, l));
  }

  fs::path dir_, files_;
  model::Storage storage_;
  std::map<std::string, model::User> users_;
  std::map<std::string, int64_t> apps_;
  std::shared_ptr<CallServices> services_;
  RuntimePtr rt_;
  appmanifest::Manifest manifest_;
  CompiledPtr compiled_;
  std::shared_ptr<AppHost> host_;
  std::shared_ptr<testkit::FolderStorage> folder_;
  base::Time now_ = base::Now();
};

TEST_F(AppRows, StateIsKeptPerFileWithinItsLimits) {
  ScopePtr job = scopeFor(true);
  std::string big(65536, 'v');
  struct Case {
    const char* what;
    nlohmann::json in;
    std::string want;
  };
  const std::string ok = R"({"ok":true})";
  std::vector<Case> cases = {
      {"an empty value is a value", {{"ref", "in:0"}, {"key", "k"}, {"value", ""}}, ok},
      {"64 KiB exactly", {{"ref", "in:0"}, {"key", "big"}, {"value", big}}, ok},
      {"one byte more", {{"ref", "in:0"}, {"key", "big"}, {"value", big + "v"}},
       envelopeOf("too_large", "state value over 64 KiB")},
      {"a personal key by id", {{"ref", "in:0"}, {"key", "notes@42"}, {"value", "n"}}, ok},
      {"a key of 255 bytes", {{"ref", "in:0"}, {"key", std::string(255, 'k')}, {"value", "n"}}, ok},
      {"a key of 256 bytes", {{"ref", "in:0"}, {"key", std::string(256, 'k')}, {"value", "n"}},
       envelopeOf("too_large", "state key over 255 bytes")},
      {"never @me", {{"ref", "in:0"}, {"key", "notes@me"}, {"value", "n"}},
       envelopeOf("invalid", "a personal key is written as <key>@<user id> (wire.PersonalState), never @me")},
      {"no key", {{"ref", "in:0"}, {"value", "n"}}, envelopeOf("invalid", "bad json")},
      {"a value of another type", {{"ref", "in:0"}, {"key", "k"}, {"value", 5}}, envelopeOf("invalid", "bad json")},
      {"no such ref", {{"ref", "in:7"}, {"key", "k"}, {"value", "n"}},
       envelopeOf("not_found", "state is kept per storage file; ref is not one")},
  };
  for (const Case& c : cases) EXPECT_EQ(call(job, "state_set", c.in), c.want) << c.what;
  EXPECT_EQ(call(job, "state_get", {{"ref", "in:0"}, {"key", "k"}}), R"({"found":true,"value":""})");
  EXPECT_EQ(nlohmann::json::parse(call(job, "state_get", {{"ref", "in:0"}, {"key", "big"}}))["value"], big);
  EXPECT_EQ(call(job, "state_get", {{"ref", "in:0"}, {"key", "notes@42"}}), R"({"found":true,"value":"n"})");
  // null, or no value at all, deletes.
  EXPECT_EQ(call(job, "state_set", {{"ref", "in:0"}, {"key", "k"}, {"value", nullptr}}), ok);
  EXPECT_EQ(call(job, "state_get", {{"ref", "in:0"}, {"key", "k"}}), R"({"found":false,"value":""})");
  EXPECT_EQ(call(job, "state_set", {{"ref", "in:0"}, {"key", "notes@42"}}), ok);
  EXPECT_EQ(call(job, "state_set", {{"ref", "in:0"}, {"key", "gone"}}), ok);
  EXPECT_EQ(call(job, "state_get", {{"ref", "in:0"}, {"key", "notes@42"}}), R"({"found":false,"value":""})");

  // An output is no storage file; a call that is no job may not write.
  auto made = job->Create("out.txt");
  ASSERT_TRUE(made);
  EXPECT_EQ(call(job, "state_get", {{"ref", made->Ref}, {"key", "k"}}),
            envelopeOf("not_found", "state is kept per storage file; ref is not one"));
  ScopePtr view = scopeFor(false);
  EXPECT_EQ(call(view, "state_set", {{"ref", "in:0"}, {"key", "k"}, {"value", "v"}}),
            envelopeOf("permission_denied", "this call may not write state"));
  view->Page = model::Share{};
  EXPECT_EQ(call(view, "state_set", {{"ref", "in:0"}, {"key", "page"}, {"value", "v"}}), ok);
}

TEST_F(AppRows, StateListsAreBoundedAndHeldToWhatTheCallMaySee) {
  // 5,000 rows on files "docs/f…", then one on "other/x", which a listing
  // reaches only past the 5,000 rows it reads at most.
  for (int i = 0; i < 5000; ++i) {
    std::string rel = "docs/f" + std::to_string(10000 + i);
    ASSERT_TRUE(store->SetAppPluginState(ctx, apps_["hostcall"], storage_.ID, hashOf(rel), rel, "k", "v"));
  }
  ASSERT_TRUE(store->SetAppPluginState(ctx, apps_["hostcall"], storage_.ID, hashOf("other/x"), "other/x", "k", "w"));
  ASSERT_TRUE(store->SetAppPluginState(ctx, apps_["other"], storage_.ID, hashOf("docs/a.txt"), "docs/a.txt", "k", "o"));
  ScopePtr s = scopeFor(false);
  s->System = true;
  auto items = [&](const nlohmann::json& in) { return nlohmann::json::parse(call(s, "state_list", in))["items"]; };
  EXPECT_EQ(items({{"limit", 0}}).size(), 100u);
  EXPECT_EQ(items({{"limit", 1000}}).size(), 100u);
  EXPECT_EQ(items({{"limit", 500}}).size(), 500u);
  EXPECT_EQ(items({{"limit", 1}})[0],
            nlohmann::json({{"path", "Files://docs/f10000"}, {"name", "f10000"}, {"key", "k"}, {"value", "v"}}));
  EXPECT_TRUE(items({{"key", "j"}}).empty());
  // Only other/x is visible to the actor of a call that is not the host's
  // own: it lies past the rows read, so nothing is listed.
  s->System = false;
  services_->Visible = [](const base::Context&, const model::User*, int64_t, std::string_view path) {
    return path.starts_with("other");
  };
  EXPECT_TRUE(items({{"key", " k "}}).empty());
  // Held to docs, a system call sees only what lies there.
  s->System = true;
  s->Root = confine::Root{"Files", "other"};
  EXPECT_TRUE(items({}).empty());
  s->Root = confine::Root{"Files", "docs"};
  EXPECT_EQ(items({{"limit", 3}}).size(), 3u);
}

TEST_F(AppRows, PathsNameFilesTheCallWasHandedOrKeepsStateOn) {
  ScopePtr job = scopeFor(true);
  struct Case {
    const char* path;
    std::string want;
  };
  const std::string handed = envelopeOf(
      "permission_denied", "path is not a file this call was handed: name an input by ref, or a file this app keeps state on");
  std::vector<Case> cases = {
      {"docs/a.txt", R"({"ok":true,"until":null})"},
      {"docs/../docs/a.txt", R"({"ok":true,"until":null})"},
      {"Files://docs/a.txt", R"({"ok":true,"until":null})"},
      {"Other://docs/a.txt", envelopeOf("permission_denied", "path is on another storage than this call")},
      {"/", envelopeOf("invalid", "path names the storage root")},
      {".", envelopeOf("invalid", "path names the storage root")},
      {"", envelopeOf("invalid", "ref or path is required")},
      {"docs/b.txt", handed},
      {"../../a.txt", handed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call(job, "file_lock", {{"path", c.path}, {"ttl_days", -1}}), c.want) << c.path;
  // A file the app keeps state on may be named by path.
  ASSERT_TRUE(store->SetAppPluginState(ctx, apps_["hostcall"], storage_.ID, hashOf("docs/b.txt"), "docs/b.txt", "k", "v"));
  EXPECT_EQ(call(job, "file_lock", {{"path", "docs/b.txt"}, {"ttl_days", -1}}), R"({"ok":true,"until":null})");
  // ../../a.txt names a.txt, which another app's state does not hand over.
  ASSERT_TRUE(store->SetAppPluginState(ctx, apps_["other"], storage_.ID, hashOf("a.txt"), "a.txt", "k", "v"));
  EXPECT_EQ(call(job, "file_lock", {{"path", "../../a.txt"}, {"ttl_days", -1}}), handed);
}

TEST_F(AppRows, LocksAreTakenRenewedAndLiftedByTheApp) {
  ScopePtr job = scopeFor(true, "user", {"docs/a.txt", "docs/b.txt", "docs/sub"});
  auto lockIt = [&](nlohmann::json in) {
    in["ref"] = in.value("ref", "in:0");
    return nlohmann::json::parse(call(job, "file_lock", in), nullptr, false);
  };
  struct Case {
    int ttl;
    std::optional<base::Duration> until;
  };
  for (const Case& c : std::vector<Case>{{0, std::chrono::hours(24 * 30)}, {365, std::chrono::hours(24 * 365)},
                                         {1, std::chrono::hours(24)}, {-1, std::nullopt}}) {
    nlohmann::json a = lockIt({{"ttl_days", c.ttl}});
    ASSERT_EQ(a["ok"], true) << a;
    auto l = lockOn("docs/a.txt");
    ASSERT_TRUE(l);
    if (c.until) {
      ASSERT_TRUE(l->Until);
      base::Time want = std::chrono::floor<std::chrono::seconds>(now_) + *c.until;
      EXPECT_EQ(*l->Until, want) << c.ttl;
      EXPECT_EQ(a["until"], base::FormatRFC3339Nano(want));
    } else {
      EXPECT_FALSE(l->Until);
      EXPECT_TRUE(a["until"].is_null());
    }
    EXPECT_EQ(l->PluginName, "hostcall");
    EXPECT_EQ(l->CreatedBy, users_["user"].ID);
  }
  for (int ttl : {366, -2})
    EXPECT_EQ(lockIt({{"ttl_days", ttl}}).dump(), envelopeOf("invalid", "ttl_days must be -1 (until lifted) or 0..365"));

  lockIt({{"reason", "  " + std::string(300, 'r') + "  "}});
  EXPECT_EQ(lockOn("docs/a.txt")->Reason, std::string(190, 'r') + "…");
  lockIt({{"reason_key", "signing"}, {"reason_args", {{"who", "Ana"}}}});
  EXPECT_EQ(lockOn("docs/a.txt")->Reason, R"(msg:signing {"who":"Ana"})");
  EXPECT_EQ(lockIt({{"reason", "r"}, {"reason_key", "nope"}}).dump(),
            envelopeOf("invalid", "reason_key: the manifest declares no message nope"));
  nlohmann::json nine = nlohmann::json::object();
  for (int i = 0; i < 9; ++i) nine["a" + std::to_string(i)] = "x";
  EXPECT_EQ(lockIt({{"reason_key", "signing"}, {"reason_args", nine}}).dump(),
            envelopeOf("invalid", "reason_args: at most 8"));
  nlohmann::json wide = {{"a", std::string(180, 'w')}};
  EXPECT_EQ(lockIt({{"reason_key", "signing"}, {"reason_args", wide}}).dump(),
            envelopeOf("too_large", "reason_key and reason_args take more than 190 bytes"));
  EXPECT_EQ(lockIt({{"ref", "in:2"}}).dump(), envelopeOf("invalid", "locks are for files, not folders"));

  // Another app's live lock holds: the person has no editor rights on a
  // locked file, and a job without one finds it taken. Its expired lock
  // is replaced, but only that app may lift its lock.
  putLock("docs/b.txt", "other", now_ + std::chrono::hours(1));
  EXPECT_EQ(lockIt({{"ref", "in:1"}}).dump(),
            envelopeOf("permission_denied", "a lock needs editor on the file for the person this job runs for: docs/b.txt"));
  ScopePtr noone = scopeFor(true, "", {"docs/a.txt", "docs/b.txt"});
  EXPECT_EQ(call(noone, "file_lock", {{"ref", "in:1"}}), envelopeOf("busy", "already locked by app other"));
  putLock("docs/b.txt", "other", now_ - std::chrono::seconds(1));
  EXPECT_EQ(call(job, "file_unlock", {{"ref", "in:1"}}),
            envelopeOf("permission_denied", "locked by app other, not by this one"));
  EXPECT_EQ(lockIt({{"ref", "in:1"}, {"ttl_days", -1}})["ok"], true);
  EXPECT_EQ(lockOn("docs/b.txt")->PluginName, "hostcall");

  EXPECT_EQ(call(job, "file_unlock", {{"ref", "in:1"}}), R"({"ok":true,"was_locked":true})");
  EXPECT_FALSE(lockOn("docs/b.txt"));
  EXPECT_EQ(call(job, "file_unlock", {{"ref", "in:1"}}), R"({"ok":true,"was_locked":false})");
  EXPECT_EQ(call(job, "file_unlock", {{"path", "docs/sub/c.txt"}}),
            envelopeOf("permission_denied",
                       "path is not a file this call was handed: name an input by ref, or a file this app keeps state on"));

  // What the app's log says.
  std::vector<std::string> texts;
  for (const auto& l : host_->Log->After(0).Lines) texts.push_back(l.Msg);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "locked docs/a.txt until it is lifted"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "unlocked docs/b.txt"), texts.end());
}

TEST_F(AppRows, LocksNeedAJobAnEditorAndWaitForOutputs) {
  ScopePtr view = scopeFor(false);
  EXPECT_EQ(call(view, "file_lock", {{"ref", "in:0"}}),
            envelopeOf("permission_denied", "locks are taken from action jobs only"));
  EXPECT_EQ(call(view, "file_unlock", {{"ref", "in:0"}}),
            envelopeOf("permission_denied", "locks are lifted from action jobs only"));
  ScopePtr viewer = scopeFor(true, "viewer");
  EXPECT_EQ(call(viewer, "file_lock", {{"ref", "in:0"}}),
            envelopeOf("permission_denied", "a lock needs editor on the file for the person this job runs for: docs/a.txt"));
  EXPECT_FALSE(lockOn("docs/a.txt"));
  // Without a person, a job may lock its inputs.
  ScopePtr system = scopeFor(true, "");
  EXPECT_EQ(call(system, "file_lock", {{"ref", "in:0"}, {"ttl_days", -1}}), R"({"ok":true,"until":null})");
  ASSERT_TRUE(lockOn("docs/a.txt"));
  EXPECT_FALSE(lockOn("docs/a.txt")->CreatedBy);

  // A lock on an output not written yet is promised, nothing stored.
  ScopePtr job = scopeFor(true);
  auto made = job->Create("signed.pdf");
  ASSERT_TRUE(made);
  nlohmann::json promised = nlohmann::json::parse(call(job, "file_lock", {{"ref", made->Ref}, {"ttl_days", 1}}));
  EXPECT_EQ(promised["promised"], true);
  EXPECT_EQ(promised["until"],
            base::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(now_) + std::chrono::hours(24)));
  ASSERT_EQ(job->PromisedLocks().count(made->Ref), 1u);
  EXPECT_EQ(store->ListAppPluginLocks(ctx, storage_.ID).value().size(), 1u);
}

TEST_F(AppRows, ActorChecksLookPastTheAppsOwnLock) {
  putLock("docs/a.txt", "hostcall", std::nullopt);
  const CallServices& s = *services_;
  const model::User* user = &users_["user"];
  const model::User* viewer = &users_["viewer"];
  EXPECT_TRUE(ActorHoldsEditor(s, ctx, user, storage_.ID, "/docs/a.txt/", apps_["hostcall"]));
  EXPECT_FALSE(ActorHoldsEditor(s, ctx, user, storage_.ID, "docs/a.txt", apps_["other"]));
  EXPECT_TRUE(ActorHoldsEditor(s, ctx, user, storage_.ID, "docs/b.txt", apps_["other"]));
  EXPECT_FALSE(ActorHoldsEditor(s, ctx, viewer, storage_.ID, "docs/b.txt", apps_["hostcall"]));
  EXPECT_FALSE(ActorHoldsEditor(s, ctx, viewer, storage_.ID, "docs/a.txt", apps_["hostcall"]));
  model::User nobody;
  EXPECT_FALSE(ActorHoldsEditor(s, ctx, &nobody, storage_.ID, "docs/b.txt", apps_["hostcall"]));
  EXPECT_FALSE(ActorHoldsEditor(s, ctx, user, 9999, "docs/b.txt", apps_["hostcall"]));
  EXPECT_TRUE(ActorMayDownload(s, ctx, viewer, storage_.ID, "/docs/a.txt"));
  EXPECT_FALSE(ActorMayDownload(s, ctx, &nobody, storage_.ID, "docs/a.txt"));
  EXPECT_FALSE(ActorMayDownload(s, ctx, user, 9999, "docs/a.txt"));
}

TEST_F(AppRows, TheSweeperTakesOnlyEndedLocks) {
  putLock("docs/a.txt", "hostcall", now_ - std::chrono::seconds(1));
  putLock("docs/b.txt", "hostcall", now_ + std::chrono::hours(1));
  putLock("a.txt", "other", std::nullopt);
  auto n = SweepLocks(ctx, *store, now_);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(lockOn("docs/a.txt"));
  EXPECT_TRUE(lockOn("docs/b.txt"));
  EXPECT_TRUE(lockOn("a.txt"));
}

}  // namespace
}  // namespace tavmo::runtime
