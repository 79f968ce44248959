// Installs, upgrades, build signatures, verified copies, downloads and the
// one-shot check, against the real catalogue and the reference plug-in.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backends/storage/registry.h"
#include "backends/storageplugin/check.h"
#include "backends/storageplugin/manager_fixture_test.h"
#include "kit/plugsig/test_keys.h"
#include "lib/http/router.h"
#include "lib/http/server.h"

namespace tavmo::storageplugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugtest::DirplugPath;
using plugtest::fileDigest;
using plugtest::messageOf;
using plugtest::ReadText;
using plugtest::WaitUntil;

int modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

std::string sha256Hex(std::string_view data) { return base::HexEncode(crypto::Sha256(data)); }

// Files of folder (names only), sorted.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(folder, ec)) out.push_back(f.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class InstallTest : public plugtest::PluginManagerTest {
 protected:
  // The reference plug-in's bytes (with a tail that changes its digest).
  static std::string dirplug(std::string tail = "") { return ReadText(DirplugPath()) + tail; }
  base::Result<Status> put(std::string_view name, const std::string& content, std::string_view sig = "",
                           std::string_view expected = "", std::string_view version = "",
                           std::string_view file = "dirplug") {
    base::StringReader r(content);
    return m->install(ctx, name, file, r, sig, expected, version, "");
  }
  std::pair<std::optional<Status>, base::Status> replace(int64_t id, const std::string& content,
                                                         std::string_view sig = "", std::string_view version = "") {
    base::StringReader r(content);
    return m->UpgradeVersion(ctx, id, "ignored-name", r, sig, version);
  }
  int64_t idOf(const std::string& name) { return store->GetPluginByName(ctx, name).value().ID; }
};

TEST_F(InstallTest, ExecutableNames) {
  struct nameCase {
    std::string file, os, want;
  };
  for (const auto& c : std::vector<nameCase>{
           {"  dirplug \n", "linux", "dirplug"},
           {"/tmp/up/s3-store", "linux", "s3-store"},
           {"", "linux", "plugin"},
           {".", "linux", "plugin"},
           {"/", "linux", "plugin"},
           {"..", "linux", "plugin"},
           {"a/..", "linux", "plugin"},
           {"x.sh", "linux", "x.sh"},
           {"x", "windows", "x.exe"},
           {"x.EXE", "windows", "x.EXE"},
           {"x.cmd", "windows", "x.cmd"},
           {"x.sh", "windows", "x.sh.exe"},
           {"C:\\up\\x.bat", "windows", "x.bat"},
       }) {
    EXPECT_EQ(execName(c.file, c.os), c.want) << "[" << c.file << "] on " << c.os;
  }
}

TEST_F(InstallTest, WritingAndPromotingAnExecutable) {
  const int64_t limit = 1 << 20;
  struct sizeCase {
    int64_t size;
    std::string want;
  };
  for (const auto& c : std::vector<sizeCase>{{0, "empty file"},
                                             {1, "ok"},
                                             {limit, "ok"},
                                             {limit + 1, "plugin binary larger than 1 MiB"},
                                             {3 * limit, "plugin binary larger than 1 MiB"}}) {
    SCOPED_TRACE(c.size);
    fs::create_directories(folder / "w");
    const std::string path = (folder / "w" / "exe.staged").string();
    std::string content(static_cast<size_t>(c.size), 'x');
    base::StringReader r(content);
    auto sha = writeBinary(path, r, limit);
    EXPECT_EQ(messageOf(sha), c.want);
    EXPECT_FALSE(fs::exists(path + ".partial"));
    if (c.want == "ok") {
      EXPECT_EQ(*sha, sha256Hex(content));
      EXPECT_EQ(modeOf(path), 0600);
      ASSERT_TRUE(promoteBinary(path, (folder / "w" / "exe").string()));
      EXPECT_EQ(modeOf(folder / "w" / "exe"), 0755);
      EXPECT_EQ(ReadText(folder / "w" / "exe"), content);
    } else {
      EXPECT_FALSE(fs::exists(path));
      if (c.size > limit) {
        EXPECT_TRUE(base::Is(sha.error(), ErrRejected));
      }
    }
    fs::remove_all(folder / "w");
  }
}

TEST_F(InstallTest, SignatureFiles) {
  fs::create_directories(folder / "s");
  const std::string exe = (folder / "s" / "exe").string();
  struct sigCase {
    std::string name, sig, version, file, readSig, readVersion;
  };
  for (const auto& c : std::vector<sigCase>{
           {"with a version", "  abcd \n", " 0.1.0 ", "abcd\nversion 0.1.0\n", "abcd", "0.1.0"},
           {"no version", "QUJD", "", "QUJD\n", "QUJD", ""},
           {"a version with a line break is left out", "abcd", "1.0\nversion 9", "abcd\n", "abcd", ""},
           {"a carriage return too", "abcd", "1.0\r", "abcd\nversion 1.0\n", "abcd", "1.0"},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeSignature(exe, c.sig, c.version));
    EXPECT_EQ(ReadText(exe + ".sig"), c.file);
    EXPECT_EQ(modeOf(exe + ".sig"), 0600);
    auto read = readSignature(exe);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Signature, c.readSig);
    EXPECT_EQ(read->Version, c.readVersion);
  }
  // Extra lines: the first is the signature, the last "version " line wins.
  std::ofstream(exe + ".sig") << " ffee \nnote\nversion 1\n  version 2 \nx\n";
  auto read = readSignature(exe);
  EXPECT_EQ(read->Signature, "ffee");
  EXPECT_EQ(read->Version, "2");
  // No signature: no file, and none is no error.
  ASSERT_TRUE(writeSignature(exe, "  ", "1.0"));
  EXPECT_FALSE(fs::exists(exe + ".sig"));
  EXPECT_TRUE(writeSignature(exe, "", ""));
  EXPECT_FALSE(readSignature(exe));
}

TEST_F(InstallTest, SignatureRefusals) {
  struct refusalCase {
    base::Error err;
    std::string want;
  };
  for (const auto& c : std::vector<refusalCase>{
           {base::Error(plugsig::kErrSignatureRequired),
            "this instance only accepts signed plugins (TAVMO_PLUGIN_TRUSTED_KEYS is set) - supply the detached "
            "signature over the build's name, version, platform and sha256 (docs/PLUGINS.md)"},
           {base::Wrap(plugsig::kErrSignatureInvalid, "x"), "x: signature invalid"},
           {base::Error("signature invalid: neither hex nor base64"), "signature neither hex nor base64"},
           {base::Error("signature invalid: does not verify against any trusted key for a 1 on linux/amd64"),
            "signature does not verify against any trusted key for a 1 on linux/amd64"},
       }) {
    base::Error got = signatureRefusal(c.err);
    EXPECT_TRUE(base::Is(got, ErrRejected)) << got.message();
    if (c.want == "x: signature invalid") {
      EXPECT_TRUE(got.message().starts_with("signature ")) << got.message();
    } else {
      EXPECT_EQ(got.message(), c.want);
    }
  }
}

TEST_F(InstallTest, TrustedKeysInTheOptions) {
  plugsig::TestKeys keys("plugin-keys", {"a"});
  if (!keys.ok()) GTEST_SKIP() << "the openssl command cannot make ed25519 keys here";
  struct keyCase {
    std::vector<std::string> keys;
    std::string want;
  };
  const std::string shortKey = base::HexEncode(std::string(31, 'k'));
  for (const auto& c : std::vector<keyCase>{
           {{keys.PublicHex("a")}, "ok"},
           {{" " + keys.PublicBase64("a") + " "}, "ok"},
           {{keys.PublicHex("a"), shortKey},
            "plugin: trusted key \"" + shortKey.substr(0, 12) + "…\": not a 32-byte ed25519 public key in hex or base64"},
           {{"abc"}, "plugin: trusted key \"abc\": not a 32-byte ed25519 public key in hex or base64"},
       }) {
    Options o;
    o.Store = rows;
    o.Dir = dir.string();
    o.TrustedKeys = c.keys;
    auto made = Manager::New(std::move(o));
    EXPECT_EQ(messageOf(made), c.want);
    if (made) {
        EXPECT_TRUE((*made)->RequiresSignature());
      }
  }
}

TEST_F(InstallTest, InstallsAndTheirRefusals) {
  tweak = [](Options& o) { o.MaxBinaryBytes = 1 << 20; };
  manager();
  const std::string content = dirplug();
  auto s = put("dirplug", content, "", "", "", " /uploads/dirplug ");
  ASSERT_TRUE(s) << s.error().message();
  // The row is new: its version comes with adoption.
  EXPECT_EQ(s->Plugin.Version, "");
  EXPECT_EQ(s->Plugin.Binary, "dirplug");
  EXPECT_EQ(s->Plugin.SHA256, sha256Hex(content));
  EXPECT_FALSE(s->LegacySignature);
  int64_t id = s->Plugin.ID;
  ASSERT_TRUE(reaches(id, "running"));
  EXPECT_EQ(modeOf(dir / "dirplug"), 0755);
  EXPECT_EQ(modeOf(dir / "dirplug" / "dirplug"), 0755);
  for (const auto& n : names(dir / "dirplug")) EXPECT_TRUE(n == "dirplug" || n == "run") << n;
  EXPECT_TRUE(WaitUntil([&] { return store->GetPlugin(ctx, id).value().Version == "1.4.0"; }));

  // Refusals leave no folder behind, and never touch another's.
  fs::create_directories(dir / "orphan");
  std::ofstream(dir / "orphan" / "keep") << "kept";
  struct refusalCase {
    std::string name, content, expected;
    bool failLookup;
    std::string want;
    bool rejected;
  };
  const std::string other = "#!/bin/sh\necho other\n";
  const std::vector<refusalCase> cases = {
      {"Bad", other, "", false, "plugin name must match [a-z0-9][a-z0-9_-]{0,31}", false},
      {"", other, "", false, "plugin name must match [a-z0-9][a-z0-9_-]{0,31}", false},
      {"dirplug", other, "", false, "plugin \"dirplug\" already exists", false},
      {"orphan", other, "", false, "plugin \"orphan\" already exists", false},
      {"fresh", other, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", false,
       "sha256 mismatch: downloaded " + sha256Hex(other).substr(0, 12) + ", expected 0123456789ab", true},
      {"fresh", other, "abc", false, "sha256 mismatch: downloaded " + sha256Hex(other).substr(0, 12) + ", expected abc",
       true},
      {"fresh", "", "", false, "empty file", false},
      {"fresh", std::string((1 << 20) + 1, 'x'), "", false, "plugin binary larger than 1 MiB", true},
      // A catalogue that cannot tell whether the name is taken: nothing is
      // written (an install of an existing name would remove its folder).
      {"dirplug", other, "", true, "catalogue unreachable", false},
      {"fresh", other, "", true, "catalogue unreachable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.want);
    rows->failGet = c.failLookup;
    auto r = put(c.name, c.content, "", c.expected);
    rows->failGet = false;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(base::Is(r.error(), ErrRejected), c.rejected);
    EXPECT_FALSE(fs::exists(dir / "fresh"));
    EXPECT_EQ(ReadText(dir / "dirplug" / "dirplug"), content);
    EXPECT_EQ(ReadText(dir / "orphan" / "keep"), "kept");
  }
  EXPECT_TRUE(base::Is(put("dirplug", other).error(), ErrAlreadyExists));
  EXPECT_EQ(store->ListPlugins(ctx).value().size(), 1u);
  EXPECT_EQ(status(id).State, "running");
  // An expected digest in upper case pins the same bytes.
  auto pinned = put("pinned", content, "", base::ToUpper(sha256Hex(content)));
  EXPECT_TRUE(pinned) << messageOf(pinned);
  // Installed as a version, the row holds it from the start: a build that
  // never answers (so is never adopted) still has it.
  auto told = put("told", other, "", "", "2.5.0");
  ASSERT_TRUE(told) << messageOf(told);
  EXPECT_EQ(told->Plugin.Version, "2.5.0");
  EXPECT_EQ(store->GetPlugin(ctx, told->Plugin.ID).value().Version, "2.5.0");
}

TEST_F(InstallTest, TwoInstallsOfOneNameRunOneAfterTheOther) {
  manager();
  const std::string content = dirplug();
  std::vector<std::string> results(4);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < results.size(); ++i) {
    ts.emplace_back([&, i] { results[i] = messageOf(put("same", content)); });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::count(results.begin(), results.end(), "ok"), 1);
  EXPECT_EQ(std::count(results.begin(), results.end(), "plugin \"same\" already exists"), 3);
  EXPECT_EQ(ReadText(dir / "same" / "dirplug"), content);
  EXPECT_TRUE(reaches(idOf("same"), "running"));
}

class SignedInstallTest : public InstallTest {
 protected:
  static void SetUpTestSuite() { keys_ = new plugsig::TestKeys("plugin-sign", {"a", "b"}); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override {
    InstallTest::SetUp();
    if (!keys_->ok()) GTEST_SKIP() << "the openssl command cannot make ed25519 keys here";
    tweak = [](Options& o) { o.TrustedKeys = {keys_->PublicHex("a")}; };
  }
  // A version-1 signature by key of name's build.
  std::string signBuild(const std::string& key, const std::string& name, const std::string& version,
                        const std::string& content) {
    plugsig::BuildClaim claim{name, version, m->platform(), sha256Hex(content)};
    return keys_->Sign(key, claim.Payload());
  }
  static inline plugsig::TestKeys* keys_ = nullptr;
};

TEST_F(SignedInstallTest, SignaturesAtInstallAndAtEveryStart) {
  manager();
  const std::string content = dirplug();
  const std::string digest = sha256Hex(content);
  const std::string v1 = signBuild("a", "signed", "0.1.0", content);
  struct installCase {
    std::string name, sig, version, want;
    bool legacy;
  };
  const std::string claimText = " 0.1.0 on " + m->platform();
  const std::vector<installCase> cases = {
      {"signed", v1, "0.1.0", "ok", false},
      {"signed-hex", base::HexEncode(base::Base64Decode(signBuild("a", "signed-hex", "v0.1.0", content)).value()),
       "v0.1.0", "ok", false},
      {"legacy", keys_->Sign("a", digest), "", "ok", true},
      {"unsigned", "", "0.1.0",
       "this instance only accepts signed plugins (TAVMO_PLUGIN_TRUSTED_KEYS is set) - supply the detached signature "
       "over the build's name, version, platform and sha256 (docs/PLUGINS.md)",
       false},
      {"other-key", signBuild("b", "other-key", "0.1.0", content), "0.1.0",
       "signature does not verify against any trusted key for other-key" + claimText, false},
      // A signature names its build: another name's does not pass.
      {"renamed", v1, "0.1.0", "signature does not verify against any trusted key for renamed" + claimText, false},
      {"garbled", "%%%", "0.1.0", "signature neither hex nor base64", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = put(c.name, content, c.sig, "", c.version);
    EXPECT_EQ(messageOf(s), c.want);
    if (!s) {
      EXPECT_TRUE(base::Is(s.error(), ErrRejected));
      EXPECT_FALSE(fs::exists(dir / c.name));
      continue;
    }
    EXPECT_TRUE(reaches(s->Plugin.ID, "running"));
    EXPECT_EQ(status(s->Plugin.ID).LegacySignature, c.legacy);
    EXPECT_EQ(readSignature((dir / c.name / "dirplug").string())->Signature, c.sig);
  }
  // The legacy form is accepted with the window's end in the log ring.
  auto page = m->Logs(ctx, idOf("legacy"), 0).value();
  bool warned = false;
  for (const auto& l : page.Lines) {
    warned |= l.Level == "warn" &&
              l.Msg == "signature over the sha256 alone: still accepted, at least until tavmo 0.61 and 2027-10-09, "
                       "whichever comes later - install a build signed over its name, version and platform";
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(ReadText(dir / "signed" / "dirplug.sig"), v1 + "\nversion 0.1.0\n");

  // At the next start the stored signature is checked again.
  m->Shutdown();
  std::string sig = ReadText(dir / "signed" / "dirplug.sig");
  sig[3] = sig[3] == '0' ? '1' : '0';
  std::ofstream(dir / "signed" / "dirplug.sig", std::ios::trunc) << sig;
  fs::remove(dir / "signed-hex" / "dirplug.sig");
  // The version is part of what is signed.
  std::ofstream(dir / "legacy" / "dirplug.sig", std::ios::app) << "version 9\n";
  manager()->Load(ctx);
  ASSERT_TRUE(reaches(idOf("signed"), "refused"));
  EXPECT_TRUE(status(idOf("signed")).StateError.starts_with("stored signature does not verify - reinstall the plugin: "))
      << status(idOf("signed")).StateError;
  ASSERT_TRUE(reaches(idOf("signed-hex"), "refused"));
  EXPECT_EQ(status(idOf("signed-hex")).StateError,
            "signature required (installed before trusted keys were set - reinstall)");
  // A signature over the sha256 alone does not name the version.
  EXPECT_TRUE(reaches(idOf("legacy"), "running"));
  for (const auto& d : storage::Names()) EXPECT_NE(d, "plugin:signed");
}

TEST_F(SignedInstallTest, PluginsInstalledBeforeKeysWereSetAreRefused) {
  auto keep = tweak;
  tweak = nullptr;
  manager();
  ASSERT_TRUE(put("early", dirplug(), "unchecked text"));
  EXPECT_EQ(ReadText(dir / "early" / "dirplug.sig"), "unchecked text\n");
  ASSERT_TRUE(reaches(idOf("early"), "running"));
  EXPECT_FALSE(status(idOf("early")).LegacySignature);
  m->Shutdown();
  fs::remove(dir / "early" / "dirplug.sig");
  tweak = keep;
  manager()->Load(ctx);
  ASSERT_TRUE(reaches(idOf("early"), "refused"));
  EXPECT_TRUE(WaitUntil([&] {
    return lastError(idOf("early")) == "signature required (installed before trusted keys were set - reinstall)";
  })) << lastError(idOf("early"));
}

TEST_F(SignedInstallTest, TheBuildGate) {
  manager();
  const std::string content = dirplug();
  struct seen {
    std::string origin, name, version, platform, sha;
    plugsig::PublicKey key;
    bool legacy = false;
  };
  std::vector<seen> asked;
  bool refuse = false;
  m->SetBuildGate([&](const base::Context&, std::string_view origin, const plugsig::BuildClaim& c,
                      const plugsig::PublicKey& key, bool legacy) -> base::Status {
    asked.push_back({std::string(origin), c.Name, c.Version, c.Platform, c.SHA256, key, legacy});
    if (refuse) return base::Fail(base::Error("the store no longer lists gated 0.1.0"));
    return base::Ok();
  });
  ASSERT_TRUE(put("passes", content, signBuild("a", "passes", "v0.1.0", content), "", "v0.1.0"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].version, "0.1.0");
  EXPECT_EQ(asked[0].sha, sha256Hex(content));
  EXPECT_EQ(asked[0].key, base::HexDecode(keys_->PublicHex("a")).value());
  EXPECT_FALSE(asked[0].legacy);
  refuse = true;
  auto r = put("gated", content, signBuild("a", "gated", "0.1.0", content), "", "0.1.0");
  EXPECT_EQ(messageOf(r), "a store signed this build and does not vouch for it here: the store no longer lists gated 0.1.0");
  EXPECT_TRUE(base::Is(r.error(), ErrRejected));
  EXPECT_TRUE(base::Is(r.error(), ErrStoreRefused));
  EXPECT_FALSE(fs::exists(dir / "gated"));
  // An unsigned build never reaches the gate.
  EXPECT_FALSE(put("unsigned", content));
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(InstallTest, EverySpawnRunsAVerifiedCopy) {
  manager();
  auto s = put("dirplug", dirplug());
  ASSERT_TRUE(s);
  int64_t id = s->Plugin.ID;
  ASSERT_TRUE(reaches(id, "running"));
  std::vector<std::string> copies = names(dir / ".verified");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].starts_with("dirplug-"));
  EXPECT_EQ(copies[0].size(), std::string("dirplug-").size() + 16);
  EXPECT_EQ(modeOf(dir / ".verified"), 0700);
  EXPECT_EQ(modeOf(dir / ".verified" / copies[0]), 0700);
  fs::path copy = dir / ".verified" / copies[0] / "dirplug";
  EXPECT_EQ(fileDigest(copy), s->Plugin.SHA256);
  // The child runs the copy, not the installed file.
  int pid = childPid("dirplug");
  ASSERT_GT(pid, 0);
  std::string cmdline = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_NE(cmdline.find(copy.string()), std::string::npos) << cmdline;

  // The installed file changed while it runs: the running child is not
  // touched, the next spawn is refused.
  std::ofstream(dir / "dirplug" / "dirplug", std::ios::app) << "\n# changed\n";
  std::string actual = fileDigest(dir / "dirplug" / "dirplug");
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(reaches(id, "refused"));
  EXPECT_EQ(status(id).StateError, "plugin refused by host: binary changed on disk since it was installed (sha256 " +
                                       actual.substr(0, 12) + "…, expected " + s->Plugin.SHA256.substr(0, 12) +
                                       "…) - reinstall it");
  EXPECT_TRUE(WaitUntil([&] { return names(dir / ".verified").empty(); })) << "each run's copy goes with it";
  // And at the next start it is refused before anything runs.
  m->Shutdown();
  manager()->Load(ctx);
  ASSERT_TRUE(reaches(id, "refused"));
  EXPECT_TRUE(status(id).StateError.starts_with("binary changed on disk since it was installed (sha256 "));
  EXPECT_FALSE(fs::exists(dir / ".verified" / copies[0]));
}

TEST_F(InstallTest, Upgrades) {
  manager();
  const std::string before = dirplug();
  auto s = put("dirplug", before);
  ASSERT_TRUE(s);
  int64_t id = s->Plugin.ID;
  ASSERT_TRUE(reaches(id, "running"));

  // A new build that comes up replaces the old one; nothing is kept aside.
  const std::string after = dirplug("\n# 1.4.0, rebuilt\n");
  auto [up, st] = replace(id, after);
  ASSERT_TRUE(st) << st.error().message() << log.Text();
  EXPECT_EQ(up->State, "running");
  EXPECT_EQ(store->GetPlugin(ctx, id).value().SHA256, sha256Hex(after));
  EXPECT_EQ(ReadText(dir / "dirplug" / "dirplug"), after);
  EXPECT_EQ(names(dir / "dirplug"), (std::vector<std::string>{"dirplug", "run"}));

  // One that does not come up: the previous one is back and running.
  auto [down, failed] = replace(id, "#!/bin/sh\nexit 3\n");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("the new binary did not come up (failed: plugin did not print its "
                                                    "handshake line"))
      << failed.error().message();
  EXPECT_TRUE(failed.error().message().ends_with(") - the previous one was restored")) << failed.error().message();
  EXPECT_EQ(ReadText(dir / "dirplug" / "dirplug"), after);
  EXPECT_EQ(store->GetPlugin(ctx, id).value().SHA256, sha256Hex(after));
  EXPECT_TRUE(reaches(id, "running"));
  EXPECT_EQ(names(dir / "dirplug"), (std::vector<std::string>{"dirplug", "run"}));

  // Refused uploads leave the installed one running as it was.
  tweak = [](Options& o) { o.MaxBinaryBytes = 1 << 20; };
  m->Shutdown();
  manager()->Load(ctx);
  ASSERT_TRUE(reaches(id, "running"));
  auto [big, tooBig] = replace(id, std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(messageOf(tooBig), "plugin binary larger than 1 MiB");
  auto [empty, none] = replace(id, "");
  EXPECT_EQ(messageOf(none), "empty file");
  EXPECT_EQ(names(dir / "dirplug"), (std::vector<std::string>{"dirplug", "run"}));
  EXPECT_EQ(status(id).State, "running");

  // A remote plug-in is upgraded where it runs.
  auto r = remoteRow("far", "http://127.0.0.1:9", "tok");
  auto [remote, refused] = replace(r.ID, before);
  EXPECT_EQ(messageOf(refused), "only a binary plugin can be upgraded; a remote one is upgraded where it runs");
  auto [missing, unknown] = replace(9999, before);
  EXPECT_FALSE(unknown);
  EXPECT_FALSE(missing);
}

// An upgrade cut short by a crash leaves the ".previous" copies: the next
// start keeps the new executable when it comes up, and otherwise puts the
// previous one, its signature and its digest back within 45 seconds, with
// the reason in the plug-in's log.
TEST_F(InstallTest, InterruptedUpgradesAreSettledAtTheNextStart) {
  const std::string good = dirplug();
  const std::string bad = "#!/bin/sh\nexit 3\n";
  struct settleCase {
    std::string name, installed, previous, rowDigestOf;
    std::string finalContent;
    std::string state;  // what the new one ended in; "": it came up
  };
  const std::vector<settleCase> cases = {
      {"the new one comes up", dirplug("\n# new\n"), good, "installed", dirplug("\n# new\n"), ""},
      {"the new one fails", bad, good, "installed", good, "failed"},
      {"killed before the row was saved", bad, good, "previous", good, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool rolledBack = !c.state.empty();
    fs::create_directories(dir / "dirplug");
    std::ofstream(dir / "dirplug" / "dirplug", std::ios::trunc) << c.installed;
    std::ofstream(dir / "dirplug" / "dirplug.previous", std::ios::trunc) << c.previous;
    std::ofstream(dir / "dirplug" / "dirplug.sig", std::ios::trunc) << "new-signature\nversion 1.1.0\n";
    std::ofstream(dir / "dirplug" / "dirplug.sig.previous", std::ios::trunc) << "old-signature\nversion 1.0.0\n";
    fs::permissions(dir / "dirplug" / "dirplug", fs::perms(0755));
    fs::permissions(dir / "dirplug" / "dirplug.previous", fs::perms(0755));
    model::Plugin p;
    p.Name = "dirplug";
    p.Kind = "binary";
    p.Binary = "dirplug";
    p.SHA256 = sha256Hex(c.rowDigestOf == "installed" ? c.installed : c.previous);
    p.Enabled = true;
    int64_t id = store->CreatePlugin(ctx, p).value().ID;
    manager()->Load(ctx);
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(dir / "dirplug" / "dirplug.previous"); }, 60s)) << log.Text();
    ASSERT_TRUE(reaches(id, "running"));
    EXPECT_EQ(ReadText(dir / "dirplug" / "dirplug"), c.finalContent);
    EXPECT_EQ(store->GetPlugin(ctx, id).value().SHA256, sha256Hex(c.finalContent));
    EXPECT_EQ(ReadText(dir / "dirplug" / "dirplug.sig"),
              rolledBack ? "old-signature\nversion 1.0.0\n" : "new-signature\nversion 1.1.0\n");
    EXPECT_FALSE(fs::exists(dir / "dirplug" / "dirplug.sig.previous"));
    std::string restored;
    const pluginlog::Page page = m->Logs(ctx, id, 0).value();
    for (const auto& l : page.Lines) {
      if (l.Msg.starts_with("the upgraded binary did not come up")) restored = l.Level + " " + l.Msg;
    }
    if (rolledBack) {
      EXPECT_TRUE(restored.starts_with("warn the upgraded binary did not come up (" + c.state + ": ")) << restored;
      EXPECT_TRUE(restored.ends_with(") - the previous one was restored")) << restored;
    } else {
      EXPECT_EQ(restored, "");
      EXPECT_EQ(log.Text().find("rolling back"), std::string::npos) << log.Text();
    }
    m->Shutdown();
    m.reset();
    clearRows();
    fs::remove_all(dir);
  }
}

// A loopback server of n bytes at /n, and 404 elsewhere.
class DownloadTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    http::Router r;
    r.Get("/{n}", [](http::ResponseWriter& w, http::Request& req) {
      std::string n = req.PathValue("n");
      if (n.empty() || !std::all_of(n.begin(), n.end(), ::isdigit)) {
        w.WriteHeader(404);
        return;
      }
      (void)w.Write(std::string(std::stoul(n), 'z'));
    });
    // The reference plug-in as a release file, and an address that
    // redirects to it under another name.
    r.Get("/files/{f}", [](http::ResponseWriter& w, http::Request&) { (void)w.Write(dirplug()); });
    r.Get("/latest/{f}", [](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Location", "/files/tool-darwin");
      w.WriteHeader(302);
    });
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = r;
    auto s = http::Server::Listen(o);
    ASSERT_TRUE(s) << s.error().message();
    srv = std::move(*s);
    srv->Start();
  }
  void TearDown() override {
    if (srv) srv->Close();
    InstallTest::TearDown();
  }
  std::string url(const std::string& host, const std::string& path) {
    return "http://" + host + ":" + std::to_string(srv->Port()) + path;
  }
  std::unique_ptr<http::Server> srv;
};

TEST_F(DownloadTest, HashingADownload) {
  const int64_t limit = 1 << 20;
  struct hashCase {
    bool loopback;
    std::string host, path, want;
    bool rejected;
  };
  const std::string publicText = "resolves to a private or local address; a plugin download must come from a public host";
  const std::vector<hashCase> cases = {
      {true, "127.0.0.1", "/" + std::to_string(limit), "ok", false},
      {true, "127.0.0.1", "/1", "ok", false},
      {true, "127.0.0.1", "/" + std::to_string(limit + 1), "the plugin is larger than 1 MiB", true},
      {true, "127.0.0.1", "/missing", "download: http 404", false},
      {false, "127.0.0.1", "/1", "127.0.0.1 " + publicText, true},
      {false, "localhost", "/1", "download: localhost resolves to a private or local address", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.path);
    tweak = [&](Options& o) {
      o.MaxBinaryBytes = limit;
      o.LoopbackSources = c.loopback;
    };
    manager();
    auto h = m->HashURL(ctx, "  " + url(c.host, c.path) + " ");
    EXPECT_EQ(messageOf(h), c.want);
    if (h) {
      int64_t n = std::stoll(c.path.substr(1));
      EXPECT_EQ(h->Size, n);
      EXPECT_EQ(h->SHA256, sha256Hex(std::string(static_cast<size_t>(n), 'z')));
    } else {
      EXPECT_EQ(base::Is(h.error(), ErrRejected), c.rejected) << h.error().message();
    }
  }
  for (const auto& bad : {"ftp://example.com/x", "http:///x", "example.com/x"}) {
    auto h = m->HashURL(ctx, bad);
    EXPECT_EQ(messageOf(h), "url must be http(s)://host/…") << bad;
  }
}

// Installs from an address: the pin (any case) checked against what was
// downloaded, the file named by the last hop, the guard's and the pin's
// refusals leaving no folder.
TEST_F(DownloadTest, InstallingFromAnAddress) {
  const std::string h = sha256Hex(dirplug());
  struct urlCase {
    bool loopback;
    std::string name, path, pin, want, file;
  };
  const std::vector<urlCase> cases = {
      {true, "dirplug", "/files/dirplug-linux", h, "ok", "dirplug-linux"},
      {true, "dirplug", "/files/dirplug-linux", base::ToUpper(h), "ok", "dirplug-linux"},
      {true, "dirplug", "/latest/dirplug-linux", h, "ok", "tool-darwin"},
      {false, "dirplug", "/files/dirplug-linux", h,
       "127.0.0.1 resolves to a private or local address; a plugin download must come from a public host", ""},
      {true, "dirplug", "/0", h, "empty file", ""},
      {true, "dirplug", "/files/dirplug-linux", std::string(64, '0'),
       "sha256 mismatch: downloaded " + h.substr(0, 12) + ", expected 000000000000", ""},
      {true, "dirplug", "/files/dirplug-linux", "abc", "sha256 is required (64 hex characters) when installing from a URL",
       ""},
      {true, "Bad Name", "/files/dirplug-linux", h, "plugin name must match [a-z0-9][a-z0-9_-]{0,31}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.pin);
    tweak = [&](Options& o) { o.LoopbackSources = c.loopback; };
    manager();
    auto s = m->InstallFromURL(ctx, c.name, url("127.0.0.1", c.path), c.pin, "");
    EXPECT_EQ(messageOf(s), c.want);
    if (s) {
      EXPECT_EQ(s->Plugin.Binary, c.file);
      EXPECT_EQ(s->Plugin.SHA256, h);
      EXPECT_TRUE(reaches(s->Plugin.ID, kStateRunning));
      EXPECT_EQ(fs::status(dir / c.name / c.file).permissions() & fs::perms::all, fs::perms(0755));
      for (const auto& e : fs::directory_iterator(dir / c.name)) {
        std::string n = e.path().filename().string();
        EXPECT_FALSE(n.ends_with(".partial") || n.ends_with(".staged")) << n;
      }
    } else {
      EXPECT_FALSE(fs::exists(dir / c.name));
    }
    m->Shutdown();
    m.reset();
    clearRows();
    fs::remove_all(dir);
  }
  manager();
  EXPECT_EQ(messageOf(m->InstallFromURL(ctx, "dirplug", "ftp://x/y", h, "")), "url must be http(s)://host/…");
}

TEST_F(InstallTest, CheckingAnExecutableOnce) {
  struct checkCase {
    std::string name, code;
    bool describe, conformance;
    std::string message;
  };
  const std::vector<checkCase> cases = {
      {"dirplug", "", true, true, ""},
      {"dirplug-exit", "handshake", false, false,
       "plugin did not print its handshake line (exited before handshake: exit status 3)"},
      {"dirplug-badhs", "refused", false, false, "plugin refused by host: "},
      {"dirplug-noselftest", "no_selftest", true, false, "the plugin offers no /v1/selftest, so none of its claims"},
      {"dirplug-liemtime", "conformance_failed", true, true, "plugin fails its own claims - set_mtime: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path work = folder / ("check-" + c.name);
    fs::create_directories(work);
    CheckResult r = CheckBinary(ctx, DirplugPath(), work.string(), c.name, log.TextLogger(), nullptr, 0s);
    EXPECT_EQ(r.OK, c.code.empty()) << r.Message;
    EXPECT_EQ(r.Code, c.code) << r.Message;
    EXPECT_TRUE(r.Message.starts_with(c.message)) << r.Message;
    EXPECT_EQ(r.Describe.has_value(), c.describe);
    EXPECT_EQ(r.Conformance.has_value(), c.conformance);
    nlohmann::ordered_json j = r;
    EXPECT_EQ(j["ok"], r.OK);
    EXPECT_EQ(j.contains("code"), !c.code.empty());
    EXPECT_EQ(j.contains("describe"), c.describe);
    if (c.describe) {
        EXPECT_EQ(j["describe"]["name"], c.name);
      }
    if (c.code.empty()) {
      EXPECT_EQ(j["conformance"]["verified"], true);
      // The self-test instance is deleted afterwards.
      std::string requests = ReadText(work / "run" / "requests.log");
      EXPECT_NE(requests.find("DELETE /v1/instances/"), std::string::npos) << requests;
    }
  }
  // A child that never prints its handshake, within a shorter limit; and a
  // caller that gives up first.
  CheckResult slow = CheckBinary(ctx, DirplugPath(), (folder / "slow").string(), "dirplug-nohs", log.TextLogger(),
                                 nullptr, 1s);
  EXPECT_EQ(slow.Code, "timeout");
  EXPECT_EQ(slow.Message, "the plugin did not come up within 1s");
  auto [cctx, cancel] = base::WithCancel(ctx);
  std::thread later([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  CheckResult gone = CheckBinary(cctx, DirplugPath(), (folder / "gone").string(), "dirplug-nohs", log.TextLogger(),
                                 nullptr, 0s);
  later.join();
  EXPECT_EQ(gone.Code, "timeout");
  EXPECT_FALSE(gone.Message.empty());
}

}  // namespace
}  // namespace tavmo::storageplugin
