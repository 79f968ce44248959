#include "content/antivirus/antivirus.h"
#include "content/antivirus/watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "base/io.h"
#include "base/testdir.h"

namespace tavmo::antivirus {
namespace {

namespace fs = std::filesystem;

std::string errText(const base::Result<Verdict>& r) { return r ? "" : r.error().message(); }

TEST(ClamdAddr, FormsAndRefusals) {
  struct Case {
    const char* in;
    const char* network;  // nullptr: refused
    const char* address_or_error;
  } cases[] = {
      {"/var/run/clamav/clamd.ctl", "unix", "/var/run/clamav/clamd.ctl"},
      {"unix:///tmp/clamd.sock", "unix", "/tmp/clamd.sock"},
      {"unix:clamd.sock", "unix", "clamd.sock"},
      {"  ./clamd.sock ", "unix", "./clamd.sock"},
      {"../run/c.sock", "unix", "../run/c.sock"},
      {"localhost", "tcp", "localhost:3310"},
      {"tcp://10.0.0.5:03310", "tcp", "10.0.0.5:3310"},
      {"[::1]:3311", "tcp", "[::1]:3311"},
      {"[::1]", "tcp", "[::1]:3310"},
      {"clamd.sock", "tcp", "clamd.sock:3310"},
      {"host:", "tcp", "host:3310"},
      {"", nullptr, "antivirus: daemon mode selected but no clamd address is configured"},
      {"host:0", nullptr, "antivirus: clamd address \"host:0\" has an invalid port \"0\""},
      {"host:70000", nullptr, "antivirus: clamd address \"host:70000\" has an invalid port \"70000\""},
      {"host:abc", nullptr, "antivirus: clamd address \"host:abc\" has an invalid port \"abc\""},
      {":3310", nullptr, "antivirus: clamd address \":3310\" has no host"},
      {"unix://", nullptr, "antivirus: clamd address \"unix://\" has no socket path"},
      {"tcp://", nullptr, "antivirus: clamd address \"tcp://\" is empty after its scheme"},
      {"my host:3310", nullptr, "antivirus: clamd address \"my host:3310\" contains whitespace"},
      {" a:1 ", "tcp", "a:1"},
  };
  for (const auto& c : cases) {
    auto got = ParseAddr(c.in);
    if (c.network) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->Network, c.network) << c.in;
      EXPECT_EQ(got->Address, c.address_or_error) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.address_or_error);
    }
  }
  EXPECT_TRUE(base::Is(ParseAddr("  ").error(), kErrNoAddress));
}

TEST(ClamdReply, Verdicts) {
  struct Case {
    const char* reply;
    bool ok, infected;
    const char* sig_or_error;
  } cases[] = {
      {"stream: OK", true, false, ""},
      {"OK", true, false, ""},
      {"stream: Win.Test.EICAR_HDB-1 FOUND", true, true, "Win.Test.EICAR_HDB-1"},
      {"  stream: A: B FOUND \n", true, true, "B"},
      {"stream:  FOUND", true, true, "unknown"},
      {" FOUND", false, false, "antivirus: clamd sent an unrecognised reply \"FOUND\""},
      {"INSTREAM size limit exceeded. ERROR", false, false,
       "antivirus: clamd refused the stream: INSTREAM size limit exceeded. (raise StreamMaxLength in clamd.conf, or "
       "lower tavmo's max_scan_mb below it)"},
      {"stream: Can't allocate memory ERROR", false, false, "antivirus: clamd: stream: Can't allocate memory"},
      {"HELLO", false, false, "antivirus: clamd sent an unrecognised reply \"HELLO\""},
      {"NOT OKAY", false, false, "antivirus: clamd sent an unrecognised reply \"NOT OKAY\""},
      {"   ", false, false, "antivirus: clamd sent an empty reply"},
  };
  for (const auto& c : cases) {
    auto v = parseClamdReply(c.reply);
    ASSERT_EQ(bool(v), c.ok) << c.reply;
    if (c.ok) {
      EXPECT_EQ(v->Infected, c.infected) << c.reply;
      if (c.infected) {
        EXPECT_EQ(v->Signature, c.sig_or_error) << c.reply;
      }
    } else {
      EXPECT_EQ(v.error().message(), c.sig_or_error);
    }
  }
  EXPECT_EQ(parseSignature("/tmp/x: Eicar-Test-Signature FOUND\n"), "Eicar-Test-Signature");
  EXPECT_EQ(parseSignature("LibClamAV Warning: x\n/tmp/a b: c: Sig.One FOUND\n"), "Sig.One");
  EXPECT_EQ(parseSignature("nothing found here\n"), "unknown");
}

// A stand-in daemon on a Unix socket: each connection's bytes up to the
// end of its stream (or until it closes itself) go to the script, whose
// answer is sent with a NUL.
class fakeDaemon {
 public:
  // Reads what the client sends; returns the reply (nullopt: close silently).
  using Script = std::function<std::optional<std::string>(int fd)>;

  explicit fakeDaemon(Script script) : script_(std::move(script)) {
    dir_ = base::MakeTestDir("clamd-fake");
    path_ = (dir_ / "s").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.c_str(), path_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0) std::abort();
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        auto reply = script_(c);
        if (reply) {
          std::string out = *reply + std::string(1, '\0');
          (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        }
        ::close(c);
        served_++;
      }
    });
  }
  ~fakeDaemon() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.c_str(), path_.size());
    (void)::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(c);
    thread_.join();
    ::close(fd_);
    fs::remove_all(dir_);
  }
  DialAddr At() const { return {"unix", path_}; }
  int Served() const { return served_; }

 private:
  Script script_;
  fs::path dir_;
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
};

std::string readN(int fd, size_t n) {
  std::string s;
  char buf[4096];
  while (s.size() < n) {
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - s.size()), 0);
    if (got <= 0) break;
    s.append(buf, static_cast<size_t>(got));
  }
  return s;
}

uint32_t beLength(const std::string& four) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(four[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Reads an INSTREAM exchange whole; the data and the chunk sizes seen.
std::string readInstream(int fd, std::vector<uint32_t>* chunks) {
  EXPECT_EQ(readN(fd, 10), std::string("zINSTREAM\0", 10));
  std::string data;
  for (;;) {
    std::string len = readN(fd, 4);
    if (len.size() != 4) return data;
    uint32_t n = beLength(len);
    if (chunks) chunks->push_back(n);
    if (n == 0) return data;
    data += readN(fd, n);
  }
}

TEST(ClamdExchange, PingVersionAndStream) {
  std::vector<uint32_t> chunks;
  std::string seen;
  fakeDaemon d([&](int fd) -> std::optional<std::string> {
    std::string first = readN(fd, 1);
    if (first != "z") return "UNKNOWN COMMAND";
    std::string word;
    for (std::string c; (c = readN(fd, 1)) != std::string(1, '\0') && !c.empty();) word += c;
    if (word == "PING") return "pong";
    if (word == "VERSION") return "ClamAV 9.9.9/1/Thu Jan  1 00:00:00 1970";
    if (word == "INSTREAM") {
      chunks.clear();
      for (;;) {
        std::string len = readN(fd, 4);
        if (len.size() != 4) return std::nullopt;
        uint32_t n = beLength(len);
        chunks.push_back(n);
        if (n == 0) break;
        seen = readN(fd, n);
      }
      return seen.find("EVIL") != std::string::npos ? "stream: Test.Evil FOUND" : "stream: OK";
    }
    return "UNKNOWN COMMAND";
  });
  auto ctx = base::Background();
  EXPECT_TRUE(clamdPing(ctx, d.At(), std::chrono::seconds(3))) << "pong in lower case is healthy";
  auto v = clamdVersion(ctx, d.At(), std::chrono::seconds(3));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "ClamAV 9.9.9/1/Thu Jan  1 00:00:00 1970");

  base::StringReader empty("");
  auto r = clamdScan(ctx, d.At(), std::chrono::seconds(3), empty);
  ASSERT_TRUE(r) << errText(r);
  EXPECT_FALSE(r->Infected);
  EXPECT_EQ(chunks, std::vector<uint32_t>{0}) << "an empty source still sends the command and the terminator";

  std::string big(100000, 'a');
  big += "EVIL";
  base::StringReader src(big);
  r = clamdScan(ctx, d.At(), std::chrono::seconds(3), src);
  ASSERT_TRUE(r) << errText(r);
  EXPECT_TRUE(r->Infected);
  EXPECT_EQ(r->Signature, "Test.Evil");
  ASSERT_GE(chunks.size(), 5u);
  for (size_t i = 0; i + 1 < chunks.size(); i++) EXPECT_LE(chunks[i], 32768u);
  EXPECT_EQ(chunks.back(), 0u);
}

// A reader that fails after some bytes.
class failingReader final : public base::Reader {
 public:
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (given_ >= 70000) return base::Fail(base::Error("disk read error"));
    size_t k = std::min<size_t>(n, 70000 - given_);
    std::memset(buf, 'x', k);
    given_ += k;
    return k;
  }

 private:
  size_t given_ = 0;
};

TEST(ClamdExchange, NoFailurePassesAFileAsClean) {
  auto ctx = base::Background();
  // The daemon refuses a stream past its limit and closes while the client
  // is still sending: the refusal is the answer, not a stream error.
  {
    fakeDaemon d([](int fd) -> std::optional<std::string> {
      readN(fd, 10 + 4 + 1000);
      return "INSTREAM size limit exceeded. ERROR";
    });
    std::string big(8 << 20, 'b');
    base::StringReader src(big);
    auto r = clamdScan(ctx, d.At(), std::chrono::seconds(5), src);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("antivirus: clamd refused the stream: INSTREAM size limit exceeded."),
              std::string::npos)
        << r.error().message();
  }
  struct Case {
    const char* name;
    fakeDaemon::Script script;
    const char* want;  // a part of the error
  } cases[] = {
      {"an unknown reply", [](int fd) -> std::optional<std::string> { readInstream(fd, nullptr); return "HELLO"; },
       "antivirus: clamd sent an unrecognised reply \"HELLO\""},
      {"closed before the verdict",
       [](int fd) -> std::optional<std::string> {
         readInstream(fd, nullptr);
         return std::nullopt;
       },
       "closed the connection without a verdict"},
  };
  for (const auto& c : cases) {
    fakeDaemon d(c.script);
    base::StringReader src("some bytes");
    auto r = clamdScan(ctx, d.At(), std::chrono::seconds(3), src);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
  }
  // The file cannot be read whole: whatever the daemon would say of the
  // part it saw, the scan fails.
  {
    // The daemon takes all it is sent and would call it clean.
    fakeDaemon d([](int fd) -> std::optional<std::string> {
      readN(fd, size_t(1) << 30);
      return "stream: OK";
    });
    failingReader src;
    auto r = clamdScan(ctx, d.At(), std::chrono::seconds(3), src);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("stream: disk read error"), std::string::npos) << r.error().message();
  }
  {
    // It says clean after the first chunk and hangs up while the rest is
    // still being sent.
    fakeDaemon d([](int fd) -> std::optional<std::string> {
      readN(fd, 10 + 4 + 32768);
      return "stream: OK";
    });
    std::string big(4 << 20, 'c');
    base::StringReader src(big);
    auto r = clamdScan(ctx, d.At(), std::chrono::seconds(3), src);
    EXPECT_FALSE(r) << "a verdict on part of a file";
  }
  // A daemon that never answers: the limit ends the exchange. The daemon
  // would call the file clean only once the client has hung up (or after a
  // minute), so a verdict means the limit did not end it.
  {
    fakeDaemon d([](int fd) -> std::optional<std::string> {
      readInstream(fd, nullptr);
      pollfd p{fd, POLLIN, 0};
      (void)::poll(&p, 1, 60000);
      return "stream: OK";
    });
    base::StringReader src("x");
    auto r = clamdScan(ctx, d.At(), std::chrono::milliseconds(300), src);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("i/o timeout"), std::string::npos) << r.error().message();
  }
  // Nobody listens.
  {
    auto dir = base::MakeTestDir("clamd-none");
    base::StringReader src("x");
    auto r = clamdScan(ctx, DialAddr{"unix", (dir / "gone").string()}, std::chrono::seconds(1), src);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("antivirus: clamd unix://"), std::string::npos);
    EXPECT_NE(r.error().message().find(" unreachable: "), std::string::npos) << r.error().message();
    auto h = clamdPing(ctx, DialAddr{"unix", (dir / "gone").string()}, std::chrono::seconds(1));
    EXPECT_FALSE(h);
    fs::remove_all(dir);
  }
}

// Settings from a map, as the catalogue's settings table would give them.
class mapSettings final : public dbsetting::Store {
 public:
  base::Result<std::string> GetSetting(const base::Context&, std::string_view key) override {
    auto it = rows.find(std::string(key));
    if (it == rows.end()) return base::Fail(base::Error("no such setting"));
    return it->second;
  }
  base::Status UpsertSetting(const base::Context&, std::string_view key, std::string_view value) override {
    rows[std::string(key)] = std::string(value);
    return base::Ok();
  }
  std::map<std::string, std::string> rows;
};

// Sets the TAVMO_CLAMAV* variables for one case and puts back the rest.
class envCase {
 public:
  explicit envCase(const std::map<std::string, std::string>& vars) {
    for (const char* n : {"TAVMO_CLAMAV", "TAVMO_CLAMAV_MODE", "TAVMO_CLAMAV_ADDR", "TAVMO_CLAMAV_BIN",
                          "TAVMO_CLAMAV_MAX", "TAVMO_CLAMAV_SAVE_WINDOW_MINUTES", "PATH"}) {
      if (const char* v = std::getenv(n)) saved_[n] = v;
      ::unsetenv(n);
    }
    for (auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~envCase() {
    for (const char* n : {"TAVMO_CLAMAV", "TAVMO_CLAMAV_MODE", "TAVMO_CLAMAV_ADDR", "TAVMO_CLAMAV_BIN",
                          "TAVMO_CLAMAV_MAX", "TAVMO_CLAMAV_SAVE_WINDOW_MINUTES", "PATH"})
      ::unsetenv(n);
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

// A folder with executables of the given names.
fs::path programs(std::initializer_list<const char*> names) {
  auto dir = base::MakeTestDir("clam-bin");
  for (const char* n : names) {
    std::ofstream(dir / n) << "#!/bin/sh\nexit 0\n";
    fs::permissions(dir / n, fs::perms::owner_all);
  }
  return dir;
}

TEST(AntivirusResolve, Rules) {
  auto ctx = base::Background();
  auto withScan = programs({"clamscan"});
  auto none = programs({});
  auto both = programs({"clamscan", "clamdscan"});
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> stored;
    bool enabled;
    const char* mode;
    std::string bin;  // binary mode
    const char* err;  // nullptr: none
    bool available;
  } cases[] = {
      {"clamscan on the path", {{"PATH", withScan.string()}}, {}, true, "binary", (withScan / "clamscan").string(),
       nullptr, true},
      {"clamdscan first", {{"PATH", both.string()}}, {}, true, "binary", (both / "clamdscan").string(), nullptr, true},
      {"no program", {{"PATH", none.string()}}, {}, true, "binary", "", nullptr, false},
      {"an address selects the daemon", {{"TAVMO_CLAMAV_ADDR", "/run/clamd.sock"}}, {}, true, "daemon", "", nullptr,
       true},
      {"daemon without an address", {{"TAVMO_CLAMAV_MODE", "Daemon "}}, {}, true, "daemon", "",
       "antivirus: daemon mode selected but no clamd address is configured", false},
      {"off by the variable", {{"TAVMO_CLAMAV", "off"}}, {}, false, "", "", nullptr, false},
      {"a stored flag wins", {{"TAVMO_CLAMAV", "off"}, {"PATH", withScan.string()}}, {{"antivirus.enabled", "true"}},
       true, "binary", (withScan / "clamscan").string(), nullptr, true},
      {"a missing named program has no fallback",
       {{"TAVMO_CLAMAV_BIN", (none / "clamscan").string()}, {"PATH", withScan.string()}},
       {},
       true,
       "binary",
       "",
       nullptr,
       false},
      {"a bare program name is looked up", {{"TAVMO_CLAMAV_BIN", "clamdscan"}, {"PATH", both.string()}}, {}, true,
       "binary", (both / "clamdscan").string(), nullptr, true},
      {"a stored address with a bad port",
       {},
       {{"antivirus.mode", "daemon"}, {"antivirus.clamd_addr", "h:99999"}},
       true,
       "daemon",
       "",
       "antivirus: clamd address \"h:99999\" has an invalid port \"99999\"",
       false},
      {"a bad stored mode is binary", {{"PATH", withScan.string()}}, {{"antivirus.mode", "scanner"}}, true, "binary",
       (withScan / "clamscan").string(), nullptr, true},
      {"a stored address alone selects the daemon", {}, {{"antivirus.clamd_addr", "tcp://127.0.0.1:3310"}}, true,
       "daemon", "", nullptr, true},
      {"a bad variable address",
       {{"TAVMO_CLAMAV_ADDR", "tcp://"}},
       {},
       true,
       "daemon",
       "",
       "antivirus: clamd address \"tcp://\" is empty after its scheme",
       false},
  };
  for (auto& c : cases) {
    envCase e(c.env);
    mapSettings st;
    st.rows = c.stored;
    auto r = Resolve(ctx, &st);
    EXPECT_EQ(r.Enabled, c.enabled) << c.name;
    EXPECT_EQ(r.Mode, c.mode) << c.name;
    if (std::string(c.mode) == "binary") {
      EXPECT_EQ(r.Bin, c.bin) << c.name;
    }
    EXPECT_EQ(r.Err ? r.Err->message() : "", c.err ? c.err : "") << c.name;
    EXPECT_EQ(r.Available(), c.available) << c.name;
    Scanner s(r, std::chrono::seconds(60));
    EXPECT_EQ(s.Supports(), c.available) << c.name;
    if (!c.available) {
      base::StringReader src("x");
      auto v = s.Scan(ctx, src);
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().message(),
                c.err ? c.err : "antivirus: no clamav binary or daemon available")
          << c.name;
      EXPECT_FALSE(s.Health(ctx)) << c.name;
    }
  }
  for (auto& d : {withScan, none, both}) fs::remove_all(d);
}

TEST(AntivirusResolve, SeedingAndRestartPending) {
  auto ctx = base::Background();
  {
    envCase e(std::map<std::string, std::string>{{"TAVMO_CLAMAV_ADDR", "/run/clamd.sock"}, {"TAVMO_CLAMAV_MAX", "1"}});
    mapSettings st;
    SeedSettings(ctx, &st);
    EXPECT_EQ(st.rows["antivirus.mode"], "daemon");
    EXPECT_EQ(st.rows["antivirus.clamd_addr"], "/run/clamd.sock");
    EXPECT_EQ(st.rows["antivirus.max_scan_mb"], "1");
  }
  struct MaxCase {
    const char* bytes;
    const char* want;  // nullptr: not seeded
  } maxes[] = {{"104857600", "100"}, {"104857601", "101"}, {"0", nullptr}, {"-5", nullptr}, {"12MB", nullptr}};
  for (auto& m : maxes) {
    envCase e(std::map<std::string, std::string>{{"TAVMO_CLAMAV_MAX", m.bytes}});
    mapSettings st;
    SeedSettings(ctx, &st);
    if (m.want) {
      EXPECT_EQ(st.rows["antivirus.max_scan_mb"], m.want) << m.bytes;
    } else {
      EXPECT_FALSE(st.rows.contains("antivirus.max_scan_mb")) << m.bytes;
    }
    EXPECT_FALSE(st.rows.contains("antivirus.mode")) << "no address, no derived mode";
  }

  auto bins = programs({"clamscan", "clamdscan"});
  envCase e(std::map<std::string, std::string>{{"PATH", bins.string()}});
  mapSettings st;
  st.rows["antivirus.mode"] = "binary";
  auto start = Resolve(ctx, &st);
  SetBoot(start);
  EXPECT_FALSE(RestartPending(Resolve(ctx, &st)));
  st.rows["antivirus.clamd_addr"] = "/elsewhere.sock";
  EXPECT_FALSE(RestartPending(Resolve(ctx, &st))) << "the address is only read in daemon mode";
  st.rows["antivirus.mode"] = "daemon";
  EXPECT_TRUE(RestartPending(Resolve(ctx, &st)));
  st.rows["antivirus.mode"] = "binary";
  st.rows["antivirus.enabled"] = "off";
  EXPECT_TRUE(RestartPending(Resolve(ctx, &st)));
  SetBoot(Resolve(ctx, &st));
  st.rows["antivirus.mode"] = "daemon";
  EXPECT_FALSE(RestartPending(Resolve(ctx, &st))) << "both disabled";
  fs::remove_all(bins);
}

TEST(AntivirusScanner, BinNames) {
  struct Case {
    const char* bin;
    const char* want;
  } cases[] = {{"/usr/local/bin/clamdscan", "clamdscan"}, {"/opt/clam/clamscan.exe", "clamscan"},
               {"/x/clamscan", "clamscan"}};
  for (auto& c : cases) {
    Resolution r;
    r.Enabled = true;
    r.Mode = "binary";
    r.Bin = c.bin;
    EXPECT_EQ(Scanner(r, std::chrono::seconds(1)).BinName(), c.want);
  }
  Resolution d;
  d.Enabled = true;
  d.Mode = "daemon";
  d.Network = "unix";
  d.Address = "/x";
  EXPECT_EQ(Scanner(d, std::chrono::seconds(1)).BinName(), "clamd");
  EXPECT_EQ(Scanner(Resolution{}, std::chrono::seconds(1)).BinName(), "");
}

// A scanner program played by a shell script: what it prints and its exit.
TEST(AntivirusScanner, ProgramOutcomes) {
  auto ctx = base::Background();
  auto dir = base::MakeTestDir("clam-prog");
  auto spool = dir / "spool";
  fs::create_directories(spool);
  struct Case {
    const char* name;
    const char* program;  // file name, chooses --fdpass
    const char* script;
    bool ok, infected;
    const char* sig_or_error;
  } cases[] = {
      {"clean", "clamscan", "exit 0", true, false, ""},
      {"infected", "clamscan", "echo \"$3: Test.Sig FOUND\"; exit 1", true, true, "Test.Sig"},
      {"infected without a FOUND line", "clamdscan", "echo odd; exit 1", true, true, "unknown"},
      {"an error", "clamscan", "echo 'LibClamAV Error: cannot open db' >&2; echo more >&2; exit 2", false, false,
       "antivirus: clamscan failed: exit status 2: LibClamAV Error: cannot open db"},
      {"killed", "clamscan", "kill -9 $$", false, false, "antivirus: clamscan failed: signal: Killed: "},
      {"too slow", "clamscan", "sleep 5", false, false, "antivirus: scan timed out after 1s"},
  };
  for (auto& c : cases) {
    auto prog = dir / c.program;
    // The arguments it got are kept beside it, and the spooled file's mode.
    std::ofstream(prog) << "#!/bin/sh\necho \"$@\" > " << (dir / "args").string() << "\n"
                        << "for f; do :; done; stat -c %a \"$f\" > " << (dir / "mode").string() << "\n"
                        << c.script << "\n";
    fs::permissions(prog, fs::perms::owner_all);
    Resolution r;
    r.Enabled = true;
    r.Mode = "binary";
    r.Bin = prog.string();
    Scanner s(r, std::chrono::seconds(1));
    s.SetSpoolDir(spool.string());
    base::StringReader src("file body");
    auto v = s.Scan(ctx, src);
    ASSERT_EQ(bool(v), c.ok) << c.name << ": " << errText(v);
    if (c.ok) {
      EXPECT_EQ(v->Infected, c.infected) << c.name;
      EXPECT_EQ(v->Signature, c.infected ? c.sig_or_error : "") << c.name;
    } else {
      EXPECT_EQ(v.error().message(), c.sig_or_error) << c.name;
    }
    std::string args;
    std::getline(std::ifstream(dir / "args"), args);
    std::string fdpass = std::string(c.program) == "clamdscan" ? "--fdpass " : "";
    EXPECT_TRUE(args.starts_with("--no-summary " + fdpass + (spool / "tavmo-av-").string())) << c.name << ": " << args;
    std::string mode;
    std::getline(std::ifstream(dir / "mode"), mode);
    EXPECT_EQ(mode, "600") << c.name;
    EXPECT_TRUE(fs::is_empty(spool)) << c.name << ": the spooled copy never outlives the scan";
    fs::remove(prog);
  }
  fs::remove_all(dir);
}

// The count of waiting files an outage reads from the catalogue never sets
// back files marked waiting while it ran; a scanner answering again clears it.
TEST(AntivirusWatch, ACountedWaitingNeverDropsFilesAddedMeanwhile) {
  auto none = std::make_shared<Scanner>(Resolution{}, std::chrono::seconds(1));
  Watch w(none, nullptr);
  w.AddWaiting(2);
  w.CountedWaiting(1);  // read before the second row was committed
  EXPECT_EQ(Watched().Waiting, 2);
  w.CountedWaiting(5);  // rows of an earlier run
  EXPECT_EQ(Watched().Waiting, 5);
  w.SetWaiting(0);
  EXPECT_EQ(Watched().Waiting, 0);
}

}  // namespace
}  // namespace tavmo::antivirus
