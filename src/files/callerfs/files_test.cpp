// The rules of src/files/README.md, one test a rule, on the caller's file
// system over a real catalogue and a local storage.
#include "files/callerfs/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <string>
#include <vector>

#include "access/writegate/writegate.h"
#include "base/io.h"
#include "catalogue/db/store.h"
#include "files/callerfs/layer_testkit.h"
#include "files/callerfs/session.h"
#include "kit/tempfile/tempfile.h"

namespace tavmo::callerfs {
namespace {

namespace fs = std::filesystem;

using test::LayerTest;

std::string filesBody(const UploadPtr& up) { return up ? std::to_string(up->Size()) : "none"; }

TEST_F(LayerTest, TheRowIsWrittenBeforeTheAnswer) {
  base::StringReader body("whole object");
  ASSERT_TRUE(As("user@t.test").Put("files/a.txt", body, 12, {}));
  auto row = Row("a.txt");
  ASSERT_TRUE(row) << "the row was not there when the store returned";
  EXPECT_EQ(row->Size, 12);

  auto up = As("user@t.test").OpenWrite("files/b.txt");
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_TRUE((*up)->Append("spooled"));
  EXPECT_FALSE(Row("b.txt")) << "a row before the upload was stored";
  ASSERT_TRUE((*up)->Commit());
  ASSERT_TRUE(Row("b.txt"));
  EXPECT_EQ(Row("b.txt")->Size, 7);
  EXPECT_EQ(Read("b.txt"), "spooled");
  EXPECT_TRUE(Spooled().empty()) << "the spool kept a file";
}

// A session (an HTTP door's request) writes the rows of its stored
// uploads through the services' write group: uploads that finish together
// share one transaction, and each upload's row is there when its store
// returns.
TEST_F(LayerTest, ASessionsUploadsJoinTheWriteGroup) {
  ASSERT_NE(svc.Writes, nullptr) << "Prepare made no write group";
  auto services = std::make_shared<const Services>(svc);
  auto who = std::make_shared<principal::Principal>(users.at("user@t.test"), svc.ACL, base::Duration::zero());
  SessionOptions o;
  o.Origin = "manager";
  o.Parent = ctx;
  Session session(services, who, o);
  auto up = session.files().OpenWrite("files/s.txt");
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_TRUE((*up)->Append("spooled"));
  ASSERT_TRUE((*up)->Commit());
  ASSERT_TRUE(Row("s.txt")) << "the row was not there when the upload was stored";
  base::StringReader body("whole");
  ASSERT_TRUE(session.files().Put("files/p.txt", body, 5, {}));
  ASSERT_TRUE(Row("p.txt"));
  EXPECT_EQ(svc.Writes->Files(), 2);
  EXPECT_EQ(svc.Writes->Commits(), 2);
}

TEST_F(LayerTest, QuotaAndFreeSpaceAreAskedAsTheBodyGrowsAndAReplacementCountsItsGrowth) {
  Put("files/old.bin", std::string(1000, 'o'));
  Exec("UPDATE users SET quota_bytes = 1500, usage_bytes = 1000 WHERE email = 'user@t.test'");
  Files& f = As("user@t.test");
  // A new file past the quota is refused at its first growth step, before
  // the body's end, and nothing is stored.
  auto up = f.OpenWrite("files/new.bin");
  ASSERT_TRUE(up);
  auto grown = (*up)->WriteAt(std::string(600, 'n'), 0);
  ASSERT_FALSE(grown);
  EXPECT_EQ(test::FaultIn(grown), std::optional<Fault>(Fault::kQuota));
  EXPECT_FALSE((*up)->Append("more")) << "a refusal sticks";
  (*up)->Discard();
  EXPECT_FALSE(fs::exists(root / "new.bin"));
  EXPECT_FALSE(Row("new.bin"));
  // A replacement no larger than the file it replaces adds nothing.
  base::StringReader same(std::string(1000, 's'));
  ASSERT_TRUE(f.Put("files/old.bin", same, 1000, {}));
  EXPECT_EQ(Read("old.bin"), std::string(1000, 's'));
  // One that grows past the quota is refused before a byte is stored.
  base::StringReader big(std::string(1600, 'b'));
  auto refused = f.Put("files/old.bin", big, 1600, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::FaultIn(refused), std::optional<Fault>(Fault::kQuota));
  EXPECT_EQ(Read("old.bin"), std::string(1000, 's'));
  // A write may not start far past the end of what the upload holds.
  auto hole = f.OpenWrite("files/hole.bin");
  ASSERT_TRUE(hole);
  auto far = (*hole)->WriteAt("x", kMaxHole + 1);
  ASSERT_FALSE(far);
  EXPECT_EQ(test::FaultIn(far), std::optional<Fault>(Fault::kTooLarge));
  (*hole)->Discard();
}

// A body held in a file is handed to the storage whole: a local storage on
// the file's file system takes that very file under the name (no copy),
// its row is written before the answer, and an exclusive store leaves a
// file that is there as it was.
TEST_F(LayerTest, AFileHandedOverBecomesTheStoredFile) {
  auto held = [&](const std::string& data) -> std::unique_ptr<base::File> {
    auto file = tempfile::Unnamed(spool, "held-");
    if (!file || !(*file)->Write(data)) return nullptr;
    return std::move(*file);
  };
  Files& f = As("user@t.test");
  auto first = held("handed over\n");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(f.PutFile("files/h.txt", *first, 12, {}));
  EXPECT_EQ(Read("h.txt"), "handed over\n");
  struct stat spooled {}, stored {};
  ASSERT_EQ(::fstat(first->fd(), &spooled), 0);
  ASSERT_EQ(::stat((root / "h.txt").c_str(), &stored), 0);
  EXPECT_TRUE(spooled.st_dev == stored.st_dev && spooled.st_ino == stored.st_ino) << "the file was copied";
  ASSERT_TRUE(Row("h.txt"));
  EXPECT_EQ(Row("h.txt")->Size, 12);

  auto second = held("second");
  ASSERT_NE(second, nullptr);
  PutOptions exclusive;
  exclusive.Exclusive = true;
  auto taken = f.PutFile("files/h.txt", *second, 6, exclusive);
  ASSERT_FALSE(taken);
  EXPECT_EQ(FaultOf(taken.error()), Fault::kExists) << taken.error().message();
  EXPECT_EQ(Read("h.txt"), "handed over\n");
  // Replacing is the default; the file's own size is what is stored.
  ASSERT_TRUE(f.PutFile("files/h.txt", *second, 6, {}));
  EXPECT_EQ(Read("h.txt"), "second");
  EXPECT_EQ(Row("h.txt")->Size, 6);
}

TEST_F(LayerTest, ARenameRefusesOrReplacesATakenNameAsAskedAndAReplacementNeedsModify) {
  Put("files/a.txt", "a");
  Put("files/b.txt", "b");
  Files& f = As("user@t.test");
  auto refused = f.Rename("files/a.txt", "files/b.txt", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::FaultIn(refused), std::optional<Fault>(Fault::kExists));
  EXPECT_EQ(Read("b.txt"), "b");
  Deny("user@t.test", R"({"files.modify":"deny"})");
  auto withoutModify = As("user@t.test").Rename("files/a.txt", "files/b.txt", true);
  ASSERT_FALSE(withoutModify);
  EXPECT_EQ(test::FaultIn(withoutModify), std::optional<Fault>(Fault::kDenied));
  EXPECT_EQ(Read("b.txt"), "b");
  ASSERT_TRUE(As("admin@t.test").Rename("files/a.txt", "files/b.txt", true));
  EXPECT_EQ(Read("b.txt"), "a");
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  EXPECT_FALSE(Row("a.txt"));
  ASSERT_TRUE(Row("b.txt"));
}

TEST_F(LayerTest, NoWriteMakesAParentUnlessTheDoorAsks) {
  Files& f = As("user@t.test");
  base::StringReader body("x");
  auto missing = f.Put("files/no/such/a.txt", body, 1, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(test::FaultIn(missing), std::optional<Fault>(Fault::kNotFound));
  EXPECT_EQ(test::FaultIn(f.Mkdir("files/no/such")), std::optional<Fault>(Fault::kNotFound));
  PutOptions parents;
  parents.MakeParents = true;
  base::StringReader again("x");
  ASSERT_TRUE(f.Put("files/no/such/a.txt", again, 1, parents));
  EXPECT_TRUE(fs::is_regular_file(root / "no/such/a.txt"));
  EXPECT_TRUE(Row("no/such"));
  EXPECT_EQ(test::FaultIn(f.Mkdir("files/no")), std::optional<Fault>(Fault::kExists));
  EXPECT_TRUE(f.Mkdir("files/no", true)) << "a folder asked for with its parents is simply there";
}

TEST_F(LayerTest, ANewNameIsJudgedBeforeAnyByteOfTheBody) {
  Files& f = As("user@t.test");
  struct nameCase {
    std::string name;
    Fault want;
  } cases[] = {{std::string(256, 'n'), Fault::kNameTooLong}, {"bad\x01name", Fault::kBadName}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    base::StringReader body("never read");
    auto put = f.Put("files/" + c.name, body, 10, {});
    ASSERT_FALSE(put);
    EXPECT_EQ(test::FaultIn(put), std::optional<Fault>(c.want));
    std::string rest(32, '\0');
    EXPECT_EQ(body.Read(rest.data(), rest.size()).value_or(0), 10u) << "a byte of the body was read";
    auto open = f.OpenWrite("files/" + c.name);
    ASSERT_FALSE(open);
    EXPECT_EQ(test::FaultIn(open), std::optional<Fault>(c.want));
    EXPECT_EQ(test::FaultIn(f.Mkdir("files/" + c.name)), std::optional<Fault>(c.want));
  }
  EXPECT_EQ(OnStorage().size(), 0u);
}

TEST_F(LayerTest, AnOpenUploadIsSeenWhileItGrowsAndARenameStoresItFirst) {
  Files& f = As("user@t.test");
  auto up = f.OpenWrite("files/live.txt");
  ASSERT_TRUE(up);
  ASSERT_TRUE((*up)->Append("12345"));
  auto seen = f.Stat("files/live.txt");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Size, 5);
  EXPECT_TRUE(seen->Uploading);
  auto listed = f.List("files");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "live.txt");
  ASSERT_TRUE(f.Rename("files/live.txt", "files/moved.txt", false));
  EXPECT_EQ(Read("moved.txt"), "12345") << "the rename moved what the client wrote";
  ASSERT_TRUE((*up)->Append("678"));
  ASSERT_TRUE((*up)->Commit());
  EXPECT_EQ(Read("moved.txt"), "12345678") << "later writes follow the new name";
  EXPECT_EQ(filesBody(f.OpenUpload("files/moved.txt")), "none");
}

TEST_F(LayerTest, APathIsJudgedByWhereItsLinksLead) {
  Write("team/t.txt", "team");
  Write("other/secret.txt", "secret");
  fs::create_directory_symlink("../other", root / "team/lnk");
  fs::create_symlink("/etc/passwd", root / "team/out");
  // A caller held to "team" reaches nothing through a link out of it.
  auto held = [](principal::Principal& p) { p.Confine = confine::Root{"files", "team", false}; };
  Files& f = As("user@t.test", held);
  EXPECT_TRUE(f.Stat("files/team/t.txt"));
  EXPECT_EQ(test::FaultIn(f.Stat("files/team/lnk/secret.txt")), std::optional<Fault>(Fault::kNotFound));
  EXPECT_EQ(test::FaultIn(f.OpenRead("files/team/lnk/secret.txt")), std::optional<Fault>(Fault::kNotFound));
  EXPECT_EQ(test::FaultIn(f.Stat("files/other/secret.txt")), std::optional<Fault>(Fault::kNotFound));
  // A link that leads out of the storage leads nowhere, for everyone.
  Files& admin = As("admin@t.test");
  EXPECT_EQ(test::FaultIn(admin.OpenRead("files/team/out")), std::optional<Fault>(Fault::kNotFound));
  auto listed = admin.List("files/team");
  ASSERT_TRUE(listed);
  for (const auto& e : *listed) EXPECT_NE(e.Name, "out");
}

TEST_F(LayerTest, ACallerNamesOnlyTheStoragesItsTenantAndRootReach) {
  model::Storage other = AddStorage("other", [](std::shared_ptr<storage::local::Driver> l) -> storage::DriverPtr {
    return l;
  });
  Put("files/a.txt", "a");
  auto inTenant = [&](principal::Principal& p) { p.Scope = tenant::Scope{2, "acme", false, {other.ID}}; };
  Files& f = As("admin@t.test", inTenant);
  EXPECT_EQ(test::FaultIn(f.Stat("files/a.txt")), std::optional<Fault>(Fault::kNotFound));
  EXPECT_EQ(test::FaultIn(f.Mkdir("files/x")), std::optional<Fault>(Fault::kNotFound));
  EXPECT_FALSE(f.caller().Storage("files"));
  EXPECT_FALSE(f.caller().StorageByID(st.ID));
  EXPECT_TRUE(f.caller().Storage("other"));
  std::vector<std::string> names;
  for (const auto& [s, set] : f.Storages()) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"other"}));
  auto noTenant = [&](principal::Principal& p) { p.Scope = tenant::Scope{}; };
  EXPECT_TRUE(As("admin@t.test", noTenant).Storages().empty()) << "a scope of no tenant reaches nothing";
  auto platform = [&](principal::Principal& p) { p.Scope = tenant::Scope{1, "default", true, {}}; };
  EXPECT_TRUE(As("admin@t.test", platform).Stat("files/a.txt"));
}

// Every way a file reaches an encrypted folder's key file name (a whole
// object, a spooled upload, a file handed over, a store by a step of the
// door's own, a rename)
// is judged on its bytes: none makes a vault, drops or changes a vault's
// block; a plain key file and a vault's key file kept as it is pass, and a
// key file a door's guard judged already is not read again.
TEST_F(LayerTest, NoWayOfWritingMakesOrChangesAVaultsKeyFile) {
  const std::string plain = "{\"v\":2,\"salt\":\"s\"}";
  const std::string vault =
      "{\"v\":3,\"salt\":\"s\",\"iter\":1,\"verify\":\"x\",\"fmk\":\"wrapped\",\"fmk_pw\":\"p\",\"req\":[\"vault\"],"
      "\"vault\":{\"v\":1,\"id\":\"AAECAwQFBgcICQoLDA0ODw\",\"pack\":16}}";
  const std::string otherVault = "{\"v\":3,\"salt\":\"s\",\"iter\":1,\"verify\":\"x\",\"fmk\":\"wrapped\",\"fmk_pw\":"
                                 "\"p\",\"req\":[\"vault\"],\"vault\":{\"v\":1,\"id\":\"BBECAwQFBgcICQoLDA0ODw\",\"pack\":16}}";
  fs::create_directories(root / "a");
  fs::create_directories(root / "v");
  Write("v/.tavmo-e2e.json", vault);
  auto refusedAsVaultKeyFile = [](const base::Status& st, const char* what) {
    ASSERT_FALSE(st) << what;
    EXPECT_EQ(FaultOf(st.error()), Fault::kDenied) << what << ": " << st.error().message();
    EXPECT_TRUE(base::Is(st.error(), writegate::ErrVaultKeyFile)) << what << ": " << st.error().message();
  };
  auto statusOf = [](const auto& r) -> base::Status {
    if (r) return base::Ok();
    return base::Fail(r.error());
  };
  Files& f = As("user@t.test");
  auto put = [&](const std::string& rel, const std::string& data) {
    base::StringReader body(data);
    return statusOf(f.Put("files/" + rel, body, static_cast<int64_t>(data.size()), {}));
  };
  auto spooled = [&](const std::string& rel, const std::string& data) -> base::Status {
    auto up = TRY(f.OpenWrite("files/" + rel));
    TRY(up->Append(data));
    return up->Commit();
  };
  auto handed = [&](const std::string& rel, const std::string& data) -> base::Status {
    auto held = TRY(tempfile::Unnamed(spool, "held-"));
    TRY(held->Write(data));
    return statusOf(f.PutFile("files/" + rel, *held, static_cast<int64_t>(data.size()), {}));
  };

  refusedAsVaultKeyFile(put("a/.tavmo-e2e.json", vault), "a new vault by a whole object");
  refusedAsVaultKeyFile(spooled("a/.tavmo-e2e.json", vault), "a new vault by a spooled upload");
  EXPECT_FALSE(fs::exists(root / "a/.tavmo-e2e.json"));
  ASSERT_TRUE(put("a/.tavmo-e2e.json", plain)) << "a plain key file";
  refusedAsVaultKeyFile(spooled("a/.tavmo-e2e.json", vault), "a plain key file made a vault's");
  refusedAsVaultKeyFile(handed("a/.tavmo-e2e.json", vault), "a plain key file made a vault's by a file handed over");
  EXPECT_EQ(Read("a/.tavmo-e2e.json"), plain);
  // The vault's own key file: the same block passes, another or none does not.
  ASSERT_TRUE(put("v/.tavmo-e2e.json", vault));
  ASSERT_TRUE(handed("v/.tavmo-e2e.json", vault)) << "the vault's own block from a file handed over";
  refusedAsVaultKeyFile(put("v/.tavmo-e2e.json", otherVault), "another vault's block");
  refusedAsVaultKeyFile(spooled("v/.tavmo-e2e.json", plain), "a vault's block dropped");
  EXPECT_EQ(Read("v/.tavmo-e2e.json"), vault);
  // A store by the door's own step: judged on what the door says it writes,
  // refused when it cannot say.
  PutOptions copied;
  copied.Head = [&](const base::Context&, size_t n) -> base::Result<std::string> { return vault.substr(0, n); };
  auto copy = f.Store("files/a/.tavmo-e2e.json", static_cast<int64_t>(vault.size()), copied,
                      [&](const base::Context&, storage::Driver&, const std::string&) -> base::Status {
                        ADD_FAILURE() << "the step ran";
                        return base::Ok();
                      });
  refusedAsVaultKeyFile(statusOf(copy), "a copy of a vault's key file");
  auto blind = f.Store("files/a/.tavmo-e2e.json", 2, {},
                       [&](const base::Context&, storage::Driver&, const std::string&) -> base::Status {
                         ADD_FAILURE() << "the step ran";
                         return base::Ok();
                       });
  refusedAsVaultKeyFile(statusOf(blind), "a key file nobody can look at");
  // A rename onto the name.
  Write("a/k.json", vault);
  refusedAsVaultKeyFile(f.Rename("files/a/k.json", "files/a/.tavmo-e2e.json", true), "a rename");
  EXPECT_EQ(Read("a/.tavmo-e2e.json"), plain);
  EXPECT_TRUE(fs::exists(root / "a/k.json"));
  // Other names are not read; a key file a guard judged is not judged again.
  ASSERT_TRUE(put("a/vault-copy.json", vault));
  base::Context checked = writegate::WithKeyFileChecked(ctx, "v/.tavmo-e2e.json");
  auto p = std::make_shared<principal::Principal>(users.at("user@t.test"), svc.ACL, base::Duration::zero());
  CallerOptions co;
  co.Parent = checked;
  Caller guarded(svc, std::move(p), co);
  FilesOptions fo;
  fo.Origin = "test";
  fo.Rows = rows.get();
  Files marked(svc, guarded, std::move(fo));
  base::StringReader body(otherVault);
  EXPECT_TRUE(marked.Put("files/v/.tavmo-e2e.json", body, static_cast<int64_t>(otherVault.size()), {}));
  EXPECT_EQ(Read("v/.tavmo-e2e.json"), otherVault);
}

}  // namespace
}  // namespace tavmo::callerfs
