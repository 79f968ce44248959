// The JSON API's answers, byte for byte: thirty-five routes of the admin,
// user and file families, successes and refusals, asked of the real executable
// on a catalogue seeded the same way every time, and compared with the
// answers kept in tests/vectors/api-answers.txt. Code that changes how an
// answer is built (records and their encoders in place of inline JSON)
// must leave every byte of these as it was: member order, spacing,
// escaping, numbers. Only what differs from one run to the next (times,
// ids of sessions and tokens, scratch paths) is masked before comparing.
//
// After a deliberate change of an answer, rewrite the file with
//   TAVMO_RECORD_API_ANSWERS=1 build/tests/tavmo_tests_serve --gtest_filter='ApiAnswers.*'
// and review its diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/command.h"
#include "support/fm_server.h"

namespace {

using json = nlohmann::json;
using tavmo::testproc::Answer;
using tavmo::testproc::FmServer;
using tavmo::testproc::Send;

const char* const kAnswersFile = TAVMO_SOURCE_DIR "/tests/vectors/api-answers.txt";

// What changes between two runs on the same seed, replaced by a marker of
// its kind; everything else stays as the server wrote it.
std::string MaskAnswer(std::string body, const std::string& scratch) {
  for (size_t at = body.find(scratch); !scratch.empty() && at != std::string::npos; at = body.find(scratch, at))
    body.replace(at, scratch.size(), "<scratch>");
  static const std::regex rfc3339(R"("\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:?\d{2})?")");
  body = std::regex_replace(body, rfc3339, "\"<time>\"");
  // Unix times, in seconds or milliseconds, under the names the API gives them.
  static const std::regex unixTime(
      R"re(("[a-z_]*(_at|_time|time|mtime|ctime|atime|_ms|expires|since|until|last_seen|last_login|modified)"):-?\d{9,})re");
  body = std::regex_replace(body, unixTime, "$1:<time>");
  // Secrets handed out once and ids drawn at random.
  static const std::regex secret(R"re(("(token|secret|uid|uuid|etag|csrf|nonce|session_id|key_id)"):"[^"]*")re");
  body = std::regex_replace(body, secret, "$1:\"<random>\"");
  // The build's own names and what the machine has installed (capabilities).
  static const std::regex build(R"re(("(release|commit|built|version)"):"[^"]*")re");
  body = std::regex_replace(body, build, "$1:\"<build>\"");
  static const std::regex tools(
      R"re(("(ffmpeg|imagemagick|ghostscript|heic|ocr|poppler|rsvg|office|audio|image|pdf|svg|video|encryption)"):(true|false))re");
  body = std::regex_replace(body, tools, "$1:<installed>");
  return body;
}

struct AskedRoute {
  std::string what;    // the section's name in the answers file
  std::string method;  // GET, POST, PUT or DELETE
  std::string target;
  std::string body;  // JSON, for a POST or PUT
  bool anonymous = false;  // asked without the administrator's session
};

std::string Section(const AskedRoute& r, const Answer& a, const std::string& scratch) {
  std::ostringstream out;
  out << "== " << r.what << ": " << r.method << " " << r.target << "\n";
  out << a.status << " " << FmServer::Header(a, "Content-Type") << "\n" << MaskAnswer(a.body, scratch) << "\n";
  return out.str();
}

std::string ReadAnswersFile() {
  std::ifstream in(kAnswersFile, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The sections of the file by their heading line.
std::vector<std::pair<std::string, std::string>> SplitSections(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t next = text.find("\n== ", at);
    size_t end = next == std::string::npos ? text.size() : next + 1;
    std::string sec = text.substr(at, end - at);
    out.emplace_back(sec.substr(0, sec.find('\n')), sec);
    at = end;
  }
  return out;
}

TEST(ApiAnswers, TwentyRoutesAnswerAsTheyAlwaysHave) {
  FmServer srv("api_answers");
  srv.Write("files/Docs/report.txt", "the quarterly report\n");
  srv.Write("files/Docs/notes.md", "# Notes\n\nsome notes\n");
  srv.Write("files/Docs/Old/draft.txt", "an old draft\n");
  srv.Write("files/readme.txt", "read me first\n");
  // Thumbnails are drawn in the background after a file lands, so a listing
  // would carry a file's thumb_url or not by the race; they are off here.
  srv.Start({}, {"TAVMO_THUMBS_ENABLED=false"});
  const std::string admin = srv.SignIn("admin");
  auto call = [&](const std::string& method, const std::string& target, const std::string& body) {
    return Send(srv.port(), method, target, admin + (body.empty() ? "" : "Content-Type: application/json\r\n"), body);
  };

  // The seed: two more accounts, a group holding one, a token, a folder.
  for (const char* email : {"bob@answers.test", "carol@answers.test"}) {
    Answer made = call("POST", "/api/admin/users", json{{"email", email}, {"password", "correct-horse-battery"}}.dump());
    ASSERT_EQ(made.status, 200) << made.body;
  }
  auto users = json::parse(call("GET", "/api/admin/users", "").body, nullptr, false);
  std::string bobID, carolID;
  const json list = users.is_object() && users.contains("users") ? users["users"] : users;
  for (const auto& u : list) {
    if (!u.is_object()) continue;
    if (u.value("email", "") == "bob@answers.test") bobID = std::to_string(u.value("id", 0));
    if (u.value("email", "") == "carol@answers.test") carolID = std::to_string(u.value("id", 0));
  }
  ASSERT_FALSE(bobID.empty()) << users;
  ASSERT_FALSE(carolID.empty()) << users;
  Answer group = call("POST", "/api/admin/groups", json{{"name", "Editors"}, {"description", "people who edit"}}.dump());
  ASSERT_EQ(group.status, 201) << group.body;
  const std::string groupID = std::to_string(json::parse(group.body)["group"].value("id", 0));
  Answer joined = call("POST", "/api/admin/groups/" + groupID + "/members", json{{"user_ids", {std::stoll(bobID)}}}.dump());
  ASSERT_LT(joined.status, 300) << joined.body;
  Answer token = call("POST", "/api/tokens", R"({"label":"Answers agent","scopes":"read"})");
  ASSERT_EQ(token.status, 201) << token.body;

  const std::vector<AskedRoute> routes = {
      {"accounts", "GET", "/api/admin/users", ""},
      {"one account", "GET", "/api/admin/users/" + bobID, ""},
      {"an unknown account", "GET", "/api/admin/users/999999", ""},
      {"an account again", "POST", "/api/admin/users", R"({"email":"bob@answers.test","password":"correct-horse-battery"})"},
      {"an account without an address", "POST", "/api/admin/users", R"({"password":"correct-horse-battery"})"},
      {"groups", "GET", "/api/admin/groups", ""},
      {"one group", "GET", "/api/admin/groups/" + groupID, ""},
      {"a group name taken", "POST", "/api/admin/groups", R"({"name":"Editors"})"},
      {"an account's groups", "GET", "/api/admin/users/" + bobID + "/groups", ""},
      {"role rules", "GET", "/api/admin/roles", ""},
      {"built-in roles", "GET", "/api/admin/roles/builtin", ""},
      {"the signed-in account", "GET", "/api/auth/me", ""},
      {"own permissions", "GET", "/api/auth/me/permissions", ""},
      {"own tokens", "GET", "/api/tokens", ""},
      {"sign-in methods", "GET", "/api/auth/methods", ""},
      {"notifications", "GET", "/api/notifications/", ""},
      {"the root listing", "GET", "/api/files/manager?q=index&path=Files://", ""},
      {"a folder listing", "GET", "/api/files/manager?q=index&path=Files://Docs", ""},
      {"a missing folder", "GET", "/api/files/manager?q=index&path=Files://Nowhere", ""},
      {"a path that leaves its storage", "GET", "/api/files/manager?q=index&path=Files://Docs/../../x", ""},
      {"the trash", "GET", "/api/files/manager/trash", ""},
      {"storage drivers", "GET", "/api/admin/storage-drivers", ""},
      // Group changes last, so that the answers above see the seed alone.
      {"group memberships", "GET", "/api/admin/groups/memberships", ""},
      {"groups matching words", "GET", "/api/admin/groups?q=edit", ""},
      {"groups matching nothing", "GET", "/api/admin/groups?q=nothing-like-this", ""},
      {"a member added", "POST", "/api/admin/groups/" + groupID + "/members", R"({"user_ids":[)" + carolID + "]}"},
      {"members without ids", "POST", "/api/admin/groups/" + groupID + "/members", R"({"user_ids":[]})"},
      {"a group changed", "PUT", "/api/admin/groups/" + groupID,
       R"({"name":"Editors","description":"people who edit <b>drafts</b> & çizimler","priority":3,)"
       R"("links":[{"kind":"ldap","value":"cn=editors,dc=answers,dc=test"}]})"},
      {"a group body of the wrong type", "POST", "/api/admin/groups", R"({"name":5})"},
      {"memberships after the changes", "GET", "/api/admin/groups/memberships", ""},
      {"a member removed", "DELETE", "/api/admin/groups/" + groupID + "/members/" + carolID, ""},
      {"an account's groups after the changes", "GET", "/api/admin/users/" + carolID + "/groups", ""},
      {"capabilities", "GET", "/api/capabilities", ""},
      {"capabilities of the file manager", "GET", "/api/files/capabilities?lang=tr", ""},
      {"capabilities before signing in", "GET", "/api/capabilities", "", true},
  };

  const std::string scratch = srv.root().string();
  std::string got;
  for (const auto& r : routes) {
    got += Section(r, r.anonymous ? Send(srv.port(), r.method, r.target, "", r.body) : call(r.method, r.target, r.body),
                   scratch);
  }

  if (const char* rec = std::getenv("TAVMO_RECORD_API_ANSWERS"); rec && std::string(rec) == "1") {
    std::ofstream(kAnswersFile, std::ios::binary) << got;
    GTEST_SKIP() << "recorded " << routes.size() << " answers into " << kAnswersFile;
  }
  const auto want = SplitSections(ReadAnswersFile());
  const auto have = SplitSections(got);
  ASSERT_EQ(want.size(), have.size()) << "the answers file has " << want.size() << " sections, the routes "
                                      << have.size() << ": " << kAnswersFile;
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(have[i].first, want[i].first);
    EXPECT_EQ(have[i].second, want[i].second) << "the answer of " << want[i].first << " changed";
  }
}

}  // namespace
