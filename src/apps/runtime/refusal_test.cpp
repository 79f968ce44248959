// Install refusals read as sentences: every code the install pipeline,
// the interface staging and the fetches raise has its sentence in English
// and Turkish, with the facts put in and the technical message kept.
#include "apps/runtime/refusal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "edge/srvtext/srvtext.h"

namespace tavmo::runtime {
namespace {

TEST(InstallRefusals, EveryCodeHasItsSentenceInEveryBuiltInLanguage) {
  const std::vector<std::string> codes = {
      "demo_refused",        "manifest_invalid",      "too_large",          "sha256_mismatch",
      "signature_required",  "signature_invalid",     "permissions_incomplete", "permissions_changed",
      "incompatible",        "shortener_taken",       "name_taken",         "not_found",
      "describe_mismatch",   "load_timeout",          "load_failed",        "sha256_required",
      "up_to_date",          "manifest_missing",      "manifest_unreadable", "module_unreadable",
      "ui_unreadable",       "engine_unreadable",     "source_missing",     "from_source_install",
  };
  const std::vector<std::string> reasons = {"unreachable", "http_status", "too_large",  "bad_url",
                                            "bad_repo",    "changed",     "manifest_not_found", "missing_url",
                                            "module_not_found"};
  const auto* en = srvtext::BuiltinPack("en");
  const auto* tr = srvtext::BuiltinPack("tr");
  ASSERT_NE(en, nullptr);
  ASSERT_NE(tr, nullptr);
  std::vector<std::string> keys;
  for (const std::string& c : codes) keys.push_back("server.install." + c);
  for (const std::string& r : reasons) keys.push_back("server.install.fetch." + r);
  keys.push_back("server.install.failed");
  keys.push_back("server.install.review_incompatible");
  for (const std::string& k : keys) {
    EXPECT_TRUE(en->contains(k)) << k << " has no English sentence";
    EXPECT_TRUE(tr->contains(k)) << k << " has no Turkish sentence";
    if (en->contains(k) && tr->contains(k)) {
      EXPECT_NE(en->at(k), tr->at(k)) << k << " is not translated";
      EXPECT_EQ(srvtext::Placeholders(en->at(k)), srvtext::Placeholders(tr->at(k))) << k;
    }
  }
  // A known code never falls to the general sentence.
  for (const std::string& c : codes) {
    InstallRefusal r;
    r.Error = c;
    r.Message = "technical";
    for (const char* lang : {"en", "tr"}) {
      EXPECT_NE(InstallSentence(lang, r), srvtext::Text(lang, "server.install.failed", {{"detail", "technical"}}))
          << c << " " << lang;
    }
  }
}

TEST(InstallRefusals, SentencesTakeTheFactsAndKeepTheTechnicalMessage) {
  struct Case {
    InstallError err;
    std::string lang, sentence;
  };
  InstallError missing = InstallError::Of("permissions_incomplete", "the manifest asks for permissions that were not granted");
  missing.Missing = {"files:read", "ui"};
  InstallError none = InstallError::Of("permissions_incomplete", "the manifest asks for permissions that were not granted");
  InstallError status = InstallError::Of("fetch_failed", "mirrored file https://cdn.example.org/a.css: http 404");
  status.Reason = "http_status";
  status.Where = "https://cdn.example.org/a.css";
  status.Status = 404;
  InstallError noStatus = status;
  noStatus.Status = 0;
  InstallError odd = InstallError::Of("fetch_failed", "x");
  odd.Reason = "weird";
  odd.Where = "https://cdn.example.org/a.css";
  InstallError range = InstallError::Of("incompatible", "needs a newer tavmo");
  range.Requires = ">=99.0.0";
  range.Tavmo = "1.2.0";
  const std::vector<Case> cases = {
      {missing, "en",
       "Every permission in the manifest has to be granted; missing: files:read, ui. Review the list again and retry."},
      {missing, "tr",
       "Bildirim dosyasındaki her izin verilmeli; eksik olanlar: files:read, ui. Listeyi yeniden gözden geçirip tekrar "
       "deneyin."},
      {none, "en", "Every permission in the manifest has to be granted; missing: -. Review the list again and retry."},
      {status, "en", "https://cdn.example.org/a.css answered with HTTP 404. Try again later, or check the address."},
      {noStatus, "en", "https://cdn.example.org/a.css answered with HTTP -. Try again later, or check the address."},
      {odd, "en",
       "The server could not reach https://cdn.example.org/a.css. Check that it can reach the internet (or that host), "
       "then try again."},
      {range, "en", "This version works with tavmo >=99.0.0; this is tavmo 1.2.0, so it cannot be installed here."},
      {InstallError::Of("name_taken", "a plugin named hello is already installed"), "tr",
       "Bu adda bir uygulama zaten kurulu. İncelemeye dönüp orada önerilen yükseltmeyi seçin ya da satırındaki Yükselt "
       "düğmesini kullanın."},
      {InstallError::Of("manifest_invalid", "module is not a WebAssembly binary"), "tr",
       "Bildirim dosyası geçerli bir tavmo-app.json değil: module is not a WebAssembly binary"},
      {InstallError::Of("no_such_code", "it broke"), "en", "This did not go through: it broke"},
      {InstallError::Of("name_taken", "a plugin named hello is already installed"), "de-AT",
       "An app with this name is already installed. Go back to the review and choose the upgrade offered there, or use "
       "Upgrade on its row."},
  };
  for (const Case& c : cases) {
    InstallRefusal r = RefusalOf(base::Wrap(c.err.Err(), "app-plugins: install"));
    EXPECT_EQ(r.Error, c.err.Code);
    InstallRefusal said = r.Said(c.lang);
    EXPECT_EQ(said.Message, c.sentence) << c.err.Code << " " << c.lang;
    EXPECT_EQ(said.Detail, c.err.Message);
    // A sentence is made once.
    InstallRefusal twice = said.Said("en");
    EXPECT_EQ(twice.Message, said.Message);
    EXPECT_EQ(twice.Detail, said.Detail);
  }

  InstallRefusal plain = RefusalOf(base::Error("app-plugins: the server is shutting down"));
  EXPECT_EQ(plain.Error, "error");
  EXPECT_EQ(plain.Said("en").Message, "This did not go through: app-plugins: the server is shutting down");

  InstallRefusal full = RefusalOf(status.Err()).Said("en");
  EXPECT_EQ(ToJSON(full).dump(),
            R"({"error":"fetch_failed","message":"https://cdn.example.org/a.css answered with HTTP 404. Try again later, )"
            R"(or check the address.","reason":"http_status","where":"https://cdn.example.org/a.css","status":404,)"
            R"("detail":"mirrored file https://cdn.example.org/a.css: http 404"})");
  EXPECT_EQ(ToJSON(RefusalOf(InstallError::Of("not_found", "").Err())).dump(), R"({"error":"not_found"})");
  EXPECT_EQ(status.Err().message(), "fetch_failed: mirrored file https://cdn.example.org/a.css: http 404");
}

}  // namespace
}  // namespace tavmo::runtime
