#include "backends/storageplugin/protocol.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backends/storageplugin/client.h"
#include "backends/storageplugin/dirplug_test.h"
#include "backends/storageplugin/wire.h"
#include "base/strings.h"
#include "base/testdir.h"

namespace tavmo::storageplugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugtest::messageOf;
using plugtest::Plug;

// A listening Unix socket at path (closed with the object).
class SocketFile {
 public:
  explicit SocketFile(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~SocketFile() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};


TEST(PluginAddress, Forms) {
  struct Case {
    const char* in;
    const char* network;
    const char* dial;
    const char* base;
    const char* err;  // the whole message, when refused
  };
  const Case cases[] = {
      {"unix:/run/p.sock", "unix", "/run/p.sock", "http://plugin", nullptr},
      {"  unix:/run/p.sock\t", "unix", "/run/p.sock", "http://plugin", nullptr},
      {"unix:", nullptr, nullptr, nullptr, "plugin: empty unix socket path"},
      {"tcp:127.0.0.1:7000", "tcp", "127.0.0.1:7000", "http://127.0.0.1:7000", nullptr},
      {"tcp:[::1]:7", "tcp", "[::1]:7", "http://[::1]:7", nullptr},
      {"tcp:localhost:1", nullptr, nullptr, nullptr, "plugin: launched plugins must listen on loopback, got \"localhost:1\""},
      {"tcp:10.0.0.1:1", nullptr, nullptr, nullptr, "plugin: launched plugins must listen on loopback, got \"10.0.0.1:1\""},
      {"tcp:127.0.0.1", nullptr, nullptr, nullptr,
       "plugin: bad tcp address \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"https://h/p///?q#f", "tcp", "h", "https://h/p", nullptr},
      {"http://user:pw@10.1.2.3:8080/api/", "tcp", "10.1.2.3:8080", "http://user:pw@10.1.2.3:8080/api", nullptr},
      {"https://", nullptr, nullptr, nullptr, "plugin: bad url \"https://\""},
      {"FTP://x", nullptr, nullptr, nullptr,
       "plugin: unrecognised address \"FTP://x\" (want unix:/path, tcp:127.0.0.1:port or http(s)://\u2026)"},
      {"HTTPS://h", nullptr, nullptr, nullptr,
       "plugin: unrecognised address \"HTTPS://h\" (want unix:/path, tcp:127.0.0.1:port or http(s)://\u2026)"},
      {"ftp://h", nullptr, nullptr, nullptr,
       "plugin: unrecognised address \"ftp://h\" (want unix:/path, tcp:127.0.0.1:port or http(s)://\u2026)"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddress(c.in);
    if (c.err != nullptr) {
      ASSERT_FALSE(a) << c.in;
      EXPECT_EQ(a.error().message(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in << ": " << a.error().message();
    EXPECT_EQ(a->Network, c.network) << c.in;
    EXPECT_EQ(a->Dial, c.dial) << c.in;
    EXPECT_EQ(a->Base, c.base) << c.in;
  }
  // The message's last character is the one ellipsis character.
  EXPECT_TRUE(ParseAddress("FTP://x").error().message().ends_with("\u2026)"));
}

TEST(PluginAddress, HandshakeMustNameASocketInItsFolder) {
  plugtest::ScratchDir scratch_handshake("handshake");
  fs::path d = scratch_handshake.path;
  fs::path run = d / "run";
  fs::create_directories(run / "sub" / "deeper");
  fs::create_directories(d / "other");
  SocketFile inSub((run / "sub" / "p.sock").string());
  SocketFile outside((d / "other" / "p.sock").string());
  ASSERT_TRUE(inSub.ok() && outside.ok());
  fs::create_symlink(d / "other" / "p.sock", run / "link.sock");
  std::string r = run.string();

  auto ok = parseHandshake("unix:" + r + "/sub/p.sock", r);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Network, "unix");
  EXPECT_EQ(ok->Dial, fs::canonical(run / "sub" / "p.sock").string());
  EXPECT_EQ(ok->Base, "http://plugin");
  auto tcp = parseHandshake("tcp:127.0.0.1:9", r);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->Base, "http://127.0.0.1:9");

  struct Case {
    std::string address;
    std::string message;
  };
  const Case refused[] = {
      {"unix:" + r, "plugin: the handshake names " + r + ", outside the plugin's socket directory " + r},
      {"unix:" + r + "/sub/../../other/p.sock",
       "plugin: the handshake names " + r + "/sub/../../other/p.sock, outside the plugin's socket directory " + r},
      {"unix:" + r + "/link.sock", "plugin: the handshake names " + r + "/link.sock, outside the plugin's socket directory " + r},
      {"unix:" + r + "/sub/deeper", "plugin: the handshake names " + r + "/sub/deeper, which is not a socket"},
      {"unix:" + r + "/missing.sock",
       "plugin: the handshake names " + r + "/missing.sock: lstat " + r + "/missing.sock: No such file or directory"},
      {"http://127.0.0.1:9",
       "plugin: the handshake must name unix:<socket in its socket directory> or tcp:127.0.0.1:<port>, got "
       "\"http://127.0.0.1:9\""},
      {"tcp:localhost:9", "plugin: launched plugins must listen on loopback, got \"localhost:9\""},
  };
  for (const auto& c : refused) {
    auto a = parseHandshake(c.address, r);
    ASSERT_FALSE(a) << c.address;
    EXPECT_EQ(a.error().message(), c.message);
  }
  auto noDir = parseHandshake("unix:" + r + "/sub/p.sock", (d / "gone").string());
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().message().starts_with("plugin: socket directory: lstat ")) << noDir.error().message();
}

TEST(PluginDescribe, ValidationRulesInOrder) {
  auto good = [] {
    DescribeResponse d;
    d.Protocol = 1;
    d.Name = "s3x";
    d.Label = "S3 by plug-in";
    d.Capabilities.Write = d.Capabilities.Delete = d.Capabilities.Multipart = true;
    storage::Field f;
    f.Key = "bucket";
    f.Type = "string";
    d.Fields = {f};
    return d;
  };
  EXPECT_TRUE(ValidateDescribe(good()));
  struct Case {
    std::function<void(DescribeResponse&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](DescribeResponse& d) {
         // Everything wrong at once: the protocol is told first.
         d.Protocol = 2;
         d.Name = "Bad";
         d.Label = " ";
       },
       "plugin speaks protocol 2, this tavmo speaks 1"},
      {[](DescribeResponse& d) { d.Name = std::string(33, 'a'); },
       "plugin name \"" + std::string(33, 'a') + "\": want [a-z0-9][a-z0-9_-]{0,31}"},
      {[](DescribeResponse& d) { d.Name = "S3x"; }, "plugin name \"S3x\": want [a-z0-9][a-z0-9_-]{0,31}"},
      {[](DescribeResponse& d) { d.Name = "-s3"; }, "plugin name \"-s3\": want [a-z0-9][a-z0-9_-]{0,31}"},
      {[](DescribeResponse& d) { d.Name = ""; }, "plugin name \"\": want [a-z0-9][a-z0-9_-]{0,31}"},
      {[](DescribeResponse& d) { d.Label = " \t"; }, "plugin describes no label"},
      {[](DescribeResponse& d) { d.Capabilities.Delete = false; },
       "plugin declares write without delete (or the reverse): a writable driver must be able to remove what it "
       "creates"},
      {[](DescribeResponse& d) { d.Capabilities.Write = d.Capabilities.Delete = false; },
       "plugin declares multipart without write+delete: a resumable upload is still an upload"},
      {[](DescribeResponse& d) { d.Fields[0].Key = ""; }, "plugin describes a field with an empty key"},
      {[](DescribeResponse& d) { d.Fields.push_back(d.Fields[0]); }, "plugin describes field \"bucket\" twice"},
      {[](DescribeResponse& d) { d.Fields[0].Type = "text"; }, "plugin field \"bucket\" has unknown type \"text\""},
  };
  for (const auto& c : cases) {
    DescribeResponse d = good();
    c.change(d);
    EXPECT_EQ(messageOf(ValidateDescribe(d)), c.message);
  }
  DescribeResponse edge = good();
  edge.Name = "a" + std::string(31, '_');
  edge.Fields[0].Type = "";
  EXPECT_TRUE(ValidateDescribe(edge));
}

TEST(PluginEntries, ConvertedAsTheHostReadsThem) {
  auto obj = [](std::string path, std::string name, int64_t size, std::string kind) {
    Object o;
    o.Path = std::move(path);
    o.Name = std::move(name);
    o.Size = size;
    o.Kind = std::move(kind);
    return o;
  };
  struct Case {
    Object in;
    std::string path, name, kind;
    int64_t size;
  };
  const Case cases[] = {
      {obj("a//b/./c.txt", "ignored", 5, "file"), "a/b/c.txt", "c.txt", "file", 5},
      {obj("/x/../y/", "", 0, "dir"), "y", "y", "dir", 0},
      {obj("l", "", -5, "link"), "l", "l", "file", 0},
      {obj("s", "", 0, "symlink"), "s", "s", "symlink", 0},
      {obj("/", "root", 0, "dir"), "", "", "dir", 0},
      {obj("../../etc/passwd", "", 1, "file"), "etc/passwd", "passwd", "file", 1},
  };
  for (const auto& c : cases) {
    storage::Object o = c.in.toStorage();
    EXPECT_EQ(o.Path, c.path) << c.in.Path;
    EXPECT_EQ(o.Name, c.name) << c.in.Path;
    EXPECT_EQ(o.Kind, c.kind) << c.in.Path;
    EXPECT_EQ(o.Size, c.size) << c.in.Path;
  }
  Capabilities caps;
  caps.Write = true;
  EXPECT_FALSE(caps.Writable());
  caps.Delete = true;
  EXPECT_TRUE(caps.Writable());
}

TEST(PluginWire, DecodersReadWhatPluginsSend) {
  auto d = wire::Describe(nlohmann::json::parse(R"({"protocol":1,"name":"n","label":"L","unknown":{"x":1},
      "fields":[{"key":"k","type":"select","options":[{"value":"a","label":"A"}],"min":1,"aliases":["kk"],
                 "security_off":{"risk":"r","when_off":true},"default":{"any":[1]}}],
      "capabilities":{"range":true,"set_mtime":true}})"));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Fields.at(0).Options.at(0).Label, "A");
  EXPECT_EQ(d->Fields.at(0).Min, 1);
  EXPECT_EQ(d->Fields.at(0).Aliases, std::vector<std::string>{"kk"});
  EXPECT_TRUE(d->Fields.at(0).SecurityOff->WhenOff);
  EXPECT_EQ((*d->Fields.at(0).Default)->dump(), R"({"any":[1]})");
  EXPECT_TRUE(d->Capabilities.Range && d->Capabilities.SetMtime && !d->Capabilities.Write);

  auto o = wire::Entry(nlohmann::json::parse(R"({"path":"a","size":3,"mtime":"2001-02-03T04:05:06.5+01:00",
                                                 "metadata":{"k":"v"}})"));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(base::FormatRFC3339Nano(o->Mtime), "2001-02-03T03:05:06.5Z");
  EXPECT_EQ(o->Metadata.at("k"), "v");
  for (const char* bad : {R"({"size":"3"})", R"({"path":7})", R"({"mtime":"yesterday"})", R"({"metadata":{"k":1}})",
                          R"([1])"}) {
    EXPECT_FALSE(wire::Entry(nlohmann::json::parse(bad))) << bad;
  }
  EXPECT_FALSE(wire::Describe(nlohmann::json::parse(R"({"protocol":"1"})")));
}

// ---- against the reference plug-in ----

TEST(PluginClient, DescribeLimitsAndRedirects) {
  Plug plug("dirplug");
  auto c = plug.Up();
  ASSERT_TRUE(c) << messageOf(base::Status(base::Fail(*plug.proc.Err())));
  auto d = c->Describe(base::Background());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Protocol, 1);
  EXPECT_EQ(d->Name, "dirplug");
  EXPECT_TRUE(d->Capabilities.Writable());

  // The describe name after "-as-"; an answer of exactly 1 MiB decodes.
  Plug as("dup-as-dirplug-fulldescribe");
  auto ac = as.Up();
  ASSERT_TRUE(ac);
  auto ad = ac->Describe(base::Background());
  ASSERT_TRUE(ad) << ad.error().message();
  EXPECT_EQ(ad->Name, "dirplug-fulldescribe");

  Plug big("dirplug-bigdescribe");
  auto bc = big.Up();
  ASSERT_TRUE(bc);
  auto bd = bc->Describe(base::Background());
  ASSERT_FALSE(bd);
  const pluginError* pe = asPluginError(bd.error());
  ASSERT_NE(pe, nullptr) << bd.error().message();
  EXPECT_EQ(pe->Code, "invalid");
  EXPECT_EQ(pe->Status, 200);
  EXPECT_EQ(pe->Message, "response body larger than 1 MiB");
  EXPECT_EQ(bd.error().message(), "plugin: response body larger than 1 MiB (invalid, http 200)");
  // The client is still usable after the cut answer.
  EXPECT_TRUE(bc->SelfTest(base::Background()));

  Plug v2("dirplug-v2");
  auto vc = v2.Up();
  ASSERT_TRUE(vc);
  EXPECT_EQ(messageOf(vc->Describe(base::Background())), "plugin speaks protocol 2, this tavmo speaks 1");

  Plug redirect("dirplug-redirect");
  auto rc = redirect.Up();
  ASSERT_TRUE(rc);
  const std::string sentence = std::string(kErrRedirect.message());
  auto rd = rc->Describe(base::Background());
  ASSERT_FALSE(rd);
  EXPECT_EQ(rd.error().message(), "plugin: GET /v1/describe: " + sentence);
  EXPECT_TRUE(base::Is(rd.error(), kErrRedirect));
  auto rr = rc->Read(base::Background(), "i", "a.txt", 0, -1);
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error().message(), "plugin: read a.txt: " + sentence);
  // Nothing was followed: only the two calls reached the plug-in.
  EXPECT_EQ(redirect.RequestLines().size(), 2u) << redirect.Requests();
}

TEST(PluginClient, ErrorAnswersMapToStorageErrors) {
  Plug plug("dirplug");
  auto c = plug.Up();
  ASSERT_TRUE(c);
  const base::Context ctx = base::Background();
  struct Case {
    int status;
    std::string body, type;
    const base::Sentinel* mapped;  // the storage error, or the pluginError's text below
    std::string text;
  };
  const Case cases[] = {
      {404, R"({"error":"not_found"})", "application/json", &storage::ErrNotFound, "plugin: not_found (http 404)"},
      {404, "", "", &storage::ErrNotFound, "plugin:  (http 404)"},
      {404, R"({"error":"gone"})", "application/json", nullptr, "plugin: gone (http 404)"},
      {500, "disk on fire\n", "text/plain", nullptr, "plugin: disk on fire (, http 500)"},
      {403, R"({"error":"read_only","message":"mounted ro"})", "application/json", &storage::ErrReadOnly,
       "plugin: mounted ro (read_only, http 403)"},
      {501, R"({"error":"unsupported"})", "application/json", &storage::ErrUnsupported, "plugin: unsupported (http 501)"},
      {410, R"({"error":"no_instance","message":"who?"})", "application/json", nullptr,
       "plugin: who? (no_instance, http 410)"},
      {400, R"({"error":"","message":"m"})", "application/json", nullptr,
       "plugin: {\"error\":\"\",\"message\":\"m\"} (, http 400)"},
  };
  for (const auto& k : cases) {
    nlohmann::json cfg{{"root", plug.root.string()},
                       {"answers", {{"stat", {{"status", k.status}, {"body", k.body}, {"type", k.type}}}}}};
    auto id = c->CreateInstance(ctx, cfg);
    ASSERT_TRUE(id) << id.error().message();
    auto st = c->Stat(ctx, *id, "x");
    ASSERT_FALSE(st) << k.body;
    EXPECT_EQ(st.error().message(), k.text);
    ASSERT_NE(asPluginError(st.error()), nullptr);
    EXPECT_EQ(asPluginError(st.error())->Status, k.status);
    base::Error mapped = mapErr(st.error());
    if (k.mapped != nullptr) {
      EXPECT_TRUE(base::Is(mapped, *k.mapped)) << mapped.message();
    } else {
      EXPECT_EQ(mapped.message(), k.text);
      EXPECT_NE(asPluginError(mapped), nullptr);
    }
  }
  // A body larger than the 64 KiB read of an error is cut there.
  std::string huge(200 << 10, 'e');
  auto id = c->CreateInstance(ctx, {{"root", plug.root.string()},
                                    {"answers", {{"stat", {{"status", 500}, {"body", huge}, {"type", "text/plain"}}}}}});
  ASSERT_TRUE(id);
  auto st = c->Stat(ctx, *id, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(asPluginError(st.error())->Message.size(), size_t{64 << 10});
  // Malformed JSON in a success answer is the decoder's error.
  auto bad = c->CreateInstance(ctx, {{"root", plug.root.string()},
                                     {"answers", {{"stat", {{"status", 200}, {"body", "{\"path\":"}}}}}});
  ASSERT_TRUE(bad);
  auto sb = c->Stat(ctx, *bad, "x");
  ASSERT_FALSE(sb);
  EXPECT_EQ(asPluginError(sb.error()), nullptr);
  // Unknown instances, a missing file, and instances without an id.
  EXPECT_EQ(asPluginError(c->Stat(ctx, "nope", "x").error())->Code, "no_instance");
  auto good = c->CreateInstance(ctx, {{"root", plug.root.string()}});
  ASSERT_TRUE(good);
  EXPECT_TRUE(base::Is(mapErr(c->Stat(ctx, *good, "missing").error()), storage::ErrNotFound));
  auto cfgErr = c->CreateInstance(ctx, {{"root", (plug.folder / "nowhere").string()}});
  ASSERT_FALSE(cfgErr);
  EXPECT_EQ(asPluginError(cfgErr.error())->Code, "invalid_config");
}

TEST(PluginClient, ReadsWritesRangesAndQueries) {
  Plug plug("dirplug");
  auto c = plug.Up();
  ASSERT_TRUE(c);
  const base::Context ctx = base::Background();
  auto id = c->CreateInstance(ctx, {{"root", plug.root.string()}});
  ASSERT_TRUE(id);
  std::string content = "0123456789abcdefghijklmnopqrstuvwxyz";
  base::StringReader body(content);
  ASSERT_TRUE(c->Write(ctx, *id, "dir one/f&g.txt", body, static_cast<int64_t>(content.size())));
  EXPECT_EQ(plugtest::ReadText(plug.root / "dir one" / "f&g.txt"), content);
  base::StringReader unsized("streamed without a size");
  ASSERT_TRUE(c->Write(ctx, *id, "u.txt", unsized, -1));
  EXPECT_EQ(plugtest::ReadText(plug.root / "u.txt"), "streamed without a size");

  plug.ClearRequests();
  struct Case {
    int64_t offset, length;
    std::string range, bytes;
  };
  const Case reads[] = {
      {0, -1, "-", content},
      {5, 10, "bytes=5-14", content.substr(5, 10)},
      {5, -1, "bytes=5-", content.substr(5)},
      {0, 3, "bytes=0-2", "012"},
  };
  for (const auto& r : reads) {
    auto rd = c->Read(ctx, *id, "dir one/f&g.txt", r.offset, r.length);
    ASSERT_TRUE(rd) << rd.error().message();
    auto got = base::ReadAll(**rd);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, r.bytes) << r.range;
    EXPECT_TRUE((*rd)->Close());
  }
  auto lines = plug.RequestLines();
  ASSERT_EQ(lines.size(), 4u) << plug.Requests();
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(base::Contains(lines[i], " range=" + reads[i].range + " ")) << lines[i];
    // The path travels as one query parameter, escaped.
    EXPECT_TRUE(base::Contains(lines[i], "/read?path=dir+one%2Ff%26g.txt ")) << lines[i];
  }
  // Write headers: the size, and chunks only when it is unknown.
  plug.ClearRequests();
  base::StringReader again("x");
  ASSERT_TRUE(c->Write(ctx, *id, "s.txt", again, 1));
  base::StringReader chunked("y");
  ASSERT_TRUE(c->Write(ctx, *id, "s.txt", chunked, -1));
  lines = plug.RequestLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(base::Contains(lines[0], "size=1 te=-")) << lines[0];
  EXPECT_TRUE(base::Contains(lines[1], "size=-1 te=chunked")) << lines[1];

  auto list = c->List(ctx, *id, "");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& o : *list) names.push_back(o.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"dir one", "s.txt", "u.txt"}));
  auto st = c->Stat(ctx, *id, "s.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Size, 1);
  EXPECT_EQ(st->Kind, "file");

  // Folders, moves, copies, times, and deletes.
  ASSERT_TRUE(c->Mkdir(ctx, *id, "made/deep"));
  ASSERT_TRUE(c->Copy(ctx, *id, "s.txt", "made/copy.txt"));
  ASSERT_TRUE(c->Move(ctx, *id, "u.txt", "made/moved.txt"));
  base::Time when = *base::ParseRFC3339("2001-02-03T04:05:06Z");
  ASSERT_TRUE(c->SetMtime(ctx, *id, "made/copy.txt", when));
  EXPECT_EQ(c->Stat(ctx, *id, "made/copy.txt")->Mtime, when);
  EXPECT_FALSE(fs::exists(plug.root / "u.txt"));
  ASSERT_TRUE(c->Delete(ctx, *id, "made"));
  EXPECT_FALSE(fs::exists(plug.root / "made"));
  // A path that JSON cannot carry is refused before anything is sent.
  auto badPath = c->Delete(ctx, *id, "bad\xff");
  ASSERT_FALSE(badPath);
  EXPECT_TRUE(base::Contains(badPath.error().message(), "cannot be written as JSON")) << badPath.error().message();

  // Presigned addresses and parts come back as the plug-in sent them.
  auto pu = c->PresignUpload(ctx, *id, "p.bin", 10);
  ASSERT_TRUE(pu);
  EXPECT_EQ(pu->Method, "PUT");
  auto pd = c->PresignDownload(ctx, *id, "p.bin", std::chrono::milliseconds(61500));
  ASSERT_TRUE(pd);
  EXPECT_TRUE(pd->URL.starts_with("https://")) << pd->URL;
  auto mp = c->InitMultipart(ctx, *id, "mp.bin", 6, 2);
  ASSERT_TRUE(mp) << mp.error().message();
  base::StringReader p1("abc"), p2("def");
  auto e1 = c->UploadPart(ctx, *id, "mp.bin", mp->UploadID, 1, p1, 3);
  auto e2 = c->UploadPart(ctx, *id, "mp.bin", mp->UploadID, 2, p2, 3);
  ASSERT_TRUE(e1 && e2);
  ASSERT_TRUE(c->CompleteMultipart(ctx, *id, "mp.bin", mp->UploadID, {{1, *e1}, {2, *e2}}));
  EXPECT_EQ(plugtest::ReadText(plug.root / "mp.bin"), "abcdef");
  EXPECT_TRUE(base::Contains(plug.Requests(), "presign-download")) << plug.Requests();

  ASSERT_TRUE(c->DeleteInstance(ctx, *id));
  EXPECT_EQ(asPluginError(c->Stat(ctx, *id, "s.txt").error())->Code, "no_instance");
}

TEST(PluginClient, WatchLines) {
  Plug plug("dirplug");
  auto c = plug.Up();
  ASSERT_TRUE(c);
  const base::Context ctx = base::Background();
  auto scripted = c->CreateInstance(ctx, {{"root", plug.root.string()}, {"watch_script", true}});
  ASSERT_TRUE(scripted);
  // Bounds on the waits: a stream ends with its context.
  auto [sctx, scancel] = base::WithTimeout(ctx, 30s);
  auto stream = c->Watch(sctx, *scripted);
  ASSERT_TRUE(stream) << stream.error().message();
  std::vector<std::string> got;
  Event ev;
  while ((*stream)->Next(ev)) got.push_back(ev.Op + " " + ev.Path + " " + ev.From);
  // Event names, comments, blank lines and a line that is no JSON give
  // nothing; the line over 1 MiB ends the stream before the last event.
  EXPECT_EQ(got, (std::vector<std::string>{"create scripted/1 ", "rename b a"}));
  scancel();

  // A live stream: changes made through the plug-in, then the caller's
  // context ends it.
  auto id = c->CreateInstance(ctx, {{"root", plug.root.string()}});
  ASSERT_TRUE(id);
  auto [wctx, cancel] = base::WithTimeout(ctx, 30s);
  auto live = c->Watch(wctx, *id);
  ASSERT_TRUE(live);
  base::StringReader body("x");
  ASSERT_TRUE(c->Write(ctx, *id, "w.txt", body, 1));
  ASSERT_TRUE((*live)->Next(ev));
  EXPECT_EQ(ev.Op, "create");
  EXPECT_EQ(ev.Path, "w.txt");
  cancel();
  while ((*live)->Next(ev)) {
  }
  // A stream dropped by its receiver ends too.
  auto dropped = c->Watch(ctx, *id);
  ASSERT_TRUE(dropped);
  dropped->reset();
}

TEST(PluginClient, PlainHTTPHostsMustBePrivate) {
  // Resolved by a stand-in: one private and one public address.
  Resolver mixed = [](std::string_view host, std::string_view) -> base::Result<std::vector<std::string>> {
    if (host == "nas.example") return std::vector<std::string>{"10.1.2.3", "93.184.216.34"};
    return std::vector<std::string>{};
  };
  Client remote("tcp", "nas.example:8080", "http://nas.example:8080", crypto::Secret("t"), mixed);
  auto d = remote.Describe(base::Background());
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), kErrNotPrivate)) << d.error().message();
  EXPECT_TRUE(base::Contains(d.error().message(),
                             "nas.example resolves to 93.184.216.34: remote plugins outside the private network must "
                             "use https://"))
      << d.error().message();
  EXPECT_TRUE(d.error().message().starts_with("plugin: GET /v1/describe: ")) << d.error().message();
  EXPECT_EQ(messageOf(privateOnly("h", {})), "h does not resolve: remote plugins outside the private network must use https://");
  EXPECT_TRUE(privateOnly("h", {"127.0.0.1", "192.168.1.4", "fe80::1", "fd00::5"}));

  // A loopback TCP plug-in goes through the same rule and is reached.
  Plug tcp("dirplug-tcp");
  auto c = tcp.Up();
  ASSERT_TRUE(c) << (tcp.proc.Err() ? tcp.proc.Err()->message() : "");
  EXPECT_TRUE(c->base().starts_with("http://127.0.0.1:")) << c->base();
  auto td = c->Describe(base::Background());
  ASSERT_TRUE(td) << td.error().message();
  EXPECT_EQ(td->Name, "dirplug-tcp");
}

TEST(PluginClient, TokenIsDemanded) {
  Plug plug("dirplug");
  auto c = plug.Up();
  ASSERT_TRUE(c);
  // Another client of the same socket with the wrong token.
  std::string sock;
  for (const auto& e : fs::directory_iterator(plug.folder / "run"))
    if (e.path().extension() == ".sock") sock = e.path().string();
  ASSERT_FALSE(sock.empty());
  Client wrong("unix", sock, "http://plugin", crypto::Secret(std::string(64, '0')));
  auto d = wrong.Describe(base::Background());
  ASSERT_FALSE(d);
  const pluginError* pe = asPluginError(d.error());
  ASSERT_NE(pe, nullptr) << d.error().message();
  EXPECT_EQ(pe->Status, 401);
  EXPECT_EQ(pe->Code, "unauthorized");
  EXPECT_TRUE(c->Describe(base::Background()));
  // The token reached no line of the log.
  EXPECT_FALSE(base::Contains(plug.log.Text(), plug.token));
  EXPECT_FALSE(base::Contains(plug.Requests(), plug.token));
}

}  // namespace
}  // namespace tavmo::storageplugin
