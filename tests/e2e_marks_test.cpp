// Encrypted folders and vaults as listings and doors show them, against the
// real executable with vaults on: every row of a folder listing inside an
// encrypted folder is stamped "encrypted", a standalone ".tve" file
// elsewhere too, a folder whose key file has a vault block is a vault as
// soon as its key file is catalogued, search hits carry their encrypted
// root, a deleted key file ends the folder at once, and every file door
// refuses a write inside a vault while reading its files as stored.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testdir.h"
#include "support/command.h"
#include "support/door_clients.h"
#include "support/fm_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavmo::testproc::Answer;
using tavmo::testproc::FmServer;

const std::string kDoorIndexBytes = std::string("tavmovlt") + std::string(56, '\x07');
constexpr const char* kIndex = "v1/v/idx/0000000000000001.tvi";

// A vault key file made by the encryption tool, as a client makes one.
std::string VaultKeyFile(const std::string& name) {
  const fs::path dir = tavmo::testproc::FreshDir(name + "_vault");
  auto made = tavmo::testcmd::Run({TAVMO_E2E_VECTORS, "vault-init", "--password", "vault pw", "--key-only",
                                   (dir / "v").string()},
                                  "", 60s);
  EXPECT_EQ(made.code, 0) << made.out;
  std::ifstream in(dir / "v/.tavmo-e2e.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("\"vault\""), std::string::npos) << ss.str();
  return ss.str();
}

std::string Form(const std::string& folder, const std::string& name, const std::string& data) {
  return "--emB\r\nContent-Disposition: form-data; name=\"path\"\r\nContent-Type: text/plain\r\n\r\nFiles://" + folder +
         "\r\n--emB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" + name + "\"\r\n\r\n" + data +
         "\r\n--emB--\r\n";
}

class E2EMarksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("e2e_marks");
    srv_->Write("files/plain/readme.txt", "plain words\n");
    srv_->Write("files/plain/x.tve", "tavmotve sealed\n");
    srv_->Write("files/safe/.tavmo-e2e.json", "{\"v\":2}");
    srv_->Write("files/safe/a.txt", "ciphertext\n");
    srv_->Write("files/safe/sub/findme-deep.bin", "ciphertext\n");
    srv_->Start({}, {"TAVMO_E2E_VAULT=1"});
    admin_ = new std::string(srv_->SignIn("admin"));
    for (const char* f : {"Files://", "Files://plain", "Files://safe", "Files://safe/sub"})
      srv_->List(*admin_, f);
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete srv_;
  }
  static nlohmann::json Listing(const std::string& where) {
    auto a = srv_->Get("/api/files/manager?q=index&path=" + where, *admin_);
    EXPECT_EQ(a.status, 200) << a.body;
    return nlohmann::json::parse(a.body, nullptr, false);
  }
  static nlohmann::json Row(const nlohmann::json& listing, const std::string& name) {
    for (const auto& f : listing["files"])
      if (f.value("basename", "") == name) return f;
    ADD_FAILURE() << name << " not in " << listing.dump();
    return nlohmann::json::object();
  }
  static Answer Upload(const std::string& folder, const std::string& name, const std::string& data) {
    return tavmo::testproc::Send(srv_->port(), "POST", "/api/files/manager?q=upload",
                                 *admin_ + "Content-Type: multipart/form-data; boundary=emB\r\n",
                                 Form(folder, name, data));
  }
  static std::string Curl(const std::vector<std::string>& args, const std::string& in = "") {
    std::vector<std::string> cmd = {"curl", "-s", "-u", std::string("admin:") + FmServer::kPassword};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return tavmo::testcmd::Run(cmd, in, 60s).out;
  }
  static std::string Dav(const std::string& rel) {
    return "http://127.0.0.1:" + std::to_string(srv_->port()) + "/dav/Files/" + rel;
  }
  static inline FmServer* srv_ = nullptr;
  static inline std::string* admin_ = nullptr;
};

// Inside an encrypted folder every file row is stamped "folder" and the
// listing keeps its root; outside one only ".tve" files are "file"; the
// root folder itself is marked in its parent's listing, never stamped.
TEST_F(E2EMarksTest, FolderListingsStampEveryEncryptedRow) {
  auto safe = Listing("Files://safe");
  EXPECT_EQ(safe.value("e2e_root", ""), "Files://safe") << safe.dump();
  EXPECT_FALSE(safe.contains("e2e_vault_root"));
  for (const auto& f : safe["files"]) {
    if (f["type"] == "file") {
      EXPECT_EQ(f.value("encrypted", ""), "folder") << f.dump();
    } else {
      EXPECT_FALSE(f.contains("encrypted")) << f.dump();
    }
  }
  EXPECT_EQ(Row(safe, "a.txt").value("encrypted", ""), "folder");
  auto plain = Listing("Files://plain");
  EXPECT_FALSE(plain.contains("e2e_root"));
  EXPECT_EQ(Row(plain, "x.tve").value("encrypted", ""), "file");
  EXPECT_FALSE(Row(plain, "readme.txt").contains("encrypted"));
  auto top = Listing("Files://");
  EXPECT_TRUE(Row(top, "safe").value("e2e", false));
  EXPECT_FALSE(Row(top, "safe").contains("encrypted"));
}

// Search hits, by name through the file manager's box and the search API,
// carry the root of the encrypted folder they lie in.
TEST_F(E2EMarksTest, SearchHitsCarryTheirEncryptedRoot) {
  auto fm = srv_->Get("/api/files/manager?q=search&path=Files://&filter=findme", *admin_);
  ASSERT_EQ(fm.status, 200) << fm.body;
  auto hits = nlohmann::json::parse(fm.body);
  ASSERT_EQ(hits["files"].size(), 1u) << fm.body;
  EXPECT_EQ(hits["files"][0].value("e2e_root", ""), "Files://safe") << fm.body;
  EXPECT_EQ(hits["files"][0].value("encrypted", ""), "folder") << fm.body;

  nlohmann::json found;
  for (int i = 0; i < 50 && found.is_null(); ++i) {
    auto api = srv_->Get("/api/files/search?q=findme", *admin_);
    ASSERT_EQ(api.status, 200) << api.body;
    auto j = nlohmann::json::parse(api.body, nullptr, false);
    for (const auto& r : j.value("results", j.value("items", nlohmann::json::array())))
      if (r.value("name", "") == "findme-deep.bin") found = r;
    if (found.is_null()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(found.is_null());
  EXPECT_EQ(found.value("e2e_root", ""), "Files://safe") << found.dump();
  EXPECT_EQ(found.value("encrypted", ""), "folder") << found.dump();
}

// An upload cannot make a vault (vaults are made by the vault API); the
// vault the API makes is one at once: the listing names the vault root, its
// files are "vault"; WebDAV hands a vault file out as stored, and refuses
// to write into the vault with the write gate's words, writing nothing.
TEST_F(E2EMarksTest, AVaultMadeByTheVaultAPIIsOneThatDoorsDoNotWriteInto) {
  ASSERT_EQ(srv_->PostJSON("/api/files/manager?q=newfolder", *admin_, {{"path", "Files://"}, {"name", "v1"}}).status, 200);
  auto up = Upload("v1", ".tavmo-e2e.json", VaultKeyFile("e2e_marks"));
  ASSERT_EQ(up.status, 409) << up.body << srv_->log();
  EXPECT_NE(up.body.find("VAULT_KEYFILE"), std::string::npos) << up.body;
  EXPECT_FALSE(fs::exists(srv_->root() / "files/v1/.tavmo-e2e.json"));
  EXPECT_FALSE(Listing("Files://v1").contains("e2e_vault_root"));
  auto body = tavmo::testcmd::Run({TAVMO_E2E_VECTORS, "vault-init", "--password", "vault pw", "--path", "Files://v1",
                                   "--json"},
                                  "", 60s);
  ASSERT_EQ(body.code, 0) << body.out;
  auto made = tavmo::testproc::Send(srv_->port(), "POST", "/api/files/e2e/vault/create",
                                    *admin_ + "Content-Type: application/json\r\n", body.out);
  ASSERT_EQ(made.status, 201) << made.body << srv_->log();
  const std::string indexBytes = tavmo::testproc::ReadText(srv_->root() / "files" / kIndex);
  ASSERT_EQ(indexBytes.size(), 65536u);
  auto v1 = Listing("Files://v1");
  EXPECT_EQ(v1.value("e2e_root", ""), "Files://v1") << v1.dump();
  EXPECT_EQ(v1.value("e2e_vault_root", ""), "Files://v1") << v1.dump();
  auto idx = Listing("Files://v1/v/idx");
  EXPECT_EQ(idx.value("e2e_vault_root", ""), "Files://v1");
  EXPECT_EQ(Row(idx, "0000000000000001.tvi").value("encrypted", ""), "vault");
  EXPECT_TRUE(Row(Listing("Files://"), "v1").value("e2e_vault", false));

  EXPECT_EQ(Curl({"-o", "-", Dav(kIndex)}), indexBytes);
  std::string put = Curl({"-w", "\n%{http_code}", "-T", "-", Dav("v1/v/idx/0000000000000002.tvi")}, "tavmovlt x");
  EXPECT_TRUE(put.ends_with("\n403")) << put;
  EXPECT_NE(put.find("inside a vault, only the vault API writes"), std::string::npos) << put;
  EXPECT_FALSE(fs::exists(srv_->root() / "files/v1/v/idx/0000000000000002.tvi"));
  // Nor is the index replaced, moved or removed.
  EXPECT_TRUE(Curl({"-w", "\n%{http_code}", "-X", "DELETE", Dav(kIndex)}).ends_with("\n403"));
  EXPECT_TRUE(Curl({"-w", "\n%{http_code}", "-X", "MOVE", "-H", "Destination: " + Dav("v1/v/idx/moved.tvi"),
                    Dav(kIndex)})
                  .ends_with("\n403"));
  EXPECT_EQ(tavmo::testproc::ReadText(srv_->root() / "files" / kIndex), indexBytes);
  // The file manager's upload is held to the same rule.
  auto fmPut = Upload("v1/v/idx", "0000000000000003.tvi", "tavmovlt y");
  EXPECT_EQ(fmPut.status, 403) << fmPut.body;
  EXPECT_FALSE(fs::exists(srv_->root() / "files/v1/v/idx/0000000000000003.tvi"));
}

// A staged upload's key file is judged whole at its commit, as the file
// manager's upload judges one: a vault's key file in a plain folder is
// refused 409 VAULT_KEYFILE and nothing lands; a plain one is committed.
TEST_F(E2EMarksTest, AStagedKeyFileMakesNoVault) {
  srv_->Write("files/staged/readme.txt", "plain\n");
  srv_->List(*admin_, "Files://staged");
  auto stage = [](const std::string& data) {
    auto begun = tavmo::testproc::Send(
        srv_->port(), "POST", "/api/files/upload/begin", *admin_ + "Content-Type: application/json\r\n",
        nlohmann::json{{"path", "Files://staged"}, {"name", ".tavmo-e2e.json"}, {"size", data.size()}}.dump());
    EXPECT_EQ(begun.status, 200) << begun.body;
    auto j = nlohmann::json::parse(begun.body, nullptr, false);
    const std::string id = j.is_object() ? j.value("id", "") : "";
    auto put = tavmo::testproc::Send(srv_->port(), "PUT", "/api/files/upload/" + id,
                                     *admin_ + "Content-Range: bytes 0-" + std::to_string(data.size() - 1) + "/" +
                                         std::to_string(data.size()) + "\r\n",
                                     data);
    EXPECT_EQ(put.status, 200) << put.body;
    return tavmo::testproc::Send(srv_->port(), "POST", "/api/files/upload/" + id + "/commit", *admin_, "");
  };
  auto refused = stage(VaultKeyFile("e2e_marks_staged"));
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find("VAULT_KEYFILE"), std::string::npos) << refused.body;
  EXPECT_FALSE(fs::exists(srv_->root() / "files/staged/.tavmo-e2e.json"));
  auto plain = stage("{\"v\":2}");
  EXPECT_EQ(plain.status, 202) << plain.body << srv_->log();
}

// Deleting a key file ends its encrypted folder with the next listing, a
// vault's too: nothing is kept for half an hour.
TEST_F(E2EMarksTest, ADeletedKeyFileEndsTheFolderAtOnce) {
  auto del = [](const std::string& folder, const std::string& item) {
    return srv_->PostJSON("/api/files/manager?action=delete", *admin_,
                          {{"path", "Files://" + folder}, {"items", {{{"path", "Files://" + item}}}}});
  };
  auto gone = del("safe", "safe/.tavmo-e2e.json");
  ASSERT_EQ(gone.status, 200) << gone.body;
  auto after = Listing("Files://safe");
  EXPECT_FALSE(after.contains("e2e_root")) << after.dump();
  for (const auto& f : after["files"]) EXPECT_FALSE(f.contains("encrypted")) << f.dump();

  // A vault's key file does not go on its own; the vault goes whole, and a
  // folder made again in its place is plain at once.
  auto kept = del("v1", "v1/.tavmo-e2e.json");
  EXPECT_EQ(kept.status, 409) << kept.body;
  EXPECT_NE(kept.body.find("VAULT_KEYFILE"), std::string::npos) << kept.body;
  auto whole = del("", "v1");
  ASSERT_EQ(whole.status, 200) << whole.body;
  ASSERT_EQ(srv_->PostJSON("/api/files/manager?q=newfolder", *admin_, {{"path", "Files://"}, {"name", "v1"}}).status, 200);
  ASSERT_EQ(Upload("v1", ".tavmo-e2e.json", "{\"v\":2}").status, 200);
  auto plain = Listing("Files://v1");
  EXPECT_EQ(plain.value("e2e_root", ""), "Files://v1") << plain.dump();
  EXPECT_FALSE(plain.contains("e2e_vault_root")) << plain.dump();
  std::string put = Curl({"-w", "\n%{http_code}", "-T", "-", Dav("v1/notes.bin")}, "ciphertext now");
  EXPECT_TRUE(put.ends_with("\n201") || put.ends_with("\n204")) << put;
}

// ---- every file door ------------------------------------------------------------------

// An FTPS STOR of data to path in a passive TLS data connection: the last
// reply of the control connection (a sign-in or PASV that failed answers
// its own reply).
std::string FtpStore(const tavmo::testdoors::DoorClients& doors, const std::string& path, const std::string& data) {
  std::string last;
  auto ftp = doors.ftp(&last);
  if (!ftp) return "no session: " + last;
  ftp->Cmd("TYPE I");
  std::string pasvReply = ftp->Cmd("PASV");
  int pasv = tavmo::testftp::PassivePort(pasvReply);
  if (pasv == 0) return "no passive port: " + pasvReply;
  if (!ftp->Send("STOR " + path + "\r\n")) return "STOR not sent";
  auto conn = tavmo::testftp::Conn::Dial(pasv);
  std::string reply = ftp->Reply();
  if (reply.starts_with("150") && conn && conn->StartTLS()) {
    conn->Send(data);
    conn->CloseTLS();
    conn.reset();
    reply = ftp->Reply();
  }
  return reply;
}

// S3, SFTP, FTPS and NFS refuse a write inside a vault as WebDAV does, and
// read its files as stored.
TEST(E2EVaultDoors, EveryFileDoorRefusesToWriteInsideAVault) {
  const fs::path files = tavmo::testproc::FreshDir("e2e_vault_doors_files");
  fs::create_directories(files / "v1/v/idx");
  std::ofstream(files / kIndex, std::ios::binary) << kDoorIndexBytes;
  std::ofstream(files / "v1/.tavmo-e2e.json", std::ios::binary) << VaultKeyFile("e2e_vault_doors");
  tavmo::testproc::Options o;
  o.name = "e2e_vault_doors";
  o.env = {"TAVMO_E2E_VAULT=1", "TAVMO_ADMIN_EMAIL=vd@doors.test", "TAVMO_ADMIN_PASSWORD=vault doors pw 1",
           "TAVMO_DEFAULT_STORAGE_DRIVER=local", "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + files.string() + "\"}"};
  tavmo::testdoors::DoorClients doors;
  doors.Open(o, "vd@doors.test", "vault doors pw 1");
  if (HasFatalFailure()) return;
  // The key file is catalogued by a listing.
  for (const char* f : {"", "/v1", "/v1/v", "/v1/v/idx"}) {
    auto a = tavmo::testproc::Send(doors.port(), "GET", "/api/files/manager?q=index&path=" + doors.storage + "://" + f,
                                   doors.cookie);
    ASSERT_EQ(a.status, 200) << a.body;
  }
  const std::string bucket = doors.storage;
  const fs::path in = tavmo::testproc::FreshDir("e2e_vault_doors_in") / "new.tvi";
  std::ofstream(in, std::ios::binary) << "tavmovlt new";

  // S3: the object reads as stored, a put is refused.
  EXPECT_EQ(doors.s3(bucket + "/" + kIndex), kDoorIndexBytes + "\n200");
  std::string s3put =
      tavmo::testcmd::Run({"curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--aws-sigv4", "aws:amz:us-east-1:s3",
                           "--user", doors.keyID + ":" + doors.secret, "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD",
                           "-T", in.string(),
                           "http://127.0.0.1:" + std::to_string(doors.port()) + "/s3/" + bucket + "/v1/v/idx/s3.tvi"},
                          "", 60s)
          .out;
  EXPECT_TRUE(s3put.ends_with("\n403")) << s3put;
  EXPECT_FALSE(fs::exists(files / "v1/v/idx/s3.tvi"));
  // Nor is the vault's key file replaced through S3.
  const std::string keyBefore = tavmo::testproc::ReadText(files / "v1/.tavmo-e2e.json");
  const fs::path otherKey = in.parent_path() / "other.json";
  std::ofstream(otherKey, std::ios::binary) << VaultKeyFile("e2e_vault_doors_other");
  std::string s3key =
      tavmo::testcmd::Run({"curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--aws-sigv4", "aws:amz:us-east-1:s3",
                           "--user", doors.keyID + ":" + doors.secret, "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD",
                           "-T", otherKey.string(),
                           "http://127.0.0.1:" + std::to_string(doors.port()) + "/s3/" + bucket + "/v1/.tavmo-e2e.json"},
                          "", 60s)
          .out;
  EXPECT_TRUE(s3key.ends_with("\n403")) << s3key;
  EXPECT_EQ(tavmo::testproc::ReadText(files / "v1/.tavmo-e2e.json"), keyBefore);

  // SFTP: get works, put fails.
  const fs::path got = in.parent_path() / "got.tvi";
  const std::string at = doors.storage + "/";
  auto get = doors.sftp("get " + at + kIndex + " " + got.string() + "\n");
  EXPECT_EQ(get.code, 0) << get.out;
  EXPECT_EQ(tavmo::testproc::ReadText(got), kDoorIndexBytes);
  auto put = doors.sftp("put " + in.string() + " " + at + "v1/v/idx/sftp.tvi\n");
  EXPECT_NE(put.code, 0) << put.out;
  EXPECT_FALSE(fs::exists(files / "v1/v/idx/sftp.tvi"));

  // FTPS: STOR is refused.
  std::string reply = FtpStore(doors, "/" + at + "v1/v/idx/ftp.tvi", "tavmovlt ftp");
  EXPECT_TRUE(reply.starts_with("5")) << reply;
  EXPECT_FALSE(fs::exists(files / "v1/v/idx/ftp.tvi"));

  // NFS: a copy into the vault fails.
  auto nfsPut = tavmo::testcmd::Run(
      {"nfs-cp", in.string(), doors.nfsURL.substr(0, doors.nfsURL.find('?')) + "/v1/v/idx/nfs.tvi" +
                                  doors.nfsURL.substr(doors.nfsURL.find('?'))},
      "", 60s);
  EXPECT_NE(nfsPut.code, 0) << nfsPut.out;
  EXPECT_FALSE(fs::exists(files / "v1/v/idx/nfs.tvi"));
  // Outside the vault the same doors write.
  auto plain = doors.sftp("put " + in.string() + " " + at + "plain.bin\n");
  EXPECT_EQ(plain.code, 0) << plain.out;
  EXPECT_TRUE(fs::exists(files / "plain.bin"));
}

// No door makes a vault of a folder or changes a plain encrypted folder's
// key file into a vault's: a vault key file written into a plain folder, over
// a plain key file, copied or renamed to the key file's name is refused in
// each protocol's words, and nothing lands. A plain key file still goes
// through every door, and so does its rewrite.
TEST(E2EVaultDoors, NoDoorTurnsAFolderIntoAVault) {
  const fs::path files = tavmo::testproc::FreshDir("e2e_vault_make_files");
  for (const char* d : {"safe", "dav", "s3copy", "sftp", "sftpmv", "ftp", "davmv"}) fs::create_directories(files / d);
  const std::string plainKey = "{\"v\":2}";
  std::ofstream(files / "safe/.tavmo-e2e.json", std::ios::binary) << plainKey;
  const std::string vaultKey = VaultKeyFile("e2e_vault_make");
  for (const char* d : {"s3copy", "sftpmv", "davmv"}) std::ofstream(files / d / "k.json", std::ios::binary) << vaultKey;
  tavmo::testproc::Options o;
  o.name = "e2e_vault_make";
  o.env = {"TAVMO_E2E_VAULT=1", "TAVMO_ADMIN_EMAIL=vm@doors.test", "TAVMO_ADMIN_PASSWORD=vault make pw 1",
           "TAVMO_DEFAULT_STORAGE_DRIVER=local", "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + files.string() + "\"}"};
  tavmo::testdoors::DoorClients doors;
  doors.Open(o, "vm@doors.test", "vault make pw 1");
  if (HasFatalFailure()) return;
  const std::string base = "http://127.0.0.1:" + std::to_string(doors.port());
  const std::string at = doors.storage + "/";
  const fs::path in = tavmo::testproc::FreshDir("e2e_vault_make_in") / "vault.json";
  std::ofstream(in, std::ios::binary) << vaultKey;
  const fs::path plainIn = in.parent_path() / "plain.json";
  std::ofstream(plainIn, std::ios::binary) << plainKey;
  auto keyAt = [&](const std::string& folder) { return files / folder / ".tavmo-e2e.json"; };
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> cmd = {"curl", "-s", "-o", "-", "-w", "\n%{http_code}"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return tavmo::testcmd::Run(cmd, "", 60s).out;
  };
  auto davURL = [&](const std::string& rel) { return base + "/dav/" + at + rel; };
  auto s3 = [&](std::vector<std::string> args, const std::string& key) {
    std::vector<std::string> a = {"--aws-sigv4", "aws:amz:us-east-1:s3", "--user", doors.keyID + ":" + doors.secret,
                                  "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
    a.insert(a.end(), args.begin(), args.end());
    a.push_back(base + "/s3/" + doors.storage + "/" + key);
    return curl(a);
  };
  const std::string davAuth = "vm@doors.test:vault make pw 1";

  // WebDAV: PUT into a plain folder and MOVE of a file to the key file's name.
  std::string put = curl({"-u", davAuth, "-T", in.string(), davURL("dav/.tavmo-e2e.json")});
  EXPECT_TRUE(put.ends_with("\n409")) << put;
  EXPECT_NE(put.find("VAULT_KEYFILE"), std::string::npos) << put;
  EXPECT_FALSE(fs::exists(keyAt("dav")));
  std::string mv = curl({"-u", davAuth, "-X", "MOVE", "-H", "Destination: " + davURL("davmv/.tavmo-e2e.json"),
                         davURL("davmv/k.json")});
  EXPECT_TRUE(mv.ends_with("\n409")) << mv;
  EXPECT_FALSE(fs::exists(keyAt("davmv")));
  EXPECT_TRUE(fs::exists(files / "davmv/k.json"));
  // Nor over a plain key file: refused before the key file there goes.
  std::ofstream(keyAt("davmv"), std::ios::binary) << plainKey;
  std::string over = curl({"-u", davAuth, "-X", "MOVE", "-H", "Overwrite: T", "-H",
                           "Destination: " + davURL("davmv/.tavmo-e2e.json"), davURL("davmv/k.json")});
  EXPECT_TRUE(over.ends_with("\n409")) << over;
  EXPECT_EQ(tavmo::testproc::ReadText(keyAt("davmv")), plainKey);
  EXPECT_TRUE(fs::exists(files / "davmv/k.json"));

  // S3: PUT over a plain encrypted folder's key file, and a copy onto a
  // plain folder's key file name.
  std::string s3put = s3({"-T", in.string()}, "safe/.tavmo-e2e.json");
  EXPECT_TRUE(s3put.ends_with("\n403")) << s3put;
  EXPECT_NE(s3put.find("AccessDenied"), std::string::npos) << s3put;
  EXPECT_NE(s3put.find("vault"), std::string::npos) << s3put;
  EXPECT_EQ(tavmo::testproc::ReadText(keyAt("safe")), plainKey);
  std::string s3copy =
      s3({"-X", "PUT", "-H", "x-amz-copy-source: /" + doors.storage + "/s3copy/k.json"}, "s3copy/.tavmo-e2e.json");
  EXPECT_TRUE(s3copy.ends_with("\n403")) << s3copy;
  EXPECT_FALSE(fs::exists(keyAt("s3copy")));

  // SFTP: put and rename.
  auto sput = doors.sftp("put " + in.string() + " " + at + "sftp/.tavmo-e2e.json\n");
  EXPECT_NE(sput.code, 0) << sput.out;
  EXPECT_NE(sput.out.find("ermission denied"), std::string::npos) << sput.out;
  EXPECT_FALSE(fs::exists(keyAt("sftp")));
  auto smv = doors.sftp("rename " + at + "sftpmv/k.json " + at + "sftpmv/.tavmo-e2e.json\n");
  EXPECT_NE(smv.code, 0) << smv.out;
  EXPECT_FALSE(fs::exists(keyAt("sftpmv")));

  // FTPS: STOR ends with a refusal.
  std::string reply = FtpStore(doors, "/" + at + "ftp/.tavmo-e2e.json", vaultKey);
  EXPECT_TRUE(reply.starts_with("5")) << reply;
  EXPECT_FALSE(fs::exists(keyAt("ftp")));

  // A plain key file passes every door, as does a plain rewrite of one.
  EXPECT_TRUE(curl({"-u", davAuth, "-T", plainIn.string(), davURL("dav/.tavmo-e2e.json")}).ends_with("\n201"));
  EXPECT_EQ(tavmo::testproc::ReadText(keyAt("dav")), plainKey);
  const std::string rewritten = "{\"v\":2,\"note\":\"rewritten\"}";
  std::ofstream(plainIn, std::ios::binary | std::ios::trunc) << rewritten;
  std::string s3plain = s3({"-T", plainIn.string()}, "safe/.tavmo-e2e.json");
  EXPECT_TRUE(s3plain.ends_with("\n200")) << s3plain;
  EXPECT_EQ(tavmo::testproc::ReadText(keyAt("safe")), rewritten);
  auto splain = doors.sftp("put " + plainIn.string() + " " + at + "sftp/.tavmo-e2e.json\n");
  EXPECT_EQ(splain.code, 0) << splain.out;
  EXPECT_EQ(tavmo::testproc::ReadText(keyAt("sftp")), rewritten);
}

}  // namespace
