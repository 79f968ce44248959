#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testdir.h"
#include "protocols/ftpsrv/internal.h"

namespace tavmo::ftpsrv {
namespace {

namespace fs = std::filesystem;

TEST(FTPSPassiveAddress, IPv4IsAdvertisedAndIPv6Refused) {
  struct Case {
    std::string host, want, err;
  } cases[] = {
      {"", "", ""},
      {"  ", "", ""},
      {" 192.0.2.7 ", "192.0.2.7", ""},
      {"::ffff:192.0.2.8", "192.0.2.8", ""},
      {"localhost", "127.0.0.1", ""},
      {"::1", "", "ftpsrv: public host \"::1\" is IPv6; PASV can only advertise an IPv4 address"},
  };
  for (const auto& c : cases) {
    auto got = passiveAddress(c.host);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.host << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.host;
    } else {
      ASSERT_FALSE(got) << c.host;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  auto unknown = passiveAddress("no-such-host.invalid");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), errPublicHostUnresolved)) << unknown.error().message();
  EXPECT_TRUE(unknown.error().message().starts_with("ftpsrv: cannot resolve public host \"no-such-host.invalid\": "))
      << unknown.error().message();
  EXPECT_TRUE(unknown.error().message().ends_with(" (an IPv4 address is also accepted)"));
}

TEST(FTPSDefaults, AddressSpoolIdleTimeAndAPassiveRangeResetAsAWhole) {
  struct Case {
    int min, max, wantMin, wantMax;
  } cases[] = {
      {0, 0, 30000, 30100}, {40000, 39000, 30000, 30100}, {40000, 40000, 40000, 40000},
      {-1, 40000, 30000, 30100}, {40000, 0, 30000, 30100}, {40000, 40010, 40000, 40010},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.PassivePortMin = c.min;
    cfg.PassivePortMax = c.max;
    applyDefaults(cfg);
    EXPECT_EQ(cfg.PassivePortMin, c.wantMin) << c.min << "-" << c.max;
    EXPECT_EQ(cfg.PassivePortMax, c.wantMax) << c.min << "-" << c.max;
    EXPECT_EQ(cfg.Addr, ":2121");
    EXPECT_EQ(cfg.MaxSpool, 68719476736);
    EXPECT_EQ(cfg.IdleTimeout, 900);
  }
  Config none;
  none.Enabled = true;
  auto s = New(none);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "ftpsrv: Store, Auth, Resolver and Body are required");
  Config off;
  auto nothing = New(off);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, nullptr);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(FTPSCertificates, MadeOnceAndReloadedWhenTheFilesChangeKeepingTheLastGoodOne) {
  fs::path dir = base::MakeTestDir("ftps-certs");
  base::CapturedLog captured;
  base::Logger log = captured.TextLogger();
  Config cfg;
  cfg.CertDir = (dir / "ftps").string();
  cfg.PublicHost = "files.example.test";
  ASSERT_TRUE(tlsConfig(cfg, log));
  std::string crt = cfg.CertDir + "/ftps.crt", key = cfg.CertDir + "/ftps.key";
  for (const auto& f : {crt, key}) {
    struct stat sb {};
    ASSERT_EQ(::stat(f.c_str(), &sb), 0) << f;
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(count(captured.Text(), "ftps: generated a self-signed certificate"), 1u);
  std::string first = base::ReadFile(crt).value();
  ASSERT_TRUE(tlsConfig(cfg, log));
  EXPECT_EQ(base::ReadFile(crt).value(), first) << "an existing pair is kept";
  EXPECT_EQ(count(captured.Text(), "ftps: generated a self-signed certificate"), 1u);

  auto src = certSource::New(crt, key, log);
  ASSERT_TRUE(src);
  std::string serial = (*src)->get()->Serial();
  EXPECT_EQ((*src)->get()->Serial(), serial);
  ASSERT_TRUE(generateSelfSigned(crt, key, "renewed.test"));
  std::string renewed = (*src)->get()->Serial();
  EXPECT_NE(renewed, serial);
  EXPECT_EQ((*src)->get()->Serial(), renewed);
  EXPECT_EQ(count(captured.Text(), "ftps: certificate reloaded"), 1u);
  EXPECT_NE(captured.Text().find("valid "), std::string::npos) << captured.Text();

  std::ofstream(crt) << "broken";
  EXPECT_EQ((*src)->get()->Serial(), renewed);
  EXPECT_EQ((*src)->get()->Serial(), renewed);
  EXPECT_EQ(count(captured.Text(), "ftps: new certificate files do not load"), 1u);
  fs::remove(crt);
  EXPECT_EQ((*src)->get()->Serial(), renewed);
  EXPECT_EQ((*src)->get()->Serial(), renewed);
  EXPECT_EQ(count(captured.Text(), "ftps: certificate files unreadable"), 1u);

  // A certificate whose key is gone fails; the key is never made anew.
  ASSERT_TRUE(generateSelfSigned(crt, key, ""));
  fs::remove(key);
  auto broken = tlsConfig(cfg, log);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("ftpsrv: load generated certificate: ")) << broken.error().message();
  Config none;
  EXPECT_EQ(tlsConfig(none, log).error().message(), "ftpsrv: CertDir is required when no certificate is configured");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavmo::ftpsrv
