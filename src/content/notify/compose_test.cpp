#include "content/notify/compose.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "edge/srvtext/srvtext.h"

namespace tavmo::notify {
namespace {

model::Notification StoredRow(std::string event, nlohmann::json meta, std::string title = "", std::string body = "") {
  model::Notification n;
  n.Event = std::move(event);
  n.Title = std::move(title);
  n.Body = std::move(body);
  n.MetaJSON = meta.dump();
  n.HydrateTarget();
  return n;
}

const std::string kLocked = "\xF0\x9F\x94\x92 Encrypted item";  // the English locked word

TEST(Composer, RowsAreToldInTheReadersLanguage) {
  nlohmann::json node = {{"storage_id", 1}, {"path", "/docs/a.txt"}, {"name", "a.txt"}};
  struct {
    const char* name;
    const char* lang;
    const char* event;
    nlohmann::json meta;
    const char* title;
    const char* body;
  } cases[] = {
      {"comment in English", "en", "comment.added", {{"node", node}, {"body", "nice\n  work"}}, "New comment on a.txt",
       "nice work"},
      {"comment in Turkish", "tr", "comment.added", {{"node", node}, {"body", "güzel"}}, "a.txt için yeni yorum", "güzel"},
      {"a regional tag falls to its language", "tr-TR", "file.uploaded", {{"node", node}}, "a.txt yüklendi",
       "/docs/a.txt"},
      {"an unoffered tag falls to English", "xx", "file.uploaded", {{"node", node}}, "a.txt was uploaded", "/docs/a.txt"},
      {"one drop is singular", "en", "drop.received", {{"count", 1}, {"uploader", " Ada "}, {"folder", "In"}},
       "1 file was dropped", "Ada → In"},
      {"a count as text is no count", "en", "drop.received", {{"count", "1"}, {"folder", "In"}}, "files were dropped",
       "Someone → In"},
      {"a move without its destination", "en", "file.moved", {{"node", node}, {"from", "/old/a.txt"}},
       "a.txt was moved", "/old/a.txt → /docs/a.txt"},
      {"an arrow with empty sides goes", "en", "file.moved", {{"open_with", false}, {"node", {{"name", "x"}, {"path", ""}}}},
       "x was moved", ""},
      {"an infection without signature", "en", "file.infected", {{"node", node}}, "a.txt holds a virus", "/docs/a.txt"},
      {"a right-to-left override is shown", "en", "file.uploaded",
       {{"node", {{"path", "/a\u202Etxt.exe"}, {"name", "a\u202Etxt.exe"}}}}, "a\uFFFDtxt.exe was uploaded",
       "/a\uFFFDtxt.exe"},
      {"no phrase and no texts", "en", "disk_full", nlohmann::json::object(), "disk_full", ""},
      {"no phrase but a title", "en", "quota_full", nlohmann::json::object(), "Quota full", "98%"},
      {"a counted extraction", "en", "archive.extracted", {{"count", 2.0}, {"path", "/out"}}, "An archive was extracted",
       "2 items extracted into /out"},
  };
  for (const auto& c : cases) {
    std::string title = std::string_view(c.event) == "quota_full" ? "Quota full" : "";
    std::string body = std::string_view(c.event) == "quota_full" ? "98%" : "";
    model::Notification row = StoredRow(c.event, c.meta, title, body);
    Said s = Say(c.lang, &row);
    EXPECT_EQ(s.Title, c.title) << c.name;
    EXPECT_EQ(s.Body, c.body) << c.name;
    if (s.Body.empty()) {
      EXPECT_TRUE(s.Lines.empty()) << c.name;
    } else {
      EXPECT_EQ(s.Lines, std::vector<std::string>{s.Body}) << c.name;
    }
    EXPECT_FALSE(s.E2E) << c.name;
  }
  EXPECT_EQ(Say("en", nullptr).Title, "");
}

TEST(Composer, NoticesCarryTheirOwnTextsPerLanguage) {
  nlohmann::json meta = {{"title_en", "Scan done"}, {"body_en", "All clean"}, {"title_tr", " Tarama bitti "},
                         {"node", {{"path", "/a"}, {"name", "a"}}}};
  model::Notification row = StoredRow("file.uploaded", meta);
  EXPECT_EQ(Say("en", &row).Title, "Scan done");
  Said tr = Say("tr", &row);
  EXPECT_EQ(tr.Title, "Tarama bitti");
  EXPECT_EQ(tr.Body, "All clean");  // no Turkish body: the English one
}

TEST(Composer, ValuesAreIsolatedForRightToLeftReaders) {
  srvtext::SetPacks(std::make_shared<srvtext::StaticPacks>(std::map<std::string, std::map<std::string, std::string>>{
      {"ar", {{"server.notify.comment.added.title", "تعليق جديد على {name}"}}}}));
  model::Notification row = StoredRow("comment.added", {{"node", {{"path", "/a.txt"}, {"name", "a.txt"}}}, {"body", "hi"}});
  Said ar = Say("ar", &row);
  Said en = Say("en", &row);
  srvtext::SetPacks(nullptr);
  EXPECT_EQ(ar.Title, "تعليق جديد على \u2068a.txt\u2069");
  EXPECT_EQ(ar.Body, "\u2068hi\u2069");
  EXPECT_EQ(en.Title.find("\u2068"), std::string::npos);
}

TEST(Composer, NamesInsideEncryptedFoldersAreHidden) {
  const std::string seg = "AbCdEfGhIjKlMnOpQrStUvWx";  // 24 base64url characters
  nlohmann::json meta = {{"e2e_root", "main://Team/Secret"},
                         {"node", {{"storage_id", 1}, {"path", "/Team/Secret/" + seg + "/plain.txt"}, {"name", "plain.txt"}}},
                         {"target", {{"kind", "file"}, {"storage", "main"}, {"path", "Team/Secret/" + seg + "/plain.txt"}}}};
  model::Notification row = StoredRow("file.uploaded", meta);
  Said s = Say("en", &row);
  EXPECT_EQ(s.Title, "plain.txt was uploaded");
  const std::string hidden = "/Team/Secret/\u2026/" + kLocked;
  EXPECT_EQ(s.Body, hidden);
  ASSERT_TRUE(s.E2E);
  ASSERT_TRUE(s.E2E->Names);
  ASSERT_EQ(s.E2E->Names->size(), 1u);
  const auto& name = s.E2E->Names->front();
  EXPECT_EQ(name.Wire, "main://Team/Secret/" + seg + "/plain.txt");
  EXPECT_EQ(name.Root, "main://Team/Secret");
  EXPECT_EQ(name.Part, "path");
  EXPECT_EQ(name.Locked, "Team/Secret/\u2026/" + kLocked);
  ASSERT_TRUE(s.E2E->Body);
  ASSERT_EQ(s.E2E->Body->size(), 2u);
  EXPECT_EQ((*s.E2E->Body)[0].Text, "/");
  EXPECT_EQ((*s.E2E->Body)[1].Name, 0);
  ASSERT_TRUE(s.E2E->Title);
  EXPECT_EQ(s.E2E->Title->size(), 1u);  // the plain title

  // An encrypted name is hidden as a name; a path once even when title and
  // body both use it.
  nlohmann::json own = meta;
  own["node"]["path"] = "/Team/Secret/" + seg;
  own["node"]["name"] = seg;
  model::Notification folder = StoredRow("file.moved", own);
  Said moved = Say("en", &folder);
  EXPECT_EQ(moved.Title, kLocked + " was moved");
  ASSERT_TRUE(moved.E2E);
  EXPECT_EQ(moved.E2E->Names->size(), 2u);  // the name and the path

  // Directly below the root, one plain segment: nothing to hide.
  nlohmann::json direct = meta;
  direct["node"]["path"] = "/Team/Secret/plain.txt";
  model::Notification below = StoredRow("file.uploaded", direct);
  Said plain = Say("en", &below);
  EXPECT_EQ(plain.Body, "/Team/Secret/plain.txt");
  EXPECT_FALSE(plain.E2E);
}

TEST(Composer, DigestsListTheirGroupsOrTellTheirOnlyItem) {
  nlohmann::json item = {{"event", "comment.added"}, {"meta", {{"node", {{"path", "/a.txt"}, {"name", "a.txt"}}}, {"body", "hi"}}}};
  model::Notification single = StoredRow("notification.digest", {{"count", 1}, {"item", item}});
  model::Notification alone = StoredRow("comment.added", item["meta"]);
  EXPECT_EQ(Say("en", &single).Title, Say("en", &alone).Title);
  EXPECT_EQ(Say("en", &single).Body, "hi");

  nlohmann::json groups = nlohmann::json::array();
  for (int i = 0; i < 20; ++i)
    groups.push_back({{"name", "f" + std::to_string(i)}, {"parts", {{{"key", "file_uploaded"}, {"count", 2}}}}});
  groups.push_back({{"name", "empty"}, {"parts", nlohmann::json::array()}});
  groups.push_back({{"encrypted", true}, {"parts", {{{"key", "comment_added"}, {"count", 1}}}}});
  model::Notification many = StoredRow(
      "notification.digest",
      {{"count", 45}, {"groups", groups}, {"more_folders", 5}, {"other_parts", {{{"key", "nonsense"}, {"count", 3}}}}});
  Said s = Say("en", &many);
  EXPECT_EQ(s.Title, "45 new notifications");
  ASSERT_EQ(s.Lines.size(), 23u);
  EXPECT_EQ(s.Lines[0], "f0: 2 files added");
  EXPECT_EQ(s.Lines[20], kLocked + ": 1 comment");
  EXPECT_EQ(s.Lines[21], "5 more folders");
  EXPECT_EQ(s.Lines[22], "3 other notifications");
  EXPECT_EQ(s.Body.substr(0, 36), "f0: 2 files added; f1: 2 files added");
}

TEST(Composer, MessagesCarryKeysCountsAndTheValuesTheirTextsUse) {
  Event e;
  e.Event = "drop.received";
  e.Meta = {{"count", 3}, {"folder", "In"}, {"uploader", ""}};
  auto m = MessageOf("tr", e);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Lang, "tr");
  ASSERT_TRUE(m->Title && m->Body);
  EXPECT_EQ(m->Title->Key, "server.notify.drop.received.title");
  EXPECT_EQ(m->Title->Count, 3);
  EXPECT_EQ(m->Title->Vars, (std::map<std::string, std::string>{{"count", "3"}}));
  EXPECT_EQ(m->Body->Key, "server.notify.drop.received.body");
  EXPECT_EQ(m->Body->Vars, (std::map<std::string, std::string>{{"folder", "In"}, {"uploader", "Biri"}}));

  e.Event = "disk_full";
  EXPECT_FALSE(MessageOf("en", e));
  e.Event = "notification.digest";
  e.Meta = {{"count", 4}};
  auto d = MessageOf("en", e);
  ASSERT_TRUE(d && d->Title);
  EXPECT_EQ(d->Title->Key, "server.notify.notification.digest.title");
  EXPECT_EQ(d->Title->Count, 4);
  EXPECT_FALSE(d->Body);
}

TEST(Composer, WhichTargetsOpen) {
  auto t = [](std::string kind, std::string storage, std::string id) {
    model::NotificationTarget x;
    x.Kind = std::move(kind);
    x.Storage = std::move(storage);
    x.ID = std::move(id);
    return std::optional<model::NotificationTarget>(x);
  };
  auto app = t("app", "", "");
  app->Open = model::NotificationOpen{"notes", "", "board", ""};
  auto viewless = app;
  viewless->Open->View = " ";
  struct {
    std::optional<model::NotificationTarget> target;
    bool opens;
  } cases[] = {
      {t("file", "main", ""), true}, {t("file", " ", ""), false}, {t("dir", "main", ""), true}, {t("share", "", "tok"), true},
      {t("share", "", ""), false},   {t("trash", "", ""), true},  {app, true},                  {viewless, false},
      {t("none", "main", "x"), false}, {std::nullopt, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Opens(cases[i].target), cases[i].opens) << i;
}

TEST(Composer, WebhookReasonsTellSkipsInWords) {
  model::Notification row;
  struct {
    const char* status;
    const char* error;
    const char* want;
  } cases[] = {
      {"failed", "hook: HTTP 500", "hook: HTTP 500"},
      {"skipped", "no_destination", "No webhook is set up for this event."},
      {"skipped", "service stopped before delivery", "The server was shutting down before this was sent."},
      {"skipped", "no webhook target names notification.digest", "A digest goes only to a webhook that names notification.digest, and none does."},
      {"skipped", "garbage", "No webhook is set up for this event."},
      {"sent", "", ""},
      {"pending", "", ""},
  };
  for (const auto& c : cases) {
    row.WebhookStatus = c.status;
    row.WebhookError = c.error;
    EXPECT_EQ(WebhookReason("en", row), c.want) << c.status << " " << c.error;
  }
  row.WebhookStatus = "skipped";
  row.WebhookError = "sibling";
  EXPECT_EQ(WebhookReason("tr", row), "Webhooklar bu olayı onun başka bir satırıyla aldı.");
}

TEST(Composer, BellRowsAreToldInPlace) {
  std::vector<model::Notification> rows = {
      StoredRow("comment.added", {{"node", {{"path", "/a.txt"}, {"name", "a.txt"}}},
                                  {"target", {{"kind", "file"}, {"storage", "main"}, {"path", "a.txt"}}},
                                  {"body", "<b>&"}}),
      StoredRow("admin_test", nlohmann::json::object()),
  };
  rows[1].WebhookStatus = "skipped";
  rows[1].WebhookError = "no_destination";
  SayRows("tr", rows);
  EXPECT_EQ(rows[0].Title, "a.txt için yeni yorum");
  EXPECT_EQ(rows[0].Body, "<b>&");
  EXPECT_EQ(rows[0].Opens, true);
  EXPECT_EQ(rows[1].Title, "Deneme bildirimi");
  EXPECT_EQ(rows[1].Opens, false);
  EXPECT_EQ(rows[1].WebhookReason, "Bu olay için ayarlanmış bir webhook yok.");
}

TEST(Composer, APersonsLanguageIsTheirLocaleWhenOffered) {
  model::User u;
  u.Locale = "tr";
  EXPECT_EQ(PersonLang(&u), "tr");
  u.Locale = "de";
  EXPECT_EQ(PersonLang(&u), "en");
  EXPECT_EQ(PersonLang(nullptr), "en");
}

}  // namespace
}  // namespace tavmo::notify
