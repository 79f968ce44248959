// The administration's words: the status of every refusal code, the
// refusal bodies, update lines, worded statuses, runtime sentences and
// placement sentences, and every catalogue key they use present in each
// built-in language.
#include "httpapi/handlers/appadmin/words.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "edge/srvtext/srvtext.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"

namespace tavmo::handlers::appadmin {
namespace {

using nlohmann::json;

const Clock kClock = [](base::Time t) { return "T" + std::to_string(t.time_since_epoch().count() / 1000000000); };

json answerOf(const base::Error& err, int* status) {
  http::Request r = http::NewRequest("GET", "/api/admin/app-plugins/1");
  http::ResponseRecorder rec;
  writeAppFailure(rec, r, "en", err);
  *status = rec.code;
  return json::parse(rec.body);
}

TEST(AppAdminWords, FailureStatusByCode) {
  struct {
    std::string code;
    int status;
  } cases[] = {{"not_found", 404},       {"too_large", 413},        {"name_taken", 409},   {"up_to_date", 409},
               {"load_failed", 409},     {"incompatible", 409},     {"describe_mismatch", 409},
               {"permissions_changed", 409}, {"load_timeout", 503}, {"demo_refused", 403}, {"fetch_failed", 502},
               {"manifest_invalid", 400}, {"permissions_incomplete", 400}, {"sha256_mismatch", 400},
               {"signature_required", 400}, {"shortener_taken", 400}, {"no_such_code", 400}};
  for (const auto& c : cases) {
    int status = 0;
    json body = answerOf(runtime::InstallError::Of(c.code, "english text").Err(), &status);
    EXPECT_EQ(status, c.status) << c.code;
    EXPECT_EQ(body["error"], c.code);
    EXPECT_EQ(body["detail"], "english text") << c.code;
    EXPECT_NE(body["message"], "english text") << c.code;
  }
}

TEST(AppAdminWords, WrappedAndPlainErrors) {
  int status = 0;
  base::Error wrapped =
      base::Wrap(runtime::InstallError::Of("up_to_date", "nothing newer at the source").Err(), "upgrade demo");
  json body = answerOf(wrapped, &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body["error"], "up_to_date");
  EXPECT_EQ(body["message"], "The app’s source has nothing newer than the installed version any more.");
  EXPECT_EQ(body["detail"], "nothing newer at the source");

  body = answerOf(base::Error("disk on fire"), &status);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body["error"], "internal_error");
  EXPECT_EQ(body["detail"], "disk on fire");
  EXPECT_EQ(body["message"], srvtext::Text("en", "server.error.internal_error"));

  // A code without its own sentence, a fetch reason without one, no missing permissions.
  body = answerOf(runtime::InstallError::Of("weird", "went sideways").Err(), &status);
  EXPECT_EQ(body["message"], "This did not go through: went sideways");
  runtime::InstallError fe = runtime::InstallError::Of("fetch_failed", "tls broke");
  fe.Reason = "no_such_reason";
  fe.Where = "https://apps.example/x";
  body = answerOf(fe.Err(), &status);
  EXPECT_EQ(status, 502);
  EXPECT_EQ(body["message"], "The server could not reach https://apps.example/x. Check that it can reach the internet "
                             "(or that host), then try again.");
  body = answerOf(runtime::InstallError::Of("permissions_incomplete", "missing grants").Err(), &status);
  EXPECT_NE(body["message"].get<std::string>().find("missing: -."), std::string::npos) << body.dump();
}

TEST(AppAdminWords, InstallRefusalOfTheReader) {
  http::Request r = http::NewRequest("POST", "/api/admin/app-plugins/");
  http::ResponseRecorder rec;
  writeInstallRefusal(rec, r, 400, "bad_request", "manifest_too_large", "manifest over 1 MiB", {{"max", "1 MB"}});
  EXPECT_EQ(rec.code, 400);
  json body = json::parse(rec.body);
  EXPECT_EQ(body["error"], "bad_request");
  EXPECT_EQ(body["message"], "The manifest is larger than 1 MB.");
  EXPECT_EQ(body["detail"], "manifest over 1 MiB");
}

runtime::Status app(std::string source, std::string update_source) {
  runtime::Status s;
  s.Name = "demo";
  s.Version = "1.2.0";
  s.Source = std::move(source);
  s.UpdateSource = std::move(update_source);
  return s;
}

UpdateFacts facts(std::string status, std::string version = "") {
  UpdateFacts u;
  u.Status = std::move(status);
  u.Version = std::move(version);
  return u;
}

TEST(AppAdminWords, UpdateLines) {
  UpdateFacts approval = facts("needs_approval");
  approval.Added = {"files.write", "net.fetch"};
  approval.AddsModule = true;
  UpdateFacts moduleOnly = facts("needs_approval");
  moduleOnly.AddsModule = true;
  UpdateFacts incompatible = facts("incompatible", "2.0.0");
  incompatible.Requires = ">=9";
  UpdateFacts failed = facts("failed", "2.0.0");
  UpdateFacts current = facts("current");
  runtime::InstallRefusal ref;
  ref.Error = "fetch_failed";
  ref.Message = "worded already";
  UpdateFacts checkFailed = facts("check_failed");
  checkFailed.Refusal = ref;
  UpdateFacts checkFailedBare = facts("check_failed");
  struct {
    runtime::Status s;
    const UpdateFacts* u;
    std::string want;
  } cases[] = {
      {app("url", ""), &approval,
       "Installed from an address tavmo did not keep: upgrade it once from its URL to have it checked for updates"},
      {app("upload", ""), nullptr, "Installed from a file: there is no source to check for updates"},
      {app("github", "github:o/r"), nullptr, ""},
      {app("github", "github:o/r"), &approval, "new: files.write, net.fetch · brings a module"},
      {app("github", "github:o/r"), &moduleOnly, "brings a module"},
      {app("github", "github:o/r"), &incompatible, "2.0.0 needs tavmo >=9"},
      {app("github", "github:o/r"), &failed, "2.0.0 was tried and undone; 1.2.0 keeps running"},
      {app("github", "github:o/r"), &checkFailed, "worded already"},
      {app("github", "github:o/r"), &checkFailedBare, ""},
      {app("github", "github:o/r"), &current, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(appUpdateSaid("en", c.s, c.u), c.want);
}

TEST(AppAdminWords, WordedStatusLeavesTheRecordAlone) {
  runtime::Status s = app("github", "github:o/r");
  s.Compat.emplace();
  s.Compat->Requires = ">=9";
  s.Compat->OK = false;
  s.Compat->Tavmo = "1.0.0";
  s.Previous.emplace();
  s.Previous->Version = "1.1.0";
  s.Previous->ReplacedAt = base::Time(std::chrono::seconds(60));
  runtime::InstallRefusal ref;
  ref.Error = "up_to_date";
  ref.Message = "nothing newer";
  UpdateFacts u = facts("check_failed");
  u.Refusal = ref;
  runtime::Status w = sayStatusAt("en", kClock, s, &u);
  EXPECT_EQ(w.Compat->Message, "Works with tavmo >=9; this is 1.0.0. It keeps running.");
  EXPECT_EQ(w.Previous->Message, "Version 1.1.0 is kept to go back to (replaced T60)");
  EXPECT_EQ(u.Refusal->Detail, "nothing newer");
  EXPECT_EQ(w.UpdateSaid, "The app’s source has nothing newer than the installed version any more.");
  EXPECT_TRUE(s.Compat->Message.empty());
  EXPECT_TRUE(s.Previous->Message.empty());
  // A compatible app gets no compat sentence.
  s.Compat->OK = true;
  EXPECT_TRUE(sayStatusAt("tr", kClock, s).Compat->Message.empty());
  // Without facts handed in, the app's own record of its last check words
  // the line, its refusal in the reader's language.
  s.UpdateSource = "github";
  s.Update.emplace();
  s.Update->Status = "needs_approval";
  s.Update->Version = "1.1.0";
  s.Update->Added = {"http:api.example.org"};
  s.Update->AddsModule = true;
  EXPECT_EQ(sayStatusAt("en", kClock, s).UpdateSaid, "new: http:api.example.org · brings a module");
  s.Update->Status = "incompatible";
  s.Update->Version = "2.0.0";
  s.Update->Requires = ">=9.0.0";
  EXPECT_EQ(sayStatusAt("en", kClock, s).UpdateSaid, "2.0.0 needs tavmo >=9.0.0");
  s.Update->Status = "check_failed";
  s.Update->Refusal = ref;
  runtime::Status said = sayStatusAt("en", kClock, s);
  EXPECT_EQ(said.UpdateSaid, "The app’s source has nothing newer than the installed version any more.");
  EXPECT_EQ(said.Update->Refusal->Message, said.UpdateSaid);
}

TEST(AppAdminWords, RuntimeSentences) {
  json on = {{"enabled", true},        {"arch_ok", true},          {"requires_signature", true},
             {"compat_enforced", true}, {"tavmo_version", "1.4.0"}, {"update_check", true},
             {"updates_checked_at", "1970-01-01T00:02:00Z"}};
  auto m = runtimeSaid("en", kClock, on);
  EXPECT_EQ(m, (std::map<std::string, std::string>{
                   {"state", "Apps are on"},
                   {"signature", "Only signed apps are accepted on this instance."},
                   {"update_check", "The apps’ sources were last checked for updates T120."}}));
  on["updates_checked_at"] = "0001-01-01T00:00:00Z";
  EXPECT_EQ(runtimeSaid("en", kClock, on)["update_check"], "The apps’ sources are checked for updates once a day.");
  on["update_check"] = "yes";  // the wrong type counts as false
  on["compat_enforced"] = false;
  m = runtimeSaid("en", kClock, on);
  EXPECT_EQ(m["dev_build"], "This is a development build (1.4.0): the tavmo versions apps say they need are not checked.");
  EXPECT_EQ(m["update_check"], srvtext::Text("en", "server.app_runtime.update_check_off"));

  json off = {{"enabled", false}, {"arch_ok", false}, {"requires_signature", false}, {"update_check", false}};
  m = runtimeSaid("tr", kClock, off);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["state"], "Bu sunucuda uygulamalar kapalı");
  EXPECT_EQ(m["arch"], srvtext::Text("tr", "server.app_runtime.arch_bad"));
  EXPECT_FALSE(m.contains("update_check"));
}

TEST(AppAdminWords, StorageUpdateLines) {
  EXPECT_EQ(storageUpdateSaid("en", "check_failed", "timeout", "", ""), "The source could not be checked: timeout");
  EXPECT_EQ(storageUpdateSaid("en", "incompatible", "", "3.0", ">=2"), "3.0 needs tavmo >=2");
  EXPECT_EQ(storageUpdateSaid("en", "available", "", "3.0", ""), "");
}

TEST(AppAdminWords, PlacementSentences) {
  auto failure = [](std::string ext, std::string handler, std::string say, std::string message) {
    assoc::PlaceFailure f;
    f.Capability = "open";
    f.Ext = std::move(ext);
    f.Handler = std::move(handler);
    f.Say = std::move(say);
    f.Message = std::move(message);
    return f;
  };
  std::vector<assoc::PlaceFailure> fs = {failure("md", "app:other", "place_not_own", "not own"),
                                         failure("txt", "app:demo", "place_not_new", "not new"),
                                         failure("csv", "app:demo", "no_such_say", "store down")};
  EXPECT_EQ(placeFailuresSaid("en", fs),
            (std::vector<std::string>{"app:other is not this app's, so .md files were left as they were.",
                                      ".txt files are not a kind this version adds; their order stays as it is.",
                                      "The choice for .csv files was not saved: store down"}));
  EXPECT_TRUE(placeFailuresSaid("en", {}).empty());
}

// Every key the words and the endpoints use, in every built-in language,
// with the same placeholders as the English text.
TEST(AppAdminWords, EveryKeyInEveryLanguage) {
  std::vector<std::string> keys = {"server.error.internal_error", "server.error.app_missing",
                                    "server.error.auto_update_removed", "server.error.enabled_required",
                                    "server.error.confirm_required", "server.error.plugin_session_required",
                                    "server.error.place_failed", "server.error.place_not_new",
                                    "server.error.place_not_own", "server.install.failed",
                                    "server.install.fetch.unreachable"};
  // fetch_failed is worded by its reason (fetch.*), every other code by its own key.
  for (const auto& row : kFailureStatus)
    if (row.code != "fetch_failed") keys.push_back("server.install." + std::string(row.code));
  for (const char* prefix : {"server.update_line.", "server.app_runtime.", "server.install."})
    for (const auto& [k, v] : srvtext::Table("en", prefix)) keys.push_back(prefix + k);
  for (const char* k : {"adds_module", "check_failed", "compat_outside", "failed_detail", "needs_newer_tavmo",
                        "new_permissions", "no_manifest_address", "no_source", "previous"})
    keys.push_back(std::string("server.update_line.") + k);
  for (const char* k : {"off", "on", "arch_bad", "signature", "dev_build", "update_check_off", "last_check",
                        "never_checked"})
    keys.push_back(std::string("server.app_runtime.") + k);
  const auto* en = srvtext::BuiltinPack("en");
  ASSERT_NE(en, nullptr);
  for (const std::string& lang : srvtext::BuiltinLanguages()) {
    const auto* pack = srvtext::BuiltinPack(lang);
    ASSERT_NE(pack, nullptr) << lang;
    for (const auto& k : keys) {
      auto e = en->find(k);
      ASSERT_NE(e, en->end()) << "en lacks " << k;
      auto t = pack->find(k);
      ASSERT_NE(t, pack->end()) << lang << " lacks " << k;
      EXPECT_EQ(srvtext::Placeholders(t->second), srvtext::Placeholders(e->second)) << lang << " " << k;
    }
  }
}

}  // namespace
}  // namespace tavmo::handlers::appadmin
