// The SMTP mailer against a private SMTP sink (scripts/smtp-private.sh,
// aiosmtpd): verification and sending, refused recipients and messages,
// STARTTLS required of a server without it, STARTTLS and implicit TLS with
// the sink's certificate, AUTH LOGIN when that is all the server offers,
// credentials kept off plain connections, and the reason words of each
// failure.
//
// test-peer: smtp
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "content/mailer/mailer.h"
#include "content/mailer/mailer_testkit.h"
#include "support/smtp_sink.h"
#include "support/tavmo_proc.h"

namespace tavmo {
namespace {

namespace fs = std::filesystem;

// One sink in its own folder, started with the given environment.
class sink : public testproc::SmtpSink {
 public:
  explicit sink(const std::string& env) : SmtpSink(testproc::FreshDir("mailer_sink"), env) {}
  ~sink() {
    Stop();
    fs::remove_all(dir());
  }
  fs::path ca() const { return dir() / "ca.pem"; }
  // The mechanisms of the AUTH attempts it saw, one a line.
  std::string authAttempts() const { return testproc::ReadText(dir() / "mail" / "auth.log"); }
  // The commands of every connection so far, one a line; forgotten by
  // forget().
  std::string dialogue() const { return testproc::ReadText(dir() / "mail" / "dialogue.log"); }
  void forget() const { fs::remove(dir() / "mail" / "dialogue.log"); }
};

std::shared_ptr<mailer::testkit::Settings> settingsFor(const sink& s) {
  auto st = std::make_shared<mailer::testkit::Settings>();
  st->values = {{"smtp.host", "127.0.0.1"}, {"smtp.port", s.port()}, {"smtp.from", "Tavmo <noreply@files.example>"}};
  return st;
}

TEST(MailerSink, VerifySendAndRefusals) {
  sink s("");
  if (!s.skip().empty()) GTEST_SKIP() << s.skip();
  auto st = settingsFor(s);
  mailer::Service m(st, {});
  base::Context ctx = base::Background();
  ASSERT_TRUE(m.Verify(ctx)) << "verification against the sink";
  EXPECT_TRUE(m.Ready(ctx));
  EXPECT_FALSE(st->values["smtp.verified_at"].empty());

  ASSERT_TRUE(m.SendMessage(mailer::WithLanguage(ctx, "tr"), "ana@x.test",
                            mailer::Message{"Paylaşıldı", "bir\niki", "<p>bir</p>"}));
  std::string eml = s.message(1);
  EXPECT_NE(eml.find("\r\nSubject: =?utf-8?b?"), std::string::npos) << eml;
  EXPECT_NE(eml.find("\r\nContent-Language: tr\r\n"), std::string::npos) << eml;
  EXPECT_NE(eml.find("bir\r\niki"), std::string::npos) << eml;

  auto refused = m.Send(ctx, "reject-me@x.test", "s", "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(mailer::Reason(refused.error()), "recipient") << refused.error().message();
  auto data = m.Send(ctx, "data554@x.test", "s", "t");
  ASSERT_FALSE(data);
  EXPECT_EQ(mailer::Reason(data.error()), "rejected") << data.error().message();
  auto injected = m.Send(ctx, "ana@x.test\r\nRCPT TO:<evil@x.test>", "s", "t");
  EXPECT_FALSE(injected);
  EXPECT_TRUE(s.message(2).empty());

  // STARTTLS demanded of a server without it; then a host that is not there.
  st->values["smtp.tls"] = "starttls";
  auto noTLS = m.Verify(ctx);
  ASSERT_FALSE(noTLS);
  EXPECT_EQ(mailer::Reason(noTLS.error()), "starttls") << noTLS.error().message();
  EXPECT_FALSE(m.Verified());
  EXPECT_TRUE(st->values["smtp.verified_at"].empty());
  EXPECT_TRUE(base::Is(m.Send(ctx, "ana@x.test", "s", "t").error(), mailer::ErrNotVerified));
  // Implicit TLS against a plain server fails at connecting.
  st->values["smtp.tls"] = "tls";
  auto implicitTLS = m.Verify(ctx);
  ASSERT_FALSE(implicitTLS);
  EXPECT_EQ(mailer::Reason(implicitTLS.error()), "tls")
      << implicitTLS.error().message();
  st->values["smtp.tls"] = "";
  st->values["smtp.host"] = "no-such-host.invalid";
  EXPECT_EQ(mailer::Reason(m.Verify(ctx).error()), "host");
}

TEST(MailerSink, LoginWhenThatIsAllTheServerOffers) {
  sink s("SMTP_SINK_AUTH=robot:s3cret SMTP_SINK_MECHS=LOGIN");
  if (!s.skip().empty()) GTEST_SKIP() << s.skip();
  auto st = settingsFor(s);
  auto box = secretbox::Box::New("mailer sink key");
  ASSERT_TRUE(box);
  st->values["smtp.username"] = "robot";
  st->values["smtp.password"] = *box->Seal("s3cret");
  mailer::Service m(st, *box);
  base::Context ctx = base::Background();
  auto ok = m.Verify(ctx);
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_TRUE(m.Send(ctx, "ana@x.test", "hello", "text"));
  EXPECT_FALSE(s.message(1).empty());

  st->values["smtp.password"] = "wrong";
  auto bad = m.Verify(ctx);
  ASSERT_FALSE(bad);
  EXPECT_EQ(mailer::Reason(bad.error()), "auth") << bad.error().message();
}

TEST(MailerSink, CredentialsNeverCrossAPlainConnectionToAnotherHost) {
  sink s("SMTP_SINK_HOST=127.0.0.2 SMTP_SINK_AUTH=robot:s3cret");
  if (!s.skip().empty()) GTEST_SKIP() << s.skip();
  auto st = settingsFor(s);
  st->values["smtp.host"] = "127.0.0.2";
  st->values["smtp.username"] = "robot";
  st->values["smtp.password"] = "s3cret";
  mailer::Service m(st, {});
  auto refused = m.Verify(base::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(mailer::Reason(refused.error()), "auth") << refused.error().message();
  // A mode that never uses TLS keeps them off the network as well.
  st->values["smtp.tls"] = "none";
  auto plain = m.Verify(base::Background());
  ASSERT_FALSE(plain);
  EXPECT_EQ(mailer::Reason(plain.error()), "auth") << plain.error().message();
  EXPECT_EQ(s.authAttempts(), "");
  EXPECT_EQ(s.dialogue().find("AUTH"), std::string::npos) << s.dialogue();
}

TEST(MailerSink, STARTTLSAndImplicitTLSWithTheSinksCertificate) {
  for (const char* mode : {"starttls", "implicit"}) {
    sink s(std::string("SMTP_SINK_AUTH=robot:s3cret SMTP_SINK_TLS=") + mode);
    if (!s.skip().empty()) GTEST_SKIP() << s.skip();
    auto st = settingsFor(s);
    st->values["smtp.tls"] = std::string(mode) == "implicit" ? "tls" : "starttls";
    st->values["smtp.username"] = "robot";
    st->values["smtp.password"] = "s3cret";
    st->values["smtp.host"] = "localhost";
    mailer::Service m(st, {});
    base::Context ctx = base::Background();
    // Unknown to the system's roots: refused as a TLS failure.
    ::unsetenv("SSL_CERT_FILE");
    auto untrusted = m.Verify(ctx);
    ASSERT_FALSE(untrusted) << mode;
    EXPECT_EQ(mailer::Reason(untrusted.error()), "tls") << mode << ": " << untrusted.error().message();
    ::setenv("SSL_CERT_FILE", s.ca().c_str(), 1);
    auto ok = m.Verify(ctx);
    EXPECT_TRUE(ok) << mode << ": " << (ok ? "" : ok.error().message());
    EXPECT_TRUE(m.Send(ctx, "ana@x.test", "over TLS", "text")) << mode;
    EXPECT_FALSE(s.message(1).empty()) << mode;
    ::unsetenv("SSL_CERT_FILE");
  }
}

TEST(MailerSink, TheMechanismOrderFollowsTheServersListAndA504TriesTheOtherOnAFreshConnection) {
  struct Case {
    const char* name;
    const char* env;
    const char* verify;  // the dialogue of one verification
  };
  const std::vector<Case> cases = {
      {"PLAIN and LOGIN offered: PLAIN first", "", "EHLO\nAUTH PLAIN\nNOOP\n"},
      {"only LOGIN offered: LOGIN first", "SMTP_SINK_MECHS=LOGIN", "EHLO\nAUTH LOGIN\nNOOP\n"},
      {"PLAIN answered with 504: LOGIN on a second connection", "SMTP_SINK_REFUSE=PLAIN",
       "EHLO\nAUTH PLAIN 504\nEHLO\nAUTH LOGIN\nNOOP\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink s(std::string("SMTP_SINK_AUTH=robot:s3cret ") + c.env);
    if (!s.skip().empty()) GTEST_SKIP() << s.skip();
    auto st = settingsFor(s);
    st->values["smtp.username"] = "robot";
    st->values["smtp.password"] = "s3cret";
    mailer::Service m(st, {});
    base::Context ctx = base::Background();
    auto ok = m.Verify(ctx);
    ASSERT_TRUE(ok) << ok.error().message();
    // A verification ends after NOOP, without QUIT.
    EXPECT_EQ(s.dialogue(), c.verify);
    s.forget();
    ASSERT_TRUE(m.Send(ctx, "ana@x.test", "hello", "text"));
    std::string sent = s.dialogue();
    EXPECT_TRUE(sent.ends_with("MAIL\nQUIT\n")) << sent;
    EXPECT_EQ(sent.find("NOOP"), std::string::npos) << sent;
    EXPECT_FALSE(s.message(1).empty());
  }
}

TEST(MailerSink, LoginAnswersTwoQuestionsOnly) {
  sink s("SMTP_SINK_AUTH=robot:s3cret SMTP_SINK_MECHS=LOGIN SMTP_SINK_LOGIN_ASKS=3");
  if (!s.skip().empty()) GTEST_SKIP() << s.skip();
  auto st = settingsFor(s);
  st->values["smtp.username"] = "robot";
  st->values["smtp.password"] = "s3cret";
  mailer::Service m(st, {});
  auto asked = m.Verify(base::Background());
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().message(), "smtp auth: LOGIN asked for more than a username and a password");
  EXPECT_EQ(mailer::Reason(asked.error()), "auth");
}

TEST(MailerSink, WrongCredentialsAreNotTriedWithTheOtherMechanism) {
  sink s("SMTP_SINK_AUTH=robot:s3cret");
  if (!s.skip().empty()) GTEST_SKIP() << s.skip();
  auto st = settingsFor(s);
  st->values["smtp.username"] = "robot";
  st->values["smtp.password"] = "wrong";
  mailer::Service m(st, {});
  auto bad = m.Verify(base::Background());
  ASSERT_FALSE(bad);
  EXPECT_EQ(mailer::Reason(bad.error()), "auth") << bad.error().message();
  EXPECT_EQ(s.dialogue(), "EHLO\nAUTH PLAIN\n");
}

// A server that takes the connection and never greets: the exchange ends
// 30 seconds after the connection was made, not at the 10 seconds that
// bound connecting.
TEST(MailerLimits, AServerThatNeverGreetsIsLeftAfterThirtySeconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto st = std::make_shared<mailer::testkit::Settings>();
  st->values = {{"smtp.host", "127.0.0.1"}, {"smtp.port", std::to_string(ntohs(a.sin_port))}, {"smtp.from", "a@x.test"}};
  mailer::Service m(st, {});
  auto started = std::chrono::steady_clock::now();
  auto silent = m.Verify(base::Background());
  auto took = std::chrono::steady_clock::now() - started;
  ::close(fd);
  ASSERT_FALSE(silent);
  EXPECT_EQ(mailer::Reason(silent.error()), "connect") << silent.error().message();
  EXPECT_GE(took, std::chrono::seconds(28));
  EXPECT_LE(took, std::chrono::seconds(40));
}

}  // namespace
}  // namespace tavmo
