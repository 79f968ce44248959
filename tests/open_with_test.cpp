// A person's open-with choices and blank documents through the real
// executable: the answers and refusals of /api/me/open-with, where the
// choices are kept in the catalogue, the move of the older per-surface
// form, the limit, concurrent changes, and the new-document action's
// office blanks read by unzip, Python's zipfile and openpyxl.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command.h"
#include "support/team_server.h"

namespace {

namespace testproc = tavmo::testproc;
namespace fs = std::filesystem;
using testproc::Answer;

class OpenWithChoices : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(team.Start(why)) << why;
  }
  Answer put(const std::string& kind, const std::string& body) {
    return team.Call("PUT", "/api/me/open-with/" + kind, body);
  }
  std::string accountDoc() {
    return team.SQL("SELECT doc FROM user_prefs WHERE user_id=? AND surface='account'", {team.admin});
  }
  testproc::TeamServer team{"openwith"};
};

TEST_F(OpenWithChoices, AnswersRefusalsAndTheStoredDocument) {
  Answer csv = put(".CSV", R"({"handler":"onlyoffice"})");
  ASSERT_EQ(csv.status, 200) << csv.body << team.server->Log();
  EXPECT_TRUE(csv.HasHeader("Cache-Control: private, no-store")) << csv.head;
  EXPECT_EQ(csv.body, "{\"choices\":{\"csv\":\"onlyoffice\"},\"document_server\":false}\n");

  const nlohmann::json badHandler = {
      {"error", "bad_handler"},
      {"message", "a choice is builtin, app:<app>/<view>, or onlyoffice for a kind the document server opens (csv)"}};
  const nlohmann::json badKind = {
      {"error", "bad_kind"}, {"message", "a kind is a file extension: lower-case letters and digits, no dot"}};
  const nlohmann::json badJSON = {{"error", "bad json"}};
  struct Case {
    std::string kind, body;
    int status;
    nlohmann::json answer;  // the error and, where given, the message
  } cases[] = {
      {"docx", R"({"handler":"onlyoffice"})", 400, badHandler},
      {"a.b", R"({"handler":"builtin"})", 400, badKind},
      {std::string(33, 'k'), R"({"handler":"builtin"})", 400, badKind},
      {"md", "not json", 400, badJSON},
      {"md", R"({"handler":")" + std::string(5000, 'b') + "\"}", 400, badJSON},
      {"md", R"({"handler":"Builtin"})", 400, badHandler},
      {"md", R"({"handler":"app:Draw/edit"})", 400, badHandler},
      {"md", R"({"handler":"app:draw/)" + std::string(65, 'v') + "\"}", 400, badHandler},
      {"md", R"({"handler":7})", 400, badHandler},
  };
  for (const auto& c : cases) {
    Answer a = put(c.kind, c.body);
    EXPECT_EQ(a.status, c.status) << c.kind << " " << c.body.substr(0, 60);
    auto got = nlohmann::json::parse(a.body, nullptr, false);
    EXPECT_EQ(got.value("error", ""), c.answer["error"]) << c.kind << " " << a.body;
    if (c.answer.contains("message")) {
      EXPECT_EQ(got.value("message", ""), c.answer["message"]) << a.body;
    }
  }
  Answer view = put("md", R"({"handler":"app:draw/)" + std::string(64, 'v') + "\"}");
  EXPECT_EQ(view.status, 200) << view.body;
  Answer noUser = testproc::Send(team.server->port(), "GET", "/api/me/open-with/");
  EXPECT_EQ(noUser.status, 401);

  // The choices live in the account document; the surface documents show
  // them in their older string form and never store them.
  ASSERT_EQ(put("md", R"({"handler":"builtin"})").status, 200);
  EXPECT_NE(accountDoc().find(R"("openWith":{"csv":"onlyoffice","md":"builtin"})"), std::string::npos) << accountDoc();
  Answer web = team.Call("GET", "/api/me/prefs?surface=web");
  EXPECT_EQ(web.body,
            "{\"surface\":\"web\",\"prefs\":{\"openWith\":\"{\\\"csv\\\":\\\"onlyoffice\\\",\\\"md\\\":\\\"builtin\\\"}\"}}\n");
  ASSERT_EQ(team.Call("PUT", "/api/me/prefs", R"({"prefs":{"x":1,"openWith":"{\"md\":\"app:a/b\"}"}})").status, 200);
  EXPECT_EQ(team.Call("GET", "/api/me/open-with/").body, "{\"choices\":{\"csv\":\"onlyoffice\",\"md\":\"builtin\"},\"document_server\":false}\n");
  EXPECT_EQ(team.SQL("SELECT doc FROM user_prefs WHERE user_id=? AND surface='web'", {team.admin}), "{\"x\":1}");

  // Forgetting a kind never chosen answers the choices unchanged.
  Answer forget = team.Call("DELETE", "/api/me/open-with/png");
  EXPECT_EQ(forget.status, 200);
  EXPECT_EQ(forget.body, "{\"choices\":{\"csv\":\"onlyoffice\",\"md\":\"builtin\"},\"document_server\":false}\n");
  EXPECT_EQ(team.Call("DELETE", "/api/me/open-with/MD").body, "{\"choices\":{\"csv\":\"onlyoffice\"},\"document_server\":false}\n");
}

TEST_F(OpenWithChoices, OlderChoicesMoveIntoTheAccountDocumentOnce) {
  // The account document already holds another member, which stays.
  ASSERT_EQ(team.SQL("INSERT INTO user_prefs (user_id, surface, doc) VALUES (?, 'account', '{\"z\":[1, 2.50]}')",
                     {team.admin}),
            "");
  ASSERT_EQ(team.SQL("INSERT INTO user_prefs (user_id, surface, doc, updated_at) VALUES "
                     "(?, 'desktop', '{\"openWith\":\"{\\\"md\\\":\\\"builtin\\\",\\\"docx\\\":\\\"onlyoffice\\\"}\"}', "
                     "'2026-01-02 00:00:00'), "
                     "(?, 'web', '{\"openWith\":\"{\\\"txt\\\":\\\"builtin\\\"}\",\"k\":1}', '2026-01-01 00:00:00')",
                     {team.admin, team.admin}),
            "");
  // The latest surface document gives the choices, cleaned (onlyoffice is
  // no choice for docx).
  Answer got = team.Call("GET", "/api/me/open-with/");
  EXPECT_EQ(got.body, "{\"choices\":{\"md\":\"builtin\"},\"document_server\":false}\n") << got.body;
  EXPECT_EQ(accountDoc(), "{\"openWith\":{\"md\":\"builtin\"},\"z\":[1,2.50]}");
  // From now on the account document is the one read.
  ASSERT_EQ(team.SQL("UPDATE user_prefs SET doc='{\"openWith\":\"{\\\"py\\\":\\\"builtin\\\"}\"}', "
                     "updated_at='2027-01-01 00:00:00' WHERE user_id=? AND surface='web'",
                     {team.admin}),
            "");
  EXPECT_EQ(team.Call("GET", "/api/me/open-with/").body, "{\"choices\":{\"md\":\"builtin\"},\"document_server\":false}\n");
  EXPECT_EQ(team.Call("DELETE", "/api/me/open-with/").body, "{\"choices\":{},\"document_server\":false}\n");
  EXPECT_EQ(accountDoc(), "{\"openWith\":{},\"z\":[1,2.50]}");
  EXPECT_EQ(team.Call("GET", "/api/me/open-with/").body, "{\"choices\":{},\"document_server\":false}\n");
}

TEST_F(OpenWithChoices, AtMost512KindsAndNoChangeIsLostToAnother) {
  nlohmann::json full = nlohmann::json::object();
  for (int i = 0; i < 512; ++i) full["k" + std::to_string(i)] = "builtin";
  ASSERT_EQ(team.SQL("INSERT INTO user_prefs (user_id, surface, doc) VALUES (?, 'account', ?)",
                     {team.admin, nlohmann::json{{"openWith", full}}.dump()}),
            "");
  Answer over = put("k512", R"({"handler":"builtin"})");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "{\"error\":\"too_many_choices\",\"message\":\"forget a choice first\"}\n");
  Answer change = put("k7", R"({"handler":"app:viewer/main"})");
  ASSERT_EQ(change.status, 200);
  EXPECT_EQ(nlohmann::json::parse(change.body)["choices"].size(), 512u);
  EXPECT_EQ(nlohmann::json::parse(change.body)["choices"]["k7"], "app:viewer/main");
  EXPECT_EQ(team.Call("DELETE", "/api/me/open-with/").body, "{\"choices\":{},\"document_server\":false}\n");

  // Twenty people's worth of changes at once, one person: all of them kept.
  std::vector<std::thread> writers;
  std::vector<int> status(20);
  for (int i = 0; i < 20; ++i)
    writers.emplace_back([&, i] { status[i] = put("x" + std::to_string(i), R"({"handler":"builtin"})").status; });
  for (auto& t : writers) t.join();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(status[i], 200) << i;
  auto stored = nlohmann::json::parse(accountDoc());
  EXPECT_EQ(stored["openWith"].size(), 20u) << accountDoc();
}

// The office blanks of the new-document action as other programs read them.
TEST_F(OpenWithChoices, NewOfficeDocumentsOpenElsewhereAndAreAlwaysTheSame) {
  if (!tavmo::testcmd::Have("unzip")) GTEST_SKIP() << "unzip is not installed";
  fs::create_directories(team.files / "docs");
  auto make = [&](const std::string& name, const std::string& type) {
    Answer a = team.Call("POST", "/api/files/manager?q=newfile",
                         R"({"path":"team://docs","name":")" + name + R"(","type":")" + type + "\"}");
    EXPECT_EQ(a.status, 200) << name << ": " << a.body;
    return (team.files / "docs" / name).string();
  };
  std::string odt = make("x.odt", "odt");
  auto list = tavmo::testcmd::Run({"unzip", "-Zl", odt});
  ASSERT_EQ(list.code, 0) << list.out;
  // unzip -Zl: the first entry line (after "Archive:" and the size line)
  // is mimetype, stored.
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = list.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(list.out.substr(at, nl - at));
  ASSERT_GE(lines.size(), 3u) << list.out;
  EXPECT_NE(lines[2].find(" stor "), std::string::npos) << list.out;
  EXPECT_TRUE(lines[2].ends_with(" mimetype")) << list.out;
  auto mime = tavmo::testcmd::Run({"unzip", "-p", odt, "mimetype"});
  EXPECT_EQ(mime.out, "application/vnd.oasis.opendocument.text");

  std::string a = make("a.xlsx", "xlsx"), b = make("b.xlsx", "xlsx");
  EXPECT_EQ(tavmo::testcmd::Run({"cmp", a, b}).code, 0);
  std::vector<std::string> blanks = {make("w.docx", "docx"), make("p.pptx", "pptx"), make("s.ods", "ods"),
                                     make("d.odp", "odp"), odt, a};
  const std::string py = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  for (const auto& f : blanks) {
    auto z = tavmo::testcmd::Run({py, "-c", "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                                            "sys.exit(1 if z.testzip() else 0)", f});
    EXPECT_EQ(z.code, 0) << f << ": " << z.out;
  }
  auto have = tavmo::testcmd::Run({py, "-c", "import openpyxl"});
  if (have.code != 0) GTEST_SKIP() << "python3-openpyxl is not installed (scripts/deps.sh installs it)";
  auto sheet = tavmo::testcmd::Run(
      {py, "-c", "import sys, openpyxl\nw = openpyxl.load_workbook(sys.argv[1])\nprint(w.sheetnames, w.active.max_row)", a});
  EXPECT_EQ(sheet.code, 0) << sheet.out;
  EXPECT_EQ(sheet.out, "['Sheet1'] 1\n");
}

}  // namespace
