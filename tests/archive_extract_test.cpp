// Extractions through the real executable that cannot land every member:
// an owner's quota that the archive's content would pass, a disk that
// fills (RLIMIT_FSIZE, failing writes as a full disk does) and a work
// folder a killed run left behind. A member that was not written is a
// failure with its reason, never an "ok"; what was written is catalogued
// and counted.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command.h"
#include "support/fm_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using nlohmann::json;
using testproc::FmServer;

// A zip at path of before.txt, zeros.bin (mib MiB of zeros, a few KiB
// packed) and after.txt.
void MakeZip(const fs::path& path, int mib) {
  fs::create_directories(path.parent_path());
  auto r = testcmd::Run({"python3", "-c",
                         "import sys, zipfile\n"
                         "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                         "    z.writestr('before.txt', 'before')\n"
                         "    z.writestr('zeros.bin', bytes(int(sys.argv[2]) << 20))\n"
                         "    z.writestr('after.txt', 'after')\n",
                         path.string(), std::to_string(mib)});
  ASSERT_EQ(r.code, 0) << r.out;
}

// The extraction of Files://name into Files://dest as cookie: its op.
json Extract(FmServer& srv, const std::string& cookie, const std::string& name, const std::string& dest) {
  auto a = srv.PostJSON("/api/files/archive/extract", cookie,
                        {{"path", "Files://" + name}, {"dest", "Files://" + dest}});
  EXPECT_EQ(a.status, 202) << a.body << srv.log();
  json op = srv.WaitOp(cookie, json::parse(a.body, nullptr, false));
  EXPECT_TRUE(op.is_object()) << "the extraction did not end: " << a.body;
  return op;
}

std::string Upload(FmServer& srv, const std::string& cookie, const std::string& name, const std::string& data) {
  std::string form = "--xB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://\r\n"
                     "--xB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" +
                     name + "\"\r\n\r\n" + data + "\r\n--xB--\r\n";
  auto a = testproc::Send(srv.port(), "POST", "/api/files/manager?q=upload",
                          cookie + "Content-Type: multipart/form-data; boundary=xB\r\n", form);
  return std::to_string(a.status) + " " + a.body;
}

TEST(ArchiveExtract, TheOwnersQuotaHoldsAndWhatLandsIsCatalogued) {
  FmServer srv("extract_quota");
  MakeZip(srv.root() / "files/bomb.zip", 64);
  // A member of the storage's owner-less catalogue as the archive itself;
  // ann's 16 MiB hold the small members, not the 64 MiB one.
  srv.Start({FmServer::AccountRow("ann@extract.test", "ann", "admin"),
             "UPDATE users SET quota_bytes = 16777216, usage_bytes = 0 WHERE email = 'ann@extract.test'"});
  std::string ann = srv.SignIn("ann@extract.test");
  fs::path out = srv.root() / "files/out";

  json op = Extract(srv, ann, "bomb.zip", "out");
  EXPECT_EQ(op.value("status", ""), "partial") << op.dump();
  std::string error = op.value("error", "");
  EXPECT_NE(error.find("\"zeros.bin\" (it would pass the owner's quota)"), std::string::npos) << op.dump();
  EXPECT_EQ(op.value("skipped", 0), 1) << op.dump();
  EXPECT_FALSE(fs::exists(out / "zeros.bin"));
  EXPECT_EQ(testproc::ReadText(out / "before.txt"), "before");
  EXPECT_EQ(testproc::ReadText(out / "after.txt"), "after");
  // The members that landed are in the catalogue and counted against ann.
  EXPECT_EQ(srv.SQL("SELECT COUNT(*) FROM nodes WHERE path IN ('/out/before.txt', '/out/after.txt')"), "2");
  EXPECT_EQ(srv.SQL("SELECT usage_bytes FROM users WHERE email = 'ann@extract.test'"), "11");
  // And what the quota still holds is what she may upload.
  EXPECT_EQ(Upload(srv, ann, "small.txt", "fits").substr(0, 3), "200");
  EXPECT_EQ(Upload(srv, ann, "big.bin", std::string(17u << 20, 'b')).substr(0, 3), "413");
}

TEST(ArchiveExtract, AMemberTheDiskCannotTakeIsAFailureWithItsReason) {
  FmServer srv("extract_full");
  MakeZip(srv.root() / "files/big.zip", 48);
  srv.file_size_limit = rlim_t{32} << 20;
  srv.Start();
  std::string admin = srv.SignIn("admin");
  fs::path out = srv.root() / "files/out";

  json op = Extract(srv, admin, "big.zip", "out");
  EXPECT_EQ(op.value("status", ""), "partial") << op.dump();
  EXPECT_NE(op.value("error", "").find("\"zeros.bin\" (the storage could not write it)"), std::string::npos)
      << op.dump();
  EXPECT_EQ(op.value("skipped", 0), 1) << op.dump();
  // Nothing half-written stays under its name, and the rest landed.
  EXPECT_FALSE(fs::exists(out / "zeros.bin"));
  EXPECT_EQ(testproc::ReadText(out / "before.txt"), "before");
  EXPECT_EQ(testproc::ReadText(out / "after.txt"), "after");
  EXPECT_EQ(srv.SQL("SELECT COUNT(*) FROM nodes WHERE path LIKE '/out/%'"), "2");
}

TEST(ArchiveExtract, AStartRemovesTheWorkAKilledRunLeft) {
  FmServer srv("extract_left");
  srv.Start();
  fs::path work = srv.data() / "archive-work";
  srv.Write("data/archive-work/tavmo-archive-extract-0123456789abcdef/docs/a.bin", std::string(1 << 20, 'a'));
  srv.Write("data/archive-work/tavmo-arc-abcdef.zip", std::string(1 << 20, 'z'));
  srv.Write("data/archive-work/kept-by-someone.txt", "not ours");
  srv.Restart();
  EXPECT_FALSE(fs::exists(work / "tavmo-archive-extract-0123456789abcdef"));
  EXPECT_FALSE(fs::exists(work / "tavmo-arc-abcdef.zip"));
  EXPECT_EQ(testproc::ReadText(work / "kept-by-someone.txt"), "not ours");
  EXPECT_NE(srv.log().find("removed the work an earlier run left"), std::string::npos) << srv.log();
}

}  // namespace

namespace {

TEST(ArchiveExtract, TheEncryptionPolicyHoldsForEveryMember) {
  FmServer srv("extract_e2e_policy");
  fs::create_directories(srv.root() / "files");
  auto made = testcmd::Run({"python3", "-c",
                            "import sys, zipfile\n"
                            "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                            "    z.writestr('plain.txt', 'plain')\n"
                            "    z.writestr('x.tve', 'TVE1')\n"
                            "    z.writestr('sub/.tavmo-e2e.json', '{\"version\":1}')\n",
                            (srv.root() / "files/sealed.zip").string()});
  ASSERT_EQ(made.code, 0) << made.out;
  srv.Start({"INSERT INTO settings (setting_key, value) VALUES ('e2e.policy', 'off')"});
  std::string admin = srv.SignIn("admin");
  fs::path out = srv.root() / "files/out";

  json op = Extract(srv, admin, "sealed.zip", "out");
  EXPECT_EQ(op.value("status", ""), "partial") << op.dump();
  EXPECT_EQ(op.value("skipped", 0), 2) << op.dump();
  EXPECT_NE(op.value("error", "").find("x.tve"), std::string::npos) << op.dump();
  EXPECT_FALSE(fs::exists(out / "x.tve"));
  EXPECT_FALSE(fs::exists(out / "sub/.tavmo-e2e.json"));
  EXPECT_EQ(testproc::ReadText(out / "plain.txt"), "plain");
  EXPECT_EQ(srv.SQL("SELECT COUNT(*) FROM nodes WHERE path LIKE '/out/%' AND type = 'file'"), "1");
}

}  // namespace
