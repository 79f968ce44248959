#include "content/templates/host.h"

#include <gtest/gtest.h>

#include "edge/srvtext/srvtext.h"
#include "edge/srvtext/testing.h"

namespace tavmo::templates {
namespace {

class Sentences : public ::testing::Test {
 protected:
  srvtext::testing::ScopedBuiltinPacks packs_{{
      {"en",
       {{"server.mail.greeting", "Hello,"},
        {"server.mail.open", "Open"},
        {"server.mail.days", "Valid for {count} days."},
        {"server.mail.days_one", "Valid for {count} day."},
        {"server.mail.shared", "{who} shared {what}."}}},
      {"tr",
       {{"server.mail.greeting", "Merhaba,"},
        {"server.mail.days", "{count} gün geçerli."},
        {"server.mail.only_tr", "yalnızca Türkçe"}}},
  }};

  static std::string call(const std::string& lang, const std::string& op, std::vector<tmpl::Value> args,
                          std::string* err = nullptr) {
    CatalogueHost h(lang);
    std::string e;
    auto r = h.Call(op, args, &e);
    if (err) *err = e;
    return r ? *r : "ERROR: " + e;
  }
};

TEST_F(Sentences, KeysCountsAndLanguages) {
  tmpl::Object n3{{"count", tmpl::Value("3")}};
  struct Case {
    std::string lang, op;
    std::vector<tmpl::Value> args;
    std::string want;
  } cases[] = {
      {"en", "t", {tmpl::Value("server.mail.greeting")}, "Hello,"},
      {"en", "t", {tmpl::Value("mail.greeting")}, "Hello,"},
      {"tr", "t", {tmpl::Value("  mail.greeting ")}, "Merhaba,"},
      {"tr", "t", {tmpl::Value("mail.open")}, "Open"},  // no translation: English
      {"en", "t", {tmpl::Value("mail.days"), tmpl::Value(n3)}, "Valid for 3 days."},
      {"en", "t", {tmpl::Value("mail.days"), tmpl::Value(tmpl::Object{{"count", tmpl::Value("1.9")}})},
       "Valid for 1.9 day."},  // the form for 1; the given text stays the count shown
      {"en", "t", {tmpl::Value("mail.days"), tmpl::Value(tmpl::Object{{"count", tmpl::Value("many")}})},
       "Valid for many days."},
      {"en", "t", {tmpl::Value("mail.days"), tmpl::Value(tmpl::Object{{"count", tmpl::Value(int64_t{1})}})},
       "Valid for 1 day."},
      {"tr", "t", {tmpl::Value("mail.days"), tmpl::Value(n3)}, "3 gün geçerli."},
      {"en", "tpl", {tmpl::Value("mail.days"), tmpl::Value(tmpl::Object{{"count", tmpl::Value("1")}})},
       "Valid for {count} day."},
      {"en", "tpl", {tmpl::Value("mail.shared")}, "{who} shared {what}."},
      {"en", "t", {tmpl::Value("mail.shared"), tmpl::Value(tmpl::Object{{"who", tmpl::Value("Ann")}})},
       "Ann shared {what}."},
      {"en", "bytes", {tmpl::Value(1536.7)}, srvtext::Bytes("en", 1536)},
      {"en", "bytes", {tmpl::Value("12")}, srvtext::Bytes("en", 12)},
      {"en", "bytes", {tmpl::Value("abc")}, srvtext::Bytes("en", 0)},
      {"tr", "bytes", {tmpl::Value(int64_t{2400000})}, srvtext::Bytes("tr", 2400000)},
      {"en", "bytes", {tmpl::Value("99999999999999999999")}, srvtext::Bytes("en", INT64_MAX)},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.lang, c.op, c.args), c.want) << c.op << " " << tmpl::Text(c.args[0]);
}

TEST_F(Sentences, Refusals) {
  struct Case {
    std::string op;
    std::vector<tmpl::Value> args;
    std::string err;
  } cases[] = {
      {"t", {}, "t: no key"},
      {"tpl", {}, "tpl: no key"},
      {"bytes", {}, "bytes: no size"},
      {"t", {tmpl::Value("mail.only_tr")}, "there is no sentence named \"mail.only_tr\""},
      {"t", {tmpl::Value("server.")}, "there is no sentence named \"\""},
      {"t", {tmpl::Value(int64_t{5})}, "there is no sentence named \"\""},
      {"T", {tmpl::Value("mail.open")}, "no template helper named \"T\""},
  };
  for (const auto& c : cases) {
    std::string err;
    call("tr", c.op, c.args, &err);
    EXPECT_EQ(err, c.err) << c.op;
  }
}

TEST_F(Sentences, ThroughTheTemplateFilters) {
  CatalogueHost host("tr");
  tmpl::Options o;
  o.host = &host;
  std::string out;
  tmpl::Value data(tmpl::Object{{"n", tmpl::Value(int64_t{3})}});
  auto err = tmpl::RenderTo(&out, o, "mail.test",
                            "{{ 'mail.greeting' | t }} {{ 'mail.days' | t: count: n }} "
                            "{{ 'mail.shared' | t_html: who: '<b>', what: 'x' }} {{ 2400000 | bytes }}",
                            data);
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(out, "Merhaba, 3 gün geçerli. &lt;b&gt; shared x. " + srvtext::Bytes("tr", 2400000));
  out.clear();
  auto missing = tmpl::RenderTo(&out, o, "mail.test", "{{ 'mail.nope' | t }}", data);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->message.find("there is no sentence named \"mail.nope\""), std::string::npos);
}

}  // namespace
}  // namespace tavmo::templates
