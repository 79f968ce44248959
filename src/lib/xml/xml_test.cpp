#include "lib/xml/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace tavmo::xml {
namespace {

TEST(XMLParse, ResolvesPrefixesAndDefaultNamespaces) {
  auto doc = Parse(R"(<?xml version="1.0"?>
<D:propfind xmlns:D="DAV:" xmlns:z="urn:z"><D:prop><D:getetag/><z:color z:tone="dark" plain="1"/>
<size xmlns="urn:s">12<!-- c --><![CDATA[<&]]></size></D:prop></D:propfind>)");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_TRUE(doc->Root.Is("DAV:", "propfind"));
  const Element* prop = doc->Root.Child("DAV:", "prop");
  ASSERT_NE(prop, nullptr);
  ASSERT_EQ(prop->Children.size(), 3u);
  EXPECT_TRUE(prop->Children[0].Is("DAV:", "getetag"));
  const Element& color = prop->Children[1];
  EXPECT_TRUE(color.Is("urn:z", "color"));
  EXPECT_EQ(color.Attribute("urn:z", "tone").value_or(""), "dark");
  // An unprefixed attribute is in no namespace, whatever the default is.
  EXPECT_EQ(color.Attribute("", "plain").value_or(""), "1");
  EXPECT_TRUE(prop->Children[2].Is("urn:s", "size"));
  EXPECT_EQ(prop->Children[2].Text(), "12<&");
  EXPECT_EQ(prop->Texts.size(), prop->Children.size() + 1);
}

TEST(XMLParse, RefusesWhatAServerMustNotAccept) {
  struct Case {
    std::string name;
    std::string text;
    const base::Sentinel* want;
  };
  const std::string deep = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "<a>";
    for (int i = 0; i < 200; ++i) s += "</a>";
    return s;
  }();
  const Case cases[] = {
      {"entity definitions", R"(<!DOCTYPE x [<!ENTITY a "aaaa">]><x>&a;</x>)", &ErrDoctype},
      {"external DTD", R"(<!DOCTYPE x SYSTEM "file:///etc/passwd"><x/>)", &ErrDoctype},
      {"undeclared prefix", "<D:x/>", &ErrSyntax},
      {"mismatched tags", "<a><b></a></b>", &ErrSyntax},
      {"two roots", "<a/><b/>", &ErrSyntax},
      {"no root", "   ", &ErrSyntax},
      {"not UTF-8", "<a>\xff</a>", &ErrSyntax},
      {"control character", "<a>&#1;</a>", &ErrSyntax},
      {"bad name", "<D:-x xmlns:D=\"DAV:\"/>", &ErrSyntax},
      {"too deep", deep, &ErrTooDeep},
  };
  for (const Case& c : cases) {
    auto doc = Parse(c.text);
    ASSERT_FALSE(doc) << c.name;
    EXPECT_TRUE(base::Is(doc.error(), *c.want)) << c.name << ": " << doc.error().message();
  }
}

TEST(XMLParse, CapsTheSizeOfStreamsAndTexts) {
  Options small;
  small.MaxBytes = 16;
  EXPECT_TRUE(base::Is(Parse("<a>0123456789abcdef</a>", small).error(), ErrTooLarge));
  base::StringReader over(std::string("<a>") + std::string(100, 'x') + "</a>");
  auto doc = Read(over, small);
  ASSERT_FALSE(doc);
  EXPECT_TRUE(base::Is(doc.error(), ErrTooLarge));
  base::StringReader fits("<a>ok</a>");
  auto good = Read(fits, small);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->Root.Text(), "ok");
}

TEST(XMLInnerXML, RewritesAFragmentThatStandsAlone) {
  auto doc = Parse(R"(<D:owner xmlns:D="DAV:" xmlns:x="urn:x"> me <D:href>http://a/?q=1&amp;r=&lt;</D:href><x:n x:k="v"/></D:owner>)");
  ASSERT_TRUE(doc) << doc.error().message();
  std::string inner = InnerXML(doc->Root);
  EXPECT_EQ(inner, R"( me <href xmlns="DAV:">http://a/?q=1&amp;r=&lt;</href><n xmlns="urn:x" xmlns:a0="urn:x" a0:k="v"/>)");
  // Pasted under another prefix binding it reads back the same.
  auto again = Parse("<w xmlns=\"urn:other\">" + inner + "</w>");
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->Root.Children.size(), 2u);
  EXPECT_TRUE(again->Root.Children[0].Is("DAV:", "href"));
  EXPECT_EQ(again->Root.Children[0].Text(), "http://a/?q=1&r=<");
  EXPECT_EQ(again->Root.Children[1].Attribute("urn:x", "k").value_or(""), "v");
}

TEST(XMLWriter, DeclaresPrefixesOnceAndOtherNamespacesWhereUsed) {
  Writer w(std::map<std::string, std::string>{{"DAV:", "D"}});
  w.Open("DAV:", "multistatus").Open("DAV:", "response").Leaf("DAV:", "href", "/a&b");
  w.Open("urn:z", "color").Leaf("urn:z", "tone", "dark").Leaf("", "bare").Close();
  w.Leaf("DAV:", "status", "");
  std::string out = w.Take();
  EXPECT_EQ(out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
            "<D:href>/a&amp;b</D:href><color xmlns=\"urn:z\"><tone>dark</tone><bare xmlns=\"\"/></color>"
            "<D:status/></D:response></D:multistatus>");
  auto back = Parse(out);
  ASSERT_TRUE(back) << back.error().message();
  const Element* color = back->Root.Child("DAV:", "response")->Child("urn:z", "color");
  ASSERT_NE(color, nullptr);
  EXPECT_TRUE(color->Children[1].Is("", "bare"));
}

TEST(XMLEscape, WritesOnlyWhatXMLCanCarry) {
  // Markup and white space as references, control characters and bytes
  // that are not UTF-8 as U+FFFD, valid multi-byte runes as they are.
  EXPECT_EQ(Escape(std::string("a<b>&\"'\t\n") + '\x01' + "\xff" + "\xc3" + "\xc3\xa9"),
            "a&lt;b&gt;&amp;&quot;&apos;&#x9;&#xA;\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9");
  Writer w({}, false);
  std::string doc = w.Leaf("", "Key", std::string("name\xfe.txt")).Take();
  EXPECT_TRUE(Parse(doc));
}

}  // namespace
}  // namespace tavmo::xml
