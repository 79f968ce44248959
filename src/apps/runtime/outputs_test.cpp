// The outputs of a job nobody queued (the app's schedule): written through
// the storage's driver with their catalogue row, except where the server
// would leave plaintext among encrypted files or make an encrypted file
// or key file with no person to hold "files.encrypt".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "access/e2epolicy/e2epolicy.h"
#include "access/perm/loader.h"
#include "apps/runtime/jobs.h"
#include "backends/storage/drivers/local/local.h"
#include "base/io.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "content/filebody/filebody.h"
#include "files/callerfs/callerfs.h"
#include "files/callerfs/files.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::runtime {
namespace {

namespace fs = std::filesystem;

class NobodysOutputsTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    root_ = base::MakeTestDir("nobody-outputs");
    put("docs/a.txt", "plain");
    put("docs/lone.tve", "TVE-bytes");
    put("vault/.tavmo-e2e.json", "{}");
    put("vault/a.txt.tve", "TVE-bytes");
    put("vault/notes.txt", "stray");
    put("vault/deep/b.tve", "TVE-bytes");
    auto drv = std::make_shared<storage::local::Driver>();
    ASSERT_TRUE(drv->Init(ctx, storage::Config{{"path", root_.string()}}));
    drv_ = drv;
    model::Storage st;
    st.Name = "files";
    st.Driver = "local";
    st.MountPath = "/files";
    st.SyncMode = "poll";
    st.Enabled = true;
    auto made = store->CreateStorage(ctx, st);
    ASSERT_TRUE(made) << made.error().message();
    storage_ = made->ID;
    callerfs::Services s;
    s.Store = store;
    s.ACL = std::make_shared<acl::Resolver>(store, perm::NewLoader(store));
    s.Resolver = [this](int64_t) -> base::Result<storage::DriverPtr> { return drv_; };
    s.Body = std::make_shared<filebody::Resolver>(store, nullptr);
    ASSERT_TRUE(callerfs::Prepare(s, "test", 1 << 20));
    sink_ = FilesOutputSink(std::move(s));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
    db::sqlstore::StoreTest::TearDown();
  }

  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << bytes;
  }
  std::string bytes(const std::string& rel) {
    std::ifstream in(root_ / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  bool catalogued(const std::string& rel) {
    auto n = store->GetNodeByPath(ctx, storage_, pathkey::Hash(storage_, rel));
    return n && !n->DeletedAt;
  }
  std::vector<std::string> filesUnder(const std::string& rel) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_ / rel))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root_).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  base::Context ctx = base::Background();
  fs::path root_;
  storage::DriverPtr drv_;
  int64_t storage_ = 0;
  std::shared_ptr<OutputSink> sink_;
};

TEST_F(NobodysOutputsTest, NothingLandsInAnEncryptedFolderNorAsAnEncryptedName) {
  enum class Why { kWritten, kEncryptedFolder, kPolicy, kEncryptedFile };
  struct Case {
    bool version;
    const char* folder;  // the folder of a new file
    const char* name;    // its name, or the path of a version
    Why why;
    const char* lands;  // the path written
  };
  const std::vector<std::string> vaultBefore = filesUnder("vault");
  for (const Case& c : std::vector<Case>{
           {false, "docs", "a-stamp.txt", Why::kWritten, "docs/a-stamp.txt"},
           {false, "", "top-stamp.txt", Why::kWritten, "top-stamp.txt"},
           // Beside an encrypted file, in the encrypted folder or deeper.
           {false, "vault", "a-stamp.txt", Why::kEncryptedFolder, nullptr},
           {false, "vault/deep", "b-stamp.txt", Why::kEncryptedFolder, nullptr},
           {false, "vault/new", "c.txt", Why::kEncryptedFolder, nullptr},
           {false, "vault", ".tavmo-e2e.json", Why::kEncryptedFolder, nullptr},
           // An encrypted file or a key file where none was: the policy's
           // refusal to no one.
           {false, "docs", "made.tve", Why::kPolicy, nullptr},
           {false, "docs", "MADE.TVE", Why::kPolicy, nullptr},
           {false, "docs", ".tavmo-e2e.json", Why::kPolicy, nullptr},
           {false, "fresh", ".tavmo-e2e.json", Why::kPolicy, nullptr},
           // New versions.
           {true, "", "docs/a.txt", Why::kWritten, "docs/a.txt"},
           {true, "", "vault/notes.txt", Why::kEncryptedFolder, nullptr},
           {true, "", "vault/a.txt.tve", Why::kEncryptedFolder, nullptr},
           {true, "", "docs/lone.tve", Why::kEncryptedFile, nullptr},
       }) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.name);
    base::StringReader body("RESULT");
    std::string landed;
    base::Status st = base::Ok();
    if (c.version) {
      st = sink_->CommitVersion(ctx, storage_, c.name, body, 6, std::nullopt);
      landed = c.name;
    } else {
      auto w = sink_->CommitSibling(ctx, storage_, c.folder, c.name, body, 6, std::nullopt);
      st = w ? base::Ok() : base::Status(base::Fail(w.error()));
      if (w) landed = *w;
    }
    if (c.why == Why::kWritten) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(landed, c.lands);
      EXPECT_EQ(bytes(landed), "RESULT");
      EXPECT_TRUE(catalogued(landed));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(callerfs::FaultOf(st.error()), callerfs::Fault::kDenied) << st.error().message();
    switch (c.why) {
      case Why::kEncryptedFolder:
        EXPECT_EQ(st.error().message(),
                  "the folder is encrypted: the server holds no key there, so the result would be stored unencrypted "
                  "inside it");
        break;
      case Why::kPolicy: {
        EXPECT_TRUE(base::Is(st.error(), callerfs::ErrEncryptionRefused));
        const auto* refused = base::As<e2epolicy::RefusedError>(st.error());
        ASSERT_NE(refused, nullptr) << st.error().message();
        EXPECT_EQ(refused->Reason, e2epolicy::ReasonPermission);
        EXPECT_FALSE(fs::exists(root_ / c.folder / c.name));
        break;
      }
      case Why::kEncryptedFile:
        EXPECT_EQ(st.error().message(), "the file is encrypted: only a person holding its key can write a new version of it");
        break;
      case Why::kWritten:
        break;
    }
  }
  // Nothing in the encrypted folder changed, nothing beside it appeared.
  EXPECT_EQ(filesUnder("vault"), vaultBefore);
  EXPECT_EQ(bytes("vault/notes.txt"), "stray");
  EXPECT_EQ(bytes("vault/a.txt.tve"), "TVE-bytes");
  EXPECT_EQ(bytes("docs/lone.tve"), "TVE-bytes");
  EXPECT_FALSE(fs::exists(root_ / "fresh"));
}

}  // namespace
}  // namespace tavmo::runtime
