// The SMB driver against a private Samba smbd (scripts/smbd-private.sh):
// one account, SMB2 or later, NTLMv2 only, logons audited in its log.
#include "backends/storage/drivers/smb/smb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "backends/storage/stall/stall.h"
#include "backends/storage/storage.h"
#include "base/io.h"
#include "base/strings.h"

namespace tavmo::storage::smb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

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

class SMBDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    base_ = fs::path(tmp != nullptr ? tmp : fs::temp_directory_path().string()) / "smb-driver";
    fs::remove_all(base_);
    fs::create_directories(base_ / "share/store");
    fs::create_directories(base_ / "peer");
    script_ = (fs::path(__FILE__).parent_path() / "../../../../../scripts/smbd-private.sh").lexically_normal();
    std::string cmd = "bash " + script_.string() + " start " + (base_ / "peer").string() + " " +
                      (base_ / "share").string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) skip_ = "smbd-private.sh failed";
    if (fs::exists(base_ / "peer/skip")) skip_ = slurp(base_ / "peer/skip");
    if (!skip_.empty()) return;
    port_ = std::stoi(slurp(base_ / "peer/port"));
    user_ = base::TrimSpace(slurp(base_ / "peer/user"));
    password_ = base::TrimSpace(slurp(base_ / "peer/password"));
  }
  static void TearDownTestSuite() {
    if (script_.empty()) return;
    (void)std::system(("bash " + script_.string() + " stop " + (base_ / "peer").string() + " >/dev/null 2>&1").c_str());
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    Register();
  }

  static Config config() {
    return Config{{"host", "127.0.0.1"}, {"port", port_},       {"share", "/files\\"},
                  {"user", user_},       {"password", password_}, {"root", "\\store\\"},
                  {"attempt_timeout_s", 3}};
  }
  static DriverPtr open(const Config& c) {
    auto d = storage::Get("smb");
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
    return As<Writer>(d)->Write(base::Context(), path, r, static_cast<int64_t>(bytes.size()));
  }
  static fs::path store() { return base_ / "share/store"; }
  static std::string log() { return slurp(base_ / "peer/smbd.log"); }

  static inline fs::path base_, script_;
  static inline std::string skip_, user_, password_;
  static inline int port_ = 0;
};

TEST(SMBInit, ConfigurationChecksAndDescriptor) {
  Register();
  struct Case {
    Config c;
    std::string err;
  } cases[] = {
      {{{"host", " "}, {"share", "s"}, {"user", "u"}}, "smb: host and share required"},
      {{{"host", "h"}, {"share", "//"}, {"user", "u"}}, "smb: host and share required"},
      {{{"host", "h"}, {"share", "s"}}, "smb: user required (use `guest` for a share with no account)"},
      {{{"host", "h"}, {"share_name", "s"}, {"username", "u"}, {"port", 0}, {"dial_timeout_s", 4}}, ""},
  };
  for (const auto& c : cases) {
    auto d = *storage::Get("smb");
    auto st = d->Init(base::Context(), c.c);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.c.dump() << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.c.dump();
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
  auto desc = DescriptorFor("smb");
  ASSERT_TRUE(desc);
  std::vector<std::string> keys;
  for (const auto& f : desc->Fields) keys.push_back(f.Key);
  EXPECT_EQ(base::Join(keys, ","),
            "host,port,share,user,password,domain,root,encrypt,attempt_timeout_s,max_attempts,total_timeout_s");
  EXPECT_EQ(desc->Field("port")->Default, 445);
  EXPECT_EQ(desc->Field("attempt_timeout_s")->Aliases, std::vector<std::string>{"dial_timeout_s"});
  EXPECT_TRUE(desc->Field("encrypt")->SecurityOff->WhenOff);
  EXPECT_TRUE(desc->Field("password")->Secret);
}

TEST_F(SMBDriverTest, FilesRoundTrip) {
  auto d = open(config());
  base::Context ctx;
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  ASSERT_TRUE(put(*d, "a/b/big.bin", big));  // missing folders made first
  ASSERT_TRUE(put(*d, "a/small.txt", "hello"));
  EXPECT_EQ(slurp(store() / "a/b/big.bin"), big);
  ASSERT_TRUE(put(*d, "../../a/climb.txt", "up"));  // never above the root
  EXPECT_EQ(slurp(store() / "a/climb.txt"), "up");
  auto blocked = put(*d, "a/small.txt/under.txt", "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "smb: store/a/small.txt exists and is not a directory");

  auto st = d->Stat(ctx, "a/b/big.bin");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Size, static_cast<int64_t>(big.size()));
  EXPECT_EQ(st->Kind, KindFile);
  EXPECT_EQ(st->Name, "big.bin");
  auto top = d->Stat(ctx, "");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->Kind, KindDir);
  EXPECT_EQ(top->Name, "files");
  auto missing = d->Stat(ctx, "a/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound)) << missing.error().message();

  auto list = d->List(ctx, "a");
  ASSERT_TRUE(list) << list.error().message();
  std::map<std::string, Object> byName;
  for (auto& o : *list) byName[o.Name] = o;
  EXPECT_EQ(byName.size(), 3u);  // b, small.txt, climb.txt; never "." or ".."
  EXPECT_EQ(byName["b"].Kind, KindDir);
  EXPECT_EQ(byName["b"].Path, "a/b");
  EXPECT_EQ(byName["small.txt"].Size, 5);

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
  EXPECT_EQ(neg.error().message(), "smb: negative range offset -1");

  ASSERT_TRUE(As<Copier>(*d)->Copy(ctx, "a/b/big.bin", "c/d/copy.bin"));
  EXPECT_EQ(slurp(store() / "c/d/copy.bin"), big);
  ASSERT_TRUE(As<Mover>(*d)->Move(ctx, "c/d/copy.bin", "m/n/moved.bin"));
  EXPECT_TRUE(fs::exists(store() / "m/n/moved.bin"));
  EXPECT_FALSE(fs::exists(store() / "c/d/copy.bin"));
  // A move onto a file replaces it, leaving nothing aside; onto a folder
  // it is refused and nothing moves.
  ASSERT_TRUE(As<Copier>(*d)->Copy(ctx, "a/small.txt", "a/small.copy"));
  ASSERT_TRUE(As<Mover>(*d)->Move(ctx, "a/small.copy", "m/n/moved.bin"));
  EXPECT_EQ(slurp(store() / "m/n/moved.bin"), "hello");
  EXPECT_FALSE(fs::exists(store() / "a/small.copy"));
  for (const auto& e : fs::directory_iterator(store() / "m/n")) EXPECT_EQ(e.path().filename(), "moved.bin");
  auto ontoFolder = As<Mover>(*d)->Move(ctx, "a/small.txt", "m/n");
  ASSERT_FALSE(ontoFolder);
  EXPECT_TRUE(base::Is(ontoFolder.error(), ErrKindMismatch)) << ontoFolder.error().message();
  EXPECT_EQ(slurp(store() / "a/small.txt"), "hello");

  base::Time when = base::Time(std::chrono::seconds(1600000000));
  ASSERT_TRUE(As<Toucher>(*d)->SetMtime(ctx, "a/small.txt", when));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(d->Stat(ctx, "a/small.txt")->Mtime.time_since_epoch()),
            std::chrono::seconds(1600000000));

  ASSERT_TRUE(As<Mkdirer>(*d)->Mkdir(ctx, "x/y/z"));
  ASSERT_TRUE(As<Mkdirer>(*d)->Mkdir(ctx, "x/y/z"));
  EXPECT_TRUE(fs::is_directory(store() / "x/y/z"));

  auto space = As<SpaceReporter>(*d)->Space(ctx, "");
  ASSERT_TRUE(space) << space.error().message();
  EXPECT_GT(space->Total, 0u);
  EXPECT_LE(space->Used, space->Total);
  EXPECT_EQ(space->Volume, "smb://127.0.0.1:" + std::to_string(port_) + "/files");

  auto* del = As<Deleter>(*d);
  ASSERT_TRUE(del->Delete(ctx, "a/small.txt"));
  EXPECT_FALSE(fs::exists(store() / "a/small.txt"));
  ASSERT_TRUE(del->Delete(ctx, "a"));  // with its content
  EXPECT_FALSE(fs::exists(store() / "a"));
  auto twice = del->Delete(ctx, "a");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(base::Is(twice.error(), ErrNotFound)) << twice.error().message();
  EXPECT_FALSE(del->Delete(ctx, ""));
  EXPECT_TRUE(fs::is_directory(store()));

  EXPECT_TRUE(As<Closer>(*d)->Close());
  EXPECT_TRUE(As<Closer>(*d)->Close());
  EXPECT_TRUE(d->List(ctx, ""));  // dials again
}

// A replacement while a reader on another connection is still closing
// the old file waits for it instead of failing the upload.
TEST_F(SMBDriverTest, AReplacementWaitsForAReaderThatIsClosing) {
  auto reading = open(config()), writing = open(config());
  base::Context ctx;
  ASSERT_TRUE(put(*writing, "held/doc.txt", "old"));
  ASSERT_TRUE(put(*writing, "held/doc.new", "new"));
  auto r = reading->Read(ctx, "held/doc.txt");
  ASSERT_TRUE(r) << r.error().message();
  std::string buf(16, '\0');
  auto n = (*r)->Read(buf.data(), buf.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(buf.substr(0, *n), "old");
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE((*r)->Close());
  });
  auto moved = As<Mover>(*writing)->Move(ctx, "held/doc.new", "held/doc.txt");
  closer.join();
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(slurp(store() / "held/doc.txt"), "new");
  EXPECT_FALSE(fs::exists(store() / "held/doc.new"));
}

TEST_F(SMBDriverTest, RefusalsAreNotRetriedButOutagesAre) {
  base::Context ctx;
  size_t before = count(log(), "NT_STATUS_WRONG_PASSWORD");
  Config c = config();
  c["password"] = "not-the-password";
  c["max_attempts"] = 3;
  auto d = open(c);
  auto st = d->List(ctx, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("smb: authenticate as " + user_ + ": ")) << st.error().message();
  EXPECT_EQ(base::As<stall::UnavailableError>(st.error()), nullptr);
  EXPECT_EQ(count(log(), "NT_STATUS_WRONG_PASSWORD"), before + 1) << log();
  EXPECT_FALSE(d->List(ctx, ""));  // the next call dials again
  EXPECT_EQ(count(log(), "NT_STATUS_WRONG_PASSWORD"), before + 2);

  Config share = config();
  share["share"] = "nope";
  auto noShare = open(share)->List(ctx, "");
  ASSERT_FALSE(noShare);
  EXPECT_TRUE(noShare.error().message().starts_with("smb: mount share \"nope\": ")) << noShare.error().message();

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
      "smb server 127.0.0.1:1 is unavailable: the connection was refused (3 attempts"))
      << down.error().message();
}

TEST_F(SMBDriverTest, AStalledDownloadDropsTheSession) {
  auto d = open(config());
  base::Context ctx;
  {
    std::ofstream f(store() / "huge.bin");
  }
  fs::resize_file(store() / "huge.bin", 1ull << 30);
  auto r = d->Read(ctx, "huge.bin");
  ASSERT_TRUE(r) << r.error().message();
  std::string buf(1 << 20, '\0');
  for (int i = 0; i < 8; ++i) ASSERT_TRUE((*r)->Read(buf.data(), buf.size()));
  pid_t master = std::stoi(slurp(base_ / "peer/run/smbd.pid"));
  auto procs = descendants(master);
  procs.push_back(master);
  for (pid_t p : procs) ::kill(p, SIGSTOP);
  auto t0 = std::chrono::steady_clock::now();
  std::optional<base::Error> failed;
  while (!failed && std::chrono::steady_clock::now() - t0 < 30s) {
    auto n = (*r)->Read(buf.data(), buf.size());
    if (!n) failed = n.error();
  }
  auto took = std::chrono::steady_clock::now() - t0;
  for (pid_t p : procs) ::kill(p, SIGCONT);
  ASSERT_TRUE(failed);
  EXPECT_LT(took, 25s) << "the stall limit, not the loop's 30 s, ended the read";
  EXPECT_NE(stall::AsStall(*failed), nullptr) << failed->message();
  (void)(*r)->Close();
  auto again = d->List(ctx, "");
  EXPECT_TRUE(again) << again.error().message();
  fs::remove(store() / "huge.bin");
}

}  // namespace
}  // namespace tavmo::storage::smb
