// Notification mail and digests through the real executable and a private
// SMTP sink (scripts/smtp-private.sh): an upload through a file request is
// mailed to the link's owner at once while its event is urgent, and held
// for one digest mail after the window once the owner holds it; the
// start-up verification of the SMTP settings against a server without the
// STARTTLS it is asked for, and against one that refuses AUTH PLAIN.
//
// test-peer: smtp
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fm_server.h"
#include "support/send_json.h"
#include "support/smtp_sink.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;
using tavmo::testproc::Answer;
using tavmo::testproc::FmServer;

// A sink in its own folder, started with the given environment.
class digestSink : public tavmo::testproc::SmtpSink {
 public:
  explicit digestSink(const std::string& env) : SmtpSink(tavmo::testproc::FreshDir("digest_sink"), env) {}
  ~digestSink() {
    Stop();
    fs::remove_all(dir());
  }
  std::vector<std::string> env() const {
    return {"TAVMO_SMTP_HOST=127.0.0.1", "TAVMO_SMTP_PORT=" + port(), "TAVMO_SMTP_FROM=Tavmo <noreply@digest.test>"};
  }
  // The messages taken so far, in order.
  std::vector<std::string> mails() const {
    std::vector<std::string> out;
    for (int n = 1; fs::exists(mail(n, ".env")); ++n) out.push_back(message(n));
    return out;
  }
  std::string dialogue() const { return tavmo::testproc::ReadText(dir() / "mail" / "dialogue.log"); }
};

std::string headerOf(const std::string& eml, const std::string& name) {
  size_t at = eml.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return eml.substr(at, eml.find("\r\n", at) - at);
}

bool waitFor(std::chrono::seconds limit, const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

class NotifyDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_unique<digestSink>("");
    if (!sink_->skip().empty()) GTEST_SKIP() << sink_->skip();
    srv_ = std::make_unique<FmServer>("notify_digest");
    srv_->Write("files/inbox/readme.txt", "drop files here");
    std::vector<std::string> env = sink_->env();
    env.push_back("TAVMO_NOTIFY_ENABLED=1");
    env.push_back("TAVMO_ADMIN_EMAIL=owner@digest.test");
    srv_->Start({}, env);
    admin_ = srv_->SignIn("owner@digest.test");
    ASSERT_TRUE(waitFor(10s, [&] {
      return !srv_->SQL("SELECT value FROM settings WHERE setting_key='smtp.verified_at'").empty();
    })) << srv_->log();
  }
  std::string dropLink() {
    auto listing = srv_->List(admin_, "Files://");
    EXPECT_TRUE(listing.contains("inbox")) << srv_->log();
    if (!listing.contains("inbox")) return "";
    Answer made = srv_->PostJSON("/api/files/share", admin_, {{"node_id", listing["inbox"]["id"]}, {"kind", "drop"}});
    EXPECT_EQ(made.status, 200) << made.body;
    auto j = json::parse(made.body, nullptr, false);
    return j.is_object() && j.contains("token") ? j["token"].get<std::string>() : "";
  }
  void upload(const std::string& token, const std::string& name) {
    std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"uploader_name\"\r\n\r\nAna\r\n"
                       "--b0undary\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" +
                       name + "\"\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b0undary--\r\n";
    Answer a = tavmo::testproc::Send(srv_->port(), "POST", "/d/" + token,
                                     "Content-Type: multipart/form-data; boundary=b0undary\r\n", body);
    ASSERT_EQ(a.status, 200) << a.body;
  }
  std::string rows(const std::string& event) {
    return srv_->SQL("SELECT count(*) FROM notifications WHERE event=?", {event});
  }

  std::unique_ptr<digestSink> sink_;
  std::unique_ptr<FmServer> srv_;
  std::string admin_;
};

TEST_F(NotifyDigest, AnUrgentUploadIsMailedAtOnceAndAHeldOneInOneDigestAfterTheWindow) {
  std::string token = dropLink();
  ASSERT_FALSE(token.empty());

  // Urgent by default: the owner's mail comes at once, no digest is made
  // (a held upload waits a window of a minute and comes as a digest; on a
  // busy machine "at once" can take seconds, so the mail's own kind tells).
  upload(token, "first.txt");
  ASSERT_TRUE(waitFor(30s, [&] { return sink_->mails().size() == 1; })) << srv_->log();
  std::string first = sink_->mails()[0];
  EXPECT_NE(first.find("\r\nTo: owner@digest.test\r\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("in the last minute:"), std::string::npos) << first;
  EXPECT_EQ(rows("drop.received"), "1");
  EXPECT_EQ(rows("notification.digest"), "0");

  // The owner holds file requests for the digest.
  Answer saved = tavmo::testproc::SendJSON(srv_->port(), "PATCH", "/api/notifications/settings", admin_,
                                           {{"in_app_enabled", true}, {"urgent_overrides", {{"drop.received", false}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  upload(token, "second.txt");
  ASSERT_TRUE(waitFor(30s, [&] { return rows("drop.received") == "2"; }));
  // Stored and held: not mailed, not counted as unread (the link's own
  // share.created row and the first upload are).
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(sink_->mails().size(), 1u);
  Answer unread = srv_->Get("/api/notifications/unread-count", admin_);
  EXPECT_EQ(json::parse(unread.body, nullptr, false).value("count", -1), 2)
      << unread.body << srv_->SQL("SELECT group_concat(id || ' ' || event || ' ' || coalesce(user_id, '-') || ' ' || coalesce(read_at,'unread'), '; ') FROM notifications")
      << srv_->SQL("SELECT through_id || ' ' || coalesce(due_at, '-') FROM notify_digest_state");

  // After the window of one minute the loop mails one digest.
  ASSERT_TRUE(waitFor(90s, [&] { return sink_->mails().size() >= 2; })) << srv_->log();
  std::this_thread::sleep_for(1s);
  auto mails = sink_->mails();
  ASSERT_EQ(mails.size(), 2u);
  const std::string& digest = mails[1];
  EXPECT_NE(digest.find("\r\nTo: owner@digest.test\r\n"), std::string::npos) << digest;
  EXPECT_FALSE(headerOf(digest, "Subject").empty()) << digest;
  EXPECT_NE(digest.find("in the last minute:"), std::string::npos) << digest;
  EXPECT_EQ(srv_->SQL("SELECT event FROM notifications ORDER BY id DESC LIMIT 1"), "notification.digest");
  EXPECT_EQ(rows("notification.digest"), "1");
  // The held row is read now; the digest is what is unread.
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM notifications WHERE event='drop.received' AND read_at IS NULL"), "1");
}

// The SMTP settings as the server proves them at start.
TEST(NotifyDigestSMTP, StartTLSDemandedOfAServerWithoutItLeavesMailUnverified) {
  digestSink sink("");
  if (!sink.skip().empty()) GTEST_SKIP() << sink.skip();
  FmServer srv("notify_starttls");
  srv.Write("files/a.txt", "a");
  std::vector<std::string> env = sink.env();
  env.push_back("TAVMO_SMTP_TLS=starttls");
  env.push_back("TAVMO_NOTIFY_ENABLED=1");
  srv.Start({}, env);
  ASSERT_TRUE(waitFor(10s, [&] { return srv.log().find("reason=starttls") != std::string::npos; })) << srv.log();
  EXPECT_EQ(srv.SQL("SELECT value FROM settings WHERE setting_key='smtp.verified_at'"), "");
  // A share mail is refused as not verified, and nothing reaches the sink.
  std::string admin = srv.SignIn("admin");
  ASSERT_TRUE(srv.List(admin, "Files://").contains("a.txt"));
  Answer made = srv.PostJSON("/api/files/share", admin, {{"path", "Files://a.txt"}});
  ASSERT_EQ(made.status, 200) << made.body;
  std::string token = json::parse(made.body)["token"];
  Answer mailed = srv.PostJSON("/api/files/permissions/share-mail", admin, {{"share", token}, {"email", "ana@x.test"}});
  EXPECT_NE(mailed.status, 200) << mailed.body;
  EXPECT_TRUE(sink.mails().empty());
}

TEST(NotifyDigestSMTP, AServerThatRefusesAuthPlainIsSignedInWithLoginOnASecondConnection) {
  digestSink sink("SMTP_SINK_AUTH=robot:s3cret SMTP_SINK_REFUSE=PLAIN");
  if (!sink.skip().empty()) GTEST_SKIP() << sink.skip();
  FmServer srv("notify_login");
  std::vector<std::string> env = sink.env();
  env.push_back("TAVMO_SMTP_USERNAME=robot");
  env.push_back("TAVMO_SMTP_PASSWORD=s3cret");
  srv.Start({}, env);
  ASSERT_TRUE(waitFor(10s, [&] {
    return !srv.SQL("SELECT value FROM settings WHERE setting_key='smtp.verified_at'").empty();
  })) << srv.log() << sink.dialogue();
  // Each verification (the server starts twice here) is the same two
  // connections: PLAIN refused, then LOGIN, NOOP and no QUIT.
  std::string once = "EHLO\nAUTH PLAIN 504\nEHLO\nAUTH LOGIN\nNOOP\n";
  // A verification may still be between its two connections when the row
  // is read: the dialogue is judged once the last one has ended.
  std::string all;
  ASSERT_TRUE(waitFor(10s, [&] {
    all = sink.dialogue();
    return all.ends_with("NOOP\n");
  })) << sink.dialogue();
  for (size_t at = 0; at < all.size(); at += once.size()) EXPECT_EQ(all.substr(at, once.size()), once) << all;
}

}  // namespace
