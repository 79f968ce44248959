#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/htmlsafe/htmlsafe.h"
#include "lib/htmlsafe/tokenizer.h"

namespace tavmo::htmlsafe {
namespace {

TEST(Sanitize, RemovesActiveContentAndReportsEachKindOnce) {
  auto r = SanitizeReport("<a href=' JAVASCRIPT:x'>a</a><script>b</script>");
  EXPECT_EQ(r.html, "<a>a</a>");
  EXPECT_EQ(r.report, (std::vector<std::string>{"href=javascript:", "<script>"}));

  struct Case {
    const char* in;
    const char* out;
    std::vector<std::string> report;
  } cases[] = {
      {"<object><object></object>x</object>y", "y", {"<object>"}},
      {"<a href=\"jav&#x61;script:x\">a</a><a href=\"java\tscript:y\">b</a>", "<a>a</a><a>b</a>",
       {"href=javascript:"}},
      {"<img src=\"data:image/png;base64,AAAA\"><img src=\"data:image/svg+xml,<svg>\">",
       "<img src=\"data:image/png;base64,AAAA\"><img>", {"src=data:"}},
      {"<a href=\"data:image/png;base64,AA\">x</a>", "<a>x</a>", {"href=data:"}},
      {"<form action=\"https://evil.test/\"><button formaction=\"/x\">b</button></form>",
       "<form><button>b</button></form>", {"action=https://evil.test/", "formaction"}},
      {"<p onclick=\"x\" OnLoad=\"y\" class=\"k\">t</p>", "<p class=\"k\">t</p>", {"onclick", "onload"}},
      {"<p style=\"width: exp ression(1)\">a</p><p style=\"w:e\\xpression(1)\">b</p><p style=\"color:red\">c</p>",
       "<p>a</p><p>b</p><p style=\"color:red\">c</p>", {"style"}},
      {"<meta http-equiv=\"refresh\" content=\"0\"><meta charset=\"utf-8\">", "<meta charset=\"utf-8\">",
       {"<meta http-equiv>"}},
      {"<link rel=\"icon\" href=\"https://x.test/i.png\"><link rel=\" Stylesheet \" href=\"https://x.test/s.css\">"
       "<link rel=icon href=\"/local.png\">",
       "<link rel=\" Stylesheet \" href=\"https://x.test/s.css\"><link rel=\"icon\" href=\"/local.png\">",
       {"<link rel=icon>"}},
      {"<!--[if mso]><p onclick=x>m</p><![endif]--><!--[if mso]>nothing closes--><!-- plain --><!DOCTYPE html>",
       "<!--[if mso]><p>m</p><![endif]--><!-- plain --><!DOCTYPE html>", {}},
      {"<style>p > a { color: red }</style><title>a &amp; b</title><p>a &amp; b &lt;&#34;</p>",
       "<style>p > a { color: red }</style><title>a &amp; b</title><p>a &amp; b &lt;&#34;</p>", {}},
      {"<embed src=x><base href=/><p>k</p><x$y>z", "<p>k</p>z", {"<embed>", "<base>", "<x$y>"}},
      {"<iframe srcdoc=\"x\"><p>inside</p></iframe>after", "after", {"<iframe>"}},
      {"<img srcset=\"a.png 1x, javascript:x 2x\"><img srcset=\"a.png 1x, b.png 2x\">",
       "<img><img srcset=\"a.png 1x, b.png 2x\">", {"srcset"}},
      {"a\rb", "a&#13;b", {}},
      // Where a browser would not read the element as raw text, its text is not copied raw.
      {"<svg><style><img src=x onerror=alert(1)></style></svg>", "<svg><style><img src=\"x\"></style></svg>",
       {"onerror"}},
      {"<select><title><img src=x onerror=alert(1)></title></select>",
       "<select><title>&lt;img src=x onerror=alert(1)&gt;</title></select>", {}},
  };
  for (const auto& c : cases) {
    auto got = SanitizeReport(c.in);
    EXPECT_EQ(got.html, c.out) << c.in;
    EXPECT_EQ(got.report, c.report) << c.in;
  }
}

TEST(Sanitize, CommentEndsAsBrowsersEndThem) {
  // Each of these ends the comment before the script in a browser.
  const char* cases[] = {
      "<!-- --!><script>window.ran=1</script> -->",
      "<!--><script>window.ran=1</script>-->",
      "<!---><script>window.ran=1</script>-->",
      "<?x ><script>window.ran=1</script>?>",
      "<!x><script>window.ran=1</script>",
      "<!DOCTYPE html \"><script>window.ran=1</script>\">",
      "</ x><script>window.ran=1</script>",
  };
  for (const char* c : cases) {
    auto r = SanitizeReport(c);
    EXPECT_EQ(r.html.find("<script"), std::string::npos) << c << " → " << r.html;
    EXPECT_EQ(r.report, std::vector<std::string>{"<script>"}) << c;
  }
}

TEST(Tokenizer, RawBytesAndDecodedValues) {
  auto toks = Tokenize("a&amp;b<P CLASS='x&lt;' data-x=&notit;>t</p><!--c-->");
  ASSERT_EQ(toks.size(), 5u);
  EXPECT_EQ(toks[0].data, "a&b");
  EXPECT_EQ(toks[1].name, "p");
  ASSERT_EQ(toks[1].attrs.size(), 2u);
  EXPECT_EQ(toks[1].attrs[0].second, "x<");
  EXPECT_EQ(toks[1].attrs[1].second, "&notit;");  // legacy reference followed by a letter in a value
  EXPECT_EQ(toks[4].kind, Token::Comment);
  EXPECT_EQ(toks[4].data, "c");
  std::string src = "a&amp;b<P CLASS='x&lt;' data-x=&notit;>t</p><!--c-->";
  EXPECT_EQ(src.substr(toks[1].begin, toks[1].end - toks[1].begin), "<P CLASS='x&lt;' data-x=&notit;>");
  EXPECT_EQ(src.substr(toks[4].begin, toks[4].end - toks[4].begin), "<!--c-->");
  EXPECT_EQ(DecodeReferences("&notin; &not &#x80; &#0; &AMP"), "\xE2\x88\x89 \xC2\xAC \xE2\x82\xAC \xEF\xBF\xBD &");
}

// The body of a parsed document as our serialiser writes it.
std::string bodyOf(const std::string& html) {
  size_t b = html.find("<body>"), e = html.rfind("</body>");
  return b == std::string::npos || e == std::string::npos ? html : html.substr(b + 6, e - b - 6);
}

TEST(Inline, CascadeAndLeftovers) {
  std::string err;
  auto r = InlineCSS("<style>p{color:red} a:hover{x:y}</style><p style=\"margin:0\">t</p>", &err);
  ASSERT_TRUE(r) << err;
  EXPECT_NE(r->find("<p style=\"color: red; margin: 0\">"), std::string::npos) << *r;
  EXPECT_NE(r->find("<style>a:hover{x:y}</style>"), std::string::npos) << *r;

  auto x = InlineCSS("<style>p{width:expression(alert(1))}</style><p>t</p>", &err);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->find("expression"), std::string::npos) << *x;

  struct Case {
    const char* in;
    const char* body;  // the body as written back
  } cases[] = {
      {"<style>p{color:red}</style><p style=\"color:blue\">t</p>", "<p style=\"color: blue\">t</p>"},
      {"<style>p{color:red !important}</style><p style=\"color:blue\">t</p>",
       "<p style=\"color: red !important\">t</p>"},
      {"<style>p{color:red !important}</style><p style=\"color:blue!important\">t</p>",
       "<p style=\"color: blue !important\">t</p>"},
      {"<style>#i{color:green} .c{color:red} .c{color:blue}</style><p id=i class=c>a</p><p class=c>b</p>",
       "<p id=\"i\" class=\"c\" style=\"color: green\">a</p><p class=\"c\" style=\"color: blue\">b</p>"},
      {"<style>div > p, td{font-weight:bold}</style><div><p>a</p></div><p>b</p>",
       "<div><p style=\"font-weight: bold\">a</p></div><p>b</p>"},
      {"<style>/* { nested } */ p{color:red}</style><p>t</p>", "<p style=\"color: red\">t</p>"},
      {"<style>q{color:red}</style><p style=\"x : y\">t</p>", "<p style=\"x : y\">t</p>"},
      {"<p>t</p><style>p{color:red}</style><style data-inline=\"keep\">b{c:d}</style>",
       "<p style=\"color: red\">t</p><style data-inline=\"keep\">b{c:d}</style>"},
  };
  for (const auto& c : cases) {
    auto got = InlineCSS(c.in, &err);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(bodyOf(*got), c.body) << c.in << " → " << *got;
  }
  auto media = InlineCSS("<style>@media (max-width:1px){p{x:y}} a:hover{u:v}</style><style>p{c:d}</style><p>t</p>",
                         &err);
  ASSERT_TRUE(media);
  EXPECT_NE(media->find("<style>@media (max-width:1px){p{x:y}}\na:hover{u:v}</style>"), std::string::npos) << *media;
  EXPECT_EQ(media->find("<style>p{c:d}"), std::string::npos) << *media;
  const char* plain = "<p class=x>no styles</p>";
  EXPECT_EQ(*InlineCSS(plain, &err), plain);
}

TEST(PlainText, Layout) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"<p>a<br>b</p><ul><li>x</li></ul>", "a\nb\n\n- x"},
      {"<p>one</p><p>two</p>", "one\n\ntwo"},
      {"<ul><li>a</li><li>b</li></ul><hr><p>c</p>", "- a\n- b\n\n----\n\nc"},
      {"<a href=\"https://x.test/\">https://x.test/</a> <a href=\"mailto:a@b.test\">a@b.test</a>",
       "https://x.test/ mailto:a@b.test"},
      {"<a href=\"https://x.test/\">Open</a> <a href=\"#top\">Top</a>", "Open: https://x.test/ Top"},
      {"<p style=\"display : none\">h</p><p hidden>h</p><a aria-hidden=\"TRUE\" href=\"/a\">v</a>", "v: /a"},
      {"a&nbsp;b\xC2\xA0" "c   d\n\n e", "a b c d e"},
      {"<head><title>t</title><style>p{}</style></head><body>x<img alt=\" pic \">y</body>", "xpicy"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc"},
      {"<div data-text=\"skip\">gone</div><a data-text=\"href\" href=\"/u\">L</a>", "/u"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tavmo::htmlsafe
