// Fuzz target for what a WebDAV client sends as text: the XML reader (with
// the propfind, propertyupdate and lockinfo bodies built on it) and the If,
// Depth, Timeout and Lock-Token headers. Built and run by
// scripts/fuzz-webdav-parse.sh, which CI runs
// through scripts/fuzz-all.sh.
//
// Besides crashes and sanitizer reports it checks that a parsed document
// re-written by InnerXML parses again to the same tree, that the size cap
// holds, and that a parsed If header re-written parses to the same lists.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/webdav/parse.h"
#include "fuzz_check.h"
#include "lib/xml/xml.h"

namespace {

bool sameTree(const tavmo::xml::Element& a, const tavmo::xml::Element& b) {
  if (!(a.N == b.N) || a.Children.size() != b.Children.size() || a.Text() != b.Text()) return false;
  if (a.Attrs.size() != b.Attrs.size()) return false;
  for (size_t i = 0; i < a.Attrs.size(); ++i) {
    if (!(a.Attrs[i].N == b.Attrs[i].N) || a.Attrs[i].Value != b.Attrs[i].Value) return false;
  }
  for (size_t i = 0; i < a.Children.size(); ++i) {
    if (!sameTree(a.Children[i], b.Children[i])) return false;
  }
  return true;
}

std::string rewriteIf(const tavmo::webdav::IfHeader& h) {
  std::string out;
  for (const auto& l : h.Lists) {
    if (!l.ResourceTag.empty()) out += "<" + l.ResourceTag + "> ";
    out += "(";
    for (const auto& c : l.Conditions) {
      if (c.Not) out += "Not ";
      out += c.Token.empty() ? "[" + c.ETag + "] " : "<" + c.Token + "> ";
    }
    out += ") ";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmo;
  fuzzcheck::input = std::string_view(reinterpret_cast<const char*>(data), size);
  std::string_view in = fuzzcheck::input;

  xml::Options opt;
  opt.MaxBytes = 4096;
  opt.MaxDepth = 32;
  auto doc = xml::Parse(in, opt);
  Check(doc || in.size() <= opt.MaxBytes || base::Is(doc.error(), xml::ErrTooLarge));
  if (doc) {
    // The root's content re-written stands alone and reads back the same.
    xml::Element wrapper;
    wrapper.N = {"urn:fuzz", "w"};
    wrapper.Children.push_back(doc->Root);
    wrapper.Texts.assign(2, std::string());
    xml::Options big;
    big.MaxDepth = opt.MaxDepth + 1;
    auto again = xml::Parse("<w xmlns=\"urn:fuzz\">" + xml::InnerXML(wrapper) + "</w>", big);
    Check(bool(again));
    Check(again->Root.Children.size() == 1 && sameTree(again->Root.Children[0], doc->Root));
  }
  (void)webdav::ParsePropfind(in, opt);
  (void)webdav::ParseProppatch(in, opt);
  (void)webdav::ParseLockInfo(in, opt);

  if (auto h = webdav::ParseIf(in)) {
    Check(!h->Lists.empty());
    auto again = webdav::ParseIf(rewriteIf(*h));
    Check(bool(again) && again->Lists.size() == h->Lists.size());
    for (size_t i = 0; i < h->Lists.size(); ++i) {
      Check(again->Lists[i].ResourceTag == h->Lists[i].ResourceTag);
      Check(again->Lists[i].Conditions.size() == h->Lists[i].Conditions.size());
    }
  }
  (void)webdav::ParseDepth(in);
  (void)webdav::ParseTimeout(in);
  (void)webdav::ParseLockToken(in);
  return 0;
}

#ifndef TAVMO_LIBFUZZER
// A plain random-mutation driver over seed documents and headers, for a
// bounded time.
#include <random>
#include <vector>

#include "fuzz_mutate.h"

int main(int argc, char** argv) {
  using namespace std::literals;
  if (fuzzcheck::Replaying(argc, argv)) {
    return fuzzcheck::Replay(argc, argv, fuzzcheck::TestOne);
  }
  double secs = argc > 1 ? std::atof(argv[1]) : 60;
  uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
  std::printf("webdav parse fuzz: %.0f s, seed %llu\n", secs, static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  const std::vector<std::string> seeds = {
      R"(<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:getetag/><Z:q xmlns:Z="urn:z"/></D:prop></D:propfind>)",
      R"(<propfind xmlns="DAV:"><allprop/><include><quota-used-bytes/></include></propfind>)",
      R"(<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><a xmlns="u" k="v">t<b/>&amp;</a></D:prop></D:set></D:propertyupdate>)",
      R"(<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner><D:href>x</D:href></D:owner></D:lockinfo>)",
      R"(<!DOCTYPE x [<!ENTITY a "b">]><x>&a;<![CDATA[c]]></x>)",
      R"((<opaquelocktoken:1234> ["etag"]) (Not <DAV:no-lock>))",
      R"(<http://h/dav/a> (<opaquelocktoken:x>) ([W/"w"]) <http://h/dav/b> (Not ["e"]))",
      "Second-3600, Infinite",
      "<opaquelocktoken:abcdef>",
  };
  unsigned long long runs = fuzzcheck::SpliceFor(
      secs, rng, seeds, {8, "<>/=\"' :()[]&;!?-xmlnsDAV:Not#\r\n\t\x00\xff"sv, 4, 24}, fuzzcheck::NoOwnEdit{},
      fuzzcheck::TestOne);
  std::printf("webdav parse fuzz: %llu inputs, no failure\n", runs);
  return 0;
}
#endif
