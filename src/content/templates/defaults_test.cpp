#include "content/templates/defaults.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <tuple>

#include "content/templates/catalogue.h"
#include "content/templates/host.h"
#include "edge/srvtext/srvtext.h"
#include "lib/tmpl/tmpl.h"

namespace tavmo::templates {
namespace {

TEST(Defaults, FilesOfTheCatalogue) {
  EXPECT_EQ(embedded::Files().size(), 38u);
  for (const auto& d : Catalogue()) {
    if (d.kind != "slot") {
      EXPECT_FALSE(Default(d.key).empty()) << d.key;
    }
    EXPECT_EQ(!Default(d.key, "subject").empty(), d.kind == "mail") << d.key;
  }
  for (const auto& f : embedded::Files()) {
    std::string name(f.name);
    std::string key = name.substr(0, name.size() - std::string(".liquid").size());
    if (key.size() > 8 && key.compare(key.size() - 8, 8, ".subject") == 0) key = key.substr(0, key.size() - 8);
    EXPECT_NE(Find(key), nullptr) << name << " belongs to no template";
  }
  EXPECT_EQ(Default("mail.share", "text"), "");
  EXPECT_EQ(Default("page.pin", "subject"), "");
  EXPECT_EQ(Default("slot.share.intro"), "");
  EXPECT_EQ(Default("page.nope"), "");
}

TEST(Defaults, EverySentenceTheyNameExistsInBothLanguages) {
  const auto* en = srvtext::BuiltinPack("en");
  const auto* tr = srvtext::BuiltinPack("tr");
  ASSERT_TRUE(en && tr);
  std::regex use(R"re('([a-z0-9_.]+)'\s*\|\s*t(_html)?\b)re");
  std::set<std::string> keys;
  for (const auto& f : embedded::Files()) {
    std::string src(f.body);
    for (std::sregex_iterator it(src.begin(), src.end(), use), end; it != end; ++it) keys.insert((*it)[1].str());
  }
  EXPECT_GE(keys.size(), 70u);
  for (const auto& k : keys) {
    EXPECT_TRUE(en->count("server." + k)) << "English lacks " << k;
    EXPECT_TRUE(tr->count("server." + k)) << "Turkish lacks " << k;
  }
}

// The globals the renderer gives every template.
tmpl::Object globals(const std::string& lang, const Def& d) {
  using tmpl::Object;
  using tmpl::Value;
  Object g{{"lang", Value(lang)},
           {"dir", Value("ltr")},
           {"brand", Value(Object{{"name", Value("")}, {"logo_url", Value("")}, {"footer_text", Value("")},
                                  {"hide_powered_by", Value(false)}})},
           {"theme", Value(Object{{"accent", Value("#2f6ceb")}, {"accent_hover", Value("#2458c4")},
                                  {"on_accent", Value("#ffffff")}, {"css", tmpl::Safe("")}})},
           {"product", Value(Object{{"name", Value("Tavmo")}, {"url", Value("https://tavmo.example.test")},
                                    {"link", tmpl::Safe("<a href=\"https://tavmo.example.test\">Tavmo</a>")},
                                    {"mark", tmpl::Safe("")}})},
           {"site", Value(Object{{"name", Value("Acme Files")}, {"url", Value("https://files.example.test")}})},
           {"mail", Value(Object{{"subject", Value("Subject")}})},
           {"page", Value(Object{{"title", Value("Title")}})}};
  for (auto& [k, v] : d.Sample()) g[k] = v;
  return g;
}

TEST(Defaults, EverySampleRendersInEnglishAndTurkish) {
  for (const auto& d : Catalogue()) {
    std::string outs[2];
    int n = 0;
    for (const std::string lang : {"en", "tr"}) {
      CatalogueHost host(lang);
      tmpl::Options o;
      o.host = &host;
      o.strict = true;
      o.mode = d.kind == "slot" ? tmpl::Mode::Text : tmpl::Mode::HTML;
      tmpl::Value data(globals(lang, d));
      std::string body;
      auto err = tmpl::RenderTo(&body, o, d.key, Default(d.key), data);
      ASSERT_FALSE(err) << d.key << " (" << lang << "): " << err->message;
      std::string out = body;
      if (!d.layout.empty()) {
        data.MutableObject()["content"] = tmpl::Safe(body);
        out.clear();
        err = tmpl::RenderTo(&out, o, d.layout, Default(d.layout), data);
        ASSERT_FALSE(err) << d.layout << " around " << d.key << " (" << lang << "): " << err->message;
      }
      if (d.subject) {
        tmpl::Options so = o;
        so.mode = tmpl::Mode::Text;
        std::string subject;
        err = tmpl::RenderTo(&subject, so, d.key + ".subject", Default(d.key, "subject"), data);
        ASSERT_FALSE(err) << d.key << " subject (" << lang << "): " << err->message;
        EXPECT_FALSE(subject.empty()) << d.key;
      }
      EXPECT_EQ(out.find("server."), std::string::npos) << d.key << " (" << lang << ")";
      EXPECT_EQ(out.find("{count}"), std::string::npos) << d.key << " (" << lang << ")";
      outs[n++] = out;
    }
    if (d.kind == "mail" || d.kind == "page") {
      EXPECT_NE(outs[0], outs[1]) << d.key << " is not translated";
    }
    // The elements the pages' scripts and forms find: an id, an attribute
    // written as name=value, or a placeholder the server fills.
    for (const auto& hook : d.hooks) {
      if (hook.starts_with("{{")) {
        EXPECT_NE(Default(d.key).find(hook), std::string::npos) << d.key << " lacks " << hook;
        continue;
      }
      size_t eq = hook.find('=');
      std::string mark = eq == std::string::npos ? "id=\"" + hook + "\""
                                                 : hook.substr(0, eq) + "=\"" + hook.substr(eq + 1) + "\"";
      for (const auto& out : outs) EXPECT_NE(out.find(mark), std::string::npos) << d.key << " lacks " << mark;
    }
    if (d.key == "mail.share") {
      EXPECT_NE(outs[0].find(">Open the share</a>"), std::string::npos) << outs[0];
      EXPECT_NE(outs[0].find("File: Q3 report.pdf"), std::string::npos) << outs[0];
      EXPECT_NE(outs[0].find("The link works for 7 more days."), std::string::npos) << outs[0];
      EXPECT_NE(outs[0].find("<a href=\"https://tavmo.example.test\">Tavmo</a>"), std::string::npos) << outs[0];
    }
    if (d.key == "page.pin") {
      EXPECT_NE(outs[1].find("<html lang=\"tr\" dir=\"ltr\""), std::string::npos) << outs[1];
      EXPECT_NE(outs[1].find("<h1>Bu paylaşım PIN ile korunuyor</h1>"), std::string::npos) << outs[1];
      EXPECT_NE(outs[1].find("name=\"pin\""), std::string::npos) << outs[1];
    }
    if (d.key == "page.zip_wait") {
      EXPECT_NE(outs[0].find("If it does not, <a href=\"?zip=wait\" id=\"dl\">click here</a>."), std::string::npos)
          << outs[0];
    }
  }
}

// The digest mail names its window with the plural form of its minutes.
TEST(Defaults, TheDigestMailCountsItsMinutes) {
  const Def* digest = nullptr;
  for (const auto& d : Catalogue())
    if (d.key == "mail.digest") digest = &d;
  ASSERT_NE(digest, nullptr);
  const std::tuple<const char*, int, const char*> cases[] = {
      {"en", 1, "This happened in the last minute:"},
      {"en", 5, "This happened in the last 5 minutes:"},
      {"tr", 1, "Son 1 dakikada olanlar:"},
      {"tr", 15, "Son 15 dakikada olanlar:"},
  };
  for (const auto& [lang, minutes, want] : cases) {
    CatalogueHost host(lang);
    tmpl::Options o;
    o.host = &host;
    o.strict = true;
    tmpl::Value data(globals(lang, *digest));
    data.MutableObject()["digest"] = tmpl::Value(tmpl::Object{{"minutes", tmpl::Value(int64_t(minutes))}});
    std::string body;
    auto err = tmpl::RenderTo(&body, o, digest->key, Default(digest->key), data);
    ASSERT_FALSE(err) << err->message;
    EXPECT_NE(body.find(want), std::string::npos) << lang << " " << minutes << ": " << body;
  }
}

}  // namespace
}  // namespace tavmo::templates
