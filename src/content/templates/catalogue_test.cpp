#include "content/templates/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

namespace tavmo::templates {
namespace {

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(Catalogue, EntriesAndVariables) {
  const auto& c = Catalogue();
  ASSERT_EQ(c.size(), 29u);
  EXPECT_EQ(c.front().key, "mail.layout");
  EXPECT_EQ(c.back().key, "slot.file_request.footer");
  std::set<std::string> keys;
  for (const auto& d : c) {
    EXPECT_TRUE(keys.insert(d.key).second) << d.key;
    auto all = d.AllVars();
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end())) << d.key;
    EXPECT_EQ(d.self_contained, d.key == "page.route") << d.key;
    // Mails have editable subjects and texts, nothing else has.
    EXPECT_EQ(d.subject, d.kind == "mail") << d.key;
    EXPECT_EQ(d.text, d.kind == "mail") << d.key;
  }
  EXPECT_EQ(Find("page.nope"), nullptr);

  auto page = Find("page.layout")->AllVars();
  EXPECT_TRUE(has(page, "page.title") && has(page, "theme.css") && !has(page, "mail.subject"));
  auto mail = Find("mail.layout")->AllVars();
  EXPECT_TRUE(!has(mail, "page.title") && !has(mail, "theme.css") && has(mail, "mail.subject"));
  auto slot = Find("slot.share.intro")->AllVars();
  EXPECT_EQ(slot.size(), 21u);
  EXPECT_TRUE(has(slot, "link.expires_at") && !has(slot, "theme.css"));
  auto smtp = Find("mail.smtp_test")->AllVars();
  EXPECT_EQ(smtp.size(), 15u);
  EXPECT_TRUE(has(smtp, "mail.subject"));

  const Def* shell = Find("page.shell");
  EXPECT_TRUE(shell->layout.empty());
  EXPECT_EQ(shell->hooks, (std::vector<std::string>{"{{ app_head }}", "{{ app }}"}));
  EXPECT_EQ(LayoutPreviewHost("mail.layout"), "mail.share");
  EXPECT_EQ(LayoutPreviewHost("page.layout"), "page.pin");

  auto j = ToJSON(*Find("page.pin"));
  EXPECT_EQ(j.dump(), R"({"hooks":["name=pin"],"key":"page.pin","kind":"page","layout":"page.layout","vars":["form.action","form.error","link.kind"]})");
  auto jl = ToJSON(*Find("mail.smtp_test"));
  EXPECT_TRUE(jl["vars"].is_array() && jl["vars"].empty());
  EXPECT_FALSE(jl.contains("hooks"));
}

TEST(Catalogue, SamplesAreFreshAndCoverTheirVariables) {
  for (const auto& d : Catalogue()) {
    tmpl::Value data(d.Sample());
    for (const auto& v : d.vars) {
      // Every own variable of an entry with a sample is there, to its last segment.
      if (!d.sample) break;
      const tmpl::Value* cur = &data;
      size_t at = 0;
      bool found = true;
      while (found) {
        size_t dot = v.find('.', at);
        std::string seg = v.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        if (cur->kind() != tmpl::Value::Kind::Object || !cur->AsObject().count(seg)) {
          found = false;
          break;
        }
        cur = &cur->AsObject().at(seg);
        if (dot == std::string::npos) break;
        at = dot + 1;
      }
      EXPECT_TRUE(found) << d.key << ": " << v;
    }
  }
  // A caller may change what it got.
  auto a = Find("mail.share")->Sample();
  a["item"].MutableObject()["name"] = tmpl::Value("changed");
  EXPECT_EQ(Find("mail.share")->Sample().at("item").AsObject().at("name").AsStr(), "Q3 report.pdf");
  EXPECT_TRUE(Find("page.unlocked")->Sample().empty());
  EXPECT_TRUE(Find("mail.layout")->Sample().at("content").IsSafe());
}

}  // namespace
}  // namespace tavmo::templates
