// test-peer: wasm
//
// Documents signed by an app through the real executable: the signer
// guest, installed by the test tool, hands its inputs to the signing host
// functions from action jobs run through the file manager, with the secret
// key in a private file as scripts/run.sh gives it. The certificate it is
// issued verifies under the tenant's authority with the document-signing
// usage, its signature of a digest verifies, a destroyed key is emptied in
// its row and signs no more, the 21st signing of a minute is refused, and
// a server without a secret key signs nothing. No log line holds a key.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/testdir.h"
#include "lib/crypto/hash.h"
#include "support/cli_run.h"
#include "support/fm_server.h"
#include "support/send_json.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kSignerKey = "6f1d0c9a4e2b7d8c3a5f9e0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d";

std::string signerChomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string signerRead(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

json signerManifest() {
  json actions = json::array();
  for (const char* id : {"issue", "sign", "destroy", "info"}) {
    actions.push_back({{"id", id},
                       {"label", {{"en", id}}},
                       {"applies", {{"kind", "file"}, {"ext", {"json"}}, {"multi", true}}},
                       {"output", {{"mode", "sibling"}}}});
  }
  return {{"manifest_version", 1},
          {"name", "signer"},
          {"version", "1.0.0"},
          {"label", {{"en", "Signer"}}},
          {"permissions", {"files:read", "files:write", "sign"}},
          {"actions", actions}};
}

class AppSigningExe : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = std::make_unique<testproc::FmServer>("app_signing");
    work = srv->root() / "work";
    fs::create_directories(work);
    keyFile = (work / "secret.key").string();
    std::ofstream(keyFile) << kSignerKey << "\n";
    ::chmod(keyFile.c_str(), 0600);
    srv->Start({}, {"TAVMO_SECRET_KEY_FILE=" + keyFile});
    if (HasFatalFailure()) return;
    srv->Signal(SIGTERM);
    srv->AwaitExit();
    std::ofstream(work / "signer.json") << signerManifest().dump();
    std::vector<std::string> args = {"install", srv->data().string(), "--manifest", (work / "signer.json").string(),
                                     "--wasm", std::string(TAVMO_GUESTS_DIR) + "/signer.wasm"};
    for (const char* g : {"files:read", "files:write", "sign"}) args.insert(args.end(), {"--grant", g});
    auto r = testcli::Run(APPTOOL, args, {"PATH=/usr/bin:/bin", "TAVMO_TEST_TMP=" + work.string()}, "", 120s);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    srv->Relaunch();
    cookie = srv->SignIn("admin");
  }
  void TearDown() override { srv.reset(); }

  // Runs the action on the files (written first under docs/ of the
  // default storage with the contents) as the administrator; the host's
  // answers, read from the outputs beside them.
  std::vector<json> run(const std::string& action, const std::vector<std::pair<std::string, json>>& files) {
    json items = json::array();
    for (const auto& [name, content] : files) {
      srv->Write("files/docs/" + name, content.dump());
      items.push_back({{"path", "Files://docs/" + name}});
    }
    auto a = testproc::SendJSON(srv->port(), "POST", "/api/files/plugins/actions/signer/" + action + "/run", cookie,
                                {{"items", items}, {"params", json::object()}});
    EXPECT_EQ(a.status, 202) << a.body;
    json op = srv->WaitOp(cookie, json::parse(a.body, nullptr, false));
    EXPECT_EQ(op.value("status", ""), "ok") << op.dump() << srv->log();
    std::vector<json> out;
    for (const auto& [name, content] : files) {
      fs::path p = srv->root() / "files" / "docs" / (fs::path(name).stem().string() + "-" + action + ".json");
      out.push_back(json::parse(signerRead(p), nullptr, false));
      fs::remove(p);
    }
    return out;
  }
  std::string sh(const std::string& cmd) {
    return base::CommandOutput("cd '" + work.string() + "' && " + cmd + " 2>&1");
  }
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(work / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  static json hostErr(std::string_view code, std::string_view message) {
    return {{"error", {{"code", code}, {"message", message}}}};
  }

  // The test tool on the stopped server's data, with its secret key.
  testcli::Result apptool(std::vector<std::string> args) {
    args.insert(args.begin() + 2, srv->data().string());
    return testcli::Run(APPTOOL, args,
                        {"PATH=/usr/bin:/bin", "TAVMO_TEST_TMP=" + work.string(),
                         std::string("TAVMO_SECRET_KEY=") + kSignerKey},
                        "", 120s);
  }

  std::unique_ptr<testproc::FmServer> srv;
  fs::path work;
  std::string keyFile, cookie;
};

TEST_F(AppSigningExe, AnAppIssuesSignsDestroysAndIsHeldToItsWindowAndTheSecretKey) {
  // 1. A signer's certificate and the authority, as openssl reads them.
  json issued = run("issue", {{"issue.json", {{"common_name", "Ada Lovelace"}, {"days", 30}}}})[0];
  ASSERT_TRUE(issued.contains("key_ref")) << issued.dump() << srv->log();
  put("leaf.pem", issued["cert_pem"]);
  put("ca.pem", issued["chain_pem"]);
  EXPECT_EQ(sh("openssl verify -CAfile ca.pem leaf.pem"), "leaf.pem: OK\n");
  std::string text = sh("openssl x509 -in leaf.pem -noout -text");
  EXPECT_NE(text.find("1.3.6.1.5.5.7.3.36"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: CN = Ada Lovelace, O = tavmo, OU = signer"), std::string::npos) << text;
  const std::string key = issued["key_ref"];

  // 2. A signature of a SHA-256 digest that openssl accepts.
  const std::string digest = crypto::Sha256("the signed document");
  put("digest.bin", digest);
  json sign = {{"key_ref", key}, {"hash", "sha256"}, {"digest_b64", base::Base64Encode(digest)}};
  json sig = run("sign", {{"sign.json", sign}})[0];
  ASSERT_EQ(sig.value("algorithm", ""), "ecdsa-p256-sha256") << sig.dump();
  put("sig.bin", base::Base64Decode(sig["signature_b64"].get<std::string>()).value());
  sh("openssl x509 -in leaf.pem -pubkey -noout > pub.pem");
  EXPECT_EQ(sh("openssl pkeyutl -verify -pubin -inkey pub.pem -sigfile sig.bin -in digest.bin"),
            "Signature Verified Successfully\n");

  // 3. Destroyed: the row keeps its certificate, not its key.
  EXPECT_EQ(run("destroy", {{"destroy.json", {{"key_ref", key}}}})[0], json({{"ok", true}}));
  EXPECT_EQ(signerChomp(srv->SQL(
                "SELECT key_sealed = '' AND destroyed_at IS NOT NULL FROM app_plugin_signing_keys WHERE id = ?", {key})),
            "1");
  EXPECT_EQ(run("sign", {{"again.json", sign}})[0], hostErr("unavailable", "key was destroyed"));
  // Every key the catalogue holds is sealed text.
  EXPECT_EQ(signerChomp(srv->SQL("SELECT count(*) FROM app_plugin_signing_keys WHERE key_sealed <> '' AND "
                                 "key_sealed NOT LIKE 'enc:v1:%'")),
            "0");

  // No key in any log line of this server.
  const std::string log = srv->log();
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(log.find("app-plugins: signing CA created"), std::string::npos) << log;

  // 5. The 21st signing within a minute is refused: one job of a fresh
  // server signs 21 times at once.
  json second = run("issue", {{"second.json", {{"common_name", "Bob"}}}})[0];
  ASSERT_TRUE(second.contains("key_ref")) << second.dump();
  json sign2 = {{"key_ref", second["key_ref"]}, {"digest_b64", base::Base64Encode(digest)}};
  srv->Signal(SIGTERM);
  srv->AwaitExit();
  srv->Start({}, {"TAVMO_SECRET_KEY_FILE=" + keyFile});
  if (HasFatalFailure()) return;
  cookie = srv->SignIn("admin");
  json many = sign2;
  many["repeat"] = 21;
  srv->Write("files/docs/many.json", many.dump());
  auto a = testproc::SendJSON(srv->port(), "POST", "/api/files/plugins/actions/signer/sign/run", cookie,
                              {{"items", {{{"path", "Files://docs/many.json"}}}}, {"params", json::object()}});
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(srv->WaitOp(cookie, json::parse(a.body, nullptr, false)).value("status", ""), "ok");
  std::vector<std::string> answers = base::Split(signerRead(srv->root() / "files" / "docs" / "many-sign.json"), "\n");
  ASSERT_EQ(answers.size(), 21u);
  for (size_t i = 0; i < 20; i++) EXPECT_TRUE(json::parse(answers[i]).contains("signature_b64")) << answers[i];
  EXPECT_EQ(json::parse(answers[20]), hostErr("busy", "signing rate limit"));

  EXPECT_EQ(srv->log().find("PRIVATE KEY"), std::string::npos);

  // 4. Without a secret key nothing is signed or issued.
  srv->Signal(SIGTERM);
  srv->AwaitExit();
  srv->Start({}, {});
  if (HasFatalFailure()) return;
  cookie = srv->SignIn("admin");
  EXPECT_EQ(run("issue", {{"nokey.json", {{"common_name", "Eve"}}}})[0],
            hostErr("unavailable", "signing needs TAVMO_SECRET_KEY"));
  EXPECT_EQ(run("info", {{"nokey.json", json::object()}})[0],
            json({{"available", false}, {"reason", "TAVMO_SECRET_KEY is not set"}}));
  EXPECT_EQ(run("sign", {{"nokey.json", sign2}})[0], hostErr("unavailable", "signing needs TAVMO_SECRET_KEY"));
}

TEST_F(AppSigningExe, AnImportedAuthorityIssuesTheAppsCertificatesAndItsKeyIsNeverShown) {
  srv->Signal(SIGTERM);
  srv->AwaitExit();
  // The calls act for the administrator: its tenant's authority.
  const std::string tenant = signerChomp(srv->SQL("SELECT coalesce(provider_id, 0) FROM users WHERE role = 'admin'"));
  sh("openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout own.key -out own.crt "
     "-days 30 -subj '/CN=Example documents/O=Example' -addext basicConstraints=critical,CA:TRUE "
     "-addext keyUsage=critical,keyCertSign,cRLSign -addext extendedKeyUsage=1.3.6.1.5.5.7.3.36,1.2.840.113583.1.1.5");
  sh("openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout wide.key -out wide.crt "
     "-days 30 -subj '/CN=Everything/O=Example' -addext basicConstraints=critical,CA:TRUE");
  // An authority for every purpose is taken, with its note.
  auto wide = apptool({"signing", "import", "--tenant", tenant, "--cert", (work / "wide.crt").string(), "--key",
                       (work / "wide.key").string()});
  ASSERT_EQ(wide.code, 0) << wide.out << wide.err;
  json w = json::parse(wide.out);
  ASSERT_EQ(w["notes"].size(), 1u);
  EXPECT_EQ(w["notes"][0]["code"], "ca_not_limited_to_document_signing");
  // One for documents only, its key file and the chain with a stray key.
  put("chain.pem", signerRead(work / "own.crt") + signerRead(work / "own.key"));
  auto own = apptool({"signing", "import", "--tenant", tenant, "--cert", (work / "chain.pem").string(), "--key",
                      (work / "own.key").string()});
  ASSERT_EQ(own.code, 0) << own.out << own.err;
  json o = json::parse(own.out);
  EXPECT_EQ(o["notes"], json::array());
  EXPECT_EQ(o["subject"], "Example documents");
  for (const auto* r : {&wide, &own}) {
    EXPECT_EQ((r->out + r->err).find("PRIVATE KEY"), std::string::npos) << r->out << r->err;
  }
  EXPECT_EQ(o["cert_pem"].get<std::string>().find("PRIVATE KEY"), std::string::npos);
  auto list = apptool({"signing", "list", "--tenant", tenant});
  ASSERT_EQ(list.code, 0) << list.err;
  json cas = json::parse(list.out);
  ASSERT_EQ(cas.size(), 2u);
  int live = 0;
  for (const json& c : cas) {
    live += c["live"].get<bool>() ? 1 : 0;
    EXPECT_TRUE(c["imported"].get<bool>());
    EXPECT_EQ(c["fingerprint"].get<std::string>().size(), 64u);
  }
  EXPECT_EQ(live, 1);
  auto refused = apptool({"signing", "import", "--tenant", tenant, "--cert", (work / "own.key").string(), "--key",
                          (work / "own.key").string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(json::parse(refused.out)["error"].get<std::string>().substr(0, 13), "certificate: ");

  // The running server issues the app's certificates under it.
  srv->Relaunch();
  cookie = srv->SignIn("admin");
  json issued = run("issue", {{"issue.json", {{"common_name", "Ada Lovelace"}}}})[0];
  ASSERT_TRUE(issued.contains("cert_pem")) << issued.dump();
  put("leaf.pem", issued["cert_pem"]);
  EXPECT_EQ(sh("openssl verify -CAfile own.crt leaf.pem"), "leaf.pem: OK\n")
      << sh("openssl x509 -in leaf.pem -noout -issuer") << sh("openssl x509 -in own.crt -noout -subject");
  EXPECT_EQ(srv->log().find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
