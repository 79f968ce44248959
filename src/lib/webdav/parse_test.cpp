#include "lib/webdav/parse.h"

#include <gtest/gtest.h>

#include "lib/webdav/props.h"

namespace tavmo::webdav {
namespace {

TEST(WebDAVIf, ParsesTaggedAndUntaggedLists) {
  auto h = ParseIf(R"((<opaquelocktoken:a> ["etag1"]) (Not <DAV:no-lock>))");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->Lists.size(), 2u);
  ASSERT_EQ(h->Lists[0].Conditions.size(), 2u);
  EXPECT_EQ(h->Lists[0].Conditions[0].Token, "opaquelocktoken:a");
  EXPECT_EQ(h->Lists[0].Conditions[1].ETag, "\"etag1\"");
  EXPECT_TRUE(h->Lists[1].Conditions[0].Not);
  EXPECT_EQ(h->Lists[1].Conditions[0].Token, "DAV:no-lock");

  auto t = ParseIf("<http://h/dav/a> (<opaquelocktoken:x>)\r\n (not [W/\"w\"]) <http://h/dav/b> ([\"e\"])");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Lists.size(), 3u);
  EXPECT_EQ(t->Lists[0].ResourceTag, "http://h/dav/a");
  EXPECT_EQ(t->Lists[1].ResourceTag, "http://h/dav/a");
  EXPECT_EQ(t->Lists[1].Conditions[0].ETag, "W/\"w\"");
  EXPECT_TRUE(t->Lists[1].Conditions[0].Not);
  EXPECT_EQ(t->Lists[2].ResourceTag, "http://h/dav/b");
}

TEST(WebDAVIf, RefusesWhatTheGrammarDoesNot) {
  const char* bad[] = {
      "",
      "()",
      "(<a>",
      "<http://h/a>",
      "(<a>) <http://h/b> (<c>)",  // untagged and tagged lists mixed
      "(<a b>)",
      "([\"unterminated])",
      "(Nota <x>)",
      "(<>)",
      "([etag-without-quotes])",
      "garbage",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseIf(text)) << text;
  std::string many;
  for (size_t i = 0; i <= kMaxIfConditions; ++i) many += "(<t>)";
  EXPECT_FALSE(ParseIf(many));
}

TEST(WebDAVHeaders, DepthTimeoutAndLockToken) {
  EXPECT_EQ(ParseDepth("0"), 0);
  EXPECT_EQ(ParseDepth("1"), 1);
  EXPECT_EQ(ParseDepth("Infinity"), kInfiniteDepth);
  EXPECT_FALSE(ParseDepth("2"));
  EXPECT_EQ(ParseTimeout("Second-3600"), base::seconds(3600));
  EXPECT_EQ(ParseTimeout("Second-60, Infinite"), base::seconds(60));
  EXPECT_EQ(ParseTimeout("Infinite, Second-4100000000")->count(), -1);
  EXPECT_EQ(ParseTimeout("")->count(), -1);
  EXPECT_FALSE(ParseTimeout("Second-"));
  EXPECT_FALSE(ParseTimeout("Second-99999999999"));
  EXPECT_FALSE(ParseTimeout("Minute-3"));
  EXPECT_EQ(ParseLockToken(" <opaquelocktoken:ab> "), "opaquelocktoken:ab");
  EXPECT_FALSE(ParseLockToken("opaquelocktoken:ab"));
  EXPECT_FALSE(ParseLockToken("<a b>"));
  EXPECT_EQ(TimeoutText(base::milliseconds(1500)), "Second-2");
  EXPECT_EQ(TimeoutText(base::Duration(-1)), "Infinite");
}

TEST(WebDAVBodies, PropfindForms) {
  xml::Options opt;
  EXPECT_EQ(ParsePropfind("", opt)->K, Propfind::AllProp);
  auto named = ParsePropfind(
      R"(<propfind xmlns="DAV:" xmlns:q="urn:q"><prop><getetag/><q:color/></prop></propfind>)", opt);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->K, Propfind::Prop);
  ASSERT_EQ(named->Props.size(), 2u);
  EXPECT_EQ(named->Props[1], (xml::Name{"urn:q", "color"}));
  auto incl = ParsePropfind(
      R"(<D:propfind xmlns:D="DAV:"><D:allprop/><D:include><D:quota-used-bytes/></D:include></D:propfind>)", opt);
  ASSERT_TRUE(incl);
  EXPECT_EQ(incl->Include.size(), 1u);
  for (const char* bad : {"<propfind xmlns=\"DAV:\"/>", "<propfind xmlns=\"DAV:\"><prop/><allprop/></propfind>",
                          "<propfind xmlns=\"urn:x\"><allprop/></propfind>", "<propfind xmlns=\"DAV:\"><prop/></propfind>",
                          "<propfind"}) {
    EXPECT_FALSE(ParsePropfind(bad, opt)) << bad;
  }
}

TEST(WebDAVBodies, ProppatchAndLockinfo) {
  xml::Options opt;
  auto patches = ParseProppatch(R"(<D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:z">
    <D:set><D:prop><Z:author><Z:name>Ann</Z:name></Z:author></D:prop></D:set>
    <D:remove><D:prop><Z:old/></D:prop></D:remove></D:propertyupdate>)",
                                opt);
  ASSERT_TRUE(patches) << patches.error().message();
  ASSERT_EQ(patches->size(), 2u);
  EXPECT_FALSE((*patches)[0].Remove);
  EXPECT_EQ((*patches)[0].Props[0].InnerXML, "<name xmlns=\"urn:z\">Ann</name>");
  EXPECT_TRUE((*patches)[1].Remove);
  EXPECT_FALSE(ParseProppatch(R"(<propertyupdate xmlns="DAV:"/>)", opt));

  auto li = ParseLockInfo(R"(<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>
    <D:locktype><D:write/></D:locktype><D:owner><D:href>mailto:ann@example.com</D:href></D:owner></D:lockinfo>)",
                          opt);
  ASSERT_TRUE(li) << li.error().message();
  ASSERT_TRUE(*li);
  EXPECT_TRUE((*li)->Exclusive && (*li)->Write && !(*li)->Shared);
  EXPECT_EQ((*li)->OwnerXML, "<href xmlns=\"DAV:\">mailto:ann@example.com</href>");
  auto refresh = ParseLockInfo(" \n", opt);
  ASSERT_TRUE(refresh);
  EXPECT_FALSE(*refresh);
  EXPECT_FALSE(ParseLockInfo(R"(<lockinfo xmlns="DAV:"><lockscope><exclusive/></lockscope></lockinfo>)", opt));
  EXPECT_FALSE(ParseLockInfo(R"(<!DOCTYPE l [<!ENTITY x "y">]><lockinfo xmlns="DAV:"/>)", opt));
}

TEST(WebDAVProps, ResponsesReportFoundAndMissingProperties) {
  Resource res;
  res.Name = "/a dir/f&.txt";
  res.Info.Name = "f&.txt";
  res.Info.Size = 12;
  res.Info.ModTime = base::FromUnixSeconds(0);
  res.Info.ETag = "\"e\"";
  res.Dead = {{{"urn:q", "color"}, "red"}};
  std::string out;
  PropRequest req{PropRequest::Prop, {{"DAV:", "getcontentlength"}, {"urn:q", "color"}, {"DAV:", "nope"}}};
  AppendResponse(out, "/dav", req, res);
  EXPECT_EQ(out,
            "<D:response><D:href>/dav/a%20dir/f&amp;.txt</D:href><D:propstat><D:prop>"
            "<D:getcontentlength>12</D:getcontentlength><color xmlns=\"urn:q\">red</color></D:prop>"
            "<D:status>HTTP/1.1 200 OK</D:status></D:propstat><D:propstat><D:prop><D:nope/></D:prop>"
            "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>");
  auto parsed = xml::Parse("<D:multistatus xmlns:D=\"DAV:\">" + out + "</D:multistatus>");
  ASSERT_TRUE(parsed) << parsed.error().message();
}

}  // namespace
}  // namespace tavmo::webdav
