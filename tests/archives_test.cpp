// The archive endpoints and the archive settings of the real executable
// with the real 7zz: listings of 7z, rar, gzip and zip files (passwords,
// limits, refusals), the settings read, changed and tested end to end, a
// 7-Zip that is missing or hangs.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command.h"
#include "support/fm_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using nlohmann::json;
using testproc::FmServer;

bool have7zz() { return testcmd::Have("7zz"); }

int archivesSh(const std::string& cmd) { return std::system(cmd.c_str()); }
std::string output(const std::string& cmd) { return testcmd::Run({"sh", "-c", cmd}).out; }

class ArchivesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have7zz()) return;
    srv_ = new FmServer("archives");
    fs::path files = srv_->root() / "files";
    fs::path src = srv_->root() / "src";
    fs::create_directories(src / "docs");
    std::ofstream(src / "docs/a.txt") << "alpha\n";
    std::ofstream(src / "report.txt") << "quarterly\n";
    EXPECT_EQ(archivesSh("cd " + src.string() + " && 7zz a -bd -y -p'right-pw' -mhe=on " + (files / "secret.7z").string() +
                 " docs >/dev/null && 7zz a -bd -y -tzip -p'zip-pw' " + (files / "locked.zip").string() +
                 " report.txt >/dev/null && zip -q " + (files / "plain.zip").string() +
                 " report.txt docs/a.txt && gzip -c report.txt > " + (files / "report.txt.gz").string() +
                 " && printf 'Rar!not-really' > " + (files / "x.rar").string() + " && cp " +
                 (files / "secret.7z").string() + " " + (files / "fake.zip").string()),
              0);
    // 20,001 members, one past the default entry limit.
    fs::path many = src / "many";
    fs::create_directories(many);
    for (int i = 0; i < 20001; ++i) std::ofstream(many / ("f" + std::to_string(i)));
    EXPECT_EQ(archivesSh("cd " + many.string() + " && 7zz a -bd -y -mx=0 " + (files / "many.7z").string() + " . >/dev/null"), 0);
    // Hand-made zips: a climbing member, a member named with U+0001 beside
    // a good one, and a 64 MiB bomb in three formats.
    EXPECT_EQ(archivesSh("python3 -c \"import zipfile\n"
                 "z = zipfile.ZipFile('" + (files / "evil.zip").string() + "', 'w')\n"
                 "z.writestr('ok.txt', 'fine')\nz.writestr('../../evil.txt', 'gotcha')\nz.close()\n"
                 "z = zipfile.ZipFile('" + (files / "ctl.zip").string() + "', 'w')\n"
                 "z.writestr('good.txt', 'good')\nz.writestr('bad\\x01name.txt', 'bad')\nz.close()\n\"") ,
              0);
    fs::create_directories(src / "bomb");
    EXPECT_EQ(archivesSh("head -c 67108864 /dev/zero > " + (src / "bomb/zeros.bin").string() + " && cd " +
                 (src / "bomb").string() + " && zip -q9 " + (files / "bomb.zip").string() + " zeros.bin && 7zz a -bd -y " +
                 (files / "bomb.7z").string() + " zeros.bin >/dev/null && tar -czf " + (files / "bomb.tar.gz").string() +
                 " zeros.bin && rm zeros.bin"),
              0);
    fs::copy_file(files / "plain.zip", files / "add.zip");
    fs::create_directories(files / "pack/sub");
    std::ofstream(files / "pack/a.txt") << "pack a\n";
    std::ofstream(files / "pack/sub/b.txt") << "pack b\n";
    fs::create_symlink("/etc/passwd", files / "pack/pw");
    fs::create_directories(files / "twin1");
    fs::create_directories(files / "twin2");
    std::ofstream(files / "twin1/x.txt") << "1";
    std::ofstream(files / "twin2/x.txt") << "2";
    std::ofstream(files / "new.txt") << "brand new\n";
    std::ofstream(files / "replacement.txt") << "replaced report\n";
    // A name stored in DOS code page 866 without the UTF-8 flag.
    EXPECT_EQ(archivesSh("python3 -c \"import io, zipfile\nb = io.BytesIO()\nz = zipfile.ZipFile(b, 'w')\n"
                 "z.writestr('XXXXXX.txt', 'privet')\nz.close()\nopen('" + (files / "cp866.zip").string() +
                 "', 'wb').write(b.getvalue().replace(b'XXXXXX', "
                 "'\u041f\u0440\u0438\u0432\u0435\u0442'.encode('cp866')))\n\""),
              0);
    srv_->Start({FmServer::AccountRow("ivan@archives.test", "ivan", "user"),
                 "UPDATE users SET locale = 'ru' WHERE email = 'ivan@archives.test'"});
    admin_ = new std::string(srv_->SignIn("admin"));
    ivan_ = new std::string(srv_->SignIn("ivan@archives.test"));
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete admin_;
    delete ivan_;
    srv_ = nullptr;
  }
  void SetUp() override {
    if (!have7zz()) GTEST_SKIP() << "7zz is not installed (scripts/deps.sh installs the 7zip package)";
  }
  static testproc::Answer post(const std::string& path, const json& body) { return srv_->PostJSON(path, *admin_, body); }
  static testproc::Answer patch(const json& body) {
    return testproc::Send(srv_->port(), "PATCH", "/api/admin/archives", *admin_ + "Content-Type: application/json\r\n",
                          body.dump());
  }
  static json parse(const testproc::Answer& a) { return json::parse(a.body, nullptr, false); }

  static inline FmServer* srv_ = nullptr;
  static inline std::string* admin_ = nullptr;
  static inline std::string* ivan_ = nullptr;
};

TEST_F(ArchivesTest, ListingsAnswerByFormatPasswordAndLimits) {
  struct {
    const char* path;
    const char* password;
    int status;
    const char* code;  // or the first member's name for 200
  } cases[] = {
      {"Files://secret.7z", "", 401, "PASSWORD_REQUIRED"},
      {"Files://secret.7z", "wrong", 401, "BAD_PASSWORD"},
      {"Files://secret.7z", "right-pw", 200, "docs"},
      {"Files://locked.zip", "", 401, "PASSWORD_REQUIRED"},  // in process: the encryption bit
      {"Files://locked.zip", "zip-pw", 200, "report.txt"},   // with a password: 7-Zip
      {"Files://x.rar", "", 400, "UNSUPPORTED_FORMAT"},
      {"Files://report.txt.gz", "", 200, "report.txt"},
      {"Files://plain.zip", "", 200, "report.txt"},
  };
  for (const auto& c : cases) {
    auto a = post("/api/files/archive/list", {{"path", c.path}, {"password", c.password}});
    ASSERT_EQ(a.status, c.status) << c.path << " " << c.password << ": " << a.body;
    json j = parse(a);
    if (c.status == 200) {
      ASSERT_FALSE(j["entries"].empty()) << a.body;
      EXPECT_EQ(j["entries"][0]["name"], c.code) << a.body;
    } else {
      EXPECT_EQ(j["code"], c.code) << a.body;
    }
  }
  auto many = post("/api/files/archive/list", {{"path", "Files://many.7z"}});
  ASSERT_EQ(many.status, 413) << many.body;
  EXPECT_EQ(parse(many)["error"], "archive contains too many entries");
  EXPECT_EQ(parse(many)["max"], 20000);

  // Old DOS names read in the caller's code page: Cyrillic for a Russian
  // reader, the stored bytes as IBM 437 for others.
  auto ru = srv_->PostJSON("/api/files/archive/list", *ivan_, {{"path", "Files://cp866.zip"}});
  ASSERT_EQ(ru.status, 200) << ru.body;
  EXPECT_EQ(parse(ru)["entries"][0]["name"], "\u041f\u0440\u0438\u0432\u0435\u0442.txt") << ru.body;
  auto en = post("/api/files/archive/list", {{"path", "Files://cp866.zip"}});
  EXPECT_NE(parse(en)["entries"][0]["name"], parse(ru)["entries"][0]["name"]) << en.body;

  auto notZip = post("/api/files/archive/list", {{"path", "Files://fake.zip"}});
  EXPECT_EQ(notZip.status, 400);
  EXPECT_TRUE(parse(notZip)["error"].get<std::string>().starts_with("not a zip: ")) << notZip.body;
  for (auto [body, text] : {std::pair{json{{"path", ""}}, "missing path"},
                            std::pair{json{{"path", "Files://../etc/passwd"}}, "bad path"},
                            std::pair{json{{"path", "Nope://x.zip"}}, "unknown adapter: Nope"}}) {
    auto a = post("/api/files/archive/list", body);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(parse(a)["error"], text);
  }
}

// Waits for a queued operation to end; its last record.
json waitOp(FmServer& srv, const std::string& cookie, const json& answer) { return srv.WaitOp(cookie, answer); }

TEST_F(ArchivesTest, ExtractionsLandMembersAndRefuseUnsafeArchives) {
  fs::path files = srv_->root() / "files";
  auto a = post("/api/files/archive/extract", {{"path", "Files://plain.zip"}, {"dest", "Files://out-plain"}});
  ASSERT_EQ(a.status, 202) << a.body;
  json op = waitOp(*srv_, *admin_, parse(a));
  EXPECT_EQ(op.value("status", ""), "ok") << op.dump();
  EXPECT_EQ(testproc::ReadText(files / "out-plain/docs/a.txt"), "alpha\n");
  EXPECT_EQ(testproc::ReadText(files / "out-plain/report.txt"), "quarterly\n");

  auto secret = post("/api/files/archive/extract", {{"path", "Files://secret.7z"}, {"dest", "out-7z"}, {"password", "right-pw"}});
  ASSERT_EQ(secret.status, 202) << secret.body;
  EXPECT_EQ(waitOp(*srv_, *admin_, parse(secret)).value("status", ""), "ok");
  EXPECT_EQ(testproc::ReadText(files / "out-7z/docs/a.txt"), "alpha\n");

  struct {
    json body;
    int status;
    const char* code;
  } refused[] = {{{{"path", "Files://evil.zip"}, {"dest", "out-evil"}}, 400, "UNSUPPORTED_FORMAT"},
                 {{{"path", "Files://secret.7z"}, {"dest", "out-x"}}, 401, "PASSWORD_REQUIRED"},
                 {{{"path", "Files://secret.7z"}, {"dest", "out-x"}, {"password", "nope"}}, 401, "BAD_PASSWORD"},
                 {{{"path", "Files://x.rar"}, {"dest", "out-x"}}, 400, "UNSUPPORTED_FORMAT"}};
  for (const auto& c : refused) {
    auto r = post("/api/files/archive/extract", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << ": " << r.body;
    EXPECT_EQ(parse(r)["code"], c.code) << r.body;
  }
  EXPECT_FALSE(fs::exists(files / "out-evil"));
  EXPECT_FALSE(fs::exists(files / "evil.txt"));
  EXPECT_FALSE(fs::exists(srv_->root() / "evil.txt"));

  // A member named with a control character: the job ends partial and
  // names it; the good member lands.
  auto ctl = post("/api/files/archive/extract", {{"path", "Files://ctl.zip"}, {"dest", "out-ctl"}});
  ASSERT_EQ(ctl.status, 202) << ctl.body;
  json partial = waitOp(*srv_, *admin_, parse(ctl));
  EXPECT_EQ(partial.value("status", ""), "partial") << partial.dump();
  EXPECT_NE(partial.value("error", "").find("bad\\x01name.txt"), std::string::npos) << partial.dump();
  EXPECT_EQ(testproc::ReadText(files / "out-ctl/good.txt"), "good");
}

TEST_F(ArchivesTest, AddPutsNewMembersFirstAndKeepsTheOldOnesAsStored) {
  fs::path zip = srv_->root() / "files/add.zip";
  std::string before = output("unzip -p " + zip.string() + " docs/a.txt");
  auto a = post("/api/files/archive/add", {{"path", "Files://add.zip"},
                                           {"files", {{{"name", "new.txt"}, {"source", "Files://new.txt"}},
                                                      {{"name", "report.txt"}, {"source", "replacement.txt"}},
                                                      {{"name", "missing.txt"}, {"source", "nowhere.txt"}}}}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(parse(a)["path"], "add.zip");
  EXPECT_EQ(parse(a)["size"], fs::file_size(zip));
  EXPECT_NE(output("unzip -t " + zip.string()).find("No errors detected"), std::string::npos);
  EXPECT_EQ(output("unzip -Z1 " + zip.string()), "new.txt\nreport.txt\ndocs/a.txt\n");
  EXPECT_EQ(output("unzip -p " + zip.string() + " docs/a.txt"), before);
  EXPECT_EQ(output("unzip -p " + zip.string() + " report.txt"), "replaced report\n");
  for (auto [body, text] : {std::pair{json{{"path", "Files://add.zip"}}, "missing path or files"},
                            std::pair{json{{"path", "Files://add.zip"}, {"files", {{{"name", "x"}, {"source", "Files://../x"}}}}},
                                      "bad path"}}) {
    auto r = post("/api/files/archive/add", body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(parse(r)["error"], text);
  }
}

TEST_F(ArchivesTest, CreationPacksASelectionIntoEachFormat) {
  fs::path files = srv_->root() / "files";
  struct {
    const char* dest;
    json extra;
    const char* check;  // a command whose output must name pack/sub/b.txt
  } made[] = {{"made.zip", json::object(), "unzip -t {} && unzip -Z1 {}"},
              {"made.tar.gz", json::object(), "tar -tzf {}"},
              {"made.7z", {{"password", "pack-pw"}, {"encrypt_filenames", true}}, "7zz l -ppack-pw {}"}};
  for (const auto& c : made) {
    json body = {{"dest", std::string("Files://") + c.dest}, {"sources", {"Files://pack"}}};
    body.update(c.extra);
    auto a = post("/api/files/archive/create", body);
    ASSERT_EQ(a.status, 202) << c.dest << ": " << a.body;
    json op = waitOp(*srv_, *admin_, parse(a));
    ASSERT_EQ(op.value("status", ""), "ok") << c.dest << ": " << op.dump() << srv_->log();
    std::string path = (files / c.dest).string();
    std::string cmd = c.check;
    for (size_t at; (at = cmd.find("{}")) != std::string::npos;) cmd.replace(at, 2, path);
    std::string out = output(cmd + " 2>&1");
    EXPECT_NE(out.find("pack/sub/b.txt"), std::string::npos) << c.dest << ": " << out;
    EXPECT_EQ(output("cat " + path).find("root:"), std::string::npos) << c.dest << " holds /etc/passwd";
  }
  // Encrypted names: without the password 7-Zip cannot even list it.
  std::string ask = output("7zz l -p '' " + (files / "made.7z").string() + " 2>&1 </dev/null");
  EXPECT_EQ(ask.find("pack/sub/b.txt"), std::string::npos) << ask;

  struct {
    json body;
    int status;
    const char* text;
  } refused[] = {
      {{{"dest", "Files://made.zip"}, {"sources", {"Files://pack"}}}, 409,
       "an item named made.zip already exists; choose another name or remove it first"},
      {{{"dest", "Files://twins.zip"}, {"sources", {"Files://twin1/x.txt", "Files://twin2/x.txt"}}}, 409,
       "archive member names collide or are unsafe: x.txt"},
      {{{"dest", "Files://t.zip"}, {"sources", {"Files://pack"}}, {"solid", false}}, 400,
       "solid and dictionary size are available only for 7z archives"},
      {{{"dest", "Files://t.zip"}, {"sources", {"Files://pack"}}, {"compression", 10}}, 400,
       "compression must be between 0 and 9"},
      {{{"dest", "Files://t.tar"}, {"sources", {"Files://pack"}}, {"password", "x"}}, 400,
       "passwords and filename encryption are available only for zip and 7z archives"},
      {{{"dest", "Files://t.rar"}, {"sources", {"Files://pack"}}}, 400, "archive creation format is not supported"},
      {{{"dest", "Files://t.zip"}}, 400, "missing dest or sources"}};
  for (const auto& c : refused) {
    auto a = post("/api/files/archive/create", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump() << ": " << a.body;
    EXPECT_EQ(parse(a)["error"], c.text) << a.body;
  }
  EXPECT_EQ(parse(post("/api/files/archive/create", refused[0].body))["code"], "TARGET_EXISTS");
}

TEST_F(ArchivesTest, BombsStopAtTheByteBudget) {
  ASSERT_EQ(patch({{"max_expanded_bytes", 1048576}}).status, 200);
  fs::path files = srv_->root() / "files";
  for (const char* bomb : {"bomb.zip", "bomb.7z", "bomb.tar.gz"}) {
    auto a = post("/api/files/archive/extract", {{"path", std::string("Files://") + bomb}, {"dest", std::string("out-") + bomb}});
    json op = a.status == 202 ? waitOp(*srv_, *admin_, parse(a)) : json();
    bool refused = (a.status == 413 && parse(a)["code"] == "ARCHIVE_LIMIT_EXCEEDED") ||
                   (op.is_object() && op.value("status", "") == "failed");
    EXPECT_TRUE(refused) << bomb << ": " << a.status << " " << a.body << " " << op.dump();
    EXPECT_FALSE(fs::exists(files / (std::string("out-") + bomb) / "zeros.bin")) << bomb;
  }
  ASSERT_EQ(patch({{"max_expanded_bytes", 21474836480}}).status, 200);
}

TEST_F(ArchivesTest, SettingsAreReadChangedAndTested) {
  auto got = srv_->Get("/api/admin/archives", *admin_);
  ASSERT_EQ(got.status, 200) << got.body;
  json j = parse(got);
  EXPECT_EQ(j["default_format"], "7z");
  EXPECT_EQ(j["max_entries"], 20000);
  ASSERT_EQ(j["providers"].size(), 2u);
  EXPECT_EQ(j["providers"][1]["name"], "sevenzip");
  EXPECT_EQ(j["providers"][1]["available"], true) << got.body;
  EXPECT_NE(j["providers"][1]["version"].get<std::string>().find("7-Zip"), std::string::npos);

  struct {
    json body;
    const char* error;
  } refused[] = {{{{"allowed_formats", {"rar"}}}, "allowed_formats must contain a supported creation format"},
                 {{{"default_format", "gz"}}, "default_format is not a supported creation format"},
                 {{{"allowed_formats", {"zip"}}}, "default_format must be included in allowed_formats"},
                 {{{"max_entries", 0}}, "max_entries must be between 1 and 1000000"},
                 {{{"max_expanded_bytes", 1048575}}, "max_expanded_bytes must be between 1 MiB and 100 TiB"},
                 {{{"timeout_seconds", 86401}}, "timeout_seconds must be between 10 and 86400"}};
  for (const auto& c : refused) {
    auto a = patch(c.body);
    EXPECT_EQ(a.status, 400) << c.body.dump();
    EXPECT_EQ(parse(a)["error"], c.error) << c.body.dump();
  }
  auto ok = patch({{"allowed_formats", {" TGZ", "zip"}}, {"default_format", "zip"}, {"max_entries", 1}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(srv_->SQL("SELECT value FROM settings WHERE setting_key = 'archive.allowed_formats'").substr(0, 10),
            "tar.gz,zip");
  EXPECT_EQ(parse(ok)["allowed_formats"], json({"tar.gz", "zip"}));
  ASSERT_EQ(patch({{"allowed_formats", {"zip", "7z", "tar", "tar.gz", "tar.bz2", "tar.xz"}},
                   {"default_format", "7z"},
                   {"max_entries", 20000}})
                .status,
            200);

  auto test = srv_->PostJSON("/api/admin/archives/test", *admin_, json::object());
  ASSERT_EQ(test.status, 200) << test.body << srv_->log();
  EXPECT_EQ(parse(test), json({{"ok", true}, {"entries", 1}}));
}

// A 7-Zip path that is no program, and a 7-Zip that hangs past the time
// limit: the settings say so, the test answers 502 and leaves no child.
TEST(ArchiveProviderTest, MissingAndHangingSevenZip) {
  FmServer missing("archives_missing");
  missing.Start({}, {"TAVMO_ARCHIVE_7Z_BIN=/tmp"});
  std::string admin = missing.SignIn("admin");
  json j = json::parse(missing.Get("/api/admin/archives", admin).body, nullptr, false);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["providers"][1]["available"], false);
  EXPECT_EQ(j["providers"][1]["error"], "7-Zip 25.01 or newer is unavailable");

  FmServer hang("archives_hang");
  fs::path fake = hang.root() / "fake7zz";
  fs::path pids = hang.root() / "pids";
  std::ofstream(fake) << "#!/bin/sh\nif [ \"$1\" = i ]; then echo '7-Zip (z) 26.02 (x64)'; exit 0; fi\n"
                      << "sleep 120 & echo $! >> " << pids.string() << "; echo $$ >> " << pids.string() << "; wait\n";
  fs::permissions(fake, fs::perms::owner_all);
  hang.Start({"INSERT INTO settings (setting_key, value) VALUES ('archive.timeout_seconds', '2')"},
             {"TAVMO_ARCHIVE_7Z_BIN=" + fake.string()});
  std::string hadmin = hang.SignIn("admin");
  auto t0 = std::chrono::steady_clock::now();
  auto a = hang.PostJSON("/api/admin/archives/test", hadmin, json::object());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(a.status, 502) << a.body;
  EXPECT_EQ(json::parse(a.body, nullptr, false)["code"], "ARCHIVE_PROVIDER_FAILED");
  std::ifstream in(pids);
  int pid = 0, seen = 0;
  while (in >> pid) {
    ++seen;
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), {});
    size_t close = stat.rfind(')');
    bool gone = stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
    EXPECT_TRUE(gone) << "child " << pid << " is still running";
  }
  EXPECT_EQ(seen, 2);
}

}  // namespace
