#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/tmpl/tmpl.h"

namespace tavmo::tmpl {
namespace {

// Records every call; "t"/"tpl" answer from a small table, "bytes" echoes.
class FakeHost : public Host {
 public:
  struct CallRec {
    std::string op;
    std::vector<Value> args;
  };
  std::vector<CallRec> calls;
  std::map<std::string, std::string> sentences{
      {"mail.account.sign_in", "Sign in at {url}"},
      {"public.zip_link", "Download all"},
      {"share.intro", "{who} shared <{what}> with you"},
  };
  std::optional<std::string> Call(const std::string& op, const std::vector<Value>& args,
                                  std::string* err) override {
    calls.push_back({op, args});
    if (op == "bytes") return "size:" + Text(args.at(0));
    auto it = sentences.find(Text(args.at(0)));
    if (it == sentences.end()) {
      *err = "there is no sentence named \"" + Text(args.at(0)) + "\"";
      return std::nullopt;
    }
    std::string s = it->second;
    if (op == "t" && args.size() > 1) {
      for (const auto& [k, v] : args[1].AsObject()) {
        std::string ph = "{" + k + "}";
        for (size_t p; (p = s.find(ph)) != std::string::npos;) s.replace(p, ph.size(), Text(v));
      }
    }
    return s;
  }
};

struct Rendered {
  std::string out;
  std::optional<Error> err;
};

Rendered render(std::string_view src, Value data = Value(Object{}), Mode mode = Mode::HTML, Host* host = nullptr,
                const std::map<std::string, std::string, std::less<>>* parts = nullptr, bool strict = false,
                std::string_view name = "page.test") {
  Options o;
  o.mode = mode;
  o.host = host;
  o.partials = parts;
  o.strict = strict;
  Rendered r;
  r.err = RenderTo(&r.out, o, name, src, data);
  return r;
}

std::string ok(std::string_view src, Value data = Value(Object{}), Mode mode = Mode::HTML, Host* host = nullptr) {
  auto r = render(src, std::move(data), mode, host);
  EXPECT_FALSE(r.err) << src << " → " << (r.err ? r.err->message : "");
  return r.out;
}

TEST(Escaping, HTMLModeEscapesPlainValuesAndKeepsSafeOnes) {
  Value data(Object{{"v", Value("<b>&'\"")}, {"h", Safe("<i>x</i>")}, {"amp", Value("a &amp; b & c < d")}});
  struct Case {
    const char* src;
    Mode mode;
    const char* want;
  } cases[] = {
      {R"({{ "<b>" }})", Mode::HTML, "&lt;b&gt;"},
      {"{{ v }}", Mode::HTML, "&lt;b&gt;&amp;&#39;&#34;"},
      {"{{ v | safe }}", Mode::HTML, "&lt;b&gt;&amp;&#39;&#34;"},
      {"{{ v | escape }}", Mode::HTML, "&lt;b&gt;&amp;&#39;&#34;"},  // once, not twice
      {"{{ h }}", Mode::HTML, "<i>x</i>"},
      {"{{ h | safe }}", Mode::HTML, "&lt;i&gt;x&lt;/i&gt;"},         // safe never marks safe
      {"{{ h | escape }}", Mode::HTML, "<i>x</i>"},
      {"{{ h | upcase }}", Mode::HTML, "&lt;I&gt;X&lt;/I&gt;"},       // standard result is plain
      {"{{ h | strip }}", Mode::HTML, "<i>x</i>"},                     // strip keeps the mark
      {"{{ amp | escape_once }}", Mode::HTML, "a &amp; b &amp; c &lt; d"},
      {"{{ v }}", Mode::Text, "<b>&'\""},
      {"{{ h }}", Mode::Text, "<i>x</i>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(c.src, data, c.mode), c.want) << c.src;
}

TEST(Escaping, NewlineToBrDependsOnMode) {
  Value data(Object{{"t", Value("a<\r\nb\nc")}});
  EXPECT_EQ(ok("{{ t | newline_to_br }}", data), "a&lt;<br>\nb<br>\nc");
  EXPECT_EQ(ok("{{ t | newline_to_br }}", data, Mode::Text), "a<<br />\nb<br />\nc");
}

TEST(Links, LinkToWritesOneAnchorWithASafeAddress) {
  FakeHost host;
  Value data(Object{{"zip", Value(Object{{"url", Value("/s/abc/zip?x=1&y=2")}})}});
  EXPECT_EQ(ok("{%- assign zip_link = 'public.zip_link' | t | link_to: zip.url, 'dl' %}{{ zip_link }}", data,
               Mode::HTML, &host),
            R"(<a href="/s/abc/zip?x=1&amp;y=2" id="dl">Download all</a>)");
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {R"~({{ "x" | link_to: "javascript:alert(1)" }})~", R"~(<a href="#">x</a>)~"},
      {R"~({{ "x" | link_to: "java	script:alert(1)" }})~", R"~(<a href="#">x</a>)~"},
      {R"~({{ "x" | link_to: " JaVaScRiPt:alert(1)" }})~", R"~(<a href="#">x</a>)~"},
      {R"({{ "x" | link_to: "HTTPS://a.test/" }})", R"(<a href="HTTPS://a.test/">x</a>)"},
      {R"({{ "x" | link_to: "mailto:a@b.test" }})", R"(<a href="mailto:a@b.test">x</a>)"},
      {R"({{ "x" | link_to: "a/b:c" }})", R"(<a href="a/b:c">x</a>)"},
      {R"({{ "x" | link_to: "" }})", R"(<a href="#">x</a>)"},
      {R"({{ "x" | link_to: "/p", "" }})", R"(<a href="/p">x</a>)"},
      {R"({{ "<x>" | link_to: "/p", '"q' }})", R"(<a href="/p" id="&#34;q">&lt;x&gt;</a>)"},
      {R"({{ "x" | link_to: 'data:text/html,"<b>' }})", R"(<a href="#">x</a>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(c.src), c.want) << c.src;
  // Unknown in text mode.
  auto r = render(R"({{ "x" | link_to: "/p" }})", Value(Object{}), Mode::Text);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->message.find("link_to"), std::string::npos);
}

TEST(Links, SafeURL) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  ", "#"},           {" /a ", "/a"},         {"tel:+1", "tel:+1"}, {"vbscript:x", "#"},
      {"java\nscript:x", "#"}, {"?a:b", "?a:b"},    {"#x:y", "#x:y"},     {"https:\t//a", "https:\t//a"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeURL(c.in), c.want) << c.in;
}

TEST(Capture, OneNameAndSafeInHTML) {
  auto r = render("line one\n{% capture a b %}x{% endcapture %}");
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->message.find(R"(capture needs exactly one variable name, got "a b")"), std::string::npos)
      << r.err->message;
  EXPECT_EQ(r.err->line, "{% capture a b %}x{% endcapture %}");
  EXPECT_EQ(r.err->message.find("tavmo_capture"), std::string::npos);
  EXPECT_EQ(ok("{% capture c %}<b>{{ '<' }}</b>{% endcapture %}{{ c }}"), "<b>&lt;</b>");
  EXPECT_EQ(ok("{% capture c %}<b>{% endcapture %}{{ c }}", Value(Object{}), Mode::Text), "<b>");
  auto unclosed = render("{% capture c %}x");
  ASSERT_TRUE(unclosed.err);
  EXPECT_EQ(unclosed.err->message.find("tavmo_capture"), std::string::npos) << unclosed.err->message;
}

TEST(Tags, CycleIsNotATag) {
  auto r = render("{% for i in (1..2) %}{% cycle 'a','b' %}{% endfor %}");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.out, "");  // a parse failure: nothing rendered
  EXPECT_NE(r.err->message.find("cycle"), std::string::npos);
}

TEST(Host, TranslationAndBytes) {
  FakeHost host;
  Value data(Object{{"link", Value(Object{{"url", Value("https://x.test/?a&b")}})}});
  EXPECT_EQ(ok("{{ 'mail.account.sign_in' | t: url: link.url }}", data, Mode::HTML, &host),
            "Sign in at https://x.test/?a&amp;b");
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0].op, "t");
  EXPECT_EQ(Text(host.calls[0].args[0]), "mail.account.sign_in");
  EXPECT_EQ(Text(host.calls[0].args[1].AsObject().at("url")), "https://x.test/?a&b");

  host.calls.clear();
  EXPECT_EQ(ok("{{ 1048576 | bytes }}|{{ 1536.9 | bytes }}|{{ ' 12 ' | bytes }}|{{ '1e3' | bytes }}", data,
               Mode::HTML, &host),
            "size:1048576|size:1536|size:12|size:0");
  ASSERT_EQ(host.calls.size(), 4u);
  EXPECT_EQ(host.calls[0].op, "bytes");
  EXPECT_EQ(host.calls[0].args[0].kind(), Value::Kind::Int);
  EXPECT_EQ(host.calls[0].args[0].AsInt(), 1048576);

  // t_html: a value from link_to goes in as HTML, the same text as a plain value escaped.
  EXPECT_EQ(ok("{% assign l = 'x' | link_to: '/a' %}{{ 'share.intro' | t_html: who: l, what: 'R&D' }}", data,
               Mode::HTML, &host),
            R"(<a href="/a">x</a> shared &lt;R&amp;D&gt; with you)");
  EXPECT_EQ(ok("{{ 'share.intro' | t_html: who: '<a href=\"/a\">x</a>', what: 'R&D' }}", data, Mode::HTML, &host),
            R"(&lt;a href=&#34;/a&#34;&gt;x&lt;/a&gt; shared &lt;R&amp;D&gt; with you)");
  EXPECT_EQ(ok("{{ 'share.intro' | t_html: what: 'R&D' }}", data, Mode::Text, &host), "{who} shared <R&D> with you");

  struct Fail {
    const char* src;
    Host* host;
    const char* msg;
  } fails[] = {
      {"{{ 'a' | t }}", nullptr, "this template filter needs the server"},
      {"{{ 1 | bytes }}", nullptr, "this template filter needs the server"},
      {"{{ '  ' | t }}", &host, "t needs a key"},
      {"{{ '' | t_html }}", &host, "tpl needs a key"},
      {"{{ 'nope' | t }}", &host, "there is no sentence named \"nope\""},
  };
  for (const auto& f : fails) {
    auto r = render(f.src, data, Mode::HTML, f.host);
    ASSERT_TRUE(r.err) << f.src;
    EXPECT_NE(r.err->message.find(f.msg), std::string::npos) << r.err->message;
  }
}

TEST(Rewrite, KeywordFirstOutsideRawOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"{{ 'k' | t: url: x }}", "{{ 'k' | t: nil, url: x }}"},
      {"{{ 'k' | t: a, url: x }}", "{{ 'k' | t: a, url: x }}"},
      {"{% assign y = 'k' | t: n: 1 %}", "{% assign y = 'k' | t: nil, n: 1 %}"},
      {"{% raw %}{{ 'k' | t: url: x }}{% endraw %}{{ 'k' | t: u: x }}",
       "{% raw %}{{ 'k' | t: url: x }}{% endraw %}{{ 'k' | t: nil, u: x }}"},
      {"{% comment %}{% capture a %}{% endcomment %}{% capture b %}{% endcapture %}",
       "{% comment %}{% capture a %}{% endcomment %}{% tavmo_capture b %}{% endtavmo_capture %}"},
      {"a: b {{ x }}", "a: b {{ x }}"},
      {"line\n{{- 'k' | t:\n u: x }}", "line\n{{- 'k' | t:\n u: x }}"},  // an output over two lines is left
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteSource(c.in), c.want) << c.in;
  // The raw block's content is written as is.
  FakeHost host;
  EXPECT_EQ(ok("{% raw %}{{ 'k' | t: url: x }}{% endraw %}", Value(Object{}), Mode::Text, &host),
            "{{ 'k' | t: url: x }}");
}

TEST(Errors, QuoteTheLineOfTheirOwnTemplateOnly) {
  std::string longLine(200, 'y');
  struct Case {
    std::string src;
    std::string line;  // expected quoted line, "" for none
  } cases[] = {
      {"a\nb\n  {{ x | nosuchfilter }}  \r\nd", "{{ x | nosuchfilter }}"},
      {"a\n{% if %}{% endif %}", "{% if %}{% endif %}"},
      {"a\n{% include 'piece' %}", ""},  // the fault lies in the piece
      {"{{ x | nosuch }}" + longLine, "{{ x | nosuch }}" + longLine.substr(0, 160 - 16) + "\xE2\x80\xA6"},
  };
  std::map<std::string, std::string, std::less<>> parts{{"piece", "ok\n{{ y | nosuchfilter }}"}};
  for (const auto& c : cases) {
    auto r = render(c.src, Value(Object{}), Mode::HTML, nullptr, &parts);
    ASSERT_TRUE(r.err) << c.src;
    EXPECT_EQ(r.err->line, c.line) << r.err->message;
    if (c.line.empty()) {
      EXPECT_EQ(r.err->message, r.err->engine);
      EXPECT_NE(r.err->message.find("piece"), std::string::npos);
    } else {
      EXPECT_EQ(r.err->message, r.err->engine + ": " + c.line);
      EXPECT_NE(r.err->message.find("page.test"), std::string::npos);
    }
  }
  auto missing = render("{% include ' gone ' %}", Value(Object{}), Mode::HTML, nullptr, &parts);
  ASSERT_TRUE(missing.err);
  EXPECT_NE(missing.err->message.find(R"(there is no shared piece named " gone ")"), std::string::npos);
}

TEST(Errors, StrictVariablesNameThePathNeverTheValue) {
  Value data(Object{{"account", Value(Object{{"password", Value("hunter2-secret")}})}});
  auto r = render("{{ account.pasword }}", data, Mode::HTML, nullptr, nullptr, true);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->message.find("account.pasword"), std::string::npos) << r.err->message;
  auto bad = render("{{ account.password | divided_by: 0 }}", data, Mode::HTML, nullptr, nullptr, true);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->engine.find("hunter2"), std::string::npos) << bad.err->engine;
  EXPECT_EQ(render("{{ nothing }}", data).out, "");  // not strict: empty

  // A host that quotes what it was given: the message names the path instead.
  FakeHost host;
  auto leak = render("<p>\n{{ account.password | t }}", data, Mode::HTML, &host);
  ASSERT_TRUE(leak.err);
  EXPECT_EQ(leak.err->message.find("hunter2"), std::string::npos) << leak.err->message;
  EXPECT_NE(leak.err->message.find("page.test:2: filter \"t\" failed on the value of account.password"),
            std::string::npos)
      << leak.err->message;
  // A literal key is no secret: the host's own words stay.
  auto literal = render("{{ 'nope' | t: pw: account.password }}", data, Mode::HTML, &host);
  ASSERT_TRUE(literal.err);
  EXPECT_NE(literal.err->message.find("there is no sentence named \"nope\""), std::string::npos);
  EXPECT_EQ(literal.err->message.find("hunter2"), std::string::npos);
}

TEST(Data, MarkSafeOnlyTexts) {
  Value data(Object{{"link", Value(Object{{"url", Value("<u>")}, {"n", Value(3)}})}});
  MarkSafe(data, {"link.url", "link.n", "gone.url", "link.url.deeper"});
  EXPECT_TRUE(data.AsObject().at("link").AsObject().at("url").IsSafe());
  EXPECT_EQ(data.AsObject().at("link").AsObject().at("n").kind(), Value::Kind::Int);
  EXPECT_EQ(ok("{{ link.url }}{{ link.n }}", data), "<u>3");
}

// JSON text read straight into values gives what the parsed document gives,
// and refuses what the parser refuses: a table of forms, then random
// documents and random damage done to them.
TEST(Data, JSONTextReadsAsTheParsedDocument) {
  auto viaDocument = [](std::string_view text) -> std::optional<std::string> {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return Value::FromJSON(j).ToJSON().dump();
  };
  auto direct = [](std::string_view text) -> std::optional<std::string> {
    auto v = Value::ParseJSON(text);
    if (!v) return std::nullopt;
    return v->ToJSON().dump();
  };
  const std::vector<std::string> forms = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      " \t\r\n[ 1 , -2 , 3.5 , -0 , 0.5e-3 , 1E+2 ] \n",
      R"({"k":1,"k":2})",
      R"("\" \\ \/ \b \f \n \r \t \u00e9 \u20AC \ud83d\ude00")",
      "\"plain \xc3\xa7\xc4\x9f\xe2\x82\xac\xf0\x9f\x98\x80 text\"",
      "18446744073709551615", "18446744073709551616", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "1e400", "-1e-400", "0", "[]", "{}", "\xEF\xBB\xBF{}",
      "", "{", "[1,]", R"({"a":1,})", "01", "1.", ".5", "-", "+1", R"("\x")", "\"\x01\"", "\"\xff\"",
      "\"\xc0\x80\"", "\"\xed\xa0\x80\"", R"("\ud800")", R"("\udc00\ud800")", R"("\u12")", "tru", "nul",
      "[1] x", R"({"a" 1})", R"({1:2})", "[\"a\"\"b\"]", "\"open", "[1 2]",
  };
  for (const auto& f : forms) EXPECT_EQ(direct(f), viaDocument(f)) << f;

  // Random documents, then the same texts with bytes changed, cut or
  // doubled: both readers agree on every one.
  uint64_t seed = 88172645463325252ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  std::function<nlohmann::json(int)> make = [&](int depth) -> nlohmann::json {
    switch (next() % (depth > 3 ? 5 : 7)) {
      case 0: return static_cast<int64_t>(next()) >> (next() % 64);
      case 1: return static_cast<double>(static_cast<int64_t>(next() % 2000000) - 1000000) / 7.0;
      case 2: {
        std::string s;
        for (int i = static_cast<int>(next() % 12); i > 0; --i) {
          const char* pieces[] = {"a", "\"", "\\", "\n", "\x01", "\xc3\xa7", "\xe2\x82\xac", "\xf0\x9f\x98\x80", " "};
          s += pieces[next() % 9];
        }
        return s;
      }
      case 3: return next() % 2 == 0;
      case 4: return nullptr;
      case 5: {
        auto a = nlohmann::json::array();
        for (int i = static_cast<int>(next() % 5); i > 0; --i) a.push_back(make(depth + 1));
        return a;
      }
      default: {
        auto o = nlohmann::json::object();
        for (int i = static_cast<int>(next() % 5); i > 0; --i) o["k" + std::to_string(next() % 6)] = make(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 3000; ++i) {
    std::string text = make(0).dump(i % 3 == 0 ? 2 : -1);
    ASSERT_EQ(direct(text), viaDocument(text)) << text;
    std::string hurt = text;
    if (!hurt.empty()) {
      size_t at = next() % hurt.size();
      switch (next() % 4) {
        case 0: hurt[at] = static_cast<char>(next()); break;
        case 1: hurt.resize(at); break;
        case 2: hurt.insert(at, 1, hurt[at]); break;
        default: hurt.erase(at, 1);
      }
    }
    // The parser stops at a NUL byte as if the text ended there; this
    // reader takes it for the stray byte it is.
    if (hurt.find('\0') != std::string::npos) {
      EXPECT_FALSE(direct(hurt)) << hurt;
      continue;
    }
    ASSERT_EQ(direct(hurt), viaDocument(hurt)) << hurt;
  }

  // Nesting is held to 512 levels.
  EXPECT_TRUE(Value::ParseJSON(std::string(512, '[') + std::string(512, ']')));
  EXPECT_FALSE(Value::ParseJSON(std::string(513, '[') + std::string(513, ']')));
}

TEST(Limits, HugeLoopsAndTextsStopWithAnError) {
  // The loop ends at the output limit, long before its two billion turns
  // (a loop that ran them all would end no test run: CTest's time limit).
  auto r = render("{% for i in (1..2000000000) %}x{% endfor %}");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->limit);
  EXPECT_NE(r.err->message.find("output"), std::string::npos) << r.err->message;
  EXPECT_LE(r.out.size(), size_t{1} << 20);

  std::map<std::string, std::string, std::less<>> parts{{"self", "{% include 'self' %}"}};
  // Ten million empty loop bodies take the whole of this test's time (two
  // and a half minutes under the sanitizers): the default is held as it
  // stands, and a loop is seen to stop at a limit of a hundred thousand.
  EXPECT_EQ(Limits{}.iterations, 10'000'000);
  Options fewer;
  fewer.limits.iterations = 100'000;
  std::string out;
  auto spun = RenderTo(&out, fewer, "page.test", "{% for i in (1..2000000000) %}{% endfor %}", Value(Object{}));
  ASSERT_TRUE(spun);
  EXPECT_TRUE(spun->limit) << spun->message;
  EXPECT_NE(spun->message.find("a loop ran more often than the limit"), std::string::npos) << spun->message;
  // Two loops of 60,000 bodies pass it together: the count is the render's.
  out.clear();
  auto twice = RenderTo(&out, fewer, "page.test",
                        "{% for i in (1..60000) %}{% endfor %}{% for i in (1..60000) %}{% endfor %}", Value(Object{}));
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice->limit) << twice->message;
  const char* cases[] = {
      "{{ (1..2000000000) | join }}",                                    // a range made a list
      "{% assign s = 'xxxxxxxxxxxxxxxx' %}{% for i in (1..30) %}{% assign s = s | append: s %}{% endfor %}",
      "{% capture c %}{% for i in (1..2000000) %}xxxx{% endfor %}{% endcapture %}",
      "{% include 'self' %}",
  };
  for (const char* c : cases) {
    auto l = render(c, Value(Object{}), Mode::HTML, nullptr, &parts);
    ASSERT_TRUE(l.err) << c;
    EXPECT_TRUE(l.err->limit) << c << " → " << l.err->message;
  }
  std::string deep;
  for (int i = 0; i < 500; ++i) deep += "{% if true %}";
  auto d = render(deep);
  ASSERT_TRUE(d.err);
}

}  // namespace
}  // namespace tavmo::tmpl
