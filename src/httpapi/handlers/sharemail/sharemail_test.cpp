// Share mails over a small fake of the store, a recording mail service and
// a drawer that counts its drawings: languages drawn once, partial and
// failed answers, the hourly limit, header lines and the template data.
#include "httpapi/handlers/sharemail/sharemail.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "catalogue/db/not_found.h"
#include "catalogue/db/store_unimplemented.h"
#include "lib/http/recorder.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::sharemail {
namespace {

using nlohmann::json;

struct mailStore : db::UnimplementedStore {
  model::Share link;
  model::Node node;
  model::Storage storage;
  std::map<std::string, model::User> accounts;

  base::Result<model::Share> GetShareByToken(const base::Context&, std::string_view token) override {
    if (token != link.Token) return base::Fail(db::ErrNotFound);
    return link;
  }
  base::Result<model::Node> GetNode(const base::Context&, int64_t id) override {
    if (id != node.ID) return base::Fail(db::ErrNotFound);
    return node;
  }
  base::Result<model::Storage> GetStorage(const base::Context&, int64_t id) override {
    if (id != storage.ID) return base::Fail(db::ErrNotFound);
    return storage;
  }
  base::Result<model::User> GetUserByEmail(const base::Context&, std::string_view email) override {
    auto it = accounts.find(std::string(email));
    if (it == accounts.end()) return base::Fail(db::ErrNotFound);
    return it->second;
  }
};

struct recordingMailer : kit::Mailer {
  std::vector<std::pair<std::string, std::string>> sent;  // (to, subject)
  std::set<std::string> failing;
  base::Status Send(const base::Context&, std::string_view to, std::string_view subject, std::string_view,
                    std::string_view) override {
    if (failing.contains(std::string(to))) return base::Fail(base::Error("smtp: 451 try later"));
    sent.emplace_back(to, subject);
    return base::Ok();
  }
};

struct countingDrawer : kit::MailDrawer {
  std::vector<std::string> langs;
  json lastData;
  std::string lastTemplate;
  base::Result<kit::DrawnMail> Draw(const base::Context&, std::string_view tmpl, std::string_view lang, int64_t,
                               const json& data) override {
    langs.emplace_back(lang);
    lastData = data;
    lastTemplate = std::string(tmpl);
    return kit::DrawnMail{"Shared with you: " + data["item"].value("name", "") + "\r\nBcc: evil@x.test", "<p>hi</p>", "hi"};
  }
};

class ShareMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<mailStore>();
    store->storage.ID = 2;
    store->storage.Name = "team";
    store->node.ID = 7;
    store->node.StorageID = 2;
    store->node.Name = "Q3\r\nX-Evil: 1.pdf";
    store->node.Path = "/Q3.pdf";
    store->node.Type = "file";
    store->node.Size = 2400000;
    store->link.ID = 5;
    store->link.NodeID = 7;
    store->link.Token = "m7v4b1";
    store->link.HasPin = true;
    store->link.CreatedBy = 1;
    model::User tr;
    tr.ID = 9;
    tr.Locale = "tr";
    store->accounts["ayse@x.test"] = tr;
    m = std::make_shared<ShareMail>();
    m->Store = store;
    m->Mail = mailer;
    m->Drawer = drawer;
    admin.ID = 1;
    admin.Role = "admin";
  }
  http::ResponseRecorder send(const json& body) {
    auto req = http::NewRequest("POST", "/api/files/permissions/share-mail", body.dump());
    req.SetContext(auth::WithUser(req.Context(), admin));
    return http::Serve([&](http::ResponseWriter& w, http::Request& r) { m->Send(w, r); }, std::move(req));
  }

  std::shared_ptr<mailStore> store;
  std::shared_ptr<recordingMailer> mailer = std::make_shared<recordingMailer>();
  std::shared_ptr<countingDrawer> drawer = std::make_shared<countingDrawer>();
  std::shared_ptr<ShareMail> m;
  model::User admin;
};

TEST_F(ShareMailTest, EachLanguageIsDrawnOnceAndNoHeaderIsAdded) {
  auto rec = send({{"share", "M7V4B1"}, {"email", "One@x.test;one@x.test,\nayse@x.test"}, {"emails", {"two@x.test"}}});
  ASSERT_EQ(rec.code, 200) << rec.body;
  auto j = json::parse(rec.body);
  EXPECT_EQ(j["sent"], (json{"one@x.test", "ayse@x.test", "two@x.test"}));
  EXPECT_EQ(j["failed"], json::array());
  EXPECT_EQ(j["pin_withheld"], true);
  EXPECT_EQ(j["message"], "Email sent to 3 people. The PIN is not in the email - give it to them another way.");
  EXPECT_EQ(drawer->langs, (std::vector<std::string>{"en", "tr"}));
  ASSERT_EQ(mailer->sent.size(), 3u);
  for (const auto& [to, subject] : mailer->sent) {
    EXPECT_EQ(subject.find_first_of("\r\n"), std::string::npos) << subject;
  }
  EXPECT_EQ(drawer->lastTemplate, "mail.share");
  EXPECT_EQ(drawer->lastData["link"]["url"], "/s/m7v4b1");
  EXPECT_EQ(drawer->lastData["link"]["pin"], "");
  EXPECT_EQ(drawer->lastData["link"]["pin_withheld"], true);
  EXPECT_EQ(drawer->lastData["item"]["size"], 2400000);
  EXPECT_EQ(drawer->lastData["item"]["kind"], "file");
}

TEST_F(ShareMailTest, PartialAndFailedSends) {
  mailer->failing = {"b@x.test"};
  auto j = json::parse(send({{"share", "m7v4b1"}, {"email", "a@x.test b@x.test c@x.test"}}).body);
  EXPECT_EQ(j["sent"], (json{"a@x.test", "c@x.test"}));
  EXPECT_EQ(j["failed"], (json{"b@x.test"}));
  EXPECT_TRUE(j.value("message", "").starts_with("2 sent, 1 not sent.")) << j.dump();

  mailer->failing = {"d@x.test"};
  auto none = send({{"share", "m7v4b1"}, {"email", "d@x.test"}});
  EXPECT_EQ(none.code, 503);
  auto n = json::parse(none.body);
  EXPECT_EQ(n["error"], "send_failed");
  EXPECT_EQ(n["failed"], (json{"d@x.test"}));
  EXPECT_EQ(n["message"], "The email could not be sent (a temporary error) - try again.");

  // An app page is never mailed; an ended link says so.
  store->link.PluginID = 3;
  store->link.PageID = "p";
  EXPECT_EQ(send({{"share", "m7v4b1"}, {"email", "a@x.test"}}).code, 409);
  store->link.PluginID = 0;
  store->link.PageID.clear();
  store->link.ExpiresAt = base::Now() - std::chrono::minutes(1);
  auto ended = send({{"share", "m7v4b1"}, {"email", "a@x.test"}});
  EXPECT_EQ(ended.code, 410);
  EXPECT_EQ(json::parse(ended.body)["message"], "This link no longer works - make a new one.");
}

TEST_F(ShareMailTest, AnHourlyLimitOfAHundredRecipients) {
  auto addresses = [](int from, int n) {
    std::string s;
    for (int i = from; i < from + n; i++) s += "r" + std::to_string(i) + "@x.test ";
    return s;
  };
  for (int i = 0; i < 90; i += 18) ASSERT_EQ(send({{"share", "m7v4b1"}, {"email", addresses(i, 18)}}).code, 200);
  auto over = send({{"share", "m7v4b1"}, {"email", addresses(100, 11)}});
  EXPECT_EQ(over.code, 429);
  EXPECT_EQ(json::parse(over.body)["error"], "rate_limited");
  EXPECT_EQ(send({{"share", "m7v4b1"}, {"email", addresses(200, 10)}}).code, 200);
}

TEST(ShareMailData, Recipients) {
  EXPECT_EQ(parseRecipients("A@x.test;b@y.test,\nnope a@x.test", {"C@z.test"}),
            (std::vector<std::string>{"a@x.test", "b@y.test", "c@z.test"}));
}

}  // namespace
}  // namespace tavmo::handlers::sharemail
