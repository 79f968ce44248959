#include "content/vaultlock/finder.h"

#include <gtest/gtest.h>

#include <map>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::vaultlock {
namespace {

constexpr std::string_view kVaultKeyFile =
    R"({"v":3,"req":["vault"],"fmk":"wrapped","fmk_pw":"c2VhbGVk","vault":{"v":1,"id":"AAECAwQFBgcICQoLDA0ODw","pack":20}})";
constexpr std::string_view kFolderKeyFile = R"({"v":2,"salt":"c2FsdA","iter":600000,"verify":"dg"})";

class bytesReader final : public base::ReadCloser {
 public:
  explicit bytesReader(std::string data) : r_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }
  base::Status Close() override { return base::Ok(); }

 private:
  base::StringReader r_;
};

// Files by storage path; counts reads, refuses the paths named.
class filesDriver final : public storage::Driver {
 public:
  storage::Capabilities Capabilities() const override { return {}; }
  base::Status Init(const base::Context&, const storage::Config&) override { return base::Ok(); }
  base::Result<std::vector<storage::Object>> List(const base::Context&, std::string_view) override {
    return std::vector<storage::Object>{};
  }
  std::string Name() const override { return "zz-vault-files"; }
  base::Result<storage::Reader> Read(const base::Context&, std::string_view path) override {
    ++reads;
    auto it = files.find(std::string(path));
    if (it == files.end()) return base::Fail(storage::ErrNotFound);
    return storage::Reader(new bytesReader(it->second));
  }
  base::Result<storage::Object> Stat(const base::Context&, std::string_view) override {
    return base::Fail(storage::ErrNotFound);
  }
  std::map<std::string, std::string> files;
  int reads = 0;
};

class capture final : public base::LogHandler {
 public:
  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::LogRecord& r) override { lines.emplace_back(r.message); }
  std::vector<std::string> lines;
};

class FinderTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    st = MakeStorage("Files");
    drv = std::make_shared<filesDriver>();
    log = std::make_shared<capture>();
    finder = std::make_unique<Finder>(
        store,
        [this](int64_t id) -> base::Result<storage::DriverPtr> {
          if (id != st.ID) return base::Fail("no such storage");
          return storage::DriverPtr(drv);
        },
        Finder::Cache::New(kFinderEntries, kFinderTTL), base::Logger(log));
    for (const char* d : {"/safe", "/v1", "/v1/v", "/v1/v/idx", "/bad", "/plain"}) MakeNode(st.ID, d, "dir");
    keyFile("/safe/.tavmo-e2e.json", std::string(kFolderKeyFile));
    keyFile("/v1/.tavmo-e2e.json", std::string(kVaultKeyFile));
    MakeNode(st.ID, "/bad/.tavmo-e2e.json", "file", std::nullopt, 10);  // catalogued, not on the storage
  }
  void keyFile(const std::string& path, std::string bytes) {
    MakeNode(st.ID, path, "file", std::nullopt, static_cast<int64_t>(bytes.size()));
    drv->files[path] = std::move(bytes);
  }

  model::Storage st;
  std::shared_ptr<filesDriver> drv;
  std::shared_ptr<capture> log;
  std::unique_ptr<Finder> finder;
};

TEST_F(FinderTest, OnlyAKeyFileWithAVaultBlockMakesAVault) {
  struct {
    const char* path;
    const char* root;  // nullptr: no vault
  } cases[] = {
      {"v1/v/idx/0000000000000001.tvi", "v1"},
      {"/v1/v/p/ab/00112233445566778899aabbccddeeff.tvp", "v1"},
      {"v1", "v1"},
      {"v1/.tavmo-e2e.json", "v1"},
      {"safe/x.txt", nullptr},  // an ordinary encrypted folder
      {"plain/x.tve", nullptr},
      {"bad/x", nullptr},  // its key file cannot be read
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto [root, found] = finder->VaultRoot(ctx, st.ID, c.path);
    EXPECT_EQ(found, c.root != nullptr) << c.path;
    if (c.root != nullptr) {
      EXPECT_EQ(root, c.root) << c.path;
    }
  }
  auto v = finder->Vault(ctx, st.ID, "v1/v");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Info.IDHex(), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(v->Info.PackLog2, 20);
  EXPECT_EQ(std::count(log->lines.begin(), log->lines.end(), "vault: key file unreadable"), 1);
}

TEST_F(FinderTest, AVerdictIsReadOnceAndReadAgainWhenTheKeyFileRowChanges) {
  ASSERT_TRUE(finder->VaultRoot(ctx, st.ID, "v1/a").second);
  ASSERT_TRUE(finder->VaultRoot(ctx, st.ID, "v1/b").second);
  ASSERT_TRUE(finder->VaultRoot(ctx, st.ID, "safe/a").second == false);
  ASSERT_FALSE(finder->VaultRoot(ctx, st.ID, "safe/b").second);
  EXPECT_EQ(drv->reads, 2);

  // The key file is rewritten as a plain folder key file; its row's size
  // changes, and so does the verdict.
  auto node = store->GetNodeByPath(ctx, st.ID, pathkey::Hash(st.ID, "/v1/.tavmo-e2e.json"));
  ASSERT_TRUE(node);
  drv->files["/v1/.tavmo-e2e.json"] = std::string(kFolderKeyFile);
  ASSERT_TRUE(store->UpdateNodeMeta(ctx, node->ID, static_cast<int64_t>(kFolderKeyFile.size()), node->Mime,
                                    node->Etag, node->BackendMtime));
  EXPECT_FALSE(finder->VaultRoot(ctx, st.ID, "v1/a").second);
  EXPECT_EQ(drv->reads, 3);

  // A rewrite the row does not show is caught when its writer says so.
  drv->files["/v1/.tavmo-e2e.json"] = std::string(kVaultKeyFile);
  EXPECT_FALSE(finder->VaultRoot(ctx, st.ID, "v1/a").second);
  finder->Forget(st.ID, "/v1/.tavmo-e2e.json");
  EXPECT_TRUE(finder->VaultRoot(ctx, st.ID, "v1/a").second);

  // Unreadable key files are asked again each time, never cached.
  EXPECT_FALSE(finder->VaultRoot(ctx, st.ID, "bad/x").second);
  EXPECT_FALSE(finder->VaultRoot(ctx, st.ID, "bad/y").second);
  EXPECT_EQ(std::count(log->lines.begin(), log->lines.end(), "vault: key file unreadable"), 2);
}

TEST_F(FinderTest, ADeletedKeyFileEndsTheVaultAtOnce) {
  ASSERT_TRUE(finder->VaultRoot(ctx, st.ID, "v1/v").second);
  auto key = store->GetNodeByPath(ctx, st.ID, pathkey::Hash(st.ID, "/v1/.tavmo-e2e.json"));
  ASSERT_TRUE(key);
  ASSERT_TRUE(store->SoftDeleteAndRetag(ctx, key->ID, "/.tavmo-trash/k.json",
                                        pathkey::Hash(st.ID, "/.tavmo-trash/k.json"), "/v1/.tavmo-e2e.json",
                                        std::nullopt));
  EXPECT_FALSE(finder->VaultRoot(ctx, st.ID, "v1/v").second);
}

TEST_F(FinderTest, AKeyFileOverTheReadLimitIsNoVault) {
  std::string big(kVaultKeyFile);
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(kKeyFileReadLimit, 'x') + "\"");
  MakeNode(st.ID, "/huge", "dir");
  keyFile("/huge/.tavmo-e2e.json", big);
  EXPECT_FALSE(finder->VaultRoot(ctx, st.ID, "huge/a").second);
  Finder none(nullptr, nullptr, Finder::Cache());
  EXPECT_FALSE(none.VaultRoot(ctx, st.ID, "v1/a").second);
  Finder noDrivers(store, nullptr, Finder::Cache());
  EXPECT_FALSE(noDrivers.VaultRoot(ctx, st.ID, "v1/a").second);
}

}  // namespace
}  // namespace tavmo::vaultlock
