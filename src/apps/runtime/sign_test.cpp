// Document signing through the registry and the hostcall guest: the
// certificates the host issues as openssl reads them, signatures that
// openssl verifies, the secret key every operation needs, keys destroyed
// in their rows, the signing window, and authorities imported, checked
// and rotated.
#include "apps/runtime/sign.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "apps/runtime/runtime_testkit.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "lib/crypto/hash.h"

namespace tavmo::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSignKey = "the instance's secret key for signing tests";

class SigningTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    root = base::MakeTestDir("signing");
    dir = root / "app-plugins";
  }
  void TearDown() override {
    if (reg) reg->Close(ctx);
    reg.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    db::sqlstore::StoreTest::TearDown();
  }

  // The registry (with or without a secret key) and two apps of the
  // hostcall guest, "hostcall" and "other", both granted "sign".
  void open(const std::string& secret = kSignKey) {
    RegistryOptions o;
    o.Store = store;
    o.Dir = dir.string();
    o.Backend = wasmkernel::RuntimeSettings::Engine::kInterpret;
    o.SecretKey = secret;
    o.Log = base::Logger(base::NewTextHandler(
        [this](std::string_view l) {
          std::lock_guard lock(logMu);
          logged += std::string(l) + "\n";
        },
        base::Level::kDebug));
    auto r = Registry::New(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    reg = std::move(*r);
    for (const std::string name : {"hostcall", "other"}) {
      if (store->GetAppPluginByName(ctx, name)) continue;
      json m = {{"manifest_version", 1}, {"name", name}, {"version", "1.0.0"}, {"label", {{"en", name}}},
                {"permissions", {"sign"}}};
      model::AppPlugin p;
      p.Name = name;
      p.Version = "1.0.0";
      p.ManifestJSON = m.dump();
      p.PermissionsJSON = R"(["sign"])";
      p.Enabled = true;
      p.Source = "upload";
      fs::create_directories(dir / name);
      std::ofstream(dir / name / kManifestFile, std::ios::binary) << p.ManifestJSON;
      const std::string guest = name == "other" ? "hostcall_other" : "hostcall";
      fs::copy_file(testkit::Guest(guest), dir / name / "plugin.wasm", fs::copy_options::overwrite_existing);
      p.WasmPath = "plugin.wasm";
      p.SHA256 = crypto::Sha256Hex(base::ReadFile(testkit::Guest(guest)).value());
      ASSERT_TRUE(store->CreateAppPlugin(ctx, p));
    }
    ASSERT_TRUE(reg->Load(ctx));
    app = reg->ByName("hostcall").value();
    other = reg->ByName("other").value();
    ASSERT_EQ(app->State().Word, "running") << app->State().Reason;
    ASSERT_EQ(other->State().Word, "running") << other->State().Reason;
  }

  // A call of the app's forwarder of fn: in an action job (writable) or
  // not, for a person of the tenant (0: none).
  json call(const InstalledPtr& a, const std::string& fn, const json& in, bool writable = true, int64_t tenant = 0) {
    ScopeOptions so;
    so.App = a->Host();
    so.Writable = writable;
    if (tenant > 0) {
      model::User u;
      u.ID = 1;
      u.Email = "p@t.example";
      u.ProviderID = tenant;
      so.Actor = u;
    }
    auto s = reg->Runtime()->NewScope(std::move(so));
    EXPECT_TRUE(s) << s.error().message();
    auto out = a->Running().value()->Call(WithScope(ctx, *s), fn, in.dump());
    (*s)->Close();
    EXPECT_TRUE(out) << fn << ": " << out.error().message();
    return out ? json::parse(*out, nullptr, false) : json();
  }
  static json hostErr(std::string_view code, std::string_view message) {
    return {{"error", {{"code", code}, {"message", message}}}};
  }
  std::string write(const std::string& name, const std::string& text) {
    fs::path p = root / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p.string();
  }
  std::string sh(const std::string& cmd) { return base::CommandOutput("cd '" + root.string() + "' && " + cmd + " 2>&1"); }

  base::Context ctx = base::Background();
  fs::path root, dir;
  std::unique_ptr<Registry> reg;
  InstalledPtr app, other;
  std::mutex logMu;
  std::string logged;
  std::string log() {
    std::lock_guard lock(logMu);
    return logged;
  }
};

TEST_F(SigningTest, CertificatesCarryTheirProfilesAsOpensslReadsThem) {
  open();
  const std::string long121 = std::string(121, 'n');
  const std::string mail199 = std::string(186, 'm') + "@sign.example";  // 199 bytes
  const std::string mail200 = "x" + mail199;
  struct Case {
    const char* why;
    json in;
    std::vector<std::string> has, hasNot;
    int64_t days;  // 0: not checked
  } cases[] = {
      {"a signer", {{"common_name", "  Ada Lovelace  "}, {"email", " ada@sign.example "}, {"days", 30}},
       {"Subject: CN = Ada Lovelace, O = tavmo, OU = hostcall", "email:ada@sign.example",
        "Issuer: CN = tavmo signing CA, O = tavmo, serialNumber = tenant-0",
        "X509v3 Key Usage: critical\n                Digital Signature, Non Repudiation",
        "X509v3 Extended Key Usage: \n                1.3.6.1.5.5.7.3.36, 1.2.840.113583.1.1.5", "ASN1 OID: prime256v1",
        "Signature Algorithm: ecdsa-with-SHA256"},
       {"CA:TRUE"}, 30},
      {"a name of 121 bytes", {{"common_name", long121}, {"days", 0}}, {"CN = " + std::string(120, 'n') + "\\E2\\80\\A6"},
       {"email:"}, 3650},
      {"days below one", {{"common_name", "x"}, {"days", -5}}, {}, {}, 3650},
      {"days beyond ten years", {{"common_name", "x"}, {"days", 9000}}, {}, {}, 3650},
      {"an e-mail of 199 bytes", {{"common_name", "x"}, {"email", mail199}}, {"email:" + mail199}, {}, 0},
      {"an e-mail of 200 bytes", {{"common_name", "x"}, {"email", mail200}}, {}, {"email:"}, 0},
  };
  for (const Case& c : cases) {
    json got = call(app, "cert_issue", c.in);
    ASSERT_TRUE(got.contains("cert_pem")) << c.why << ": " << got.dump();
    write("leaf.pem", got["cert_pem"].get<std::string>());
    std::string text = sh("openssl x509 -in leaf.pem -noout -text");
    for (const auto& h : c.has) EXPECT_NE(text.find(h), std::string::npos) << c.why << ": " << h << "\n" << text;
    for (const auto& h : c.hasNot) EXPECT_EQ(text.find(h), std::string::npos) << c.why << ": " << h;
    if (c.days > 0) {
      auto notAfter = base::ParseRFC3339(got["not_after"].get<std::string>());
      ASSERT_TRUE(notAfter) << got.dump();
      const auto want = base::Now() + std::chrono::hours(24 * c.days);
      EXPECT_LT(std::chrono::abs(*notAfter - want), std::chrono::hours(2)) << c.why;
    }
    write("ca.pem", got["chain_pem"].get<std::string>());
    EXPECT_EQ(sh("openssl verify -CAfile ca.pem leaf.pem"), "leaf.pem: OK\n") << c.why;
  }
  auto row = store->GetAppPluginSigningKey(ctx, call(app, "cert_issue", {{"common_name", long121}})["key_ref"]
                                                    .get<std::string>())
                 .value();
  EXPECT_EQ(row.Subject, std::string(120, 'n') + "…");
  EXPECT_EQ(row.Purpose, "leaf");
  EXPECT_EQ(row.PluginID, app->Row.ID);
  EXPECT_TRUE(row.KeySealed.starts_with("enc:v1:"));

  // The authority and the seal.
  write("ca.pem", reg->CACertPEM(ctx, 0).value());
  std::string ca = sh("openssl x509 -in ca.pem -noout -text");
  for (const char* h : {"Subject: CN = tavmo signing CA, O = tavmo, serialNumber = tenant-0",
                        "X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0",
                        "Digital Signature, Certificate Sign, CRL Sign"}) {
    EXPECT_NE(ca.find(h), std::string::npos) << h << "\n" << ca;
  }
  EXPECT_EQ(ca.find("Extended Key Usage"), std::string::npos);
  json seal = call(app, "cert_issue", {{"purpose", "platform"}, {"common_name", "ignored"}});
  write("seal.pem", seal["cert_pem"].get<std::string>());
  std::string st = sh("openssl x509 -in seal.pem -noout -text");
  EXPECT_NE(st.find("Subject: CN = tavmo document seal, O = tavmo, OU = hostcall, serialNumber = tenant-0"),
            std::string::npos)
      << st;
  EXPECT_EQ(sh("openssl verify -CAfile ca.pem seal.pem"), "seal.pem: OK\n");
  // The same seal again while it holds.
  EXPECT_EQ(call(app, "cert_issue", {{"purpose", "platform"}})["key_ref"], seal["key_ref"]);
  EXPECT_EQ(call(app, "cert_issue", {{"purpose", "other"}}), hostErr("invalid", "purpose must be \"signer\" or \"platform\""));
  EXPECT_EQ(call(app, "cert_issue", {{"common_name", "   "}}), hostErr("invalid", "common_name is required"));
  EXPECT_EQ(call(app, "cert_issue", {{"common_name", 5}}), hostErr("invalid", "bad json"));
  EXPECT_EQ(call(app, "cert_issue", {{"common_name", "x"}}, false),
            hostErr("permission_denied", "certificates are issued from action jobs only"));
}

TEST_F(SigningTest, SignaturesVerifyAndKeysStayWithTheirAppAndTenant) {
  open();
  const std::string digest = crypto::Sha256("the document");
  write("digest.bin", digest);
  for (const char* purpose : {"signer", "platform"}) {
    json issued = call(app, "cert_issue", {{"common_name", "Ada"}, {"purpose", purpose}});
    ASSERT_TRUE(issued.contains("key_ref")) << issued.dump();
    json sig = call(app, "host_sign", {{"key_ref", issued["key_ref"]}, {"hash", "sha256"},
                                       {"digest_b64", base::Base64Encode(digest)}});
    ASSERT_EQ(sig.value("algorithm", ""), "ecdsa-p256-sha256") << sig.dump();
    write("cert.pem", issued["cert_pem"].get<std::string>());
    write("sig.bin", base::Base64Decode(sig["signature_b64"].get<std::string>()).value());
    sh("openssl x509 -in cert.pem -pubkey -noout > pub.pem");
    EXPECT_EQ(sh("openssl pkeyutl -verify -pubin -inkey pub.pem -sigfile sig.bin -in digest.bin"),
              "Signature Verified Successfully\n")
        << purpose;
  }
  json leaf = call(app, "cert_issue", {{"common_name", "Ada"}});
  const std::string ref = leaf["key_ref"];
  const std::string b64 = base::Base64Encode(digest);
  struct Case {
    const char* why;
    InstalledPtr by;
    json in;
    bool writable;
    int64_t tenant;
    json want;
  } cases[] = {
      {"another app", other, {{"key_ref", ref}, {"digest_b64", b64}}, true, 0, hostErr("not_found", "no such key")},
      {"no such key", app, {{"key_ref", "feed"}, {"digest_b64", b64}}, true, 0, hostErr("not_found", "no such key")},
      {"another tenant", app, {{"key_ref", ref}, {"digest_b64", b64}}, true, 7,
       hostErr("permission_denied", "key belongs to another tenant")},
      {"not base64", app, {{"key_ref", ref}, {"digest_b64", "%%"}}, true, 0, hostErr("invalid", "digest_b64 is not base64")},
      {"upper case hash", app, {{"key_ref", ref}, {"hash", "SHA256"}, {"digest_b64", b64}}, true, 0,
       hostErr("invalid", "only sha256 digests are signed")},
      {"sha512", app, {{"key_ref", ref}, {"hash", "sha512"}, {"digest_b64", b64}}, true, 0,
       hostErr("invalid", "only sha256 digests are signed")},
      {"31 bytes", app, {{"key_ref", ref}, {"digest_b64", base::Base64Encode(digest.substr(1))}}, true, 0,
       hostErr("invalid", "digest must be 32 bytes (sha256)")},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.by, "host_sign", c.in, c.writable, c.tenant), c.want) << c.why;
  // A signer's key signs outside action jobs too; the seal does not.
  EXPECT_TRUE(call(app, "host_sign", {{"key_ref", ref}, {"digest_b64", b64}}, false).contains("signature_b64"));
  json seal = call(app, "cert_issue", {{"purpose", "platform"}});
  EXPECT_EQ(call(app, "host_sign", {{"key_ref", seal["key_ref"]}, {"digest_b64", b64}}, false),
            hostErr("permission_denied", "the platform seal signs from action jobs only"));
  // A tenant's calls get the tenant's own authority.
  json t7 = call(app, "cert_issue", {{"common_name", "Bob"}}, true, 7);
  write("t7.pem", t7["chain_pem"].get<std::string>());
  EXPECT_NE(sh("openssl x509 -in t7.pem -noout -subject").find("serialNumber = tenant-7"), std::string::npos);
  EXPECT_TRUE(call(app, "host_sign", {{"key_ref", t7["key_ref"]}, {"digest_b64", b64}}, true, 7).contains("signature_b64"));
}

TEST_F(SigningTest, KeysAreDestroyedInTheirRowsAndNothingSignsWithoutTheSecretKey) {
  open();
  const std::string b64 = base::Base64Encode(crypto::Sha256("doc"));
  json leaf = call(app, "cert_issue", {{"common_name", "Ada"}});
  const std::string ref = leaf["key_ref"];
  EXPECT_EQ(call(other, "key_destroy", {{"key_ref", ref}}), hostErr("not_found", "no such key"));
  EXPECT_EQ(call(app, "key_destroy", {{"key_ref", ref}}), json({{"ok", true}}));
  auto row = store->GetAppPluginSigningKey(ctx, ref).value();
  EXPECT_EQ(row.KeySealed, "");
  EXPECT_TRUE(row.DestroyedAt.has_value());
  EXPECT_EQ(row.CertPEM, leaf["cert_pem"]);
  EXPECT_EQ(call(app, "key_destroy", {{"key_ref", ref}}), json({{"ok", true}}));
  EXPECT_EQ(call(app, "host_sign", {{"key_ref", ref}, {"digest_b64", b64}}), hostErr("unavailable", "key was destroyed"));
  json seal = call(app, "cert_issue", {{"purpose", "platform"}});
  EXPECT_EQ(call(app, "key_destroy", {{"key_ref", seal["key_ref"]}}),
            hostErr("invalid", "the platform seal key is kept by the host; only a signer's key is destroyed"));
  const std::string caID = store->GetAppPluginSigningCA(ctx, 0).value()->ID;
  EXPECT_EQ(call(app, "key_destroy", {{"key_ref", caID}}), hostErr("not_found", "no such key"));
  // A row whose key is not sealed text is not a key.
  ASSERT_TRUE(store->CreateAppPluginSigningKey(ctx, [&] {
    model::AppPluginSigningKey k = row;
    k.ID = "00112233445566778899aabbccddeeff";
    k.KeySealed = "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg";
    return k;
  }()));
  EXPECT_EQ(call(app, "host_sign", {{"key_ref", "00112233445566778899aabbccddeeff"}, {"digest_b64", b64}}),
            hostErr("unavailable", "key cannot be opened with this instance's secret key"));

  // The same catalogue under a server without its secret key.
  reg->Close(ctx);
  reg.reset();
  open("");
  EXPECT_EQ(call(app, "host_sign_info", json::object(), false),
            json({{"available", false}, {"reason", "TAVMO_SECRET_KEY is not set"}}));
  EXPECT_EQ(call(app, "cert_issue", {{"common_name", "Ada"}}), hostErr("unavailable", "signing needs TAVMO_SECRET_KEY"));
  EXPECT_EQ(call(app, "cert_issue", {{"purpose", "platform"}}), hostErr("unavailable", "signing needs TAVMO_SECRET_KEY"));
  EXPECT_EQ(reg->CACertPEM(ctx, 0).error().message(), "signing needs TAVMO_SECRET_KEY");
  EXPECT_EQ(reg->RotateCA(ctx, 0).error().message(), "signing needs TAVMO_SECRET_KEY");
  EXPECT_EQ(call(app, "host_sign", {{"key_ref", seal["key_ref"]}, {"digest_b64", b64}}),
            hostErr("unavailable", "signing needs TAVMO_SECRET_KEY"));
  // Another secret key opens nothing that was sealed before.
  reg->Close(ctx);
  reg.reset();
  open("a different secret key for the same catalogue");
  EXPECT_EQ(call(app, "host_sign", {{"key_ref", seal["key_ref"]}, {"digest_b64", b64}}),
            hostErr("unavailable", "key cannot be opened with this instance's secret key"));
}

TEST_F(SigningTest, TheTwentyFirstSigningOfAMinuteIsRefused) {
  open();
  json leaf = call(app, "cert_issue", {{"common_name", "Ada"}}, true, 3);
  const std::string b64 = base::Base64Encode(crypto::Sha256("doc"));
  for (int i = 1; i < 20; i++) {
    json in = {{"key_ref", leaf["key_ref"]}, {"digest_b64", i % 2 ? b64 : "%%"}};
    json got = call(app, "host_sign", in, true, 3);
    ASSERT_FALSE(got.contains("error") && got["error"]["code"] == "busy") << i;
  }
  EXPECT_EQ(call(app, "cert_issue", {{"common_name", "Bob"}}), hostErr("busy", "signing rate limit"));
  EXPECT_EQ(call(app, "host_sign", {{"key_ref", leaf["key_ref"]}, {"digest_b64", b64}}, true, 3),
            hostErr("busy", "signing rate limit"));
  // Another app has its own window; information and destruction take none.
  EXPECT_TRUE(call(other, "cert_issue", {{"common_name", "Bob"}}).contains("key_ref"));
  EXPECT_EQ(call(app, "host_sign_info", json::object(), false).value("available", false), true);
  EXPECT_EQ(call(app, "key_destroy", {{"key_ref", leaf["key_ref"]}}, true, 3), json({{"ok", true}}));
}

TEST_F(SigningTest, AuthoritiesAreImportedCheckedListedAndRotated) {
  open();
  // Authorities of three kinds of key, made by openssl.
  auto makeCA = [&](const std::string& name, const std::string& keyArgs, const std::string& ext) {
    sh("openssl req -x509 -new " + keyArgs + " -nodes -keyout " + name + ".key -out " + name +
       ".crt -days 30 -subj '/CN=" + name + "/O=Example' " + ext);
    return std::make_pair(base::ReadFile((root / (name + ".crt")).string()).value(),
                          base::ReadFile((root / (name + ".key")).string()).value());
  };
  const std::string docExt =
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
      "-addext extendedKeyUsage=1.3.6.1.5.5.7.3.36,1.2.840.113583.1.1.5";
  auto rsa = makeCA("rsa-ca", "-newkey rsa:2048", docExt);
  auto ec = makeCA("ec-ca", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", docExt);
  auto ed = makeCA("ed-ca", "-newkey ed25519", "-addext basicConstraints=critical,CA:TRUE");
  auto leafOnly = makeCA("leaf", "-newkey ec -pkeyopt ec_paramgen_curve:P-256",
                         "-addext basicConstraints=critical,CA:FALSE");
  auto noSign = makeCA("nosign", "-newkey ec -pkeyopt ec_paramgen_curve:P-256",
                       "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,digitalSignature");
  sh("openssl ec -in ec-ca.key -aes128 -passout pass:x -out ec-enc.key");
  const std::string encrypted = base::ReadFile((root / "ec-enc.key").string()).value();

  auto refused = [&](const std::string& cert, const std::string& key) {
    auto r = reg->ImportCA(ctx, 0, cert, crypto::Secret(key));
    return r ? std::string("imported") : r.error().message();
  };
  EXPECT_EQ(refused(leafOnly.first, leafOnly.second),
            "this certificate is not a certificate authority (basicConstraints CA:TRUE is missing)");
  EXPECT_EQ(refused(noSign.first, noSign.second),
            "this certificate may not sign other certificates (keyUsage has no keyCertSign)");
  EXPECT_EQ(refused(ec.first, encrypted),
            "private key: this key is encrypted; decrypt it first (openssl pkcs12 -in ca.p12 -nodes -out ca.pem)");
  EXPECT_EQ(refused(ec.first, rsa.second), "the private key does not belong to this certificate");
  EXPECT_EQ(refused(ec.first, "no key here"), "private key: no private key found (is it PEM, and not encrypted?)");
  EXPECT_EQ(refused(ec.second + ec.first, ec.second).substr(0, 13), "certificate: ");
  EXPECT_TRUE(store->ListAppPluginSigningCAs(ctx, 0).value().empty());

  // Notes: limited to document signing, or not.
  EXPECT_TRUE(reg->ImportNotes(ec.first).empty());
  ASSERT_EQ(reg->ImportNotes(ed.first).size(), 1u);
  EXPECT_EQ(reg->ImportNotes(ed.first)[0].Code, "ca_not_limited_to_document_signing");
  EXPECT_TRUE(reg->ImportNotes("nothing").empty());

  // Each kind issues signers that openssl verifies under it; the chain
  // keeps its certificates and drops a stray key block.
  for (const auto* ca : {&rsa, &ec, &ed}) {
    auto made = reg->ImportCA(ctx, 0, ca->first + ca->second, crypto::Secret(ca->second));
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->CertPEM.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(made->Purpose, "ca");
    json leaf = call(app, "cert_issue", {{"common_name", "Ada"}});
    write("leaf.pem", leaf["cert_pem"].get<std::string>());
    write("ca.pem", ca->first);
    EXPECT_EQ(sh("openssl verify -CAfile ca.pem leaf.pem"), "leaf.pem: OK\n") << made->Subject;
  }
  const std::string lines = log();
  EXPECT_EQ(lines.find("BEGIN"), std::string::npos) << lines;
  EXPECT_NE(lines.find("app-plugins: signing CA imported"), std::string::npos);
  EXPECT_NE(lines.find("fingerprint="), std::string::npos);
  EXPECT_NE(lines.find("code=ca_not_limited_to_document_signing"), std::string::npos);
  // One live authority, the last imported; the others retired and listed.
  auto liveOf = [&] {
    std::vector<CAList> live, all = reg->CAs(ctx, 0).value();
    for (const CAList& c : all)
      if (c.Live) live.push_back(c);
    return live;
  };
  auto list = reg->CAs(ctx, 0).value();
  ASSERT_EQ(list.size(), 3u);
  ASSERT_EQ(liveOf().size(), 1u);
  CAList live = liveOf()[0];
  EXPECT_TRUE(live.Imported);
  EXPECT_EQ(live.Subject, "O=Example,CN=ed-ca");
  EXPECT_EQ(live.Issuer, "O=Example,CN=ed-ca");
  EXPECT_EQ(live.Fingerprint.size(), 64u);
  for (const CAList& c : list) EXPECT_EQ(c.RetiredAt.has_value(), !c.Live) << c.Subject;

  // Rotation: a new authority of its own, listed first in the bundle, and
  // the seal renewed under it.
  json seal = call(app, "cert_issue", {{"purpose", "platform"}});
  ASSERT_TRUE(reg->RotateCA(ctx, 0));
  json info = call(app, "host_sign_info", json::object(), false);
  ASSERT_EQ(info.value("available", false), true) << info.dump();
  write("now.pem", info["ca_cert_pem"].get<std::string>());
  EXPECT_NE(sh("openssl x509 -in now.pem -noout -subject").find("CN = tavmo signing CA"), std::string::npos);
  const std::string bundle = info["ca_certs_pem"];
  EXPECT_TRUE(bundle.starts_with(info["ca_cert_pem"].get<std::string>()));
  EXPECT_EQ(crypto::PEMBlocks(bundle).size(), 4u);
  ASSERT_EQ(liveOf().size(), 1u);
  EXPECT_FALSE(liveOf()[0].Imported);
  EXPECT_EQ(reg->CAs(ctx, 0).value().size(), 4u);
  json renewed = call(app, "cert_issue", {{"purpose", "platform"}});
  EXPECT_NE(renewed["key_ref"], seal["key_ref"]);
  EXPECT_TRUE(store->GetAppPluginSigningKey(ctx, seal["key_ref"].get<std::string>()).value().DestroyedAt.has_value());
  bool noted = false;
  for (const auto& l : app->Logs()->After(0).Lines)
    noted = noted || l.Msg == "the platform seal was renewed (the signing authority changed or the seal expired)";
  EXPECT_TRUE(noted);
  // The seal ends when its authority ends.
  write("seal.pem", renewed["cert_pem"].get<std::string>());
  EXPECT_EQ(sh("openssl verify -CAfile now.pem seal.pem"), "seal.pem: OK\n");
}

}  // namespace
}  // namespace tavmo::runtime
