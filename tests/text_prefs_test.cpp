// Text saves and preference documents through the real executable over a
// local storage on a real folder.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/team_server.h"
#include "support/bare.h"

namespace {

namespace testproc = tavmo::testproc;
namespace fs = std::filesystem;
using testproc::Answer;

class TextPrefs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(team.Start(why)) << why;
  }
  Answer save(const std::string& path, const std::string& content_json) {
    return team.Call("POST", "/api/files/save-text", R"({"path":")" + path + R"(","content":)" + content_json + "}");
  }
  testproc::TeamServer team{"textprefs"};
};

TEST_F(TextPrefs, SavesLandByteForByteAndKeepTheOldBytes) {
  fs::create_directories(team.files / "notes");
  Answer made = save("team://notes/new.txt", R"("a\r\nb")");
  ASSERT_EQ(made.status, 200) << made.body << team.server->Log();
  EXPECT_EQ(made.body, "{\"ok\":true,\"size\":4}\n");
  EXPECT_EQ(testproc::ReadText(team.files / "notes" / "new.txt"), "a\r\nb");
  EXPECT_EQ(team.SQL("SELECT mime || '|' || sync_state || '|' || size || '|' || (parent_id IS NOT NULL) FROM nodes "
                     "WHERE storage_id=? AND path='/notes/new.txt' AND deleted_at IS NULL",
                     {team.storage}),
            "text/plain; charset=utf-8|synced|4|1");

  // Multi-byte text counts bytes; no storage name means the first storage.
  Answer utf = save("notes/new.txt", R"("é\n€")");
  ASSERT_EQ(utf.status, 200) << utf.body;
  EXPECT_EQ(utf.body, "{\"ok\":true,\"size\":6}\n");
  EXPECT_EQ(testproc::ReadText(team.files / "notes" / "new.txt"), "é\n€");

  // The overwrite kept the first bytes as a version; the row keeps its type.
  const std::string node = team.SQL("SELECT id FROM nodes WHERE storage_id=? AND path='/notes/new.txt'", {team.storage});
  EXPECT_EQ(team.SQL("SELECT count(*) FROM node_versions WHERE node_id=?", {node}), "1") << team.server->Log();
  const std::string key = team.SQL("SELECT storage_key FROM node_versions WHERE node_id=?", {node});
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(testproc::ReadText(team.files / fs::path(key).relative_path()), "a\r\nb");
  EXPECT_EQ(team.SQL("SELECT mime || '|' || size FROM nodes WHERE id=?", {node}), "text/plain; charset=utf-8|6");

  // A name without an editable extension passes when the catalogue calls
  // it text; a binary one with the same extension does not.
  auto upload = [&](const std::string& name, const std::string& data) {
    std::string form = "--tpB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nteam://notes\r\n"
                       "--tpB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" + name +
                       "\"\r\n\r\n" + data + "\r\n--tpB--\r\n";
    return testproc::Send(team.server->port(), "POST", "/api/files/manager?q=upload",
                          team.auth + "Content-Type: multipart/form-data; boundary=tpB\r\n", form);
  };
  ASSERT_EQ(upload("data.bin", "plain words").status, 200);
  ASSERT_EQ(upload("raw.bin", std::string("\x00\x01\x02\xff", 4)).status, 200);
  Answer textual = save("team://notes/data.bin", R"("new words")");
  EXPECT_EQ(textual.status, 200) << textual.body
                                 << team.SQL("SELECT mime FROM nodes WHERE path='/notes/data.bin'");
  EXPECT_EQ(testproc::ReadText(team.files / "notes" / "data.bin"), "new words");
  EXPECT_EQ(save("team://notes/raw.bin", R"("x")").status, 415);
  EXPECT_EQ(testproc::ReadText(team.files / "notes" / "raw.bin"), std::string("\x00\x01\x02\xff", 4));
}

TEST_F(TextPrefs, RefusedSavesChangeNothing) {
  fs::create_directories(team.files / "docs" / "folder.txt");
  std::ofstream(team.files / "docs" / "keep.txt") << "kept";
  struct Case {
    std::string path, content;
    int status;
    std::string body;
  } cases[] = {
      {"team://docs/folder.txt", R"("x")", 409, ""},
      {"team://docs/x.bin", R"("x")", 415, "{\"error\":\"extension not allowed for save-text\"}\n"},
      {"team://docs/../etc.txt", R"("x")", 400, "{\"error\":\"bad path\"}\n"},
      {"", R"("x")", 400, "{\"error\":\"missing path\"}\n"},
      {"nowhere://docs/a.txt", R"("x")", 404, "{\"error\":\"unknown adapter: nowhere\"}\n"},
      {"team://docs/a.txt", "12", 400, "{\"error\":\"bad json\"}\n"},
  };
  for (const auto& c : cases) {
    Answer a = save(c.path, c.content);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    if (!c.body.empty()) {
      EXPECT_EQ(a.status < 400 ? nlohmann::json::parse(a.body, nullptr, false) : tavmo::testproc::Bare(a.body), tavmo::testproc::Bare(c.body)) << c.path;
    }
  }
  EXPECT_FALSE(fs::exists(team.files / "docs" / "x.bin"));
  EXPECT_FALSE(fs::exists(team.files / "docs" / "a.txt"));
  EXPECT_TRUE(fs::is_directory(team.files / "docs" / "folder.txt"));

  // Over the quota: 413, and the file keeps its bytes.
  ASSERT_EQ(team.SQL("UPDATE users SET quota_bytes = COALESCE(usage_bytes, 0) + 10 WHERE id=?", {team.admin}), "");
  Answer over = save("team://docs/keep.txt", "\"" + std::string(64, 'q') + "\"");
  EXPECT_EQ(over.status, 413) << over.body;
  EXPECT_EQ(tavmo::testproc::Bare(over.body), tavmo::testproc::Bare("{\"error\":\"quota exceeded\",\"code\":\"QUOTA_EXCEEDED\"}\n"));
  EXPECT_EQ(testproc::ReadText(team.files / "docs" / "keep.txt"), "kept");
  Answer fresh = save("team://docs/fresh.txt", "\"" + std::string(64, 'q') + "\"");
  EXPECT_EQ(fresh.status, 413) << fresh.body;
  EXPECT_FALSE(fs::exists(team.files / "docs" / "fresh.txt"));
}

// The ETag a read hands out; "" when the answer has none.
std::string etagOf(const Answer& a) {
  const auto at = a.head.find("\r\nEtag: ");
  if (at == std::string::npos) return "";
  const auto from = at + 8;
  return a.head.substr(from, a.head.find("\r\n", from) - from);
}

TEST_F(TextPrefs, ASaveFromAStaleCopyIsRefusedAndTheNewerBytesStay) {
  fs::create_directories(team.files / "notes");
  ASSERT_EQ(save("team://notes/plan.txt", R"("first")").status, 200);
  const std::string node = team.SQL("SELECT id FROM nodes WHERE storage_id=? AND path='/notes/plan.txt'", {team.storage});
  auto read = [&] { return team.Call("GET", "/api/files/read?id=" + node, "", false); };
  Answer opened = read();
  ASSERT_EQ(opened.status, 200) << opened.head;
  EXPECT_EQ(opened.body, "first");
  const std::string first = etagOf(opened);
  ASSERT_FALSE(first.empty()) << opened.head;

  auto saveOn = [&](const std::string& etag, const std::string& text) {
    return team.Call("POST", "/api/files/save-text",
                     nlohmann::json{{"path", "team://notes/plan.txt"}, {"content", text}, {"base_etag", etag}}.dump());
  };
  // Someone else saves the file after it was opened (the clock moves on
  // so the change shows in every kind of ETag).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(save("team://notes/plan.txt", R"("theirs, longer")").status, 200);

  Answer stale = saveOn(first, "mine");
  EXPECT_EQ(stale.status, 409) << stale.body;
  auto body = nlohmann::json::parse(stale.body, nullptr, false);
  EXPECT_EQ(body.value("error", ""), "changed_since_opened") << stale.body;
  EXPECT_EQ(body.value("message", ""), "This file was changed after you opened it.") << stale.body;
  EXPECT_EQ(testproc::ReadText(team.files / "notes" / "plan.txt"), "theirs, longer");

  // With the ETag of what is there now the save goes through, and a read
  // after it hands out a new one, which the previous no longer matches.
  Answer reread = read();
  EXPECT_EQ(reread.body, "theirs, longer");
  const std::string current = etagOf(reread);
  EXPECT_NE(current, first);
  Answer ok = saveOn(current, "mine");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(testproc::ReadText(team.files / "notes" / "plan.txt"), "mine");
  EXPECT_EQ(saveOn(current, "again").status, 409);
  EXPECT_EQ(testproc::ReadText(team.files / "notes" / "plan.txt"), "mine");

  // A file removed since it was opened is no file to save onto blindly.
  fs::remove(team.files / "notes" / "plan.txt");
  EXPECT_EQ(saveOn(current, "back").status, 409);
  EXPECT_FALSE(fs::exists(team.files / "notes" / "plan.txt"));

  // Without base_etag a save writes whatever is stored, as before.
  EXPECT_EQ(save("team://notes/plan.txt", R"("plain")").status, 200);
  EXPECT_EQ(testproc::ReadText(team.files / "notes" / "plan.txt"), "plain");
}

TEST_F(TextPrefs, PreferenceDocumentsAreCappedAndMustBeObjects) {
  auto put = [&](const std::string& query, const std::string& body) {
    return team.Call("PUT", "/api/me/prefs" + query, body);
  };
  Answer empty = team.Call("GET", "/api/me/prefs");
  ASSERT_EQ(empty.status, 200) << empty.body << team.server->Log();
  EXPECT_EQ(empty.body, "{\"surface\":\"web\",\"prefs\":{}}\n");
  EXPECT_TRUE(empty.HasHeader("Cache-Control: private, no-store")) << empty.head;

  // Sizes: exactly 65,536 bytes of document pass, one more is refused.
  auto sized = [](size_t n) { return R"({"pad":")" + std::string(n - 10, 'p') + R"("})"; };
  ASSERT_EQ(sized(65536).size(), 65536u);
  Answer fits = put("?surface=%20Desktop%20", R"({"prefs":)" + sized(65536) + "}");
  EXPECT_EQ(fits.status, 200) << fits.body;
  EXPECT_EQ(fits.body, "{\"ok\":true,\"surface\":\"desktop\"}\n");
  EXPECT_EQ(team.SQL("SELECT length(doc) FROM user_prefs WHERE user_id=? AND surface='desktop'", {team.admin}),
            "65536");
  struct Case {
    std::string query, body;
    int status;
    std::string answer;
  } cases[] = {
      {"", R"({"prefs":)" + sized(65537) + "}", 413, "{\"error\":\"prefs too large\"}\n"},
      {"", R"({"prefs":[]})", 400, "{\"error\":\"prefs must be an object\"}\n"},
      {"", R"({"prefs":"{}"})", 400, "{\"error\":\"prefs must be an object\"}\n"},
      {"", R"({"prefs":{})", 400, "{\"error\":\"bad json\"}\n"},
      {"?surface=phone", R"({"prefs":{}})", 400, "{\"error\":\"bad surface\",\"hint\":\"surface must be web or desktop\"}\n"},
      {"", R"({"prefs":{"appState":")" + std::string(R"({\"big\":\")") + std::string(16383, 's') + R"(\"}"}})", 413,
       "{\"error\":\"app state too large\",\"code\":\"APP_STATE_TOO_LARGE\",\"app\":\"big\",\"max\":16384}\n"},
  };
  for (const auto& c : cases) {
    Answer a = put(c.query, c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 80) << a.body;
    EXPECT_EQ(a.status < 400 ? nlohmann::json::parse(a.body, nullptr, false) : tavmo::testproc::Bare(a.body), tavmo::testproc::Bare(c.answer))
        << c.body.substr(0, 80);
  }
  EXPECT_EQ(team.Call("GET", "/api/me/prefs?surface=phone").status, 400);
  Answer noUser = testproc::Send(team.server->port(), "GET", "/api/me/prefs");
  EXPECT_EQ(noUser.status, 401) << noUser.body;

  // An app state of exactly 16,384 bytes passes; openWith is never stored.
  std::string state = R"({\"ok\":\")" + std::string(16382, 's') + R"(\"})";
  Answer app = put("", R"({"prefs":{"appState":")" + state + R"(","openWith":"{\"md\":\"x\"}","n":1.50}})");
  EXPECT_EQ(app.status, 200) << app.body;
  Answer back = team.Call("GET", "/api/me/prefs?surface=web");
  EXPECT_EQ(back.body.find("openWith"), std::string::npos);
  EXPECT_NE(back.body.find("\"n\":1.50"), std::string::npos) << back.body.substr(0, 200);

  // prefs null stores {}.
  EXPECT_EQ(put("", R"({"prefs":null})").status, 200);
  EXPECT_EQ(team.Call("GET", "/api/me/prefs").body, "{\"surface\":\"web\",\"prefs\":{}}\n");
}

TEST_F(TextPrefs, ALocaleSpreadsToTheAccountAndTheOtherSurface) {
  ASSERT_EQ(team.SQL("UPDATE users SET locale='en' WHERE id=?", {team.admin}), "");
  ASSERT_EQ(team.Call("PUT", "/api/me/prefs?surface=desktop", R"({"prefs":{"locale":"en","x":1}})").status, 200);
  Answer web = team.Call("PUT", "/api/me/prefs", R"({"prefs":{"locale":"TR"}})");
  ASSERT_EQ(web.status, 200) << web.body;
  EXPECT_EQ(team.SQL("SELECT locale FROM users WHERE id=?", {team.admin}), "tr");
  EXPECT_EQ(team.SQL("SELECT doc FROM user_prefs WHERE user_id=? AND surface='desktop'", {team.admin}),
            R"({"locale":"tr","x":1})");

  // A language the server does not offer stays in the document only.
  ASSERT_EQ(team.Call("PUT", "/api/me/prefs", R"({"prefs":{"locale":"xx-nowhere"}})").status, 200);
  EXPECT_EQ(team.SQL("SELECT locale FROM users WHERE id=?", {team.admin}), "tr");
  EXPECT_EQ(team.SQL("SELECT doc FROM user_prefs WHERE user_id=? AND surface='desktop'", {team.admin}),
            R"({"locale":"tr","x":1})");

  // A desktop document without a locale is left alone.
  ASSERT_EQ(team.Call("PUT", "/api/me/prefs?surface=desktop", R"({"prefs":{"y":2}})").status, 200);
  ASSERT_EQ(team.Call("PUT", "/api/me/prefs", R"({"prefs":{"locale":"en"}})").status, 200);
  EXPECT_EQ(team.SQL("SELECT locale FROM users WHERE id=?", {team.admin}), "en");
  EXPECT_EQ(team.SQL("SELECT doc FROM user_prefs WHERE user_id=? AND surface='desktop'", {team.admin}),
            R"({"y":2})");
}

TEST_F(TextPrefs, FolderViewPreferencesAndTheInstanceDefault) {
  const std::string path = "/api/files/manager/view-prefs";
  EXPECT_EQ(team.Call("GET", path).body, "{\"prefs\":{},\"instance_default\":null}\n");
  EXPECT_EQ(tavmo::testproc::Bare(team.Call("PUT", path, R"({"other":1})").body), tavmo::testproc::Bare("{\"error\":\"prefs must be an object\"}"));
  EXPECT_EQ(team.Call("PUT", path, R"({"prefs":null})").status, 200);
  Answer stored = team.Call("PUT", path, R"({"prefs":{"/docs":{"v":"grid"}}})");
  EXPECT_EQ(stored.body, "{\"ok\":true}\n");
  std::string big = R"({"prefs":{"p":")" + std::string(131072, 'v') + R"("}})";
  EXPECT_EQ(team.Call("PUT", path, big).status, 413);

  ASSERT_EQ(team.SQL("INSERT INTO settings (setting_key, value) VALUES ('ui.default_folder_view', ?) ON CONFLICT(setting_key) DO "
                     "UPDATE SET value=excluded.value",
                     {R"({"v":"grid","hidden":["owner","owner","size"],"extra":true})"}),
            "");
  EXPECT_EQ(team.Call("GET", path).body,
            "{\"prefs\":{\"/docs\":{\"v\":\"grid\"}},\"instance_default\":{\"v\":\"grid\",\"hidden\":[\"owner\","
            "\"size\"]}}\n");
  ASSERT_EQ(team.SQL("UPDATE settings SET value='{\"v\":\"tiles\"}' WHERE setting_key='ui.default_folder_view'"), "");
  EXPECT_EQ(team.Call("GET", path).body, "{\"prefs\":{\"/docs\":{\"v\":\"grid\"}},\"instance_default\":null}\n");
}

}  // namespace
