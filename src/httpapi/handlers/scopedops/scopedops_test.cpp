// The scoped core over a real catalogue and two local storages on real
// folders, as a signed-in caller whose levels and denied keys each test sets.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "access/perm/loader.h"
#include "backends/storage/drivers/local/local.h"
#include "catalogue/share/share.h"
#include "content/filebody/filebody.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "catalogue/db/store.h"
#include "content/zipstream/zipstream.h"
#include "files/callerfs/callerfs.h"
#include "kit/leafname/leafname.h"
#include "kit/pathkey/pathkey.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"
#include "signin/confine/confine.h"
#include "httpapi/handlers/fm/fm_testkit.h"
#include "httpapi/handlers/scopedops/scopedops.h"

namespace tavmo::handlers::scopedops {
namespace {

namespace fs = std::filesystem;

class ScopedOpsTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (const char* name : {"docs", "other"}) {
      fs::create_directories(dir_ + "/" + name);
      auto st = MakeStorage(name);
      auto d = std::make_shared<storage::local::Driver>();
      ASSERT_TRUE(d->Init(ctx, storage::Config{{"path", dir_ + "/" + name}}));
      drivers[st.ID] = d;
      ids[name] = st.ID;
    }
    acl = std::make_shared<fm::test::TableACL>();
    acl->levels = {{"docs", {2, true}}, {"other", {2, true}}};
    core = std::make_shared<AIOps>(store, [this](int64_t id) -> base::Result<storage::DriverPtr> {
      auto it = drivers.find(id);
      if (it == drivers.end()) return base::Fail(storage::ErrNotFound);
      return it->second;
    }, "https://files.test");
    core->AttachACL(acl);
    // Whole files are written through the caller's file system over the
    // same catalogue and storages (its rights are the catalogue's own).
    auto layer = std::make_shared<callerfs::Services>();
    layer->Store = store;
    layer->ACL = std::make_shared<acl::Resolver>(store, perm::NewLoader(store));
    layer->Resolver = [this](int64_t id) -> base::Result<storage::DriverPtr> {
      auto it = drivers.find(id);
      if (it == drivers.end()) return base::Fail(storage::ErrNotFound);
      return it->second;
    };
    layer->Body = std::make_shared<filebody::Resolver>(store, nullptr);
    layer->SpoolDir = dir_;
    ASSERT_TRUE(callerfs::Prepare(*layer, "scopedops_test", int64_t{1} << 30));
    core->AttachLayer(layer);
    model::User u;
    u.ID = 7;
    u.Role = "user";
    caller = auth::WithUser(ctx, u);
  }
  void Put(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel) << data;
  }
  std::string Read(const std::string& rel) {
    std::ifstream in(dir_ + "/" + rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Row(const std::string& storage, const std::string& path) {
    auto n = store->GetNodeByPath(ctx, ids[storage], pathkey::Hash(ids[storage], path));
    return n.has_value();
  }
  base::Context Confined(const std::string& root) {
    auto tok = std::make_shared<model::APIToken>();
    tok->ID = 3;
    tok->UserID = 7;
    tok->Scopes = "read,write,root:" + root;
    return auth::WithToken(caller, tok);
  }

  std::map<int64_t, storage::DriverPtr> drivers;
  std::map<std::string, int64_t> ids;
  std::shared_ptr<fm::test::TableACL> acl;
  std::shared_ptr<AIOps> core;
  base::Context caller;
};

TEST_F(ScopedOpsTest, PathsResolveToAStorageAndAPathOrAWordedRefusal) {
  struct want {
    std::string path, storage, rel, error;
  } cases[] = {
      {"docs://", "docs", "", ""},
      {"", "docs", "", ""},
      {"/", "docs", "", ""},
      {"other://a/b/", "other", "a/b", ""},
      {"Docs://a", "", "", "unknown storage: Docs"},
      {"docs://a/../b", "", "", "bad path"},
      {"docs://a/. ..", "", "", "bad path"},
      {"docs://.tavmo-trash/x", "", "", "storage: not found: docs://.tavmo-trash/x"},
  };
  for (const auto& c : cases) {
    auto r = core->resolveStorage(caller, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_EQ(r->storage.Name, c.storage) << c.path;
      EXPECT_EQ(r->rel, c.rel) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.error) << c.path;
    }
  }
  acl->levels["other"] = {0, false};
  auto hidden = core->resolveStorage(caller, "other://x");
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(base::Is(hidden.error(), kErrAccessDenied));
  EXPECT_EQ(hidden.error().message(), "access denied: no permission for other://x");

  // A confined caller: bare paths live under the root, the rest is refused
  // naming the root twice.
  base::Context conf = Confined("docs://team");
  auto inside = core->resolveStorage(conf, "sub/f.txt");
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(inside->rel, "team/sub/f.txt");
  EXPECT_EQ(core->resolveStorage(conf, "")->rel, "team");
  for (const char* outside : {"other://team/x", "docs://elsewhere"}) {
    auto r = core->resolveStorage(conf, outside);
    ASSERT_FALSE(r) << outside;
    EXPECT_TRUE(base::Is(r.error(), confine::ErrOutsideRoot));
    EXPECT_EQ(r.error().message(), base::Quote(outside) +
                                       " is outside your confined root docs://team - use a bare relative path (e.g. "
                                       "\"sub/file.txt\") or a path under docs://team (call file_root to see your root)");
  }
  auto info = core->RootInfo(conf);
  EXPECT_TRUE(info.confined);
  EXPECT_EQ(info.storages, std::vector<std::string>{"docs"});
}

TEST_F(ScopedOpsTest, PermissionRefusalsNameTheKeyOnlyWhenTheLevelSuffices) {
  auto st = core->resolveStorage(caller, "docs://")->storage;
  acl->denied = {"files.delete"};
  auto named = core->can(caller, st, "a.txt", "files.delete");
  ASSERT_FALSE(named);
  EXPECT_TRUE(base::Is(named.error(), kErrAccessDenied));
  EXPECT_EQ(named.error().message(), "access denied: your account lacks the files.delete permission");
  acl->levels["docs"] = {1, true};
  auto plain = core->can(caller, st, "a.txt", "files.delete");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "access denied: insufficient permission");
  EXPECT_TRUE(core->can(caller, st, "a.txt", "files.download"));
  // Without a resolver every check passes.
  AIOps open(store, [this](int64_t id) -> base::Result<storage::DriverPtr> { return drivers[id]; }, "");
  EXPECT_TRUE(open.can(caller, st, "a.txt", "files.delete"));
}

TEST_F(ScopedOpsTest, WritesCheckTheirRightsAndLandInStorageAndCatalogue) {
  auto e = core->Write(caller, "docs://notes/a.txt", "hello");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->path, "docs://notes/a.txt");
  EXPECT_EQ(e->size, 5);
  EXPECT_EQ(e->mime.rfind("text/plain", 0), 0u) << e->mime;
  EXPECT_EQ(Read("docs/notes/a.txt"), "hello");
  EXPECT_TRUE(Row("docs", "/notes/a.txt"));

  // A replacement, and a new name that the naming rules refuse (the
  // rights of each are the caller's file system's; tests/door_writes_test
  // signs in with a role that lacks them).
  EXPECT_TRUE(core->Write(caller, "docs://notes/a.txt", "again"));
  EXPECT_EQ(Read("docs/notes/a.txt"), "again");
  auto badName = core->Write(caller, "docs://notes/bad\x01name", "x");
  ASSERT_FALSE(badName);
  EXPECT_TRUE(leafname::IsNotAllowed(badName.error())) << badName.error().message();

  // A write bound to another storage fails before anything else.
  base::StringReader r{"x"};
  auto bound = core->WriteStreamOn(caller, ids["other"], "docs://notes/c.txt", r, 1);
  ASSERT_FALSE(bound);
  EXPECT_TRUE(base::Is(bound.error(), kErrWrongTicketStorage));
  EXPECT_FALSE(fs::exists(dir_ + "/docs/notes/c.txt"));

  auto empty = core->Write(caller, "docs://empty.bin", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->mime, "");
  auto folder = core->Write(caller, "docs://notes", "x");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(base::Is(folder.error(), storage::ErrKindMismatch)) << folder.error().message();
}

TEST_F(ScopedOpsTest, FoldersDeletesAndListings) {
  acl->denied = {"files.create"};
  EXPECT_FALSE(core->Mkdir(caller, "docs://a/b"));
  acl->denied.clear();
  ASSERT_TRUE(core->Mkdir(caller, "docs://a"));
  auto b = core->Mkdir(caller, "docs://a/b");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->type, "dir");
  EXPECT_TRUE(fs::is_directory(dir_ + "/docs/a/b"));
  EXPECT_TRUE(Row("docs", "/a/b"));

  Put("docs/a/small.txt", "1");
  Put("docs/a/large.txt", std::string(100, 'x'));
  auto bySize = core->ListSorted(caller, "docs://a", "size", true);
  ASSERT_TRUE(bySize) << bySize.error().message();
  std::vector<std::string> names;
  for (const auto& e : *bySize) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "large.txt", "small.txt"}));

  // A file the storage no longer shows but the catalogue keeps
  // unavailable is listed, marked.
  auto a = store->GetNodeByPath(ctx, ids["docs"], pathkey::Hash(ids["docs"], "/a"));
  ASSERT_TRUE(a);
  auto gone = MakeNode(ids["docs"], "/a/gone.txt", "file", a->ID);
  Exec("UPDATE nodes SET unavailable_reason = 'timeout', unavailable_at = CURRENT_TIMESTAMP WHERE id = ?", gone.ID);
  auto listed = core->List(caller, "docs://a");
  ASSERT_TRUE(listed);
  bool marked = false;
  for (const auto& e : *listed) marked = marked || (e.name == "gone.txt" && e.unavailable && e.last_modified == 0);
  EXPECT_TRUE(marked);

  // Deleting moves into the trash and takes the rows along.
  ASSERT_TRUE(core->Delete(caller, "docs://a/small.txt"));
  EXPECT_FALSE(fs::exists(dir_ + "/docs/a/small.txt"));
  EXPECT_FALSE(Row("docs", "/a/small.txt"));
  bool trashed = false;
  for (const auto& f : fs::directory_iterator(dir_ + "/docs/.tavmo-trash")) {
    trashed = trashed || f.path().filename().string().ends_with("small.txt");
  }
  EXPECT_TRUE(trashed);
  // Deleting what is already gone succeeds.
  EXPECT_TRUE(core->Delete(caller, "docs://a/never.txt"));
}

TEST_F(ScopedOpsTest, ReadingRefusesWithoutTheDownloadRightAndCapsInlineReads) {
  core->AttachBody(std::make_shared<filebody::Resolver>(store, nullptr));
  Put("docs/r.txt", "read me");
  auto bytes = core->ReadBytes(caller, "docs://r.txt");
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(bytes->data, "read me");
  Put("docs/big.bin", std::string(9 << 20, 'b'));
  auto big = core->ReadBytes(caller, "docs://big.bin");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "file too large for inline read (9437184 bytes > 8388608); use the download endpoint");
  Put("docs/exact.bin", std::string(8 << 20, 'e'));
  EXPECT_TRUE(core->ReadBytes(caller, "docs://exact.bin"));
  acl->denied = {"files.download"};
  fs::create_directories(dir_ + "/docs/d");
  auto dir = core->Read(caller, "docs://d");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(base::Is(dir.error(), kErrAccessDenied));
  acl->denied.clear();
  EXPECT_EQ(core->Read(caller, "docs://d").error().message(), "is a directory");
}

TEST_F(ScopedOpsTest, MovesRenameInPlaceTakeFreeNamesAndCrossStorages) {
  Put("docs/a.txt", "A");
  Put("docs/b.txt", "B");
  // Renaming needs files.rename only.
  acl->denied = {"files.move"};
  auto renamed = core->Move(caller, "docs://a.txt", "docs://c.txt");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->path, "docs://c.txt");
  EXPECT_EQ(renamed->size, 1);
  EXPECT_EQ(Read("docs/c.txt"), "A");
  // Moving into a folder needs files.move.
  fs::create_directories(dir_ + "/docs/in");
  auto refused = core->Move(caller, "docs://c.txt", "docs://in/c.txt");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kErrAccessDenied));
  acl->denied.clear();
  // A taken name gets a "-copy" name beside it.
  auto onto = core->Move(caller, "docs://c.txt", "docs://b.txt");
  ASSERT_TRUE(onto) << onto.error().message();
  EXPECT_EQ(onto->path, "docs://b-copy.txt");
  EXPECT_EQ(Read("docs/b.txt"), "B");
  EXPECT_EQ(Read("docs/b-copy.txt"), "A");
  // A bad new name is refused; keeping an odd old name is not.
  EXPECT_FALSE(core->Move(caller, "docs://b-copy.txt", "docs://in/x\x02y"));

  // Between storages: copied, then the source deleted.
  Put("docs/tree/one.txt", "1");
  Put("docs/tree/sub/two.txt", "22");
  auto across = core->Move(caller, "docs://tree", "other://tree");
  ASSERT_TRUE(across) << across.error().message();
  EXPECT_EQ(across->path, "other://tree");
  EXPECT_FALSE(across->source_kept);
  EXPECT_EQ(Read("other/tree/sub/two.txt"), "22");
  EXPECT_FALSE(fs::exists(dir_ + "/docs/tree"));
  EXPECT_TRUE(Row("other", "/tree/one.txt"));

  // A link the copy cannot carry (a broken one) keeps the whole source.
  Put("docs/linked/f.txt", "f");
  fs::create_symlink("nowhere.txt", dir_ + "/docs/linked/l");
  auto kept = core->Move(caller, "docs://linked", "other://linked");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_TRUE(kept->source_kept);
  ASSERT_EQ(kept->left_behind.size(), 1u);
  EXPECT_EQ(kept->left_behind[0].path, "docs://linked/l");
  EXPECT_TRUE(fs::exists(dir_ + "/docs/linked/f.txt"));
  EXPECT_EQ(Read("other/linked/f.txt"), "f");
}

TEST_F(ScopedOpsTest, ShareLinksAreMadeForCataloguedEntriesAndRevokedByTheirCreator) {
  EXPECT_EQ(core->CreateShare(caller, "docs://notes.txt", false, 0, 0).error().message(),
            "sharing is not enabled on this server");
  core->AttachShares(std::make_shared<share::Service>(store));
  auto me = store->CreateUser(ctx, "me@share.test", "x", "user", "", "");
  auto them = store->CreateUser(ctx, "them@share.test", "x", "user", "", "");
  ASSERT_TRUE(me && them);
  base::Context mine = auth::WithUser(ctx, *me);
  Put("docs/notes.txt", "some notes");
  auto early = core->CreateShare(caller, "docs://notes.txt", false, 0, 0);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(),
            "not indexed yet: docs://notes.txt - write or list it first so tavmo caches the entry");
  EXPECT_EQ(core->CreateShare(caller, "docs://", false, 0, 0).error().message(),
            "share target path required (cannot share a storage root)");
  ASSERT_TRUE(core->Write(caller, "docs://notes.txt", "some notes"));
  auto link = core->CreateShare(mine, "docs://notes.txt", true, 7, 3);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->url, "https://files.test/s/" + link->token);
  EXPECT_EQ(link->path, "docs://notes.txt");
  EXPECT_TRUE(link->has_pin);
  EXPECT_EQ(link->pin.size(), 8u);
  EXPECT_EQ(link->max_downloads, 3);
  ASSERT_TRUE(link->expires_at);
  EXPECT_GT(*link->expires_at, base::Now() + std::chrono::hours(24 * 7 - 1));
  EXPECT_TRUE(link->download_command);

  // Without the share right the refusal names the key.
  acl->denied = {"share.links"};
  auto refused = core->CreateShare(mine, "docs://notes.txt", false, 0, 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kErrAccessDenied)) << refused.error().message();
  acl->denied.clear();

  // Someone else's link, and an unknown token, read as not found or not theirs.
  auto notMine = core->RevokeShare(auth::WithUser(ctx, *them), link->token);
  ASSERT_FALSE(notMine);
  EXPECT_EQ(notMine.error().message(), "forbidden: not your share");
  EXPECT_EQ(core->RevokeShare(mine, "no-such-token").error().message(), "share not found");
  EXPECT_TRUE(core->RevokeShare(mine, link->token));
}

// The archive service as these tests need it: the member-path rule, a
// namer over it, and "zips" that are manifests of lines "name<TAB>content"
// after a first line "MANIFEST" (a name ending in "/" is a folder).
class testArchiveKit final : public AIArchiveKit {
 public:
  limits lim;
  limits Limits(const base::Context&) const override { return lim; }
  base::Result<std::string> CleanMemberPath(std::string_view name) const override {
    if (name.empty()) return base::Fail("empty entry name");
    std::string n(name);
    for (char& c : n) {
      if (c == '\\') c = '/';
    }
    if (n.starts_with("./")) n = n.substr(2);
    n = n.substr(std::min(n.size(), n.find_first_not_of('/')));
    if (n.empty()) return base::Fail("empty after sanitize");
    if (n.size() > 1 && n[1] == ':' && std::isalpha(static_cast<unsigned char>(n[0]))) {
      return base::Fail("absolute path: " + base::Quote(name));
    }
    for (const auto& seg : base::Split(n, "/")) {
      if (seg == "..") return base::Fail("parent traversal: " + base::Quote(name));
    }
    std::string clean = base::CleanPath("/" + n).substr(1);
    if (clean.empty()) return base::Fail("clean rejected: " + base::Quote(name));
    return clean;
  }
  std::unique_ptr<AIMemberNamer> NewNamer() const override { return std::make_unique<namer>(*this); }
  base::Result<std::unique_ptr<AIZipArchive>> OpenZip(const base::Context&, const std::string& file) const override {
    auto text = TRY(base::ReadFile(file));
    if (!text.starts_with("MANIFEST\n")) return base::Fail("zip: not a valid zip file");
    auto a = std::make_unique<archive>();
    for (const auto& line : base::Split(text.substr(9), "\n")) {
      if (line.empty()) continue;
      size_t tab = line.find('\t');
      a->members.push_back({line.substr(0, tab), line.substr(0, tab), static_cast<int64_t>(line.size() - tab - 1)});
      a->data.push_back(line.substr(tab + 1));
    }
    return std::unique_ptr<AIZipArchive>(std::move(a));
  }

 private:
  struct namer final : AIMemberNamer {
    explicit namer(const testArchiveKit& k) : kit(k) {}
    base::Result<named> name(std::string_view path) override {
      std::string clean = TRY(kit.CleanMemberPath(path));
      if (auto it = given.find(clean); it != given.end()) return named{it->second, true};
      return named{given[clean] = zipstream::Dedupe(used, clean), false};
    }
    const testArchiveKit& kit;
    std::map<std::string, std::string> given;
    std::set<std::string> used;
  };
  struct archive final : AIZipArchive {
    std::vector<member> members;
    std::vector<std::string> data;
    const std::vector<member>& Members() const override { return members; }
    struct body final : base::ReadCloser {
      explicit body(std::string s) : r(std::move(s)) {}
      base::Result<size_t> Read(char* buf, size_t n) override { return r.Read(buf, n); }
      base::Status Close() override { return base::Ok(); }
      base::StringReader r;
    };
    base::Result<std::unique_ptr<base::ReadCloser>> Open(const base::Context&, size_t i) override {
      return std::unique_ptr<base::ReadCloser>(std::make_unique<body>(data[i]));
    }
  };
};


TEST_F(ScopedOpsTest, ZipPacksFilesAndFoldersOfOneStorageIntoANewArchive) {
  if (base::CommandOutput("command -v unzip").empty()) GTEST_SKIP() << "unzip is not installed";
  core->AttachBody(std::make_shared<filebody::Resolver>(store, nullptr));
  EXPECT_TRUE(base::Is(core->Zip(caller, {"docs://a"}, "docs://a.zip").error(), kErrNoArchives));
  core->AttachArchives(std::make_shared<testArchiveKit>());
  Put("docs/photos/a.jpg", "jpeg bytes");
  Put("docs/photos/sub/b.txt", "bee");
  fs::create_directories(dir_ + "/docs/photos/empty");
  fs::create_directories(dir_ + "/docs/photos/.tavmo-trash");
  Put("docs/notes.txt", "notes");
  Put("docs/more/notes.txt", "other notes");
  Put("other/x.txt", "x");

  // The member rule reads real access sets; this caller has none, so the
  // packing runs without access control here and the refusal below with it.
  core->AttachACL(nullptr);
  auto e = core->Zip(caller, {"docs://photos", "docs://notes.txt", "docs://more/notes.txt"}, "docs://out/pack.zip");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->path, "docs://out/pack.zip");
  EXPECT_EQ(e->type, "file");
  EXPECT_EQ(e->mime, "application/zip");
  EXPECT_EQ(e->size, static_cast<int64_t>(fs::file_size(dir_ + "/docs/out/pack.zip")));
  EXPECT_TRUE(Row("docs", "/out/pack.zip"));
  std::string zip = "'" + dir_ + "/docs/out/pack.zip'";
  EXPECT_NE(base::CommandOutput("unzip -tq " + zip).find("No errors detected"), std::string::npos) << base::CommandOutput("unzip -t " + zip);
  // The second notes.txt was already named: left out. The reserved folder
  // is not packed; the empty one is a folder entry.
  auto names = base::Split(base::TrimRight(base::CommandOutput("unzip -Z1 " + zip), "\n"), "\n");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"photos/a.jpg", "photos/empty/", "photos/sub/b.txt", "notes.txt"}));
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(base::CommandOutput("unzip -p " + zip + " notes.txt"), "notes");

  struct refusal {
    std::vector<std::string> sources;
    std::string dest, error;
  } refusals[] = {
      {{}, "docs://x.zip", "at least one source path required"},
      {{"docs://notes.txt"}, "docs://", "dest path required"},
      {{"docs://"}, "docs://x.zip", "source path required (cannot zip a storage root)"},
      {{"other://x.txt"}, "docs://x.zip", "zip sources must be on the same storage as dest"},
      {{"docs://notes.txt", "docs://missing.txt"}, "docs://x.zip", ""},
  };
  for (const auto& r : refusals) {
    auto got = core->Zip(caller, r.sources, r.dest);
    ASSERT_FALSE(got) << r.dest;
    if (!r.error.empty()) {
      EXPECT_EQ(got.error().message(), r.error);
    }
  }
  // A failed zip leaves nothing behind.
  EXPECT_FALSE(fs::exists(dir_ + "/docs/x.zip"));

  core->AttachACL(acl);
  acl->denied = {"files.download"};
  auto denied = core->Zip(caller, {"docs://notes.txt"}, "docs://y.zip");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(base::Is(denied.error(), kErrAccessDenied));
  EXPECT_NE(denied.error().message().find("docs://notes.txt"), std::string::npos) << denied.error().message();
  EXPECT_FALSE(fs::exists(dir_ + "/docs/y.zip"));
}

TEST_F(ScopedOpsTest, UnzipExtractsMemberByMemberAndReportsWhatItLeftOut) {
  core->AttachBody(std::make_shared<filebody::Resolver>(store, nullptr));
  Put("docs/in.zip", "MANIFEST\n");
  EXPECT_TRUE(base::Is(*core->Unzip(caller, "docs://in.zip", "docs://out").err, kErrNoArchives));
  auto kit = std::make_shared<testArchiveKit>();
  core->AttachArchives(kit);
  Put("docs/in.zip",
      "MANIFEST\na.txt\tA\ndir/\t\ndir/b.txt\tB\n../evil.txt\tX\nbad\x01name.txt\tY\n./\t\n");
  auto r = core->Unzip(caller, "docs://in.zip", "docs://out");
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.extracted, 2);
  EXPECT_EQ(r.refused, 0);
  ASSERT_EQ(r.skipped.List.size(), 3u);
  EXPECT_EQ(r.skipped.List[0].Name, "../evil.txt");
  EXPECT_EQ(r.skipped.List[0].Reason, "unsafe_path");
  EXPECT_EQ(r.skipped.List[1].Reason, "name_not_allowed");
  EXPECT_EQ(r.skipped.List[2].Reason, "unsafe_path");
  EXPECT_EQ(Read("docs/out/a.txt"), "A");
  EXPECT_EQ(Read("docs/out/dir/b.txt"), "B");
  EXPECT_FALSE(fs::exists(dir_ + "/docs/evil.txt"));
  EXPECT_TRUE(Row("docs", "/out/dir/b.txt"));
  EXPECT_TRUE(Row("docs", "/out/dir"));

  // 150 refused names: 100 listed, 50 counted.
  std::string many = "MANIFEST\n";
  for (int i = 0; i < 150; i++) many += "../m" + std::to_string(i) + "\tz\n";
  Put("docs/many.zip", many);
  auto lots = core->Unzip(caller, "docs://many.zip", "docs://");
  ASSERT_FALSE(lots.err);
  EXPECT_EQ(lots.skipped.List.size(), 100u);
  EXPECT_EQ(lots.skipped.More, 50);
  EXPECT_EQ(lots.extracted, 0);

  // Every file member locked by an app: the extraction fails as a whole.
  acl->locks["locked/a.txt"].PluginName = "app";
  acl->locks["locked/dir/b.txt"].PluginName = "app";
  auto locked = core->Unzip(caller, "docs://in.zip", "docs://locked");
  ASSERT_TRUE(locked.err);
  EXPECT_TRUE(base::Is(*locked.err, kErrNothingPreserved));
  EXPECT_EQ(locked.refused, 2);
  EXPECT_FALSE(fs::exists(dir_ + "/docs/locked/a.txt"));
  acl->locks.clear();

  // The policy's limits hold before anything is written.
  kit->lim.MaxEntries = 1;
  auto big = core->Unzip(caller, "docs://in.zip", "docs://big");
  ASSERT_TRUE(big.err);
  EXPECT_TRUE(base::Is(*big.err, kErrExtractionLimit)) << big.err->message();
  kit->lim = {};
  kit->lim.MaxExpandedBytes = 2;
  EXPECT_TRUE(base::Is(*core->Unzip(caller, "docs://in.zip", "docs://big").err, kErrExtractionLimit));
  EXPECT_FALSE(fs::exists(dir_ + "/docs/big"));
  kit->lim = {};

  Put("docs/plain.txt", "not an archive");
  struct refusal {
    std::string src, dest, error;
  } refusals[] = {
      {"docs://", "docs://out", "src path required"},
      {"docs://in.zip", "other://out", "unzip dest must be on the same storage as src"},
      {"docs://plain.txt", "docs://out", "not a zip: zip: not a valid zip file"},
  };
  for (const auto& c : refusals) {
    auto got = core->Unzip(caller, c.src, c.dest);
    ASSERT_TRUE(got.err) << c.src;
    EXPECT_EQ(got.err->message(), c.error);
    EXPECT_EQ(got.extracted, 0);
  }
}

TEST(UploadTicketStore, TicketsAreClaimedOnceReleasedConsumedAndExpire) {
  base::Time now = base::Now();
  UploadTicketStore s;
  s.Now = [&] { return now; };
  UploadTicket t;
  t.ExpiresAt = now + std::chrono::minutes(30);
  auto text = s.mint(t);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 32u);
  ASSERT_TRUE(s.claim(*text));
  EXPECT_TRUE(base::Is(s.claim(*text).error(), kit::kErrTicketInUse));
  s.release(*text);
  ASSERT_TRUE(s.claim(*text));
  // A claim older than two hours no longer holds the ticket... but by then
  // this one has expired and is dropped.
  now += std::chrono::minutes(31);
  EXPECT_TRUE(base::Is(s.claim(*text).error(), kit::kErrTicketExpired));
  EXPECT_TRUE(base::Is(s.claim(*text).error(), kit::kErrUnknownTicket));

  t.ExpiresAt = now + std::chrono::hours(3);
  auto held = s.mint(t);
  ASSERT_TRUE(s.claim(*held));
  now += std::chrono::hours(2) + std::chrono::seconds(1);
  EXPECT_TRUE(s.claim(*held)) << "a claim lapses after two hours";
  s.consume(*held);
  EXPECT_TRUE(base::Is(s.claim(*held).error(), kit::kErrUnknownTicket));

  // Live tickets are capped per account and in all.
  UploadTicketStore capped;
  capped.Now = [&] { return now; };
  UploadTicket mine;
  mine.OwnerID = 1;
  mine.ExpiresAt = now + std::chrono::minutes(5);
  for (size_t i = 0; i < kUploadTicketsPerOwner; i++) ASSERT_TRUE(capped.mint(mine)) << i;
  auto over = capped.mint(mine);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), kit::kErrTooManyTickets));
  EXPECT_EQ(over.error().message(), "100 live tickets are the most one account may hold; use one or let it expire first");
  for (int64_t owner = 2; capped.size() < kUploadTicketsTotal; owner++) {
    mine.OwnerID = owner;
    for (int i = 0; i < 50; i++) ASSERT_TRUE(capped.mint(mine));
  }
  mine.OwnerID = 999999;
  auto full = capped.mint(mine);
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), kit::kErrTooManyTickets));
  // Expired ones make room again.
  now += std::chrono::minutes(6);
  EXPECT_TRUE(capped.mint(mine));
  EXPECT_EQ(capped.size(), 1u);

  struct limit {
    int64_t asked, lifetime, bytes;
  } limits[] = {{0, 1800, 536870912},         {-5, 1800, 536870912},     {7 * 86400, 86400, 604800},
                {1000, 1000, 1000},           {1 << 30, 86400, 536870912}, {536870911, 86400, 536870911},
                {536870912, 86400, 536870912}};
  for (const auto& l : limits) {
    EXPECT_EQ(ticketLifetime(l.asked), l.lifetime) << l.asked;
    EXPECT_EQ(ticketMaxBytes(l.asked), l.bytes) << l.asked;
  }
}

}  // namespace
}  // namespace tavmo::handlers::scopedops
