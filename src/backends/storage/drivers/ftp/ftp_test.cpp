// The FTP driver against a private vsftpd (scripts/vsftpd-private.sh) with
// TLS required for sign-in and data, data connections that must resume the
// control connection's TLS session, and passive replies naming 127.0.0.2,
// where nothing listens.
#include "backends/storage/drivers/ftp/ftp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "backends/storage/stall/stall.h"
#include "backends/storage/storage.h"
#include "base/io.h"

namespace tavmo::storage::ftp {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FTPDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    base_ = fs::path(tmp != nullptr ? tmp : fs::temp_directory_path().string()) / "ftp-driver";
    fs::remove_all(base_);
    fs::create_directories(base_ / "root");
    script_ = (fs::path(__FILE__).parent_path() / "../../../../../scripts/vsftpd-private.sh").lexically_normal();
    std::string cmd = "VSFTPD_SSL_REUSE=YES VSFTPD_PASV_ADDRESS=127.0.0.2 VSFTPD_LOG=YES bash " + script_.string() +
                      " start " + (base_ / "peer").string() + " " + (base_ / "root").string() + " >/dev/null 2>&1";
    fs::create_directories(base_ / "peer");
    if (std::system(cmd.c_str()) != 0) skip_ = "vsftpd-private.sh failed";
    if (fs::exists(base_ / "peer" / "skip")) skip_ = slurp(base_ / "peer" / "skip");
    if (skip_.empty()) port_ = std::stoi(slurp(base_ / "peer" / "port"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::copy_file(base_ / "peer/vsftpd.log", base_ / "vsftpd.log", fs::copy_options::overwrite_existing, ec);
    std::string cmd = "bash " + script_.string() + " stop " + (base_ / "peer").string() + " >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    Register();
  }

  static Config config(bool skipVerify = true) {
    return Config{{"host", "127.0.0.1"},     {"port", port_},           {"user", "anonymous"},
                  {"password", "x"},         {"root", "pub"},          {"tls", true},
                  {"insecure_skip_tls_verify", skipVerify}, {"attempt_timeout_s", 5}};
  }
  static DriverPtr open(const Config& c) {
    auto d = storage::Get("ftp");
    EXPECT_TRUE(d.has_value());
    EXPECT_TRUE((*d)->Init(base::Context(), c)) << c.dump();
    return *d;
  }
  static std::string readAll(storage::Reader r) {
    std::string out(1 << 16, '\0'), got;
    for (;;) {
      auto n = r->Read(out.data(), out.size());
      EXPECT_TRUE(n.has_value()) << n.error().message();
      if (!n || *n == 0) break;
      got.append(out.data(), *n);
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

  static inline fs::path base_, script_;
  static inline std::string skip_;
  static inline int port_ = 0;
};

TEST_F(FTPDriverTest, InitNeedsHostUserAndPassword) {
  auto d = *storage::Get("ftp");
  auto st = d->Init(base::Context(), Config{{"host", "h"}, {"user", "u"}, {"root", "/x"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ftp: host, user and password required");
  auto desc = DescriptorFor("ftp");
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->Label, "FTP / FTPS");
  EXPECT_EQ(desc->Field("port")->Default, 21);
  EXPECT_EQ(desc->Field("insecure_skip_tls_verify")->Requires, "tls");
  EXPECT_TRUE(desc->Field("tls")->SecurityOff->WhenOff);
}

TEST_F(FTPDriverTest, FilesGoRoundTripOverTLSWithResumedDataSessions) {
  auto d = open(config());
  base::Context ctx;
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(put(*d, "a/b/big.txt", big));  // missing folders made first
  ASSERT_TRUE(put(*d, "a/small.txt", "hello"));
  EXPECT_EQ(slurp(base_ / "root/pub/a/b/big.txt"), big);

  auto st = d->Stat(ctx, "a/b/big.txt");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Size, 300000);
  EXPECT_EQ(st->Kind, KindFile);
  EXPECT_EQ(st->Name, "big.txt");
  auto dir = d->Stat(ctx, "a/b");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->Kind, KindDir);
  for (const char* missing : {"a/B/big.txt", "a/b/BIG.txt", "nope"}) {  // letter case counts
    auto m = d->Stat(ctx, missing);
    ASSERT_FALSE(m) << missing;
    EXPECT_TRUE(base::Is(m.error(), ErrNotFound)) << m.error().message();
  }

  auto list = d->List(ctx, "a");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  std::map<std::string, Object> byName;
  for (auto& o : *list) byName[o.Name] = o;
  EXPECT_EQ(byName["b"].Kind, KindDir);
  EXPECT_EQ(byName["b"].Path, "a/b");
  EXPECT_EQ(byName["small.txt"].Size, 5);

  auto r = d->Read(ctx, "a/b/big.txt");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readAll(std::move(*r)), big);
  auto rr = As<RangeReader>(*d)->ReadRange(ctx, "a/b/big.txt", 1000, 10);
  ASSERT_TRUE(rr);
  EXPECT_EQ(readAll(std::move(*rr)), big.substr(1000, 10));
  // The connection is still good after a range that stopped early.
  auto again = d->Read(ctx, "a/small.txt");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(readAll(std::move(*again)), "hello");
  auto empty = As<RangeReader>(*d)->ReadRange(ctx, "missing", 0, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(readAll(std::move(*empty)), "");
  auto neg = As<RangeReader>(*d)->ReadRange(ctx, "a/small.txt", -1, 5);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "ftp: negative range offset -1");

  ASSERT_TRUE(As<Copier>(*d)->Copy(ctx, "a/small.txt", "c/copy.txt"));
  EXPECT_EQ(slurp(base_ / "root/pub/c/copy.txt"), "hello");
  ASSERT_TRUE(As<Mover>(*d)->Move(ctx, "c/copy.txt", "m/n/moved.txt"));
  EXPECT_FALSE(fs::exists(base_ / "root/pub/c/copy.txt"));
  EXPECT_EQ(slurp(base_ / "root/pub/m/n/moved.txt"), "hello");

  EXPECT_FALSE(As<Deleter>(*d)->Delete(ctx, "m/n"));  // not empty: DELE's failure
  ASSERT_TRUE(As<Deleter>(*d)->Delete(ctx, "m/n/moved.txt"));
  ASSERT_TRUE(As<Deleter>(*d)->Delete(ctx, "m/n"));  // empty folder: RMD
  EXPECT_FALSE(fs::exists(base_ / "root/pub/m/n"));
  ASSERT_TRUE(As<Mkdirer>(*d)->Mkdir(ctx, "m"));  // exists: still no failure
  ASSERT_TRUE(As<Mkdirer>(*d)->Mkdir(ctx, "x/y"));
  EXPECT_TRUE(fs::is_directory(base_ / "root/pub/x/y"));
  // ".." cannot climb above the storage's root.
  ASSERT_TRUE(put(*d, "../../escape.txt", "e"));
  EXPECT_TRUE(fs::exists(base_ / "root/pub/escape.txt"));
  ASSERT_TRUE(As<Closer>(*d)->Close());
  ASSERT_TRUE(d->Stat(ctx, "a/small.txt"));  // dials again after Close

  std::string log = slurp(base_ / "peer/vsftpd.log");
  EXPECT_NE(log.find("SSL"), std::string::npos) << "vsftpd logged nothing of TLS";
  EXPECT_EQ(log.find("No SSL session reuse"), std::string::npos);
}

TEST_F(FTPDriverTest, AnOpenDownloadHoldsOneConnectionAndTheOthersServeTheRest) {
  auto d = open(config());
  ASSERT_TRUE(put(*d, "held.txt", std::string(100000, 'h')));
  // One download being read leaves the storage's other connections to the
  // rest: a listing meanwhile is answered.
  auto r = d->Read(base::Context(), "held.txt");
  ASSERT_TRUE(r);
  auto beside = d->List(base::Context(), "");
  ASSERT_TRUE(beside) << beside.error().message();
  // With every connection held, the next call waits, bounded by its own
  // deadline, and gets one as soon as a download closes.
  auto r2 = d->Read(base::Context(), "held.txt");
  auto r3 = d->Read(base::Context(), "held.txt");
  ASSERT_TRUE(r2 && r3);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(300));
  auto waited = d->List(ctx, "");
  cancel();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), base::kErrDeadlineExceeded)) << waited.error().message();
  ASSERT_TRUE((*r)->Close());
  ASSERT_TRUE((*r)->Close());  // a second close releases nothing more
  auto list = d->List(base::Context(), "");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_TRUE((*r2)->Close());
  ASSERT_TRUE((*r3)->Close());
}

TEST_F(FTPDriverTest, RefusalsAreNotRetried) {
  // A self-signed certificate without the switch: one attempt, named.
  auto strict = open(config(false));
  auto t0 = std::chrono::steady_clock::now();
  auto st2 = strict->List(base::Context(), "");
  ASSERT_FALSE(st2);
  EXPECT_NE(st2.error().message().find("certificate"), std::string::npos) << st2.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(stall::AsStall(st2.error()), nullptr);

  // A login the server refuses reads "ftp: login: " and its reply.
  auto c = config();
  c["user"] = "someone";
  auto wrong = open(c);
  auto l = wrong->List(base::Context(), "");
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().message().starts_with("ftp: login: 530")) << l.error().message();

  // Nobody listening: retried, then unavailable within the budget.
  auto down = config();
  down["port"] = 1;
  down["attempt_timeout_s"] = 1;
  down["total_timeout_s"] = 3;
  auto gone = open(down);
  auto g = gone->List(base::Context(), "");
  ASSERT_FALSE(g);
  EXPECT_TRUE(base::Is(g.error(), ErrUnavailable)) << g.error().message();
  EXPECT_NE(g.error().message().find("ftp server 127.0.0.1:1"), std::string::npos) << g.error().message();
}

// A server that takes connections and never says a word: every attempt is
// cut at its own timeout and the operation ends unavailable within the
// total budget, never hanging.
TEST(FTPDriver, ASilentServerIsCutWithinTheBudget) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 16), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> held;
  std::thread taker([&] {
    for (;;) {
      int c = ::accept(ls, nullptr, nullptr);
      if (c < 0) return;
      held.push_back(c);
    }
  });
  Register();
  auto d = *storage::Get("ftp");
  ASSERT_TRUE(d->Init(base::Context(), Config{{"host", "127.0.0.1"}, {"port", ntohs(a.sin_port)}, {"user", "u"},
                                              {"password", "p"}, {"root", "r"}, {"attempt_timeout_s", 1},
                                              {"total_timeout_s", 3}}));
  auto t0 = std::chrono::steady_clock::now();
  auto l = d->List(base::Context(), "");
  auto took = std::chrono::steady_clock::now() - t0;
  ::shutdown(ls, SHUT_RDWR);
  ::close(ls);
  taker.join();
  ASSERT_FALSE(l);
  EXPECT_TRUE(base::Is(l.error(), ErrUnavailable)) << l.error().message();
  EXPECT_GE(held.size(), 2u) << "retried";
  EXPECT_LT(took, std::chrono::seconds(20)) << "the 3 s total limit ended the retries";
  for (int c : held) ::close(c);
}

}  // namespace
}  // namespace tavmo::storage::ftp
