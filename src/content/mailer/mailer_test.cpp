#include "content/mailer/mailer.h"
#include "content/mailer/mailer_testkit.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tavmo::mailer {
namespace {

TEST(Mailer, ComposedMessages) {
  base::Time t = base::FromUnixSeconds(1136214245);  // Mon, 02 Jan 2006 15:04:05 UTC
  std::string text = composeMessage("Tavmo <noreply@files.example>", "ana@x.test",
                                    Message{"Q3\r\nBcc: evil@x.test", "line one\nline two\r\nend", " \n"}, "pt-BR", t);
  EXPECT_EQ(text.find("From: Tavmo <noreply@files.example>\r\nTo: ana@x.test\r\nSubject: Q3 Bcc: evil@x.test\r\n"
                      "Date: Mon, 02 Jan 2006 15:04:05 +0000\r\nMessage-ID: <"),
            0u)
      << text;
  EXPECT_NE(text.find("@files.example>\r\nMIME-Version: 1.0\r\nContent-Language: pt-BR\r\n"
                      "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                      "line one\r\nline two\r\nend"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("multipart"), std::string::npos);
  EXPECT_EQ(text.find("\r\r"), std::string::npos);

  std::string both = composeMessage("a@b.example", "c@d.example", Message{"Hi", "text", "<p>x</p>\n"}, "en_US", t);
  EXPECT_EQ(both.find("Content-Language"), std::string::npos);
  size_t b = both.find("boundary=\"tavmo-");
  ASSERT_NE(b, std::string::npos);
  std::string boundary = both.substr(b + 10, 6 + 24);
  EXPECT_TRUE(both.ends_with("\r\n--" + boundary + "--\r\n")) << both;
  size_t plain = both.find("--" + boundary + "\r\nContent-Type: text/plain");
  size_t html = both.find("\r\n--" + boundary + "\r\nContent-Type: text/html");
  ASSERT_NE(plain, std::string::npos);
  ASSERT_NE(html, std::string::npos);
  EXPECT_LT(plain, html);
  EXPECT_NE(both.find("<p>x</p>\r\n"), std::string::npos);
}

TEST(Mailer, HeaderPieces) {
  EXPECT_EQ(headerText("a\r\n\r\nb\nc"), "a b c");
  std::string enc = headerText("Größe der Datei " + std::string(60, 'x'));
  EXPECT_TRUE(enc.starts_with("=?utf-8?b?")) << enc;
  for (const std::string& word : base::Split(enc, " ")) {
    EXPECT_LE(word.size(), 75u) << word;
    EXPECT_TRUE(word.starts_with("=?utf-8?b?") && word.ends_with("?=")) << word;
  }
  EXPECT_TRUE(messageID("Tavmo Files <noreply@files.example>").ends_with("@files.example>"));
  EXPECT_TRUE(messageID("noreply").ends_with("@tavmo.localhost>"));
  EXPECT_TRUE(messageID("noreply@").ends_with("@tavmo.localhost>"));
  EXPECT_EQ(messageID("a@b.example").size(), 1 + 32 + 1 + 9 + 1);
  EXPECT_EQ(headerLang(" pt-BR "), "pt-BR");
  EXPECT_EQ(headerLang("en_US"), "");
  EXPECT_EQ(headerLang(std::string(36, 'a')), "");
  EXPECT_EQ(headerLang(std::string(35, 'a')), std::string(35, 'a'));
  EXPECT_EQ(crlf("a\nb\r\nc\rd"), "a\r\nb\r\nc\rd");
  std::string qp = writeQP(std::string(100, 'a') + "=é \r\nnext ");
  EXPECT_NE(qp.find("=\r\n"), std::string::npos);
  EXPECT_NE(qp.find("=3D=C3=A9=20\r\nnext=20"), std::string::npos) << qp;
  for (const std::string& line : base::Split(qp, "\r\n")) EXPECT_LE(line.size(), 76u);
}

TEST(Mailer, SettingsVerifiedFlagAndReasons) {
  auto st = std::make_shared<testkit::Settings>();
  auto box = secretbox::Box::New("mailer test key");
  ASSERT_TRUE(box);
  st->values = {{"smtp.host", " 127.0.0.1 "}, {"smtp.port", "1"}, {"smtp.from", "a@b.example"},
                {"smtp.tls", " STARTTLS "}, {"smtp.password", *box->Seal("s3cret")}};
  Service m(st, *box);
  base::Context ctx = base::Background();
  Config c = m.Load(ctx);
  EXPECT_EQ(c.Host, "127.0.0.1");
  EXPECT_EQ(c.TLS, "starttls");
  EXPECT_EQ(c.Password, "s3cret");
  EXPECT_TRUE(c.configured());

  // Not verified at start: nothing is attempted.
  auto refused = m.Send(ctx, "c@d.example", "s", "t");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNotVerified));
  st->values["smtp.verified_at"] = "2026-01-01T00:00:00Z";
  m.PrimeFromStore(ctx);
  EXPECT_TRUE(m.Verified());
  // A failed verification clears the flag and the stored time.
  auto failed = m.Verify(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(Reason(failed.error()), "connect") << failed.error().message();
  EXPECT_FALSE(m.Verified());
  EXPECT_EQ(st->values["smtp.verified_at"], "");

  st->values.erase("smtp.from");
  auto none = m.Verify(ctx);
  EXPECT_EQ(Reason(none.error()), "not_configured");
  EXPECT_EQ(Reason(std::nullopt), "");
  EXPECT_EQ(Reason(base::Error("x509: certificate signed by unknown authority")), "tls");
  EXPECT_EQ(Reason(base::Error("smtp auth: no")), "auth");
  EXPECT_EQ(Reason(base::Error("boom")), "other");
}

}  // namespace
}  // namespace tavmo::mailer
