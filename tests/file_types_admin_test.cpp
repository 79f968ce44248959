// The file types administration of the running executable, spoken to with
// curl as an operator's script does: a kind written ".PDF" is stored as
// pdf in the catalogue and audited, an unknown engine is not found, a reset
// drops the rows; with apps turned off the picture is empty and every
// change is refused with 503.
#include <cstdio>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fm_server.h"

namespace {

using nlohmann::json;
using tavmo::testproc::FmServer;

struct Reply {
  int status = 0;
  json body;
};

// One request through curl with the session's cookie line.
Reply curl(const FmServer& srv, const std::string& cookie, const std::string& method, const std::string& path,
           const std::string& body = "") {
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
  std::string cookieValue = cookie;
  if (cookieValue.starts_with("Cookie: ")) cookieValue = cookieValue.substr(8);
  while (!cookieValue.empty() && (cookieValue.back() == '\n' || cookieValue.back() == '\r')) cookieValue.pop_back();
  std::string cmd = "curl -s -m 20 -X " + method + " -H 'Origin: " + base + "' -H 'Cookie: " + cookieValue + "'";
  if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary '" + body + "'";
  cmd += " -w '\\n%{http_code}' '" + base + path + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  Reply r;
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.status = std::atoi(out.c_str() + nl + 1);
  r.body = json::parse(out.substr(0, nl), nullptr, false);
  return r;
}

TEST(FileTypesAdmin, KindsAreStoredLowerCaseAndResetThroughTheExecutable) {
  FmServer srv("file_types");
  srv.Start();
  const std::string admin = srv.SignIn("admin");

  Reply listed = curl(srv, admin, "GET", "/api/admin/file-types");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body["enabled"], true);
  EXPECT_EQ(listed.body["editable"], true);
  EXPECT_EQ(listed.body["engines"][0]["engine"], "office");

  Reply put = curl(srv, admin, "PUT", "/api/admin/file-types/.PDF", R"({"open":{"order":["builtin"],"off":[]}})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(srv.SQL("SELECT capability || ' ' || ext || ' ' || handlers_json FROM file_associations"),
            "open pdf [\"builtin\"]");
  EXPECT_EQ(srv.SQL("SELECT action || ' ' || target_id FROM audit_log WHERE target_type = 'file_type'"),
            "file_association.update pdf");
  EXPECT_EQ(put.body["kinds"][0]["open"]["custom"], true);

  EXPECT_EQ(curl(srv, admin, "PUT", "/api/admin/file-types/engines/word", R"({"order":[],"off":[]})").status, 404);
  EXPECT_EQ(curl(srv, admin, "PUT", "/api/admin/file-types/pdf", "{}").body.value("error", ""), "bad_request");
  EXPECT_EQ(curl(srv, "", "GET", "/api/admin/file-types").status, 401);

  Reply reset = curl(srv, admin, "DELETE", "/api/admin/file-types/pdf");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(srv.SQL("SELECT count(*) FROM file_associations"), "0");
}

TEST(FileTypesAdmin, AppsOffShowNothingAndRefuseChanges) {
  FmServer srv("file_types_off");
  srv.Start({}, {"TAVMO_APP_PLUGINS_DISABLED=1"});
  const std::string admin = srv.SignIn("admin");
  Reply listed = curl(srv, admin, "GET", "/api/admin/file-types");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, json::parse(R"({"kinds":[],"enabled":false,"editable":false,"engines":[]})"));
  for (auto [method, path, body] : {std::tuple{"PUT", "/api/admin/file-types/.pdf", R"({"open":null})"},
                                    std::tuple{"DELETE", "/api/admin/file-types/pdf", ""},
                                    std::tuple{"PUT", "/api/admin/file-types/engines/office", R"({"order":[],"off":[]})"},
                                    std::tuple{"DELETE", "/api/admin/file-types/engines/office", ""}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    Reply r = curl(srv, admin, method, path, body);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body.value("error", ""), "app_plugins_disabled");
  }
}

}  // namespace
