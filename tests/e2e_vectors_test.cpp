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

TEST_F(E2ETool, ContentsInBothFormsAndTamperedStreams) {
  std::string key = (dir / "k.json").string();
  ASSERT_EQ(Tool({"create", "--password", "correct horse", "--out", key}).code, 0);
  auto enc = [&](const fs::path& in, const fs::path& out, bool stream) {
    std::vector<std::string> args = {"encrypt", "--key", key, "--password", "correct horse", "--in", in.string(),
                                     "--out", out.string()};
    if (stream) args.push_back("--stream");
    return Tool(args);
  };
  Write(dir / "empty", "");
  ASSERT_EQ(enc(dir / "empty", dir / "e", false).code, 0);
  EXPECT_EQ(fs::file_size(dir / "e"), 113u);
  EXPECT_EQ(Read(dir / "e").substr(0, 8), "tavmoe2e");
  ASSERT_EQ(enc(dir / "empty", dir / "es", true).code, 0);
  EXPECT_EQ(fs::file_size(dir / "es"), 97u + 16u);

  std::string plain(3 << 20, '\0');
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<char>(i * 13 + (i >> 9));
  Write(dir / "p3", plain);
  Write(dir / "p3b", plain + "!");
  ASSERT_EQ(enc(dir / "p3", dir / "c3", true).code, 0);
  ASSERT_EQ(enc(dir / "p3b", dir / "c3b", true).code, 0);
  const uint64_t chunk = (1u << 20) + 16;
  EXPECT_EQ(fs::file_size(dir / "c3"), 97 + 3 * chunk);
  EXPECT_EQ(fs::file_size(dir / "c3b"), 97 + 3 * chunk + 17);
  auto dec = [&](const fs::path& in, const fs::path& out) {
    return Tool({"decrypt", "--key", key, "--password", "correct horse", "--in", in.string(), "--out", out.string()});
  };
  ASSERT_EQ(dec(dir / "c3", dir / "d3").code, 0);
  EXPECT_TRUE(Read(dir / "d3") == plain);

  std::string c3 = Read(dir / "c3");
  std::string head = c3.substr(0, 97), c0 = c3.substr(97, chunk), c1 = c3.substr(97 + chunk, chunk),
              c2 = c3.substr(97 + 2 * chunk);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"two chunks swapped", head + c1 + c0 + c2},
      {"cut after chunk 1", head + c0},
      {"a sealed empty chunk appended", c3 + Read(dir / "es").substr(97)},
  };
  for (const auto& c : cases) {
    Write(dir / "bad", c.bytes);
    fs::remove(dir / "out");
    auto r = dec(dir / "bad", dir / "out");
    EXPECT_EQ(r.code, 2) << c.name;
    EXPECT_NE(r.out.find("content failed authentication"), std::string::npos) << c.name << ": " << r.out;
    EXPECT_FALSE(fs::exists(dir / "out")) << c.name;
  }
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".partial-")) << e.path();
  }
}

TEST_F(E2ETool, KeyFileEditsAndDiffs) {
  std::string v2 =
      "{\"v\":2,\"salt\":\"c2FsdHNhbHRzYWx0c2FsdA==\",\"iter\":600000,\"verify\":\"x\",\"fmk\":\"wrapped\","
      "\"fmk_pw\":\"p\",\"rk\":{\"salt\":\"r\",\"blob\":\"b\"},\"esc\":{\"kid\":\"k\"}}";
  Write(dir / "v2.json", v2);
  auto started = Tool({"start-conversion", "--at", "1772355907123", (dir / "v2.json").string()});
  ASSERT_EQ(started.code, 0) << started.out;
  EXPECT_EQ(started.out,
            "{\"conv\":{\"pending\":true,\"started\":\"2026-03-01T09:05:07.123Z\"},\"esc\":{\"kid\":\"k\"},"
            "\"fmk\":\"wrapped\",\"fmk_pw\":\"p\",\"iter\":600000,\"req\":[\"conv\"],\"rk\":{\"salt\":\"r\","
            "\"blob\":\"b\"},\"salt\":\"c2FsdHNhbHRzYWx0c2FsdA==\",\"v\":3,\"verify\":\"x\"}\n");
  Write(dir / "started.json", started.out);
  auto finished = Tool({"finish-conversion", (dir / "started.json").string()});
  ASSERT_EQ(finished.code, 0);
  EXPECT_EQ(finished.out.find("req"), std::string::npos);
  EXPECT_NE(finished.out.find("\"v\":2"), std::string::npos);

  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    return s.replace(s.find(from), from.size(), to);
  };
  struct Case {
    std::string cur, out;
  } cases[] = {
      {replace(v2, "600000", "700000"), "classes: [\"password\"]\nsecret changed: yes\n"},
      {replace(v2, "\"kid\":\"k\"", "\"kid\":\"k2\""), "classes: [\"escrow\"]\nsecret changed: no\n"},
      {replace(v2, "\"v\":2", "\"v\":3,\"req\":[\"names\"],\"names\":{}"), "classes: [\"level\"]\nsecret changed: no\n"},
      {replace(v2, "}}", "},\"vault\":{\"v\":1}}"), "classes: [\"other\"]\nsecret changed: no\n"},
      {"{ \"esc\":{\"kid\":\"k\"}, \"rk\":{\"salt\":\"r\",\"blob\":\"b\"}, \"fmk_pw\":\"p\",\"fmk\":\"wrapped\", "
       "\"verify\":\"x\", \"iter\":600000, \"salt\":\"c2FsdHNhbHRzYWx0c2FsdA==\", \"v\":2 }",
       "classes: []\nsecret changed: no\n"},
  };
  for (const auto& c : cases) {
    Write(dir / "cur.json", c.cur);
    auto r = Tool({"diff-keyfiles", (dir / "v2.json").string(), (dir / "cur.json").string()});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out) << c.cur;
  }
}

TEST_F(E2ETool, VaultGenerationsDamageRollBackAndRanges) {
  std::string plain(3 << 20, '\0');
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<char>(i * 7 + (i >> 12));
  Write(dir / "big.plain", plain);
  std::string vault = (dir / "vault").string();
  auto made = Tool({"vault-fixture", "--password", "vault pass", "--big", (dir / "big.plain").string(), vault});
  ASSERT_EQ(made.code, 0) << made.out;
  auto ls = Tool({"vault-ls", "--password", "vault pass", vault});
  ASSERT_EQ(ls.code, 0) << ls.out;
  EXPECT_EQ(ls.out,
            "generation 3 of 3\nf a.txt  11\nf big.bin  3145728\nd docs\n  f notes.txt  18\nwritable\n");

  // Bytes across the first chunk boundary, as dd gives them of the plaintext.
  auto range = Tool({"vault-cat", "--password", "vault pass", "--range", "1048570-1048591", "--out",
                     (dir / "range").string(), vault, "big.bin"});
  ASSERT_EQ(range.code, 0) << range.out;
  EXPECT_EQ(Read(dir / "range"), plain.substr(1048570, 21));
  ASSERT_EQ(Tool({"vault-cat", "--password", "vault pass", "--out", (dir / "whole").string(), vault, "big.bin"}).code, 0);
  EXPECT_TRUE(Read(dir / "whole") == plain);

  // The newest index damaged: generation 2, marked.
  fs::path idx3 = fs::path(vault) / "v/idx/0000000000000003.tvi";
  std::string good = Read(idx3);
  std::string bad = good;
  bad[500] ^= 1;
  Write(idx3, bad);
  auto damaged = Tool({"vault-ls", "--password", "vault pass", vault});
  EXPECT_EQ(damaged.code, 0) << damaged.out;
  EXPECT_EQ(damaged.out,
            "generation 2 of 3\ndamaged latest: generation 3\nf a.txt  11\nd docs\n  f notes.txt  18\n"
            "this vault is read-only here: the newest state of this vault (generation 3) is damaged; you are looking "
            "at generation 2\n");
  // Generation 2 offered after 3 was seen: a roll-back, and not writable.
  fs::remove(idx3);
  auto back = Tool({"vault-ls", "--password", "vault pass", "--seen", "3", vault});
  EXPECT_EQ(back.code, 0) << back.out;
  EXPECT_NE(back.out.find("rolled back\n"), std::string::npos) << back.out;
  EXPECT_NE(back.out.find("this vault is read-only here: the server offers an older state of this vault than it did before"),
            std::string::npos);
  auto wrong = Tool({"vault-ls", "--password", "not the password", vault});
  EXPECT_EQ(wrong.code, 2);
}

TEST_F(E2ETool, VaultWriterPutRemoveReclaimAndRepack) {
  std::string v = (dir / "w").string();
  const std::string pw = "vault writer pw";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--password", pw});
    return Tool(args);
  };
  std::string five(5 << 20, '\0');
  for (size_t i = 0; i < five.size(); i++) five[i] = static_cast<char>(i * 11 + (i >> 14));
  Write(dir / "zero", "");
  Write(dir / "one", "1");
  Write(dir / "five", five);
  ASSERT_EQ(Tool({"vault-init", "--password", pw, "--key-only", v}).code, 0);
  auto put = run({"vault-put", v, (dir / "zero").string() + "=empty", (dir / "one").string() + "=one",
                  (dir / "five").string() + "=five.bin"});
  ASSERT_EQ(put.code, 0) << put.out;
  EXPECT_TRUE(fs::exists(fs::path(v) / "v/idx/0000000000000001.tvi"));
  auto packFiles = [&](const std::string& root) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(root) / "v/p")) {
      if (e.path().extension() == ".tvp") out.push_back(e.path());
    }
    return out;
  };
  auto packs = packFiles(v);
  EXPECT_EQ(packs.size(), 81u);
  for (const auto& p : packs) EXPECT_EQ(fs::file_size(p), 65536u) << p;
  EXPECT_EQ(run({"vault-ls", v}).out, "generation 1 of 1\nf empty  0\nf five.bin  5242880\nf one  1\nwritable\n");
  ASSERT_EQ(run({"vault-cat", "--out", (dir / "five.out").string(), v, "five.bin"}).code, 0);
  EXPECT_TRUE(Read(dir / "five.out") == five);

  // Deleted and two more commits: the first generation and the dead packs
  // go once the next generation is 15 minutes old, not before.
  ASSERT_EQ(run({"vault-rm", v, "five.bin"}).code, 0);
  ASSERT_EQ(run({"vault-put", v, (dir / "one").string() + "=two"}).code, 0);
  ASSERT_EQ(run({"vault-put", v, (dir / "one").string() + "=three"}).code, 0);
  auto early = run({"vault-gc", "--later", "14", v});
  EXPECT_EQ(early.out, "nothing to reclaim\n");
  auto late = run({"vault-gc", "--later", "16", v});
  EXPECT_TRUE(late.out.starts_with("index v/idx/0000000000000001.tvi\npack v/p/")) << late.out;
  size_t dead = 0;
  for (size_t at = 0; (at = late.out.find("\npack ", at)) != std::string::npos; at++) dead++;
  EXPECT_EQ(dead, 80u);
  ASSERT_EQ(run({"vault-gc", "--later", "16", "--apply", v}).code, 0);
  EXPECT_EQ(packFiles(v).size(), 1u + 2u);  // the live pack and the two small commits' packs
  EXPECT_NE(run({"vault-ls", v}).out.find("writable"), std::string::npos);

  // A pack with about 10 % live bytes repacked becomes a grave; the live
  // contents still read back.
  std::string r = (dir / "r").string();
  Write(dir / "a58", std::string(58000, 'a'));
  Write(dir / "b6", std::string(6000, 'b'));
  ASSERT_EQ(Tool({"vault-init", "--password", pw, "--key-only", r}).code, 0);
  ASSERT_EQ(run({"vault-put", r, (dir / "a58").string() + "=a", (dir / "b6").string() + "=b"}).code, 0);
  ASSERT_EQ(run({"vault-rm", r, "a"}).code, 0);
  std::string listing = run({"vault-ls", "--packs", r}).out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(listing, m, std::regex("pack ([0-9a-f]{32}) live 6016\n"))) << listing;
  std::string sparse = m[1];
  ASSERT_EQ(run({"vault-repack", "--pack-id", sparse, r}).code, 0);
  listing = run({"vault-ls", "--packs", r}).out;
  EXPECT_NE(listing.find("grave " + sparse + " died 3"), std::string::npos) << listing;
  ASSERT_EQ(run({"vault-cat", "--out", (dir / "b.out").string(), r, "b"}).code, 0);
  EXPECT_EQ(Read(dir / "b.out"), std::string(6000, 'b'));

  // A sink that stored a pack but answered "unknown": the retry takes a new
  // id, one pack file more, and the vault reads back whole.
  std::string u = (dir / "u").string();
  ASSERT_EQ(Tool({"vault-init", "--password", pw, "--key-only", u}).code, 0);
  ASSERT_EQ(run({"vault-put", "--unknown-after", "1", u, (dir / "five").string() + "=f"}).code, 0);
  EXPECT_EQ(packFiles(u).size(), 82u);
  ASSERT_EQ(run({"vault-cat", "--out", (dir / "f.out").string(), u, "f"}).code, 0);
  EXPECT_TRUE(Read(dir / "f.out") == five);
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
