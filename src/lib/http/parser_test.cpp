#include "lib/http/parser.h"

#include <gtest/gtest.h>

namespace tavmo::http {
namespace {

struct HeadCase {
  std::string name;
  std::string block;
  int status;  // 0: parsed
};

int ParseBlock(const std::string& block, RequestHead* out = nullptr, size_t max_block = 1 << 20) {
  HeadParser p(max_block, 64 << 10);
  auto st = p.Feed(block);
  if (st == ParseStatus::kNeedMore) return -1;
  if (st == ParseStatus::kBad) return p.status();
  if (out) *out = p.head();
  return 0;
}

TEST(HeadParser, RefusesBadFramingAndAcceptsGoodBlocks) {
  const std::string ok = "GET / HTTP/1.1\r\nHost: a\r\n";
  const HeadCase cases[] = {
      {"plain", ok + "\r\n", 0},
      {"leading empty line", "\r\n" + ok + "\r\n", 0},
      {"http/1.0 without host", "GET / HTTP/1.0\r\n\r\n", 0},
      {"bare LF ends the block", ok + "\n", 400},
      {"bare LF after a field", "GET / HTTP/1.1\nHost: a\r\n\r\n", 400},
      {"obs-fold", ok + "X-A: 1\r\n  2\r\n\r\n", 400},
      {"folded transfer-encoding", ok + "Transfer-Encoding:\r\n chunked\r\n\r\n", 400},
      {"space before colon", ok + "X-A : 1\r\n\r\n", 400},
      {"NUL in a value", ok + std::string("X-A: a\0b\r\n", 10) + "\r\n", 400},
      {"content-length max", ok + "Content-Length: 9223372036854775807\r\n\r\n", 0},
      {"content-length overflow", ok + "Content-Length: 9223372036854775808\r\n\r\n", 400},
      {"content-length negative", ok + "Content-Length: -1\r\n\r\n", 400},
      {"content-length junk", ok + "Content-Length: 10abc\r\n\r\n", 400},
      {"content-length same twice", ok + "Content-Length: 3, 3\r\nContent-Length: 3\r\n\r\n", 0},
      {"content-length differs", ok + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"both framings", ok + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"gzip coding", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", 400},
      {"chunked twice", ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"chunked in http/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", ok + "Host: b\r\n\r\n", 400},
      {"two hosts in other cases", "GET / HTTP/1.1\r\nhost: a\r\nHOST: a\r\n\r\n", 400},
      {"bad host after a good field", "GET / HTTP/1.1\r\nAccept: */*\r\nhost: a b\r\n\r\n", 400},
      {"bad host", "GET / HTTP/1.1\r\nHost: a b/c@d\r\n\r\n", 400},
      {"host with port", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 0},
      {"absolute form", "GET http://a.example/x HTTP/1.1\r\nHost: a.example\r\n\r\n", 0},
      {"absolute form with userinfo", "GET http://u:p@a.example/x HTTP/1.1\r\nHost: a.example\r\n\r\n", 400},
      {"NUL escape in path", "GET /a%00b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"NUL escape in query", "GET /a?x=%00 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"asterisk outside OPTIONS", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"http/2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"field over 64 KiB", ok + "X-Big: " + std::string(70 << 10, 'a') + "\r\n\r\n", 431},
      {"host over 64 KiB", "GET / HTTP/1.1\r\nHost: " + std::string(70 << 10, 'a') + "\r\n\r\n", 431},
      {"request line over 64 KiB", "GET /" + std::string(70 << 10, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseBlock(c.block), c.status) << c.name;
}

TEST(HeadParser, BlockLimitFieldsAndConnectionTokens) {
  std::string block = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 40; i++) block += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
  EXPECT_EQ(ParseBlock(block + "\r\n", nullptr, 32 << 10), 431);
  // Without a line end the limit still holds (the buffer never grows past it).
  EXPECT_EQ(ParseBlock(std::string("GET / HTTP/1.1\r\nX: ") + std::string(40 << 10, 'a'), nullptr, 32 << 10), 431);

  RequestHead h;
  ASSERT_EQ(ParseBlock("GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nConnection: x, Close\r\n\r\n", &h), 0);
  EXPECT_TRUE(h.conn_close);
  EXPECT_TRUE(h.conn_keep_alive);
  ASSERT_EQ(ParseBlock("POST /u?q=1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", &h), 0);
  EXPECT_TRUE(h.chunked);
  EXPECT_EQ(h.target, "/u?q=1");
  EXPECT_EQ(h.header.Get("Host"), "a");
}

TEST(HeadParser, ByteAtATimeMatchesWhole) {
  std::string block = "\r\nPUT /x HTTP/1.1\r\nHost: a:1\r\nContent-Length: 12\r\nX-A:  v w \r\n\r\nbody";
  HeadParser p(1 << 20, 64 << 10);
  ParseStatus st = ParseStatus::kNeedMore;
  size_t i = 0;
  for (; i <= block.size() && st == ParseStatus::kNeedMore; i++) st = p.Feed(std::string_view(block).substr(0, i));
  ASSERT_EQ(st, ParseStatus::kDone);
  EXPECT_EQ(p.used(), block.size() - 4);
  EXPECT_EQ(p.head().content_length, 12);
  EXPECT_EQ(p.head().header.Get("X-A"), "v w");
}

// Decodes in (in pieces of step bytes, into an output of out_n bytes).
std::pair<std::string, std::string> DecodeChunks(const std::string& in, size_t step = 1 << 20, size_t out_n = 1 << 16) {
  ChunkDecoder d(1024);
  std::string body, out(out_n, '\0');
  size_t pos = 0;
  while (pos < in.size() && !d.done() && !d.bad()) {
    std::string_view piece = std::string_view(in).substr(pos, step);
    size_t produced = 0;
    size_t used = d.Feed(piece, out.data(), out.size(), &produced);
    body.append(out.data(), produced);
    pos += used;
    if (used == 0 && produced == 0) break;
  }
  if (d.bad()) return {"", std::string(d.reason())};
  if (!d.done()) return {body, "incomplete"};
  return {body, ""};
}

TEST(ChunkDecoder, FramingErrorsAndLimits) {
  struct Case {
    std::string name, in, body, err;
  };
  const Case cases[] = {
      {"simple", "3\r\nabc\r\n0\r\n\r\n", "abc", ""},
      {"extensions and trailer", "3;a=b;c\r\nabc\r\n2 ;x\r\nde\r\n0\r\nX-T: 1\r\n\r\n", "abcde", ""},
      {"upper hex", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789", ""},
      {"bad size", "zz\r\nabc\r\n0\r\n\r\n", "", "malformed chunk size"},
      {"empty size", "\r\nabc\r\n0\r\n\r\n", "", "malformed chunk size"},
      {"missing CRLF after data", "3\r\nabcX\r\n0\r\n\r\n", "", "missing CRLF after chunk data"},
      {"bare LF in size line", "3\nabc\r\n0\r\n\r\n", "", "malformed chunk size"},
      {"size overflow", "80000000000000000\r\n", "", "chunk size too large"},
      {"content-length in trailer", "0\r\nContent-Length: 5\r\n\r\n", "", "framing field in the trailer"},
      {"folded trailer", "0\r\nX: 1\r\n 2\r\n\r\n", "", "malformed trailer field"},
      {"endless extension", "1;x=" + std::string(8192, 'a'), "", "chunk-size line too long"},
      {"endless trailer", "0\r\nX: " + std::string(4096, 'a'), "", "trailer section too large"},
      {"many trailers", [] {
         std::string s = "0\r\n";
         for (int i = 0; i < 100; i++) s += "X-" + std::to_string(i) + ": 1234567890\r\n";
         return s + "\r\n";
       }(),
       "", "trailer section too large"},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      auto [body, err] = DecodeChunks(c.in, step, 2);
      EXPECT_EQ(err, c.err) << c.name << " step " << step;
      EXPECT_EQ(body, c.body) << c.name << " step " << step;
    }
  }
}

}  // namespace
}  // namespace tavmo::http
