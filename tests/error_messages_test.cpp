// Every JSON error answer of the API through the real executable carries a
// message for people: the router's routes under /api/ are walked and each
// is asked once by the administrator with a body that is no JSON, once
// signed out, and once in Turkish; no error answer may lack a message or
// have one that is its code or shaped like a code.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "httpapi/routes/answer_guards.h"
#include "httpapi/routes/route_testkit.h"
#include "httpapi/routes/router.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using testproc::Answer;

constexpr const char* kMsgPassword = "error-messages-password-1";

struct Finding {
  std::string where, body;
};

TEST(ErrorMessages, NoErrorAnswerOfTheAPIIsOnlyItsCode) {
  fs::path work = testproc::FreshDir("error_messages");
  fs::create_directories(work / "data");
  fs::create_directories(work / "files" / "docs");
  std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kMsgPassword, "TAVMO_ADMIN_EMAIL=root@msg.test",
                                  "TAVMO_DEFAULT_STORAGE_DRIVER=local", "TAVMO_DEFAULT_STORAGE_NAME=Files",
                                  "TAVMO_DEFAULT_STORAGE_PATH=" + (work / "files").string()};
  testproc::Process proc(TAVMO_BIN, testproc::Options{env, {"serve"}, "error_messages", std::nullopt, work / "data"});
  ASSERT_TRUE(proc.WaitReady()) << proc.Log();
  auto login = testproc::Send(proc.port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                              nlohmann::json{{"email", "root@msg.test"}, {"password", kMsgPassword}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  std::string admin = "Cookie: tavmo_session=" + nlohmann::json::parse(login.body)["token"].get<std::string>() + "\r\n";

  routes::Deps deps;
  http::Router tree = routes::BuildRouterTree(deps);
  std::vector<std::pair<std::string, std::string>> all;
  ASSERT_TRUE(tree.Walk([&](std::string_view m, std::string_view p) {
    all.emplace_back(std::string(m), std::string(p));
    return base::Ok();
  }));

  std::vector<Finding> bad;
  std::set<std::string> codes;
  size_t errors = 0;
  auto judge = [&](const std::string& where, const Answer& a) {
    if (a.status < 400 || a.head.find("Content-Type: application/json") == std::string::npos) return;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    // A refusal names its error; a description answered with an error
    // status (an expired link's state) is not one.
    if (!j.is_object() || (!j.contains("error") && !j.contains("code"))) return;
    errors++;
    std::string message = j.contains("message") && j["message"].is_string() ? j["message"].get<std::string>() : "";
    bool ok = !message.empty() && !routes::CodeShaped(message);
    // A handler may put its sentence in "error" too; a code is never the
    // message.
    for (const char* k : {"error", "code"}) {
      if (!j.contains(k) || !j[k].is_string() || !routes::CodeShaped(j[k].get<std::string>())) continue;
      codes.insert(j[k].get<std::string>());
      if (j[k].get<std::string>() == message) ok = false;
    }
    if (!ok) bad.push_back({where, a.body});
  };
  for (const auto& [pattern_method, pattern] : all) {
    if (!pattern.starts_with("/api/")) continue;
    // Signing out would end the session the walk goes on with.
    if (pattern.find("logout") != std::string::npos) continue;
    std::string method = pattern_method == "*" ? "GET" : pattern_method;
    std::string target = routes::SampleTarget(pattern);
    std::string where = method + " " + pattern;
    bool body = method != "GET" && method != "HEAD";
    std::string json = body ? "Content-Type: application/json\r\n" : "";
    judge(where, testproc::SendAsWithin(5, proc.port(), "127.0.0.1", method, target, admin + json, body ? "{not json" : ""));
    judge(where + " (signed out)", testproc::SendAsWithin(5, proc.port(), "127.0.0.1", method, target, json, body ? "{}" : ""));
    judge(where + " (tr)", testproc::SendAsWithin(5, proc.port(), "127.0.0.1", method, target,
                                                  admin + json + "Accept-Language: tr\r\n", body ? "{}" : ""));
  }
  for (const auto& f : bad) ADD_FAILURE() << f.where << ": " << f.body;
  // The walk met a good share of the handlers' refusals.
  EXPECT_GT(errors, 400u);
  EXPECT_GT(codes.size(), 20u);

  // The file manager's refusal of a taken name names it, in the caller's
  // language.
  auto mk = [&](const std::string& name) {
    return testproc::Send(proc.port(), "POST", "/api/files/manager?q=newfolder&adapter=Files&path=Files://",
                          admin + "Content-Type: application/json\r\n",
                          nlohmann::json{{"path", "Files://"}, {"name", name}}.dump());
  };
  ASSERT_LT(mk("photo1").status, 300);
  ASSERT_LT(mk("photo2").status, 300);
  for (auto [lang, want] : {std::pair{"en", "A file or folder named photo1 already exists here."},
                            std::pair{"tr", "Burada photo1 adlı bir dosya ya da klasör zaten var."}}) {
    auto clash = testproc::Send(proc.port(), "POST", "/api/files/manager?q=rename&adapter=Files&path=Files://",
                                admin + "Content-Type: application/json\r\nAccept-Language: " + lang + "\r\n",
                                nlohmann::json{{"path", "Files://"}, {"item", "Files://photo2"}, {"name", "photo1"}}.dump());
    EXPECT_EQ(clash.status, 409) << clash.body;
    auto j = nlohmann::json::parse(clash.body, nullptr, false);
    EXPECT_EQ(j.value("error", ""), "name_taken") << clash.body;
    EXPECT_EQ(j.value("message", ""), want) << clash.body;
  }
  fs::remove_all(work);
}

}  // namespace
