#include <gtest/gtest.h>

#include <vector>

#include "lib/http/answers.h"
#include "lib/http/content.h"
#include "lib/http/cookie.h"
#include "lib/http/multipart.h"
#include "lib/http/recorder.h"
#include "lib/http/sniff.h"

namespace tavmo::http {
namespace {

TEST(Headers, CaseInsensitiveMultiValued) {
  Headers h;
  h.Add("content-type", "a");
  h.Add("X-THING", "1");
  h.Add("x-thing", "2");
  EXPECT_EQ(h.fields()[0].name, "Content-Type");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Values("X-Thing"), (std::vector<std::string>{"1", "2"}));
  h.Set("x-thing", "3");
  EXPECT_EQ(h.Values("x-thing"), std::vector<std::string>{"3"});
  h.Del("X-Thing");
  EXPECT_FALSE(h.Has("x-thing"));
}

TEST(Headers, CanonicalKeys) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-FOO-bar", "X-Foo-Bar"},
      {"x_a-1b", "X_a-1b"},
      {"!#$%&'*+-.^_`|~z", "!#$%&'*+-.^_`|~z"},
      {"-a--b", "-A--B"},
      // Anything outside the token set leaves the name as it came.
      {"bad name", "bad name"},
      {"a:b", "a:b"},
      {"a\x7f", "a\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"x(y)", "x(y)"},
      {"a/b", "a/b"},
      {"q{", "q{"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(Sniff, Table) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl><body>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {std::string("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
      {std::string("OggS\x00\x02", 6), "application/ogg"},
      {std::string("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom", 24), "video/mp4"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {std::string("\x00\x01\x02binary", 9), "application/octet-stream"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

TEST(Answers, ErrorNotFoundAndRedirect) {
  ResponseRecorder rec;
  rec.Header().Set("Content-Length", "99");
  Error(rec, "bad thing", 400);
  EXPECT_EQ(rec.code, 400);
  EXPECT_EQ(rec.body, "bad thing\n");
  EXPECT_FALSE(rec.Result().Has("Content-Length"));
  EXPECT_EQ(rec.Result().Get("X-Content-Type-Options"), "nosniff");

  struct Case {
    std::string path, target, want;
  } cases[] = {{"/a/b", "c", "/a/c"}, {"/a/b/", "../x?y=1", "/a/x?y=1"}, {"/a", "/tavmo/", "/tavmo/"},
               {"/a", "https://other/x", "https://other/x"}};
  for (const auto& c : cases) {
    ResponseRecorder r2;
    Request req = NewRequest("GET", c.path);
    Redirect(r2, req, c.target, 302);
    EXPECT_EQ(r2.code, 302);
    EXPECT_EQ(r2.Result().Get("Location"), c.want);
  }
}

TEST(Cookies, WriteAndRead) {
  Cookie c;
  c.name = "session";
  c.value = "abc";
  c.path = "/tavmo";
  c.max_age = 3600;
  c.http_only = true;
  c.secure = true;
  c.same_site = SameSite::kLax;
  EXPECT_EQ(c.String(), "session=abc; Path=/tavmo; Max-Age=3600; HttpOnly; Secure; SameSite=Lax");
  Cookie bad;
  bad.name = "a b";
  EXPECT_EQ(bad.String(), "");
  Headers h;
  h.Add("Cookie", "a=1; b=\"2\"; bad name=3; c=x y");
  h.Add("Cookie", "d=4");
  auto all = ReadCookies(h);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].value, "2");
  EXPECT_EQ(all[2].name, "d");
  EXPECT_EQ(ReadCookies(h, "d").size(), 1u);
  // One named cookie: the first valid one of that name over every Cookie
  // line; invalid values and other names are passed over.
  Request r = NewRequest("GET", "/");
  r.header.Add("cookie", "s=bad,value;; t=0 ; s=\"\"");
  r.header.Add("Cookie", "s=second");
  auto first = r.CookieNamed("s");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "s");
  EXPECT_EQ(first->value, "");
  r.header.Del("Cookie");
  r.header.Add("Cookie", ";s=a b;S=upper;  s=\"q\";s=later");
  EXPECT_EQ(r.CookieNamed("s")->value, "q");
  EXPECT_EQ(r.CookieNamed("S")->value, "upper");
  EXPECT_FALSE(r.CookieNamed("absent").has_value());
}

TEST(Content, ParseRange) {
  struct Case {
    std::string header;
    bool ok;
    std::vector<std::pair<int64_t, int64_t>> want;
  } cases[] = {
      {"bytes=0-9", true, {{0, 10}}},
      {"bytes=-5", true, {{95, 5}}},
      {"bytes=90-", true, {{90, 10}}},
      {"bytes=95-200", true, {{95, 5}}},
      {"bytes=0-0,5-9", true, {{0, 1}, {5, 5}}},
      {"bytes=100-", true, {}},
      {"bytes=5-1", false, {}},
      {"items=0-1", false, {}},
      {"bytes=x-1", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ParseRange(c.header, 100);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.header;
    if (!r) continue;
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const auto& br : *r) got.emplace_back(br.start, br.length);
    EXPECT_EQ(got, c.want) << c.header;
  }
  // An empty body has no bytes for a suffix range to name.
  auto empty = ParseRange("bytes=-5", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Content, PickEncoding) {
  struct Case {
    std::string_view header;
    std::string want;
  } cases[] = {
      {"", ""},
      {"br, gzip", "br"},
      {"gzip, br", "br"},  // equal quality: the server's order
      {"gzip", "gzip"},
      {"BR;Q=1, GZIP", "br"},
      {"br;q=0, gzip", "gzip"},
      {"br;q=0.000, gzip;q=0", ""},
      {"br;q=0.5, gzip;q=0.8", "gzip"},
      {"deflate, identity", ""},
      {"*", "br"},
      {"*;q=0", ""},
      {"gzip, *;q=0", "gzip"},
      {"br;q=0, *", "gzip"},
      {"br;q=2, gzip", "gzip"},    // malformed quality: the member is ignored
      {"br;q=abc, gzip", "gzip"},
      {" br ; q = 0.9 ,gzip;q=0.1", "br"},
      {",,gzip,,", "gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header));
    EXPECT_EQ(PickEncoding(c.header, {"br", "gzip"}), c.want);
  }
  EXPECT_EQ(PickEncoding("br", {"gzip"}), "");
  EXPECT_EQ(PickEncoding("*", {}), "");
}

TEST(Content, ServeContentConditionsAndRanges) {
  base::StringReader body("0123456789");
  base::Time mod = base::FromUnixSeconds(1700000000);
  auto serve = [&](std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET") {
    Request r = NewRequest(method, "/f.txt");
    for (auto& [k, v] : headers) r.header.Set(k, v);
    ResponseRecorder rec;
    rec.Header().Set("Etag", "\"v1\"");
    ServeContent(rec, r, "f.txt", mod, body, 10);
    return rec;
  };
  auto full = serve({});
  EXPECT_EQ(full.code, 200);
  EXPECT_EQ(full.body, "0123456789");
  EXPECT_EQ(full.Result().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(full.Result().Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(full.Result().Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

  auto part = serve({{"Range", "bytes=2-4"}});
  EXPECT_EQ(part.code, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(part.Result().Get("Content-Range"), "bytes 2-4/10");

  auto none = serve({{"Range", "bytes=20-"}});
  EXPECT_EQ(none.code, 416);
  EXPECT_EQ(none.Result().Get("Content-Range"), "bytes */10");

  EXPECT_EQ(serve({{"If-None-Match", "W/\"v1\""}}).code, 304);
  EXPECT_EQ(serve({{"If-Match", "\"other\""}}).code, 412);
  EXPECT_EQ(serve({{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}).code, 304);
  // If-Range with a stale tag sends the whole content.
  EXPECT_EQ(serve({{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}).code, 200);
  EXPECT_EQ(serve({{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}).code, 206);

  auto multi = serve({{"Range", "bytes=0-1,8-9"}});
  EXPECT_EQ(multi.code, 206);
  std::string ct = multi.Result().Get("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary="));
  EXPECT_EQ(std::to_string(multi.body.size()), multi.Result().Get("Content-Length"));
  EXPECT_NE(multi.body.find("Content-Range: bytes 8-9/10\r\n"), std::string::npos);

  auto head = serve({}, "HEAD");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Result().Get("Content-Length"), "10");
}

TEST(Content, WritePreconditions) {
  const base::Time mod = base::FromUnixSeconds(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
  const Current there{true, "\"v1\"", mod}, absent{};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool onThere, onAbsent;
  } cases[] = {
      {"none", {}, true, true},
      {"If-Match its tag", {{"If-Match", "\"x\", \"v1\""}}, true, false},
      {"If-Match another tag", {{"If-Match", "\"v2\""}}, false, false},
      {"If-Match a weak form (strong comparison)", {{"If-Match", "W/\"v1\""}}, false, false},
      {"If-Match *", {{"If-Match", "*"}}, true, false},
      {"If-None-Match *", {{"If-None-Match", "*"}}, false, true},
      {"If-None-Match a weak form (weak comparison)", {{"If-None-Match", "W/\"v1\""}}, false, true},
      {"If-None-Match another tag", {{"If-None-Match", "\"v2\""}}, true, true},
      {"If-Unmodified-Since earlier", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, false, true},
      {"If-Unmodified-Since the same second", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, true, true},
      {"If-Match decides before If-Unmodified-Since",
       {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, true, false},
      {"If-Modified-Since does not apply", {{"If-Modified-Since", "Wed, 01 Jan 2100 00:00:00 GMT"}}, true, true},
      {"an unreadable date is ignored", {{"If-Unmodified-Since", "yesterday"}}, true, true},
  };
  for (const Case& c : cases) {
    Request r = NewRequest("PUT", "/f.txt");
    for (const auto& [k, v] : c.headers) r.header.Set(k, v);
    EXPECT_EQ(WritePreconditionsHold(r, there), c.onThere) << c.name;
    EXPECT_EQ(WritePreconditionsHold(r, absent), c.onAbsent) << c.name;
    EXPECT_EQ(HasWritePreconditions(r), !c.headers.empty() && c.headers[0].first != "If-Modified-Since") << c.name;
  }
}

// Hands out its data a few bytes at a time, to cross every buffer edge.
class TrickleReader : public base::Reader {
 public:
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

TEST(Multipart, StreamsParts) {
  std::string big(200000, 'z');
  std::string body =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dir/a b.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n" + big + "\r\n--XyZ-\r\n--XyZ--\r\n";
  for (size_t step : {size_t{7}, size_t{65536}}) {
    TrickleReader src(body, step);
    MultipartReader mr(src, "XyZ");
    auto p1 = mr.NextPart();
    ASSERT_TRUE(p1 && *p1) << step;
    EXPECT_EQ((*p1)->FormName(), "field");
    EXPECT_EQ(*base::ReadAll(**p1), "value");
    auto p2 = mr.NextPart();
    ASSERT_TRUE(p2 && *p2);
    EXPECT_EQ((*p2)->FileName(), "a b.txt");
    EXPECT_EQ((*p2)->header.Get("content-type"), "text/plain");
    // A line that only resembles the delimiter stays in the body.
    std::string got = *base::ReadAll(**p2);
    EXPECT_TRUE(got == big + "\r\n--XyZ-") << "size " << got.size();
    auto end = mr.NextPart();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, nullptr);
  }
  std::string small = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b\r\n\r\n2\r\n--b--";
  TrickleReader one(small, 1);
  MultipartReader mr(one, "b");
  auto a = mr.NextPart();
  ASSERT_TRUE(a && *a);
  // Not reading a part's body is fine: NextPart skips it.
  auto b = mr.NextPart();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(*base::ReadAll(**b), "2");

  TrickleReader cut("--b\r\n\r\nno end", 3);
  MultipartReader mr2(cut, "b");
  auto p = mr2.NextPart();
  ASSERT_TRUE(p && *p);
  EXPECT_FALSE(base::ReadAll(**p));

  EXPECT_EQ(*MultipartBoundary("multipart/form-data; boundary=\"a b\""), "a b");
  EXPECT_FALSE(MultipartBoundary("text/plain"));
  EXPECT_FALSE(MultipartBoundary("multipart/form-data"));
}

// Bodies full of what begins a delimiter (line ends, "\r\n--XyZ" cut
// short or followed by other bytes), read through sources and callers of
// every pace: whatever lands on a read's edge, each part ends exactly at
// its delimiter.
TEST(Multipart, PartsEndAtTheirDelimiterWhereverReadsEnd) {
  auto tricky = [](size_t n, uint32_t seed) {
    static const std::string_view pieces[] = {"\r", "\r\n", "\r\n-", "\r\n--", "\r\n--XyZ", "\r\n--XyZ-", "\r\n--XyZx",
                                              "abcdefgh", "\n--XyZ\r\n"};
    std::string s;
    while (s.size() < n) {
      seed = seed * 1103515245 + 12345;
      s += pieces[(seed >> 16) % std::size(pieces)];
      // A letter after each piece keeps any from closing a real delimiter.
      s.append(1 + (seed >> 8) % 300, static_cast<char>('a' + seed % 26));
    }
    s.resize(n);
    // A body may end in what looks like the start of its delimiter.
    s += "q\r\n--Xy";
    return s;
  };
  const std::string a = tricky(300000, 1), b = tricky(70000, 2);
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"a\"\r\n\r\n" + a +
                           "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"b\"\r\n\r\n" + b +
                           "\r\n--XyZ--\r\n";
  for (size_t step : {size_t{1}, size_t{5}, size_t{4093}, size_t{16384}, size_t{65537}, size_t{262147}}) {
    for (size_t chunk : {size_t{7}, size_t{16384}, size_t{262144}}) {
      if (step == 1 && chunk != 16384) continue;  // slow and adds nothing
      TrickleReader src(body, step);
      MultipartReader mr(src, "XyZ");
      std::vector<std::string> got;
      for (;;) {
        auto p = mr.NextPart();
        ASSERT_TRUE(p) << p.error().message();
        if (*p == nullptr) break;
        std::string part;
        std::vector<char> buf(chunk);
        for (;;) {
          auto n = (*p)->Read(buf.data(), buf.size());
          ASSERT_TRUE(n) << n.error().message();
          if (*n == 0) break;
          part.append(buf.data(), *n);
        }
        got.push_back(std::move(part));
      }
      ASSERT_EQ(got.size(), 2u) << "step " << step << " chunk " << chunk;
      EXPECT_TRUE(got[0] == a) << "step " << step << " chunk " << chunk << ": " << got[0].size();
      EXPECT_TRUE(got[1] == b) << "step " << step << " chunk " << chunk << ": " << got[1].size();
    }
  }
}

TEST(Request, BodyLimit) {
  Request r = NewRequest("POST", "/x", "0123456789");
  r.LimitBody(10);
  EXPECT_EQ(*base::ReadAll(r.Body()), "0123456789");
  Request r2 = NewRequest("POST", "/x", "0123456789");
  r2.LimitBody(9);
  auto got = base::ReadAll(r2.Body());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kErrBodyTooLarge));
}

TEST(Request, ReadBodyCapsDeclaredAndStreamedBodies) {
  struct Case {
    std::string body;
    int64_t declared;  // -1: chunked
    int64_t cap;
    bool fits;
  };
  for (const Case& c : std::vector<Case>{{"0123456789", 10, 10, true},
                                         {"0123456789", -1, 10, true},
                                         {"0123456789", -1, 9, false},
                                         {"", 11, 10, false},  // refused on the declared length alone
                                         {"", 0, 0, true}}) {
    Request r = NewRequest("POST", "/x", c.body);
    r.content_length = c.declared;
    auto got = ReadBody(r, c.cap);
    ASSERT_EQ(static_cast<bool>(got), c.fits) << c.body.size() << "/" << c.cap;
    if (c.fits)
      EXPECT_EQ(*got, c.body);
    else
      EXPECT_TRUE(base::Is(got.error(), kErrBodyTooLarge));
  }
}

}  // namespace
}  // namespace tavmo::http
