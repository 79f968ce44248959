// Plug-in requests on a real data folder, through the test tool that runs
// the server's request service on a stopped server's folder
// (tests/tools/reqtool.cpp) and through the real executable, against the
// project's test app store in its release-host role: a request from an
// address freezes the served build's hash and size and is given back when
// asked again, with one audit row; refusals as a script reads them; a
// due request expired by the tool and, at its start, by the server's
// sweeper.
//
// test-peer: store
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backends/storageplugin/manager.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "lib/crypto/hash.h"
#include "support/admin_exe.h"
#include "support/cli_run.h"
#include "support/reference_plugin.h"
#include "support/store_suite.h"
#include "support/token_rows.h"

namespace tavmo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kReqFeedPath = "/acme/s3/releases/latest/download/tavmo-storage.json";

std::string feedPath(const std::string& repo) { return "/acme/" + repo + "/releases/latest/download/tavmo-storage.json"; }


class PluginRequestsExe : public testproc::StoreSuite<testproc::AdminExe> {
 protected:
  PluginRequestsExe() : StoreSuite("plugin_requests", "root@requests.test", {}) {}
  static void TearDownTestSuite() {
    StoreSuite::TearDownTestSuite();
    delete plain_;
    plain_ = nullptr;
  }
  void SetUp() override {
    StoreSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    data = work / "data";
    // The catalogue of a first start.
    Start(env());
    if (HasFatalFailure()) return;
    halt();
  }
  void halt() {
    proc->Signal(SIGTERM);
    ASSERT_TRUE(proc->Exited(60s)) << proc->Log();
  }
  std::vector<std::string> env() const {
    return {"TAVMO_SECRET_KEY=plugin-requests-test-secret-0123456789", "TAVMO_PLUGIN_LOOPBACK_SOURCES=1",
            "TAVMO_APP_GITHUB_WEB_BASE=" + O, "SSL_CERT_FILE=" + peer_->bundle()};
  }
  testcli::Result reqtool(std::vector<std::string> args, std::vector<std::string> more = {}) {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin", "TAVMO_TEST_TMP=" + work.string(), "HOME=" + work.string()};
    for (const auto& v : env()) e.push_back(v);
    for (const auto& v : more) e.push_back(v);
    return testcli::Run(REQTOOL, args, e, "", 180s);
  }
  // Publishes bytes at path; their SHA-256.
  std::string publish(const std::string& path, const std::string& bytes) {
    return peer_->Release(path, {{"base64", base::Base64Encode(bytes)}});
  }
  json created(const testcli::Result& r) {
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return json::parse(r.out, nullptr, false);
  }
  json refused(const testcli::Result& r) {
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    return json::parse(r.out, nullptr, false);
  }

  // Publishes the reference plug-in at version as repo's build and its
  // feed (spec: faults of the build); the build's SHA-256.
  std::string release(const std::string& repo, const std::string& name, const std::string& version,
                      json spec = json::object()) {
    const std::string bytes = testproc::ReferencePluginAt(version);
    EXPECT_FALSE(bytes.empty());
    const std::string path = "/acme/" + repo + "/releases/download/v" + version + "/" + name;
    spec["base64"] = base::Base64Encode(bytes);
    const std::string sha = peer_->Release(path, spec);
    json bin = {{"url", O + path}, {"sha256", sha}};
    EXPECT_FALSE(peer_->Release(feedPath(repo), {{"json", {{"name", name},
                                                           {"version", version},
                                                           {"binaries", {{storageplugin::buildPlatform(), bin}}}}}})
                     .empty());
    return sha;
  }
  std::string create(const json& body, std::vector<std::string> more = {}) {
    json c = created(reqtool({"create", data.string(), body.dump()}, std::move(more)));
    return c.is_object() ? std::to_string(c["request"]["id"].get<int64_t>()) : "";
  }

  struct reply {
    int status = 0;
    json body;
    std::string text;
  };
  // One call of the requests API with curl, as who (a cookie or a bearer
  // header line), in English.
  reply api(const std::string& method, const std::string& path, const std::string& who, const std::string& body = "") {
    return curlAt(method, "/api/admin/plugin-requests" + path, who, body);
  }
  // One call of any address of the server with curl, as api does.
  reply curlAt(const std::string& method, const std::string& path, const std::string& who, const std::string& body = "") {
    std::string cmd = "curl -sS -X " + method + " -H '" + who + "' -H 'Accept-Language: en'";
    if (!body.empty()) {
      const fs::path f = work / "body.json";
      std::ofstream(f, std::ios::trunc) << body;
      cmd += " -H 'Content-Type: application/json' --data-binary @'" + f.string() + "'";
    }
    cmd += " -w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(proc->port()) + path + "'";
    const std::string out = base::CommandOutput(cmd);
    reply r;
    const auto nl = out.rfind('\n');
    r.text = nl == std::string::npos ? "" : out.substr(0, nl);
    r.status = std::atoi(out.substr(nl == std::string::npos ? 0 : nl + 1).c_str());
    r.body = json::parse(r.text, nullptr, false);
    return r;
  }

  // The same peer without TLS, for app sources: the app fetcher trusts the
  // system's roots only.
  static inline testproc::StorePeer* plain_ = nullptr;
  fs::path data;
};

TEST_F(PluginRequestsExe, AddressRequestsRefusalsAndExpiry) {
  const std::string H = publish("/b", "#!/bin/sh\necho the s3 build\n");
  ASSERT_EQ(H.size(), 64u);
  const json ask = {{"kind", "storage"}, {"op", "install"}, {"name", "s3x"}, {"url", O + "/b"}, {"reason", "need S3"}};

  // 1. A pending record with the served hash and size; the same again is
  //    the first record; one audit row.
  json first = created(reqtool({"create", data.string(), ask.dump(), "--name", "Alice"}));
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["created"], true);
  json rec = first["request"];
  EXPECT_EQ(rec["status"], "pending");
  EXPECT_EQ(rec["sha256"], H);
  EXPECT_EQ(rec["requester"], "Alice");
  json review = json::parse(rec["review_json"].get<std::string>());
  EXPECT_TRUE(review.contains("bytes")) << review;
  const std::string id = std::to_string(rec["id"].get<int64_t>());
  json again = created(reqtool({"create", data.string(), ask.dump()}));
  EXPECT_EQ(again["created"], false);
  EXPECT_EQ(again["request"]["id"], rec["id"]);
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action='plugin_request.create'"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM plugin_requests"), "1");

  // 2. and 3. Refusals, with their status, code and sentence.
  const std::string other = std::string(64, 'c');
  // The same bytes at another address (the expected hash is no part of
  // what makes two requests the same).
  ASSERT_EQ(publish("/b-copy", "#!/bin/sh\necho the s3 build\n"), H);
  struct row {
    json body;
    std::vector<std::string> env;
    int status;
    std::string code, message, detail;
  };
  const std::vector<row> rows = {
      {{{"kind", "storage"}, {"url", O + "/b"}, {"name", "s3y"}, {"reason", "   "}},
       {},
       400,
       "reason_required",
       "Say why it is needed: the administrator who decides reads it.",
       ""},
      {{{"kind", "storage"}, {"op", "remove"}, {"reason", "   "}},
       {},
       400,
       "bad_request",
       "Say what to do: op is install or upgrade.",
       "op must be install or upgrade"},
      {{{"kind", "App"}, {"github_repo", "acme/echo"}, {"reason", "r"}},
       {"TAVMO_APP_PLUGINS_DISABLED=1"},
       503,
       "app_plugins_disabled",
       "Apps are turned off on this server.",
       ""},
      {{{"kind", "storage"}, {"url", O + "/b-copy"}, {"name", "s3y"}, {"sha256", other}, {"reason", "r"}},
       {},
       400,
       "sha256_mismatch",
       "The address does not serve the file this request names: its SHA-256 differs.",
       "the address serves " + H.substr(0, 12) + "…, not the " + other.substr(0, 12) + "… this request names"},
      {{{"kind", "storage"}, {"source", "acme/s3"}, {"reason", "r"}},
       {},
       400,
       "bad_request",
       "That is not a storage plugin's name: lower-case letters, digits and dashes.",
       ""},
  };
  // The feed of the name row: 33 characters.
  json bin = {{"url", O + "/b"}, {"sha256", H}};
  ASSERT_FALSE(peer_->Release(kReqFeedPath, {{"json", {{"name", std::string(33, 'a')},
                                                       {"version", "1.0.0"},
                                                       {"binaries", {{storageplugin::buildPlatform(), bin}}}}}})
                   .empty());
  for (const row& r : rows) {
    json got = refused(reqtool({"create", data.string(), r.body.dump()}, r.env));
    EXPECT_EQ(got["status"], r.status) << r.body;
    EXPECT_EQ(got["error"], r.code) << r.body;
    EXPECT_EQ(got["message"], r.message) << r.body;
    if (!r.detail.empty()) {
      EXPECT_EQ(got["detail"], r.detail) << r.body;
    }
  }
  // A storage upgrade naming an address, of a plug-in that is installed.
  ASSERT_EQ(sql("INSERT INTO plugins (name, kind, binary_path, sha256, enabled, version, source) VALUES "
                "('old', 'binary', 'old', '" + std::string(64, 'a') + "', 0, '1.0.0', 'acme/s3')"),
            "");
  json up = refused(reqtool({"create", data.string(),
                             json({{"kind", "storage"}, {"op", "upgrade"}, {"name", "old"}, {"url", O + "/b"},
                                   {"reason", "r"}}).dump()}));
  EXPECT_EQ(up["error"], "bad_request");
  EXPECT_EQ(up["detail"],
            "a storage plugin is upgraded from the source it follows; name it on the plugin, then request the upgrade");
  EXPECT_EQ(sql("SELECT count(*) FROM plugin_requests"), "1");

  // 4. Due by SQL, expired by the tool: decided at its own expiry time, by nobody.
  ASSERT_EQ(sql("UPDATE plugin_requests SET expires_at=created_at WHERE id=" + id), "");
  auto ex = reqtool({"expire", data.string()});
  ASSERT_EQ(ex.code, 0) << ex.err;
  EXPECT_EQ(ex.out, "1\n");
  EXPECT_EQ(sql("SELECT status FROM plugin_requests WHERE id=" + id), "expired");
  EXPECT_EQ(sql("SELECT decided_at=expires_at FROM plugin_requests WHERE id=" + id), "1");
  EXPECT_EQ(sql("SELECT decided_by IS NULL FROM plugin_requests WHERE id=" + id), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action='plugin_request.expire'"), "1");
  auto rej = refused(reqtool({"reject", data.string(), id, "no"}));
  EXPECT_EQ(rej["error"], "not_pending");
  EXPECT_EQ(rej["detail"], "this request is already expired");
}

// The server's sweeper runs at its start: a due request seeded by SQL is
// expired once the server is up, and the start says so in its log.
TEST_F(PluginRequestsExe, ServerSweeperAtStart) {
  const std::string H = publish("/b2", "#!/bin/sh\necho two\n");
  json c = created(reqtool({"create", data.string(),
                            json({{"kind", "storage"}, {"name", "s3z"}, {"url", O + "/b2"}, {"reason", "r"}}).dump()}));
  const std::string id = std::to_string(c["request"]["id"].get<int64_t>());
  ASSERT_EQ(sql("UPDATE plugin_requests SET expires_at=created_at WHERE id=" + id), "");
  Start(env());
  ASSERT_FALSE(HasFatalFailure());
  std::string status;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    status = sql("SELECT status FROM plugin_requests WHERE id=" + id);
    if (status == "expired") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, "expired");
  EXPECT_NE(proc->Log().find("plugin requests: expiry sweeper started"), std::string::npos) << proc->Log();
  (void)H;
}

// Approvals through the tool: an install from a source pinned to the
// frozen build; a source that moved on supersedes the request and installs
// nothing; a failed download keeps it pending until an approval succeeds;
// two approvals at once install once; requests from a store.
TEST_F(PluginRequestsExe, Approvals) {
  // 1. Approved and installed from the source, pinned.
  const std::string H = release("s3", "s3x", "1.0.0");
  const std::string id = create({{"kind", "storage"}, {"source", "acme/s3"}, {"reason", "need S3"}});
  ASSERT_FALSE(id.empty());
  auto ok = reqtool({"approve", data.string(), id, "--name", "Root"});
  ASSERT_EQ(ok.code, 0) << ok.out << ok.err;
  EXPECT_EQ(json::parse(ok.out)["status"], "approved");
  EXPECT_EQ(sql("SELECT sha256 FROM plugins WHERE name='s3x'"), H);
  EXPECT_EQ(sql("SELECT source FROM plugins WHERE name='s3x'"), "acme/s3");
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action='plugin_request.approve'"), "1");

  // 2. The source publishes another build before the approval.
  const std::string old = release("s3b", "s3y", "1.0.0");
  const std::string id2 = create({{"kind", "storage"}, {"source", "acme/s3b"}, {"reason", "r"}});
  const std::string now = release("s3b", "s3y", "1.0.1");
  json sup = refused(reqtool({"approve", data.string(), id2}));
  const std::string why = "the source now publishes 1.0.1 (sha256 " + now.substr(0, 12) +
                          "…), not the build this request froze (" + old.substr(0, 12) + "…)";
  EXPECT_EQ(sup["status"], 409);
  EXPECT_EQ(sup["error"], "superseded");
  EXPECT_EQ(sup["message"], "The source no longer serves what this request was made for, so nothing was installed.");
  EXPECT_EQ(sup["detail"], "the source no longer serves what this request froze; nothing was installed: " + why);
  EXPECT_EQ(sql("SELECT status FROM plugin_requests WHERE id=" + id2), "superseded");
  EXPECT_EQ(sql("SELECT decision_note FROM plugin_requests WHERE id=" + id2), why);
  EXPECT_EQ(sql("SELECT count(*) FROM plugins WHERE name='s3y'"), "0");
  EXPECT_FALSE(fs::exists(data / "plugins" / "s3y"));

  // 3. The build's download fails: pending with the failure; then it works.
  release("s3c", "s3z", "1.0.0", {{"status", 500}});
  const std::string id3 = create({{"kind", "storage"}, {"source", "acme/s3c"}, {"reason", "r"}});
  auto failed = reqtool({"approve", data.string(), id3});
  EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
  EXPECT_EQ(sql("SELECT status FROM plugin_requests WHERE id=" + id3), "pending");
  json attempt = json::parse(sql("SELECT result_json FROM plugin_requests WHERE id=" + id3), nullptr, false);
  ASSERT_TRUE(attempt.is_object());
  EXPECT_TRUE(attempt.contains("at"));
  EXPECT_TRUE(attempt.contains("error"));
  release("s3c", "s3z", "1.0.0");
  auto retried = reqtool({"approve", data.string(), id3});
  EXPECT_EQ(retried.code, 0) << retried.out << retried.err;
  EXPECT_EQ(sql("SELECT status FROM plugin_requests WHERE id=" + id3), "approved");

  // 4. Two approvals at once, in two processes: the pending guard lets one
  //    install; the request is approved once and one plug-in is there.
  release("s3d", "s3d", "1.0.0");
  const std::string id4 = create({{"kind", "storage"}, {"source", "acme/s3d"}, {"reason", "r"}});
  testcli::Result a, b;
  std::thread ta([&] { a = reqtool({"approve", data.string(), id4}); });
  std::thread tb([&] { b = reqtool({"approve", data.string(), id4}); });
  ta.join();
  tb.join();
  EXPECT_EQ((a.code == 0) + (b.code == 0), 1) << a.out << a.err << "\n" << b.out << b.err;
  EXPECT_EQ(sql("SELECT status FROM plugin_requests WHERE id=" + id4), "approved");
  EXPECT_EQ(sql("SELECT count(*) FROM plugins WHERE name='s3d'"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action='plugin_request.approve' AND target_id='" + id4 + "'"),
            "1");

  // 5. Requests from a store.
  const std::string user = sql("SELECT id FROM users WHERE email='root@requests.test'");
  ASSERT_FALSE(user.empty());
  auto storeAsk = [&](const std::string& app, const std::string& version, const std::string& kind = "app") {
    return reqtool({"create-store", data.string(),
                    json({{"store", "https://store.test"}, {"app", app}, {"kind", kind}, {"version", version},
                          {"label", {{"en", app}}}, {"manifest_sha256", std::string(64, 'm')},
                          {"reason", "for the team"}})
                        .dump(),
                    "--user", user});
  };
  json tidy = created(storeAsk("tidy", "1.0.0"));
  ASSERT_TRUE(tidy.is_object());
  EXPECT_EQ(tidy["request"]["source_kind"], "store");
  const std::string tid = std::to_string(tidy["request"]["id"].get<int64_t>());
  json viaApproval = refused(reqtool({"approve", data.string(), tid}));
  EXPECT_EQ(viaApproval["status"], 409);
  EXPECT_EQ(viaApproval["error"], "store_request");
  EXPECT_EQ(viaApproval["message"],
            "A request from the store is approved through the store's install review: open it from the request, and "
            "the panel asks the store for a fresh link.");
  // The version the plug-in row holds (set here: a stopped tool's plug-in
  // may not have described itself).
  const std::string installed = "1.0.0";
  ASSERT_EQ(sql("UPDATE plugins SET version='1.0.0' WHERE name='s3x'"), "");
  json same = refused(storeAsk("s3x", installed, "storage"));
  EXPECT_EQ(same["status"], 409);
  EXPECT_EQ(same["error"], "already_installed");
  EXPECT_EQ(same["message"], "s3x " + installed + " is installed already.");
  for (int i = 1; i < 10; ++i) created(storeAsk("app" + std::to_string(i), "1.0.0"));
  json eleventh = refused(storeAsk("one-more", "1.0.0"));
  EXPECT_EQ(eleventh["status"], 429);
  EXPECT_EQ(eleventh["error"], "too_many_requests");

  // 6. Completing a store request that expired meanwhile changes nothing.
  ASSERT_EQ(sql("UPDATE plugin_requests SET expires_at=created_at WHERE id=" + tid), "");
  ASSERT_EQ(reqtool({"expire", data.string()}).code, 0);
  auto late = reqtool({"complete-store", data.string(), tid});
  ASSERT_EQ(late.code, 0) << late.out << late.err;
  EXPECT_EQ(json::parse(late.out)["changed"], false);
  EXPECT_EQ(sql("SELECT status FROM plugin_requests WHERE id=" + tid), "expired");
}

// The requests API with curl, as the page and an API client use it: a
// token asks (once, however often it asks), may not decide, and the
// administrator's session approves or rejects.
TEST_F(PluginRequestsExe, ThroughTheAPI) {
  const std::string kToken = "tvk_plugin_requests_token_0123456789abcdef";
  ASSERT_EQ(sql(testproc::AdminTokenRow(email(), kToken)), "");
  Start(env());
  ASSERT_FALSE(HasFatalFailure());
  const std::string J = jar.substr(0, jar.find("\r\n"));
  const std::string T = "Authorization: Bearer " + kToken;
  auto curlAPI = [&](const std::string& method, const std::string& path, const std::string& who,
                     const std::string& body = "") { return api(method, path, who, body); };
  const std::string waiting =
      "The request is waiting for an administrator's approval in the admin panel (Plugins → Install requests). An "
      "API key cannot approve or reject it; nothing is installed until an administrator does. Follow it with GET "
      "/api/admin/plugin-requests/{id}.";

  // An address with its hash, asked twice by the token: one request.
  const std::string H = publish("/api-b", "#!/bin/sh\necho the api build\n");
  const json ask = {{"kind", "storage"}, {"op", "install"}, {"name", "s3api"}, {"url", O + "/api-b"},
                    {"sha256", H},       {"reason", "need it"}};
  auto first = curlAPI("POST", "", T, ask.dump());
  ASSERT_EQ(first.status, 201) << first.text;
  EXPECT_EQ(first.body["created"], true);
  EXPECT_EQ(first.body["message"], waiting);
  const json req = first.body["request"];
  EXPECT_EQ(req["status"], "pending");
  EXPECT_EQ(req["sha256"], H);
  EXPECT_EQ(req["token_label"], "t");
  EXPECT_EQ(req["source"]["url"], O + "/api-b");
  EXPECT_EQ(req["permissions"], json::array());
  const std::string id = std::to_string(req["id"].get<int64_t>());
  auto again = curlAPI("POST", "", T, ask.dump());
  EXPECT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(again.body["created"], false);
  EXPECT_EQ(again.body["request"]["id"], req["id"]);

  // Reads: the pending list with the lifetime, one request with the
  // waiting message, and the refusals of bad input.
  auto list = curlAPI("GET", "", J);
  ASSERT_EQ(list.status, 200) << list.text;
  ASSERT_EQ(list.body["requests"].size(), 1u) << list.text;
  EXPECT_EQ(list.body["requests"][0]["id"], req["id"]);
  EXPECT_EQ(list.body["ttl_days"], 14);
  auto one = curlAPI("GET", "/" + id, T);
  ASSERT_EQ(one.status, 200) << one.text;
  EXPECT_EQ(one.body["message"], waiting);
  EXPECT_TRUE(one.body["request"].contains("review")) << one.text;
  struct refusal {
    std::string method, path, body;
    int status;
    std::string code, message;
  };
  const std::vector<refusal> refusals = {
      {"GET", "?status=open", "", 400, "bad_request",
       "status is pending, approved, rejected, expired, superseded or all."},
      {"GET", "/abc", "", 400, "bad_request", ""},
      {"GET", "/0", "", 400, "bad_request", ""},
      {"GET", "/99999", "", 404, "not_found", "There is no such request any more."},
      {"POST", "", "[1,2]", 400, "bad_request", ""},
      {"POST", "", "{\"kind\":", 400, "bad_request", ""},
      {"POST", "", json{{"kind", "storage"}, {"url", O + "/api-b"}, {"reason", "  "}}.dump(), 400, "reason_required",
       "Say why it is needed: the administrator who decides reads it."},
      {"POST", "/" + id + "/reject", "{\"reason\":5}", 400, "bad_request", ""},
      {"POST", "/" + id + "/reject", json{{"reason", std::string(20000, 'x')}}.dump(), 400, "bad_request", ""},
  };
  for (const auto& c : refusals) {
    auto a = curlAPI(c.method, c.path, J, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.text;
    EXPECT_EQ(a.body.value("error", ""), c.code) << c.path << ": " << a.text;
    EXPECT_FALSE(a.body.value("message", "").empty()) << c.path << ": " << a.text;
    if (!c.message.empty()) {
      EXPECT_EQ(a.body.value("message", ""), c.message) << c.path;
    }
  }

  // A token may not decide; the session approves what the source froze.
  const std::string built = release("s3api", "s3api2", "1.0.0");
  auto fromSource = curlAPI("POST", "", T, json{{"kind", "storage"}, {"source", "acme/s3api"}, {"reason", "r"}}.dump());
  ASSERT_EQ(fromSource.status, 201) << fromSource.text;
  const std::string sid = std::to_string(fromSource.body["request"]["id"].get<int64_t>());
  for (const std::string verb : {"/approve", "/reject"}) {
    auto byToken = curlAPI("POST", "/" + sid + verb, T);
    EXPECT_EQ(byToken.status, 403) << byToken.text;
    EXPECT_EQ(byToken.body.value("error", ""), "session_required");
    EXPECT_EQ(byToken.body.value("request_endpoint", ""), "/api/admin/plugin-requests");
  }
  EXPECT_EQ(sql("SELECT status FROM plugin_requests WHERE id=" + sid), "pending");
  auto approved = curlAPI("POST", "/" + sid + "/approve", J);
  ASSERT_EQ(approved.status, 200) << approved.text;
  EXPECT_EQ(approved.body["request"]["status"], "approved");
  EXPECT_EQ(approved.body["plugin"]["name"], "s3api2") << approved.text;
  EXPECT_EQ(sql("SELECT status FROM plugin_requests WHERE id=" + sid), "approved");
  EXPECT_EQ(sql("SELECT sha256 FROM plugins WHERE name='s3api2'"), built);
  auto late = curlAPI("POST", "/" + sid + "/reject", J);
  EXPECT_EQ(late.status, 409) << late.text;
  EXPECT_EQ(late.body.value("error", ""), "not_pending");
  EXPECT_EQ(late.body["request"]["status"], "approved") << late.text;

  // Rejected with a reason; the list of rejected ones shows it.
  auto rejected = curlAPI("POST", "/" + id + "/reject", J, json{{"reason", "  not this one  "}}.dump());
  ASSERT_EQ(rejected.status, 200) << rejected.text;
  EXPECT_EQ(rejected.body["request"]["status"], "rejected");
  EXPECT_EQ(rejected.body["request"]["decision_note"], "not this one");
  auto closed = curlAPI("GET", "?status=rejected", J);
  ASSERT_EQ(closed.status, 200) << closed.text;
  ASSERT_EQ(closed.body["requests"].size(), 1u);
  EXPECT_EQ(closed.body["requests"][0]["decision_note"], "not this one");
  auto noMessage = curlAPI("GET", "/" + id, J);
  EXPECT_FALSE(noMessage.body.contains("message")) << noMessage.text;
}

// App requests and the file types they take, with curl: a waiting request
// names the kinds its version would open with today's handlers; the
// approval places them as the operator chose; an upgrade's approval
// places only what the new version adds and says which placements did
// not apply. Requests from a store are approved through the store: one
// whose store this server does not trust says so, a decided one and
// one naming no store app are refused, and nothing changes; once the store
// is trusted and connected, the approval answers the store's fresh install
// link and the request waits for its install.
TEST_F(PluginRequestsExe, AppFileTypesAndStoreRequests) {
  const std::string kToken = "tvk_plugin_requests_types_0123456789abcdef";
  ASSERT_EQ(sql(testproc::AdminTokenRow(email(), kToken)), "");
  Start(env());
  ASSERT_FALSE(HasFatalFailure());
  const std::string J = jar.substr(0, jar.find("\r\n"));
  const std::string T = "Authorization: Bearer " + kToken;
  if (plain_ == nullptr) plain_ = new testproc::StorePeer("requests_plain", false);
  if (!plain_->skip().empty()) GTEST_SKIP() << plain_->skip();
  plain_->Reset();
  const std::string P = plain_->origin();
  auto serve = [&](const std::string& path, const std::string& bytes) {
    return plain_->Release(path, {{"base64", base::Base64Encode(bytes)}});
  };

  // The app "notes" at two versions: 1.0.0 opens .note, 2.0.0 also .memo.
  const fs::path ui = work / "notes-ui";
  fs::create_directories(ui);
  std::ofstream(ui / "index.html") << "<!DOCTYPE html><p>notes</p>";
  ASSERT_EQ(base::CommandOutput("cd '" + ui.string() + "' && zip -q -X -r ../notes-ui.zip . && echo ok"), "ok\n");
  const std::string zip = testproc::ReadText(work / "notes-ui.zip");
  const std::string zipSHA = crypto::Sha256Hex(zip);
  auto manifest = [&](const std::string& version, const json& exts) {
    json m = {{"manifest_version", 1},
              {"name", "notes"},
              {"version", version},
              {"label", {{"en", "Notes"}}},
              {"permissions", {"files:read"}},
              {"ui", {{"bundle", {{"url", "ui.zip"}, {"sha256", zipSHA}}}}},
              {"views",
               {{{"id", "edit"},
                 {"label", {{"en", "Edit"}}},
                 {"placement", "viewer"},
                 {"ui", "index.html"},
                 {"applies", {{"kind", "file"}, {"ext", exts}}}}}}};
    EXPECT_EQ(serve("/apps/notes/" + version + "/ui.zip", zip), zipSHA);
    const std::string path = "/apps/notes/" + version + "/tavmo-app.json";
    EXPECT_EQ(serve(path, m.dump()).size(), 64u);
    return P + path;
  };
  auto placements = [](const json& kinds, const std::string& place) {
    json out = json::array();
    for (const json& k : kinds)
      out.push_back({{"capability", k["capability"]}, {"ext", k["ext"]}, {"handler", k["handler"]["id"]}, {"place", place}});
    return out;
  };

  // 1. The waiting install names .note, which nothing opens today.
  auto asked = api("POST", "", T, json{{"kind", "app"}, {"manifest_url", manifest("1.0.0", {"note"})}, {"reason", "notes"}}.dump());
  ASSERT_EQ(asked.status, 201) << asked.text;
  const std::string id = std::to_string(asked.body["request"]["id"].get<int64_t>());
  auto one = api("GET", "/" + id, J);
  ASSERT_EQ(one.status, 200) << one.text;
  const json kinds = one.body["request"]["file_types"];
  ASSERT_EQ(kinds.size(), 1u) << one.text;
  EXPECT_EQ(kinds[0]["capability"], "open");
  EXPECT_EQ(kinds[0]["ext"], "note");
  EXPECT_FALSE(api("GET", "?status=pending", J).body["requests"][0].contains("file_types")) << "the list stays short";

  // 2. The source out of reach: the app's own refusal, without the view,
  //    and the request still waits. Then approved with .note placed
  //    first: the app opens .note files.
  ASSERT_FALSE(plain_->Release("/apps/notes/1.0.0/ui.zip", {{"text", ""}, {"status", 503}}).empty());
  auto unreachable = api("POST", "/" + id + "/approve", J);
  EXPECT_EQ(unreachable.status, 502) << unreachable.text;
  EXPECT_EQ(unreachable.body.value("error", ""), "fetch_failed") << unreachable.text;
  EXPECT_FALSE(unreachable.body.contains("request")) << unreachable.text;
  EXPECT_EQ(sql("SELECT status FROM plugin_requests WHERE id=" + id), "pending");
  ASSERT_EQ(serve("/apps/notes/1.0.0/ui.zip", zip), zipSHA);
  auto bad = api("POST", "/" + id + "/approve", J, R"({"associations":[{"capability":1}]})");
  EXPECT_EQ(bad.status, 400) << bad.text;
  EXPECT_EQ(bad.body.value("error", ""), "bad_request");
  EXPECT_EQ(sql("SELECT status FROM plugin_requests WHERE id=" + id), "pending");
  auto approved = api("POST", "/" + id + "/approve", J, json{{"associations", placements(kinds, "first")}}.dump());
  ASSERT_EQ(approved.status, 200) << approved.text;
  EXPECT_EQ(approved.body["plugin"]["name"], "notes");
  EXPECT_FALSE(approved.body["request"].contains("association_errors")) << approved.text;
  const std::string handler = kinds[0]["handler"]["id"];
  const json order = json::parse(sql("SELECT handlers_json FROM file_associations WHERE capability='open' AND ext='note'"),
                                 nullptr, false);
  ASSERT_TRUE(order.is_array() && !order.empty()) << order;
  EXPECT_EQ(order[0], handler) << "placed first: " << order;
  json audit = json::parse(sql("SELECT metadata_json FROM audit_log WHERE action='plugin_request.approve' AND target_id='" + id + "'"),
                           nullptr, false);
  ASSERT_TRUE(audit.is_object());
  EXPECT_EQ(audit["file_types"], placements(kinds, "first")) << audit;

  // 3. The upgrade names .memo only; of .note and .memo asked for, .note
  //    (handled before) is refused in words and .memo placed.
  auto up = api("POST", "", T,
                json{{"kind", "app"}, {"op", "upgrade"}, {"name", "notes"}, {"manifest_url", manifest("2.0.0", {"note", "memo"})},
                     {"reason", "memos"}}.dump());
  ASSERT_EQ(up.status, 201) << up.text;
  const std::string uid = std::to_string(up.body["request"]["id"].get<int64_t>());
  const json newKinds = api("GET", "/" + uid, J).body["request"]["file_types"];
  ASSERT_EQ(newKinds.size(), 1u) << newKinds;
  EXPECT_EQ(newKinds[0]["ext"], "memo");
  json both = placements(newKinds, "first");
  both.push_back({{"capability", "open"}, {"ext", "note"}, {"handler", handler}, {"place", "last"}});
  auto upgraded = api("POST", "/" + uid + "/approve", J, json{{"associations", both}}.dump());
  ASSERT_EQ(upgraded.status, 200) << upgraded.text;
  EXPECT_EQ(upgraded.body["plugin"]["version"], "2.0.0");
  ASSERT_EQ(upgraded.body["request"]["association_errors"].size(), 1u) << upgraded.text;
  EXPECT_NE(upgraded.body["request"]["association_errors"][0].get<std::string>().find(".note"), std::string::npos)
      << upgraded.text;
  EXPECT_EQ(sql("SELECT count(*) FROM file_associations WHERE capability='open' AND ext='memo'"), "1");

  // 4. Store requests: the store is not trusted here; a decided one; one
  //    whose source names no app.
  const std::string user = sql("SELECT id FROM users WHERE email='" + email() + "'");
  auto ask = reqtool({"create-store", data.string(),
                      json({{"store", O}, {"app", "tidy"}, {"kind", "app"}, {"version", "1.0.0"}, {"label", {{"en", "Tidy"}}},
                            {"manifest_sha256", std::string(64, 'm')}, {"reason", "for the team"}})
                          .dump(),
                      "--user", user});
  ASSERT_EQ(ask.code, 0) << ask.out << ask.err;
  const std::string sid = std::to_string(json::parse(ask.out)["request"]["id"].get<int64_t>());
  auto byToken = api("POST", "/" + sid + "/approve", T);
  EXPECT_EQ(byToken.status, 403) << byToken.text;
  auto untrusted = api("POST", "/" + sid + "/approve", J);
  EXPECT_EQ(untrusted.status, 409) << untrusted.text;
  EXPECT_EQ(untrusted.body.value("error", ""), "store_trust_required") << untrusted.text;
  EXPECT_EQ(untrusted.body.value("message", ""),
            "This store is not trusted yet: an administrator compares its key fingerprints with what the store "
            "publishes and trusts it.");
  EXPECT_EQ(sql("SELECT status FROM plugin_requests WHERE id=" + sid), "pending");

  //    Trusted and connected, the store issues a fresh install link that
  //    is remembered as this request's; the request still waits.
  keys = peer_->Keys(json::array({{{"id", "k1"}, {"use", "index"}, {"status", "active"}}}));
  ASSERT_TRUE(keys.is_object()) << "the peer took no keys";
  const std::string fpr = fingerprint("index", "k1");
  auto trusted = curlAt("POST", "/api/admin/app-plugins/stores", J, json{{"store", O}, {"fingerprints", {fpr}}}.dump());
  ASSERT_EQ(trusted.status, 200) << trusted.text;
  const json code = peer_->Control("POST", "/_peer/codes", {{"tavmo_origin", "http://127.0.0.1:" + std::to_string(proc->port())}});
  ASSERT_TRUE(code.is_object());
  auto connected =
      curlAt("POST", "/api/admin/app-plugins/stores/connection", J, json{{"store", O}, {"code", code["code"]}}.dump());
  ASSERT_EQ(connected.status, 200) << connected.text;
  auto viaStore = api("POST", "/" + sid + "/approve", J);
  ASSERT_EQ(viaStore.status, 200) << viaStore.text;
  const json link = viaStore.body["store_intent"];
  EXPECT_EQ(link["store"], O) << viaStore.text;
  EXPECT_EQ(link["app"], "tidy");
  EXPECT_EQ(link["version"], "1.0.0");
  EXPECT_FALSE(link.value("token", "").empty()) << viaStore.text;
  EXPECT_TRUE(link.value("expires_at", "").ends_with("Z")) << viaStore.text;
  EXPECT_EQ(viaStore.body["request"]["status"], "pending");
  EXPECT_FALSE(viaStore.body.contains("plugin")) << viaStore.text;
  EXPECT_EQ(sql("SELECT status FROM plugin_requests WHERE id=" + sid), "pending");
  EXPECT_EQ(sql("SELECT count(*) FROM app_store_state WHERE state_key LIKE 'reqlink:" + O + "/%'"), "1");

  ASSERT_EQ(sql("UPDATE plugin_requests SET source_json='{\"store\":\"" + O + "\"}' WHERE id=" + sid), "");
  auto broken = api("POST", "/" + sid + "/approve", J);
  EXPECT_EQ(broken.status, 500) << broken.text;
  EXPECT_EQ(broken.body.value("message", ""), "This request is damaged and cannot be approved: reject it and ask again.");
  EXPECT_EQ(broken.body.value("detail", ""), "the request names no store app");
  ASSERT_EQ(sql("UPDATE plugin_requests SET status='rejected' WHERE id=" + sid), "");
  auto decided = api("POST", "/" + sid + "/approve", J);
  EXPECT_EQ(decided.status, 409) << decided.text;
  EXPECT_EQ(decided.body.value("error", ""), "not_pending");
  EXPECT_EQ(decided.body.value("detail", ""), "this request is already rejected");
  EXPECT_EQ(decided.body["request"]["status"], "rejected") << decided.text;
}

}  // namespace
}  // namespace tavmo
