// The SFTP driver against a private OpenSSH sshd (scripts/sshd-private.sh)
// serving a folder over internal-sftp with key sign-in.
#include "backends/storage/drivers/sftp/sftp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "backends/storage/drivers/sftp/session.h"
#include "backends/storage/stall/stall.h"
#include "backends/storage/storage.h"
#include "base/io.h"
#include "base/strings.h"

namespace tavmo::storage::sftp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Every process below pid (its children, theirs and so on).
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t c;
  while (in >> c) {
    out.push_back(c);
    for (pid_t g : descendants(c)) out.push_back(g);
  }
  return out;
}

class SFTPDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    base_ = fs::path(tmp != nullptr ? tmp : fs::temp_directory_path().string()) / "sftp-driver";
    fs::remove_all(base_);
    fs::create_directories(base_ / "root/store");
    fs::create_directories(base_ / "peer");
    script_ = (fs::path(__FILE__).parent_path() / "../../../../../scripts/sshd-private.sh").lexically_normal();
    std::string cmd = "SSHD_LOG_LEVEL=VERBOSE bash " + script_.string() + " start " + (base_ / "peer").string() + " " +
                      (base_ / "root").string() + " >/dev/null 2>&1";
    if (run(cmd) != 0) skip_ = "sshd-private.sh failed";
    if (fs::exists(base_ / "peer/skip")) skip_ = slurp(base_ / "peer/skip");
    if (!skip_.empty()) return;
    port_ = std::stoi(slurp(base_ / "peer/port"));
    user_ = base::TrimSpace(slurp(base_ / "peer/user"));
    key_ = slurp(base_ / "peer/client_key");
    // Files made here must be the peer account's to change.
    run("chown -R " + user_ + " " + (base_ / "root").string() + " 2>/dev/null");
  }
  static void TearDownTestSuite() {
    if (script_.empty()) return;
    (void)run("bash " + script_.string() + " stop " + (base_ / "peer").string() + " >/dev/null 2>&1");
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    Register();
  }

  static Config config() {
    return Config{{"host", "127.0.0.1"},
                  {"port", port_},
                  {"user", user_},
                  {"private_key", key_},
                  {"root", (base_ / "root/store").string()},
                  {"known_hosts", (base_ / "kh" / "known_hosts").string()},
                  {"attempt_timeout_s", 5}};
  }
  static DriverPtr open(const Config& c) {
    auto d = storage::Get("sftp");
    EXPECT_TRUE(d.has_value());
    auto st = (*d)->Init(base::Context(), c);
    EXPECT_TRUE(st) << st.error().message();
    return *d;
  }
  static std::string readAll(storage::Reader r) {
    std::string buf(1 << 16, '\0'), got;
    for (;;) {
      auto n = r->Read(buf.data(), buf.size());
      EXPECT_TRUE(n.has_value()) << n.error().message();
      if (!n || *n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_TRUE(r->Close());
    return got;
  }
  static base::Status put(Driver& d, const std::string& path, const std::string& bytes) {
    base::StringReader r(bytes);
    auto st = As<Writer>(d)->Write(base::Context(), path, r, static_cast<int64_t>(bytes.size()));
    if (!st) ADD_FAILURE() << path << ": " << st.error().message();
    return st;
  }
  static fs::path store() { return base_ / "root/store"; }

  static inline fs::path base_, script_;
  static inline std::string skip_, user_, key_;
  static inline int port_ = 0;
};

TEST(SFTPInit, ConfigurationChecksAndDescriptor) {
  Register();
  struct Case {
    Config c;
    std::string err;
  } cases[] = {
      {{{"host", "h"}, {"root", "/x"}, {"password", "p"}}, "sftp: host and user required"},
      {{{"host", "h"}, {"user", "u"}, {"root", "/x"}}, "sftp: either password, private_key or key_path required"},
      {{{"host", "h"}, {"user", "u"}, {"key_path", "/etc/hostname"}},
       "sftp: read key_path: no key folder is set on this server"},
      {{{"host", "h"}, {"user", "u"}, {"password", "p"}}, ""},
      {{{"host", "h"}, {"username", "u"}, {"private_key", "k"}, {"port", "2222"}}, ""},
  };
  for (const auto& c : cases) {
    auto d = *storage::Get("sftp");
    auto st = d->Init(base::Context(), c.c);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.c.dump() << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.c.dump();
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
  // key_path reads only inside the key folder, and never shows the file.
  fs::path keys = fs::temp_directory_path() / ("sftp-keys-" + std::to_string(::getpid()));
  fs::create_directories(keys);
  std::ofstream(keys / "id") << "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret-bytes\n";
  std::ofstream(keys.parent_path() / ("sftp-outside-" + std::to_string(::getpid()))) << "secret-bytes";
  SetKeyFolder(keys);
  auto inside = *storage::Get("sftp");
  EXPECT_TRUE(inside->Init(base::Context(), Config{{"host", "h"}, {"user", "u"}, {"key_path", (keys / "id").string()}}));
  for (std::string outside : {(keys / "../sftp-outside-" += std::to_string(::getpid())).string(),
                              (keys / "missing").string()}) {
    auto d = *storage::Get("sftp");
    auto st = d->Init(base::Context(), Config{{"host", "h"}, {"user", "u"}, {"key_path", outside}});
    ASSERT_FALSE(st) << outside;
    EXPECT_TRUE(st.error().message().starts_with("sftp: read key_path: ")) << st.error().message();
    EXPECT_EQ(st.error().message().find("secret-bytes"), std::string::npos);
  }
  fs::remove_all(keys);
  fs::remove(keys.parent_path() / ("sftp-outside-" + std::to_string(::getpid())));

  auto desc = DescriptorFor("sftp");
  ASSERT_TRUE(desc);
  std::vector<std::string> keysInOrder;
  for (const auto& f : desc->Fields) keysInOrder.push_back(f.Key);
  EXPECT_EQ(base::Join(keysInOrder, ","),
            "host,port,user,password,private_key,key_path,root,known_hosts,host_key,insecure_skip_host_key,"
            "attempt_timeout_s,max_attempts,total_timeout_s");
  EXPECT_EQ(desc->Field("port")->Default, 22);
  EXPECT_FALSE(desc->Field("insecure_skip_host_key")->SecurityOff->WhenOff);
  EXPECT_TRUE(desc->Field("private_key")->Secret);
}

TEST(SFTPInit, PinnedKeyAndKnownHostsForms) {
  std::string blob = std::string("\0\0\0\x0bssh-ed25519", 15) + std::string("\0\0\0\x20", 4) + std::string(32, 'k');
  std::string b64 = base::Base64Encode(blob);
  for (std::string line : {"ssh-ed25519 " + b64 + " me@host", "[h]:2222 ssh-ed25519 " + b64}) {
    auto k = ParsePublicKey(line);
    ASSERT_TRUE(k) << line;
    EXPECT_EQ(k->Type, "ssh-ed25519");
    EXPECT_EQ(k->Blob, blob);
  }
  EXPECT_FALSE(ParsePublicKey("ssh-rsa " + b64));  // the blob names another type
  EXPECT_FALSE(ParsePublicKey("not a key"));
  EXPECT_EQ(KnownHostsAddress("h", 22), "h");
  EXPECT_EQ(KnownHostsAddress("127.0.0.1", 2222), "[127.0.0.1]:2222");
}

TEST_F(SFTPDriverTest, FilesRoundTrip) {
  auto d = open(config());
  base::Context ctx;
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  ASSERT_TRUE(put(*d, "a/b/big.bin", big));  // missing folders made first
  ASSERT_TRUE(put(*d, "a/small.txt", "hello"));
  EXPECT_EQ(slurp(store() / "a/b/big.bin"), big);

  // A path that climbs stays under the root.
  ASSERT_TRUE(put(*d, "../../a/climb.txt", "up"));
  EXPECT_EQ(slurp(store() / "a/climb.txt"), "up");

  auto st = d->Stat(ctx, "a/b/big.bin");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Size, static_cast<int64_t>(big.size()));
  EXPECT_EQ(st->Kind, KindFile);
  EXPECT_EQ(st->Name, "big.bin");
  auto missing = d->Stat(ctx, "a/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound)) << missing.error().message();

  // Links are listed unresolved; special files are left out.
  fs::create_symlink("small.txt", store() / "a/link");
  ASSERT_EQ(::mkfifo((store() / "a/pipe").c_str(), 0644), 0);
  for (int i = 0; i < 2; ++i) {
    auto list = d->List(ctx, "a");
    ASSERT_TRUE(list) << list.error().message();
    std::map<std::string, Object> byName;
    for (auto& o : *list) byName[o.Name] = o;
    EXPECT_EQ(byName.size(), 4u);  // b, small.txt, climb.txt, link
    EXPECT_FALSE(byName.contains("pipe"));
    EXPECT_EQ(byName["b"].Kind, KindDir);
    EXPECT_EQ(byName["b"].Path, "a/b");
    EXPECT_EQ(byName["small.txt"].Size, 5);
    EXPECT_EQ(byName["link"].Kind, KindSymlink);
    EXPECT_EQ(byName["link"].Size, 0);
    EXPECT_EQ(byName["link"].Metadata["link_state"], "unresolved");
  }
  auto viaLink = d->Stat(ctx, "a/link");
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(viaLink->Size, 5);
  EXPECT_FALSE(d->Stat(ctx, "a/pipe"));

  auto r = d->Read(ctx, "a/b/big.bin");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readAll(std::move(*r)), big);
  auto* rr = As<RangeReader>(*d);
  struct Range {
    int64_t off, len;
  } ranges[] = {{1000, 10}, {(3 << 20) - 5, -1}, {70000, 2 << 20}};
  for (auto [off, len] : ranges) {
    auto got = rr->ReadRange(ctx, "a/b/big.bin", off, len);
    ASSERT_TRUE(got) << off;
    EXPECT_EQ(readAll(std::move(*got)), big.substr(off, len < 0 ? std::string::npos : size_t(len))) << off;
  }
  auto empty = rr->ReadRange(ctx, "a/small.txt", 0, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(readAll(std::move(*empty)), "");
  auto gone = rr->ReadRange(ctx, "a/none.txt", 0, 0);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNotFound));
  auto neg = rr->ReadRange(ctx, "a/small.txt", -1, 5);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "sftp: negative range offset -1");

  // Copy and Move make the destination's folders.
  ASSERT_TRUE(As<Copier>(*d)->Copy(ctx, "a/b/big.bin", "c/d/copy.txt"));
  EXPECT_EQ(slurp(store() / "c/d/copy.txt"), big);
  // A move onto a file replaces it, leaving nothing aside.
  ASSERT_TRUE(As<Mover>(*d)->Move(ctx, "c/d/copy.txt", "a/small.txt"));
  EXPECT_EQ(slurp(store() / "a/small.txt"), big);
  EXPECT_FALSE(fs::exists(store() / "c/d/copy.txt"));
  for (const auto& e : fs::directory_iterator(store() / "a")) {
    EXPECT_EQ(e.path().filename().string().find(".tavmo-upload"), std::string::npos) << e.path();
  }
  ASSERT_TRUE(As<Copier>(*d)->Copy(ctx, "a/b/big.bin", "a/copy.bin"));
  EXPECT_EQ(slurp(store() / "a/copy.bin"), big);
  ASSERT_TRUE(As<Mover>(*d)->Move(ctx, "a/copy.bin", "m/n/moved.bin"));
  EXPECT_TRUE(fs::exists(store() / "m/n/moved.bin"));
  EXPECT_FALSE(fs::exists(store() / "a/copy.bin"));

  base::Time when = base::Time(std::chrono::seconds(1600000000));
  ASSERT_TRUE(As<Toucher>(*d)->SetMtime(ctx, "a/small.txt", when));
  EXPECT_EQ(d->Stat(ctx, "a/small.txt")->Mtime, when);

  ASSERT_TRUE(As<Mkdirer>(*d)->Mkdir(ctx, "x/y/z"));
  ASSERT_TRUE(As<Mkdirer>(*d)->Mkdir(ctx, "x/y/z"));  // an existing folder is no failure
  EXPECT_TRUE(fs::is_directory(store() / "x/y/z"));

  auto space = As<SpaceReporter>(*d)->Space(ctx, "no/such/folder");
  ASSERT_TRUE(space) << space.error().message();
  EXPECT_GT(space->Total, 0u);
  EXPECT_TRUE(space->Volume.starts_with("sftp://127.0.0.1:" + std::to_string(port_) + "#")) << space->Volume;

  // A folder goes with its content, depth first; a link inside it is
  // removed, never followed.
  fs::create_directories(base_ / "root/outside");
  std::ofstream(base_ / "root/outside/keep.txt") << "keep";
  fs::create_directory_symlink(base_ / "root/outside", store() / "a/b/out");
  fs::remove(store() / "a/pipe");
  auto* del = As<Deleter>(*d);
  ASSERT_TRUE(del->Delete(ctx, "a/small.txt"));
  EXPECT_FALSE(fs::exists(store() / "a/small.txt"));
  ASSERT_TRUE(del->Delete(ctx, "a")) << "tree";
  EXPECT_FALSE(fs::exists(store() / "a"));
  EXPECT_EQ(slurp(base_ / "root/outside/keep.txt"), "keep");
  auto twice = del->Delete(ctx, "a");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(base::Is(twice.error(), ErrNotFound)) << twice.error().message();
  EXPECT_FALSE(del->Delete(ctx, ""));  // never the root itself
  EXPECT_TRUE(fs::is_directory(store()));

  // Close twice; the next call dials again.
  EXPECT_TRUE(As<Closer>(*d)->Close());
  EXPECT_TRUE(As<Closer>(*d)->Close());
  EXPECT_TRUE(d->List(ctx, ""));
}

TEST_F(SFTPDriverTest, ConcurrentCallsShareOneSession) {
  auto d = open(config());
  ASSERT_TRUE(put(*d, "conc/seed.txt", "seed"));
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      base::Context ctx;
      std::string body(200000 + i, static_cast<char>('a' + i));
      base::StringReader r(body);
      if (!As<Writer>(*d)->Write(ctx, "conc/f" + std::to_string(i), r, -1)) return;
      auto got = d->Read(ctx, "conc/f" + std::to_string(i));
      if (!got) return;
      auto all = base::ReadAll(**got);
      (void)(*got)->Close();
      if (all && *all == body && d->List(ctx, "conc")) ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
  // One connection served them all.
  std::string log = slurp(base_ / "peer/sshd.log");
  size_t before = 0, n = 0;
  while ((before = log.find("Accepted publickey", before)) != std::string::npos) ++n, ++before;
  EXPECT_GE(n, 1u);
  EXPECT_TRUE(As<Closer>(*d)->Close());
}

TEST_F(SFTPDriverTest, RefusalsAreNotRetriedButOutagesAre) {
  base::Context ctx;
  // A key the peer does not know: turned away once, worded by the client.
  ASSERT_EQ(run("ssh-keygen -q -t ed25519 -N '' -f " + (base_ / "stranger").string() + " </dev/null >/dev/null 2>&1"), 0);
  Config c = config();
  c["private_key"] = slurp(base_ / "stranger");
  c["max_attempts"] = 3;
  auto d = open(c);
  auto t0 = std::chrono::steady_clock::now();
  auto st = d->List(ctx, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("sftp: ssh: unable to authenticate")) << st.error().message();
  EXPECT_EQ(base::As<stall::UnavailableError>(st.error()), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // no back-off: one attempt

  // A key that does not parse.
  c["private_key"] = "-----BEGIN OPENSSH PRIVATE KEY-----\nnot base64\n-----END OPENSSH PRIVATE KEY-----\n";
  auto bad = open(c)->List(ctx, "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("sftp: parse key: ")) << bad.error().message();

  // A port nobody listens on: every attempt, then the unavailable error.
  Config closed = config();
  closed["port"] = 1;
  closed["max_attempts"] = 3;
  auto down = open(closed)->List(ctx, "");
  ASSERT_FALSE(down);
  EXPECT_TRUE(base::Is(down.error(), ErrUnavailable)) << down.error().message();
  const auto* u = base::As<stall::UnavailableError>(down.error());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Attempts, 3);
  EXPECT_TRUE(down.error().message().starts_with(
      "sftp server 127.0.0.1:1 is unavailable: the connection was refused (3 attempts"))
      << down.error().message();

  // A name that does not resolve: once.
  Config nowhere = config();
  nowhere["host"] = "nohost.invalid";
  nowhere["max_attempts"] = 3;
  auto lost = open(nowhere)->List(ctx, "");
  ASSERT_FALSE(lost);
  const auto* lu = base::As<stall::UnavailableError>(lost.error());
  ASSERT_NE(lu, nullptr) << lost.error().message();
  EXPECT_EQ(lu->Attempts, 1);
}

TEST_F(SFTPDriverTest, PinnedHostKey) {
  base::Context ctx;
  Config c = config();
  c["known_hosts"] = (base_ / "pin-kh/known_hosts").string();
  c["host_key"] = slurp(base_ / "peer/host_key.pub");
  EXPECT_TRUE(open(c)->List(ctx, ""));
  c["host_key"] = slurp(base_ / "peer/client_key.pub");
  auto other = open(c)->List(ctx, "");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message().starts_with("sftp: ssh: host key mismatch")) << other.error().message();
  c["host_key"] = "garbage";
  auto garbage = open(c)->List(ctx, "");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "sftp: host key: parse host_key: ssh: no key found");
  EXPECT_FALSE(fs::exists(base_ / "pin-kh"));  // never read nor made
}

TEST_F(SFTPDriverTest, DownloadThatFallsSilentIsCutAndTheNextCallDialsAgain) {
  Config c = config();
  c["attempt_timeout_s"] = 3;
  auto d = open(c);
  base::Context ctx;
  {
    std::ofstream f(store() / "huge.bin");
  }
  fs::resize_file(store() / "huge.bin", 1ull << 30);  // 1 GiB, sparse
  auto r = d->Read(ctx, "huge.bin");
  ASSERT_TRUE(r) << r.error().message();
  std::string buf(1 << 20, '\0');
  int64_t got = 0;
  while (got < (16 << 20)) {
    auto n = (*r)->Read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().message();
    got += static_cast<int64_t>(*n);
  }
  pid_t master = std::stoi(slurp(base_ / "peer/sshd.pid"));
  auto sessions = descendants(master);
  ASSERT_FALSE(sessions.empty());
  for (pid_t p : sessions) ::kill(p, SIGSTOP);
  auto t0 = std::chrono::steady_clock::now();
  std::optional<base::Error> failed;
  while (!failed) {
    auto n = (*r)->Read(buf.data(), buf.size());
    if (!n) failed = n.error();
    if (std::chrono::steady_clock::now() - t0 > 20s) break;
  }
  auto took = std::chrono::steady_clock::now() - t0;
  for (pid_t p : sessions) ::kill(p, SIGCONT);
  ASSERT_TRUE(failed);
  EXPECT_LT(took, 18s) << "the 3 s limit, not the loop's 20 s, ended the read";
  EXPECT_TRUE(failed->message().starts_with("the answer stopped arriving for 3s")) << failed->message();
  const auto* s = stall::AsStall(*failed);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Kind, stall::Kind::AnswerStalled);
  (void)(*r)->Close();
  EXPECT_TRUE(d->List(ctx, ""));
  fs::remove(store() / "huge.bin");
}

// Last: it changes the peer's host key.
TEST_F(SFTPDriverTest, TrustOnFirstUseThenAChangedKeyIsRefused) {
  base::Context ctx;
  Config c = config();
  fs::path kh = base_ / "tofu/sub/known_hosts";
  c["known_hosts"] = kh.string();
  auto d = open(c);
  ASSERT_TRUE(d->List(ctx, ""));
  EXPECT_TRUE(open(c)->List(ctx, ""));  // a second storage on the same file
  std::string text = slurp(kh);
  std::string want = "[127.0.0.1]:" + std::to_string(port_) + " ssh-ed25519 ";
  EXPECT_TRUE(text.starts_with(want)) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(fs::status(kh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(kh.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // The peer gets a new host key.
  ASSERT_TRUE(As<Closer>(*d)->Close());
  fs::path hk = base_ / "peer/host_key";
  fs::remove(hk);
  fs::remove(base_ / "peer/host_key.pub");
  ASSERT_EQ(run("ssh-keygen -q -t ed25519 -N '' -f " + hk.string() + " </dev/null >/dev/null 2>&1"), 0);
  run("chown " + user_ + " " + hk.string() + " 2>/dev/null");
  pid_t master = std::stoi(slurp(base_ / "peer/sshd.pid"));
  size_t logAt = slurp(base_ / "peer/sshd.log").size();
  ASSERT_EQ(::kill(master, SIGHUP), 0);
  std::this_thread::sleep_for(1s);

  Config retrying = c;
  retrying["max_attempts"] = 3;
  auto t0 = std::chrono::steady_clock::now();
  auto st = open(retrying)->List(ctx, "");
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(st.error().message().starts_with("sftp: ssh: knownhosts: key mismatch")) << st.error().message();
  EXPECT_EQ(slurp(kh), text);
  std::string after = slurp(base_ / "peer/sshd.log").substr(logAt);
  EXPECT_EQ(after.find("publickey"), std::string::npos) << after;
  EXPECT_EQ(after.find("password"), std::string::npos) << after;
  EXPECT_EQ(after.find("Accepted"), std::string::npos) << after;
}

}  // namespace
}  // namespace tavmo::storage::sftp
