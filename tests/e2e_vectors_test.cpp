// The encryption formats through the e2e_vectors tool, run as a shell runs
// it: a key file created and opened by password and recovery key, the
// wrong secrets refused with their exit codes, names sealed into the
// stored forms, newer features refused, and the vault key-file and index
// size rules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "support/command.h"

namespace {

namespace fs = std::filesystem;

const std::string kTool = TAVMO_E2E_VECTORS;

struct E2ETool : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    dir = fs::path(tmp ? tmp : "/tmp") / ("e2e-vectors-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  tavmo::testcmd::Result Tool(std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    return tavmo::testcmd::Run(args);
  }
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
};

TEST_F(E2ETool, CreateOpenAndRefuseWrongSecrets) {
  std::string key = (dir / "k.json").string();
  auto made = Tool({"create", "--password", "correct horse", "--iter", "10000", "--names", "--out", key});
  ASSERT_EQ(made.code, 0) << made.out;
  std::string marker = Read(key);
  EXPECT_NE(marker.find("\"iter\":600000"), std::string::npos) << marker;
  EXPECT_TRUE(marker.starts_with("{\"v\":3,")) << marker;
  EXPECT_NE(marker.find("\"req\":[\"names\"]"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made.out, m, std::regex("recovery key: ([0-9A-Z-]{39})")));
  std::string recovery = m[1];

  auto opened = Tool({"open", "--password", "correct horse", key});
  ASSERT_EQ(opened.code, 0) << opened.out;
  ASSERT_TRUE(std::regex_search(opened.out, m, std::regex("folder key sha256: ([0-9a-f]{64})")));
  std::string fmk = m[1];

  auto wrong = Tool({"open", "--password", "wrong", key});
  EXPECT_EQ(wrong.code, 2);
  EXPECT_EQ(wrong.out, "wrong password\n");

  // The recovery key as typed: lower case, spaces for dashes, o and l.
  std::string typed;
  for (char c : recovery) {
    char t = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    typed += c == '-' ? ' ' : c == '0' ? 'o' : c == '1' ? 'l' : t;
  }
  auto byRecovery = Tool({"open", "--recovery", typed, key});
  ASSERT_EQ(byRecovery.code, 0) << typed << ": " << byRecovery.out;
  EXPECT_NE(byRecovery.out.find(fmk), std::string::npos);
  std::string symbols = recovery;
  std::erase(symbols, '-');
  for (const std::string& bad : {symbols.substr(1), "U" + symbols.substr(1)}) {
    auto r = Tool({"open", "--recovery", bad, key});
    EXPECT_EQ(r.code, 2) << bad;
    EXPECT_EQ(r.out, "wrong recovery key (or this folder has no recovery key)\n");
  }
}

TEST_F(E2ETool, NamesAndNewerFeatures) {
  std::string key = (dir / "k.json").string();
  ASSERT_EQ(Tool({"create", "--password", "correct horse", "--names", "--out", key}).code, 0);
  auto sealed = Tool({"seal-name", "--key", key, "--password", "correct horse", "--in-root", "Report.pdf"});
  ASSERT_EQ(sealed.code, 0) << sealed.out;
  std::string stored = sealed.out.substr(0, sealed.out.find('\n'));
  EXPECT_TRUE(std::regex_match(stored, std::regex("[A-Za-z0-9_-]{23,}"))) << stored;
  auto back = Tool({"open-name", "--key", key, "--password", "correct horse", "--in-root", stored});
  EXPECT_EQ(back.code, 0);
  EXPECT_EQ(back.out, "Report.pdf\n");

  auto stub = Tool({"seal-name", "--key", key, "--password", "correct horse", "--in-root", std::string(150, 'n')});
  ASSERT_EQ(stub.code, 0) << stub.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(stub.out, m, std::regex("^([A-Za-z0-9_-]{43}\\.tvl)\n")));
  std::string stubName = m[1];
  EXPECT_EQ(stubName.size(), 47u);
  ASSERT_TRUE(std::regex_search(stub.out, m, std::regex("sidecar: (\\S+)\nsidecar content: (\\S+)")));
  fs::create_directories(dir / "side");
  Write(dir / "side" / m[1].str(), m[2].str());
  auto longBack = Tool({"open-name", "--key", key, "--password", "correct horse", "--in-root", "--sidecars",
                        (dir / "side").string(), stubName});
  EXPECT_EQ(longBack.out, std::string(150, 'n') + "\n");
  auto noSidecar = Tool({"open-name", "--key", key, "--password", "correct horse", "--in-root", stubName});
  EXPECT_EQ(noSidecar.code, 2);

  std::string marker = Read(key);
  std::string zebra = std::regex_replace(marker, std::regex("\"req\":\\[\"names\"\\]"), "\"req\":[\"names\",\"zebra\"]");
  Write(dir / "zebra.json", zebra);
  auto refused = Tool({"open", "--password", "correct horse", (dir / "zebra.json").string()});
  EXPECT_EQ(refused.code, 3);
  EXPECT_EQ(refused.out, "this folder needs a newer tavmo: unsupported feature(s) zebra\n");
}

TEST_F(E2ETool, VaultKeyFilesAndIndexSizes) {
  std::string base =
      "{\"v\":3,\"salt\":\"c2FsdA==\",\"iter\":600000,\"verify\":\"x\",\"fmk\":\"wrapped\",\"fmk_pw\":\"y\",";
  struct Case {
    std::string tail, out;
    int code;
  } cases[] = {
      {"\"req\":[\"vault\"],\"vault\":{\"v\":1,\"id\":\"AAECAwQFBgcICQoLDA0ODw\",\"pack\":16}}",
       "vault 000102030405060708090a0b0c0d0e0f, packs of 2^16 bytes\n", 0},
      {"\"req\":[\"vault\",\"names\"],\"vault\":{\"v\":1,\"id\":\"AAECAwQFBgcICQoLDA0ODw\",\"pack\":16}}",
       "malformed vault key file: req names more than the vault\n", 1},
      {"\"req\":[\"vault\"],\"vault\":{\"v\":2,\"id\":\"AAECAwQFBgcICQoLDA0ODw\",\"pack\":16}}",
       "the vault was written by a newer tavmo: vault format 2, this tavmo reads 1\n", 3},
      {"\"req\":[\"names\"]}", "not a vault\n", 0},
  };
  for (const auto& c : cases) {
    Write(dir / "v.json", base + c.tail);
    auto r = Tool({"vault-keyfile", (dir / "v.json").string()});
    EXPECT_EQ(r.code, c.code) << c.tail;
    EXPECT_EQ(r.out, c.out);
  }
  for (auto [size, ok] : {std::pair{"65537", false}, {"66560", false}, {"67584", true}, {"65536", true}}) {
    auto r = Tool({"index-size", size});
    EXPECT_EQ(r.code == 0, ok) << size << ": " << r.out;
  }
}

}  // namespace
