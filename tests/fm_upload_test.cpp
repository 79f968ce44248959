// Uploads and new documents through the real executable, signed in with
// an API token of the bootstrap administrator: a multipart upload of
// several files, a version kept on re-upload, the "none" precondition, a
// queued copy beside its source, the quota refusal that leaves nothing,
// and the new-document dry run that suggests a free name.
#include <algorithm>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/crypto/hash.h"
#include "support/catalogue_sql.h"
#include "support/tavmo_proc.h"
#include "support/bare.h"

namespace {

namespace testproc = tavmo::testproc;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testproc::Answer;
using testproc::Send;

std::string uploadSQL(const fs::path& db, const std::string& stmt, const std::vector<std::string>& args = {}) {
  return testproc::CatalogueSQL(db, stmt, args);
}

std::string uploadForm(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string b;
  for (const auto& [field, filename, data] : parts) {
    b += "--fmB\r\nContent-Disposition: form-data; name=\"" + field + "\"";
    if (!filename.empty()) b += "; filename=\"" + filename + "\"";
    b += "\r\n\r\n" + data + "\r\n";
  }
  return b + "--fmB--\r\n";
}

std::vector<std::string> uploadEntries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FmUpload, UploadsVersionsPreconditionsQuotaAndNewDocuments) {
  fs::path root = testproc::FreshDir("fm_upload");
  fs::path files = root / "files";
  fs::create_directories(files / "docs");

  // The first start makes the catalogue; the storage and the token go in
  // before the second.
  fs::path dataDir = root / "data";
  {
    testproc::Process first(TAVMO_BIN, testproc::Options{{}, {"serve"}, "fmupload", std::nullopt});
    ASSERT_TRUE(first.WaitReady()) << first.Log();
    first.Signal(SIGTERM);
    ASSERT_TRUE(first.Exited(20s));
    fs::copy(first.data(), dataDir, fs::copy_options::recursive);
  }
  fs::path db = dataDir / "instance.sqlite";
  ASSERT_EQ(uploadSQL(db, "INSERT INTO storages (name, driver, mount_path, config_json) VALUES ('team', 'local', "
                          "'/team', ?)",
                      {R"({"path":")" + files.string() + "\"}"}),
            "");
  const std::string storage = uploadSQL(db, "SELECT id FROM storages WHERE name='team'");
  ASSERT_EQ(uploadSQL(db, "INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', ?, 'read,write' "
                          "FROM users WHERE role='admin' ORDER BY id LIMIT 1",
                      {tavmo::crypto::Sha256Hex("fm-upload-token")}),
            "");

  testproc::Process t(TAVMO_BIN, testproc::Options{{"TAVMO_DATA_DIR=" + dataDir.string()}, {"serve"}, "fmupload",
                                                   std::nullopt});
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  const std::string auth = "X-Tavmo-Token: fm-upload-token\r\n";
  const std::string multipart = auth + "Content-Type: multipart/form-data; boundary=fmB\r\n";
  auto upload = [&](const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
    return Send(t.port(), "POST", "/api/files/manager?q=upload", multipart, uploadForm(parts));
  };

  // Several files in one form, answered with the folder's listing.
  Answer many = upload({{"path", "", "team://docs"},
                        {"file[]", "x.txt", "first x"},
                        {"file[]", "y.bin", std::string(3000, 'y')},
                        {"file[]", "z.md", "# z"}});
  ASSERT_EQ(many.status, 200) << many.body << t.Log();
  for (const char* name : {"x.txt", "y.bin", "z.md"}) {
    EXPECT_NE(many.body.find(std::string("\"basename\":\"") + name + "\""), std::string::npos) << many.body;
    EXPECT_EQ(uploadSQL(db, "SELECT count(*) FROM nodes WHERE storage_id=? AND path=? AND deleted_at IS NULL",
                        {storage, std::string("/docs/") + name}),
              "1")
        << name;
  }
  EXPECT_EQ(testproc::ReadText(files / "docs" / "x.txt"), "first x");

  // Uploading x.txt again keeps the first body as a version.
  Answer again = upload({{"path", "", "team://docs"}, {"file[]", "x.txt", "second x"}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(testproc::ReadText(files / "docs" / "x.txt"), "second x");
  std::string node = uploadSQL(db, "SELECT id FROM nodes WHERE storage_id=? AND path='/docs/x.txt'", {storage});
  EXPECT_EQ(uploadSQL(db, "SELECT count(*) FROM node_versions WHERE node_id=?", {node}), "1") << t.Log();
  std::string key = uploadSQL(db, "SELECT storage_key FROM node_versions WHERE node_id=?", {node});
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(testproc::ReadText(files / fs::path(key).relative_path()), "first x");

  // "none" over an existing name is refused and changes nothing.
  Answer none = upload({{"path", "", "team://docs"}, {"expect", "", "none"}, {"file[]", "x.txt", "third"}});
  EXPECT_EQ(none.status, 412);
  EXPECT_EQ(tavmo::testproc::Bare(none.body), tavmo::testproc::Bare("{\"error\":\"the file changed on the server since it was listed\",\"code\":"
                                                     "\"PRECONDITION_FAILED\"}"));
  EXPECT_EQ(testproc::ReadText(files / "docs" / "x.txt"), "second x");

  // A copy of x.txt into its own folder lands beside it as x-copy.txt.
  ASSERT_EQ(uploadSQL(db,
                      "INSERT INTO pending_ops (kind, storage_id, dest_storage_id, sources_json, dest, total) "
                      "VALUES ('copy', ?, ?, '[\"docs/x.txt\"]', 'docs/', 1)",
                      {storage, storage}),
            "");
  std::string op = uploadSQL(db, "SELECT max(id) FROM pending_ops");
  std::string status;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    status = uploadSQL(db, "SELECT status FROM pending_ops WHERE id=?", {op});
    if (status != "pending" && status != "running") break;
  }
  EXPECT_EQ(status, "ok") << uploadSQL(db, "SELECT error FROM pending_ops WHERE id=?", {op}) << t.Log();
  EXPECT_EQ(testproc::ReadText(files / "docs" / "x-copy.txt"), "second x");

  // Over the quota: the quota error, and nothing of the upload is left.
  ASSERT_EQ(uploadSQL(db, "UPDATE users SET quota_bytes = COALESCE(usage_bytes, 0) + 100 WHERE role='admin'"), "");
  auto before = uploadEntries(files / "docs");
  Answer over = upload({{"path", "", "team://docs"}, {"file[]", "huge.bin", std::string(200 * 1024, 'h')}});
  EXPECT_EQ(over.status, 413) << over.body;
  EXPECT_NE(over.body.find("\"code\":\"QUOTA_EXCEEDED\""), std::string::npos) << over.body;
  EXPECT_NE(over.body.find("\"error\":\"quota_exceeded\""), std::string::npos) << over.body;
  EXPECT_EQ(uploadEntries(files / "docs"), before);
  ASSERT_EQ(uploadSQL(db, "UPDATE users SET quota_bytes = 0 WHERE role='admin'"), "");

  // A new document where its name is taken: the dry run suggests the next.
  const std::string json = auth + "Content-Type: application/json\r\n";
  Answer made = Send(t.port(), "POST", "/api/files/manager?q=newfile", json,
                     R"({"path":"team://docs","name":"Report","type":"docx"})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_NE(made.body.find("\"name\":\"Report.docx\""), std::string::npos) << made.body;
  Answer dry = Send(t.port(), "POST", "/api/files/manager?q=newfile", json,
                    R"({"path":"team://docs","name":"Report.docx","type":"docx","dry_run":true})");
  EXPECT_EQ(dry.status, 200);
  EXPECT_EQ(dry.body, "{\"dry_run\":true,\"path\":\"team://docs/Report.docx\",\"name\":\"Report.docx\",\"taken\":"
                      "true,\"code\":\"NAME_TAKEN\",\"suggested\":\"Report (2).docx\"}\n");
  EXPECT_FALSE(fs::exists(files / "docs" / "Report (2).docx"));
  if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("unzip -tq '" + (files / "docs" / "Report.docx").string() + "' >/dev/null").c_str()), 0);
  }

  t.Signal(SIGTERM);
  EXPECT_TRUE(t.Exited(30s));
  fs::remove_all(root);
}

// A write the system refuses (here a file-size limit, as a full disk
// would) answers with the system's own words; the server's path of the
// file goes to the log only.
TEST(FmUpload, AFailedWriteShowsTheSystemsWordsNotThePath) {
  fs::path root = testproc::FreshDir("fm_limit");
  fs::path files = root / "files";
  fs::create_directories(files);
  testproc::Options o{{"TAVMO_ADMIN_EMAIL=root@example.test", "TAVMO_ADMIN_PASSWORD=upload limit password",
                       "TAVMO_DEFAULT_STORAGE_DRIVER=local", "TAVMO_DEFAULT_STORAGE_NAME=team",
                       "TAVMO_DEFAULT_STORAGE_PATH=" + files.string(), "TMPDIR=" + root.string()},
                      {"serve"},
                      "fmlimit",
                      std::nullopt};
  o.file_size_limit = 32 << 20;
  ::signal(SIGPIPE, SIG_IGN);  // the answer may come before the whole body went
  testproc::Process t(TAVMO_BIN, std::move(o));
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  Answer login = Send(t.port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                      R"({"email":"root@example.test","password":"upload limit password"})");
  ASSERT_EQ(login.status, 200) << login.body;
  std::string token = login.body.substr(login.body.find("\"token\":\"") + 9);
  token = token.substr(0, token.find('"'));
  Answer big = Send(t.port(), "POST", "/api/files/manager?q=upload",
                    "Authorization: Bearer " + token + "\r\nContent-Type: multipart/form-data; boundary=fmB\r\n",
                    uploadForm({{"path", "", "team://"}, {"file[]", "big.bin", std::string(34 << 20, 'b')}}));
  EXPECT_GE(big.status, 400) << big.body;
  EXPECT_NE(big.body.find("ile too large"), std::string::npos) << big.body;
  for (const std::string& leak : {root.string(), std::string(".tavmo-upload-"), std::string(".part")})
    EXPECT_EQ(big.body.find(leak), std::string::npos) << "the answer shows " << leak << ": " << big.body;
  EXPECT_FALSE(fs::exists(files / "big.bin"));
  fs::remove_all(root);
}

}  // namespace
