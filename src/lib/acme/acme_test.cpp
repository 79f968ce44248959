#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "base/testdir.h"
#include "lib/acme/keys.h"
#include "lib/acme/manager.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/keygen.h"
#include "lib/crypto/x509.h"

namespace tavmo::acme {
namespace {

namespace fs = std::filesystem;

TEST(Keys, SignaturesVerifyAndKeysReadBack) {
  auto k = Key::Generate();
  ASSERT_TRUE(k) << k.error().message();
  auto sig = (*k)->Sign("header.payload");
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->size(), 64u);
  // r || s back to DER for OpenSSL's verifier.
  ECDSA_SIG* es = ECDSA_SIG_new();
  ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(es, &der);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  auto* pkey = static_cast<EVP_PKEY*>((*k)->native());
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey), 1);
  std::string data = "header.payload";
  EXPECT_EQ(EVP_DigestVerify(md, der, static_cast<size_t>(n), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()),
            1);
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ECDSA_SIG_free(es);

  auto pem = (*k)->PEM();
  ASSERT_TRUE(pem);
  auto again = Key::FromPEM(pem->view());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Thumbprint(), (*k)->Thumbprint());
  EXPECT_EQ((*k)->JWK().rfind(R"({"crv":"P-256","kty":"EC","x":")", 0), 0u);
  EXPECT_EQ((*k)->Thumbprint(), base::Base64RawURLEncode(crypto::Sha256((*k)->JWK())));
  auto rsa = crypto::GenerateRSAPEM(2048);
  ASSERT_TRUE(rsa);
  EXPECT_FALSE(Key::FromPEM(rsa->view())) << "only P-256 account keys";
}

TEST(Keys, ALPNChallengeCertificate) {
  auto pair = ALPNChallengeCert("files.test", "token.thumb");
  ASSERT_TRUE(pair) << pair.error().message();
  BIO* b = BIO_new_mem_buf(pair->chain.data(), static_cast<int>(pair->chain.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(c, nullptr);
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  int at = X509_get_ext_by_OBJ(c, oid, -1);
  ASSERT_GE(at, 0);
  X509_EXTENSION* ext = X509_get_ext(c, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
  std::string got(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), static_cast<size_t>(ASN1_STRING_length(v)));
  EXPECT_EQ(got, std::string("\x04\x20", 2) + crypto::Sha256("token.thumb"));
  EXPECT_EQ(X509_check_host(c, "files.test", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(c, "other.test", 0, 0, nullptr), 1);
  ASN1_OBJECT_free(oid);
  X509_free(c);
  EXPECT_FALSE(ALPNChallengeCert("a.test,DNS:b.test", "x")) << "one name only";
  EXPECT_TRUE(CertificateRequest(**Key::Generate(), "files.test"));
  EXPECT_FALSE(CertificateRequest(**Key::Generate(), "a b"));
}

TEST(OrderableHost, Names) {
  for (const char* ok : {"files.test", "a-b.example.com", "x1.y2"}) EXPECT_TRUE(OrderableHost(ok)) << ok;
  for (const char* bad : {"", "localhost", ".files.test", "files.test.", "a..b", "a_b.test", "a/b.test", "*.test",
                          "1.2.3.4:5"})
    EXPECT_FALSE(OrderableHost(bad)) << bad;
}

// Answers nothing: a manager that reaches for the authority fails.
class silent final : public Transport {
 public:
  std::atomic<int> calls{0};
  base::Result<Response> RoundTrip(const base::Context&, const Request&) override {
    calls++;
    return base::Fail("no authority here");
  }
};

struct ManagerFixture {
  fs::path dir = base::MakeTestDir("acme");
  std::shared_ptr<silent> transport = std::make_shared<silent>();
  std::atomic<int> policy_calls{0};
  std::shared_ptr<Manager> m;
  explicit ManagerFixture(size_t max_refusals = 4096) {
    ManagerOptions o;
    o.directory_url = "https://ca.invalid/dir";
    o.cache_dir = (dir / "acme").string();
    o.transport = transport;
    o.max_refusals = max_refusals;
    o.host_policy = [this](const base::Context&, std::string_view host) -> base::Status {
      policy_calls++;
      if (host == "files.test" || host == "fresh.test") return base::Ok();
      return base::Fail(base::Errorf("acme: {} is not served", host));
    };
    auto made = Manager::New(std::move(o));
    EXPECT_TRUE(made) << made.error().message();
    m = *made;
  }
  ~ManagerFixture() {
    m.reset();
    fs::remove_all(dir);
  }
};

TEST(Manager, RefusalsAreRememberedAndNeverReachTheAuthority) {
  ManagerFixture f;
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(f.dir) / "acme").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  http::ClientHello evil{"evil.test", {"http/1.1"}};
  auto quick = f.m->GetCertificate(evil, false);
  ASSERT_FALSE(quick);
  EXPECT_TRUE(base::Is(quick.error(), http::kErrTLSWouldBlock));
  auto first = f.m->GetCertificate(evil, true);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "acme: evil.test is not served");
  auto again = f.m->GetCertificate(evil, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "acme: evil.test is not served") << "answered at once, from memory";
  EXPECT_EQ(f.policy_calls.load(), 1);
  EXPECT_EQ(f.transport->calls.load(), 0);

  for (const char* bad : {"", "no_underscores.test", "single"}) {
    auto r = f.m->GetCertificate(http::ClientHello{bad, {}}, true);
    EXPECT_FALSE(r) << bad;
  }
  // The validation certificate goes only to a hello offering exactly
  // acme-tls/1, and only while a challenge is pending.
  EXPECT_FALSE(f.m->GetCertificate(http::ClientHello{"files.test", {"acme-tls/1"}}, false));
  EXPECT_EQ(f.policy_calls.load(), 1);
  EXPECT_EQ(f.transport->calls.load(), 0);
}

TEST(Manager, RefusalTableIsBounded) {
  ManagerFixture f(8);
  for (int i = 0; i < 20; i++) (void)f.m->GetCertificate(http::ClientHello{"r" + std::to_string(i) + ".test", {}}, true);
  EXPECT_EQ(f.policy_calls.load(), 20);
  (void)f.m->GetCertificate(http::ClientHello{"r19.test", {}}, true);
  EXPECT_EQ(f.policy_calls.load(), 20) << "the latest refusals are kept";
  (void)f.m->GetCertificate(http::ClientHello{"r0.test", {}}, true);
  EXPECT_EQ(f.policy_calls.load(), 21) << "the oldest were dropped";
}

// A certificate in the cache folder is served without the authority; one
// that names another host is not.
TEST(Manager, CachedCertificateServedWithoutTheAuthority) {
  ManagerFixture f;
  auto write = [&](const std::string& file, const std::string& name) {
    crypto::SelfSignedRequest req{"o", name, {name}, {}, base::Now() - base::hours(1), base::Now() + base::hours(24 * 90)};
    auto pem = crypto::SelfSignedP256(req);
    std::ofstream(fs::path(f.dir) / "acme" / file) << pem->Key.view() << pem->Cert;
  };
  write("files.test", "files.test");
  write("fresh.test", "other.test");
  auto got = f.m->GetCertificate(http::ClientHello{"Files.Test", {"http/1.1"}}, true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE((*got)->ValidForHost("files.test"));
  auto quick = f.m->GetCertificate(http::ClientHello{"files.test", {}}, false);
  ASSERT_TRUE(quick) << "kept in memory";
  EXPECT_EQ(*quick, *got);
  EXPECT_FALSE(f.m->GetCertificate(http::ClientHello{"fresh.test", {}}, true)) << "a cached file for another name";
  EXPECT_GT(f.transport->calls.load(), 0) << "so the authority was asked";
  int calls = f.transport->calls.load();
  EXPECT_FALSE(f.m->GetCertificate(http::ClientHello{"fresh.test", {}}, false)) << "the failure, at once";
  EXPECT_FALSE(f.m->GetCertificate(http::ClientHello{"fresh.test", {}}, true));
  EXPECT_EQ(f.transport->calls.load(), calls) << "no new order within the minute";
}

// A certificate with less than a third of its life left is still served
// while its renewal runs in the background (here it fails: no authority).
TEST(Manager, RenewsInTheBackground) {
  ManagerFixture f;
  crypto::SelfSignedRequest req{"o", "files.test", {"files.test"}, {}, base::Now() - base::hours(20),
                                base::Now() + base::hours(4)};
  auto pem = crypto::SelfSignedP256(req);
  std::ofstream(f.dir / "acme" / "files.test") << pem->Key.view() << pem->Cert;
  auto got = f.m->GetCertificate(http::ClientHello{"files.test", {}}, true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(f.transport->calls.load(), 0) << "loading from the cache asks nothing";
  auto again = f.m->GetCertificate(http::ClientHello{"files.test", {}}, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got);
  f.m->Wait();
  EXPECT_GT(f.transport->calls.load(), 0) << "a renewal went to the authority";
  int calls = f.transport->calls.load();
  for (int i = 0; i < 5; i++) {
    auto after = f.m->GetCertificate(http::ClientHello{"files.test", {}}, false);
    ASSERT_TRUE(after) << "the old certificate stays while it is valid";
  }
  f.m->Wait();
  EXPECT_EQ(f.transport->calls.load(), calls) << "after a failed renewal the next waits";
}

}  // namespace
}  // namespace tavmo::acme
