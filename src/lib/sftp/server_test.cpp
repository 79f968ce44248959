#include "lib/sftp/server.h"

#include <gtest/gtest.h>

#include <map>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavmo::sftp {
namespace {

FileInfo info(std::string name, size_t size, uint32_t mode) {
  FileInfo fi;
  fi.Name = std::move(name);
  fi.Size = static_cast<int64_t>(size);
  fi.Mode = mode;
  return fi;
}

// Files in memory; a handle writes into the map at once.
class memFS final : public FileSystem {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> log;  // "transfer-error <path>", "close <path>", "rename a b replace"

  class file final : public Handle {
   public:
    file(memFS& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
      const std::string& d = fs_.files[path_];
      if (off >= static_cast<int64_t>(d.size())) return 0;
      size_t k = std::min(n, d.size() - static_cast<size_t>(off));
      d.copy(buf, k, static_cast<size_t>(off));
      return k;
    }
    base::Status WriteAt(std::string_view data, int64_t off) override {
      std::string& d = fs_.files[path_];
      if (d.size() < off + data.size()) d.resize(off + data.size());
      d.replace(static_cast<size_t>(off), data.size(), data);
      return base::Ok();
    }
    base::Result<FileInfo> Stat() override { return fs_.Stat(path_); }
    base::Status Setstat(const Attrs&) override { return base::Ok(); }
    void TransferError(const base::Error&) override { fs_.log.push_back("transfer-error " + path_); }
    base::Status Close() override {
      fs_.log.push_back("close " + path_);
      return base::Ok();
    }

   private:
    memFS& fs_;
    std::string path_;
  };

  base::Result<std::unique_ptr<Handle>> Open(const std::string& path, uint32_t flags, const Attrs&) override {
    if (!(flags & (kOpenWrite | kOpenCreate)) && !files.contains(path)) return base::Fail(StatusError(kNoSuchFile));
    if (flags & kOpenTruncate) files[path].clear();
    return std::make_unique<file>(*this, path);
  }
  base::Result<std::vector<FileInfo>> List(const std::string& path) override {
    if (path != "/") return base::Fail(StatusError(kNoSuchFile));
    std::vector<FileInfo> out;
    for (auto& [p, d] : files) out.push_back(info(p.substr(1), d.size(), kModeRegular | 0600));
    return out;
  }
  base::Result<FileInfo> Stat(const std::string& path) override {
    if (path == "/") return info("/", 0, kModeDir | 0500);
    auto it = files.find(path);
    if (it == files.end()) return base::Fail(StatusError(kNoSuchFile));
    return info(path.substr(1), it->second.size(), kModeRegular | 0600);
  }
  base::Result<FileInfo> Lstat(const std::string& path) override { return Stat(path); }
  base::Status Setstat(const std::string&, const Attrs&) override { return base::Ok(); }
  base::Status Mkdir(const std::string&) override { return base::Fail(StatusError(kPermissionDenied)); }
  base::Status Rmdir(const std::string&) override { return base::Fail(base::Error("rmdir broke")); }
  base::Status Remove(const std::string& path) override {
    files.erase(path);
    return base::Ok();
  }
  base::Status Rename(const std::string& from, const std::string& to, bool replace) override {
    log.push_back("rename " + from + " " + to + (replace ? " replace" : ""));
    return base::Ok();
  }
  base::Result<std::string> RealPath(std::string_view p) override { return CleanRequestPath(p); }
  base::Result<VFSStat> StatVFS(const std::string&) override {
    VFSStat v;
    v.BlockSize = 4096;
    v.Blocks = 7;
    v.NameMax = 255;
    return v;
  }
  base::Result<std::string> Readlink(const std::string&) override { return base::Fail(StatusError(kOpUnsupported)); }
  base::Status Symlink(const std::string&, const std::string&) override {
    return base::Fail(StatusError(kOpUnsupported));
  }
  base::Status Link(const std::string&, const std::string&) override { return base::Fail(StatusError(kOpUnsupported)); }
};

// Builds request packets and reads replies.
std::string packet(PacketType t, const std::function<void(Encoder&)>& body) {
  std::string out;
  Encoder e(out);
  e.Begin(t);
  body(e);
  e.End();
  return out;
}

struct reply {
  uint8_t type = 0;
  uint32_t id = 0;
  std::string body;  // after the id
};

std::vector<reply> replies(const std::string& out) {
  std::vector<reply> r;
  size_t pos = 0;
  while (pos + 4 <= out.size()) {
    uint32_t len = LoadU32(out.data() + pos);
    std::string_view p(out.data() + pos + 4, len);
    r.push_back(reply{static_cast<uint8_t>(p[0]), len >= 5 ? LoadU32(p.data() + 1) : 0,
                      std::string(len >= 5 ? p.substr(5) : p.substr(1))});
    pos += 4 + len;
  }
  EXPECT_EQ(pos, out.size());
  return r;
}

class session {
 public:
  memFS fs;
  std::unique_ptr<RequestServer> srv;
  explicit session(ServerOptions o = {}) : srv(std::make_unique<RequestServer>(fs, o)) {
    std::string out;
    EXPECT_TRUE(srv->Handle(packet(kInit, [](Encoder& e) { e.U32(3); }), out));
  }
  reply one(const std::string& pkt) {
    std::string out;
    EXPECT_TRUE(srv->Handle(pkt, out));
    auto r = replies(out);
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? reply{} : r[0];
  }
  std::pair<Code, std::string> status(const std::string& pkt) {
    reply r = one(pkt);
    EXPECT_EQ(r.type, kStatus);
    Decoder d(r.body);
    Code c = static_cast<Code>(d.U32());
    return {c, std::string(d.String())};
  }
  std::string open(const std::string& path, uint32_t flags, uint32_t id = 1) {
    reply r = one(packet(kOpen, [&](Encoder& e) {
      e.U32(id);
      e.String(path);
      e.U32(flags);
      e.WriteAttrs({});
    }));
    if (r.type != kHandle) return "";
    Decoder d(r.body);
    return std::string(d.String());
  }
};

TEST(SFTPServer, InitAnswersVersionThreeWithItsExtensionsAndNothingComesBeforeIt) {
  memFS fs;
  RequestServer srv(fs);
  std::string out;
  EXPECT_FALSE(srv.Handle(packet(kStat, [](Encoder& e) {
                            e.U32(1);
                            e.String("/");
                          }),
                          out));
  RequestServer fresh(fs);
  ASSERT_TRUE(fresh.Handle(packet(kInit, [](Encoder& e) { e.U32(6); }), out));
  auto r = replies(out);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, kVersion);
  EXPECT_EQ(r[0].id, 3u);  // the version sits where an id would
  Decoder d(r[0].body);
  std::vector<std::string> ext;
  while (d.Left() > 0) ext.emplace_back(d.String());
  EXPECT_EQ(ext, (std::vector<std::string>{"posix-rename@openssh.com", "1", "statvfs@openssh.com", "2"}));
  EXPECT_FALSE(fresh.Handle(packet(kInit, [](Encoder& e) { e.U32(3); }), out)) << "a second INIT ends the session";
}

TEST(SFTPServer, WriteReadAndCloseAFile) {
  session s;
  std::string h = s.open("dir/../a.txt", kOpenWrite | kOpenCreate | kOpenTruncate);
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(s.status(packet(kWrite, [&](Encoder& e) {
                       e.U32(2);
                       e.String(h);
                       e.U64(3);
                       e.String("def");
                     })).first,
            kOK);
  EXPECT_EQ(s.fs.files["/a.txt"], std::string("\0\0\0def", 6)) << "paths are cleaned, offsets kept";

  auto read = [&](uint64_t off, uint32_t len) {
    return s.one(packet(kRead, [&](Encoder& e) {
      e.U32(7);
      e.String(h);
      e.U64(off);
      e.U32(len);
    }));
  };
  reply data = read(4, 100);
  ASSERT_EQ(data.type, kData);
  EXPECT_EQ(data.id, 7u);
  EXPECT_EQ(Decoder(data.body).String(), "ef");
  reply eof = read(6, 100);
  EXPECT_EQ(eof.type, kStatus);
  EXPECT_EQ(Decoder(eof.body).U32(), kEOF);

  s.fs.files["/a.txt"] = std::string(400 * 1024, 'x');
  EXPECT_EQ(Decoder(read(0, 400 * 1024).body).String().size(), kMaxReadLength) << "one READ answers at most 255 KiB";

  EXPECT_EQ(s.status(packet(kClose, [&](Encoder& e) {
                       e.U32(8);
                       e.String(h);
                     })).first,
            kOK);
  auto again = s.status(packet(kClose, [&](Encoder& e) {
    e.U32(9);
    e.String(h);
  }));
  EXPECT_EQ(again, std::make_pair(kFailure, std::string("invalid handle")));
  EXPECT_EQ(s.fs.log, std::vector<std::string>{"close /a.txt"});
}

TEST(SFTPServer, ErrorsBecomeStatusReplies) {
  session s;
  struct tc {
    std::string pkt;
    Code code;
    std::string text;
  };
  std::vector<tc> cases = {
      {packet(kOpen,
              [](Encoder& e) {
                e.U32(1);
                e.String("/missing");
                e.U32(kOpenRead);
                e.WriteAttrs({});
              }),
       kNoSuchFile, "No such file"},
      {packet(kMkdir,
              [](Encoder& e) {
                e.U32(2);
                e.String("/new");
                e.WriteAttrs({});
              }),
       kPermissionDenied, "Permission denied"},
      {packet(kRmdir,
              [](Encoder& e) {
                e.U32(3);
                e.String("/x");
              }),
       kFailure, "rmdir broke"},
      {packet(kSymlink,
              [](Encoder& e) {
                e.U32(4);
                e.String("/a");
                e.String("/b");
              }),
       kOpUnsupported, "Operation unsupported"},
      // A request whose fields run past its end.
      {packet(kRename,
              [](Encoder& e) {
                e.U32(5);
                e.String("/a");
                e.U32(99);
              }),
       kBadMessage, "Bad message"},
      {packet(static_cast<PacketType>(77), [](Encoder& e) { e.U32(6); }), kOpUnsupported, "Operation unsupported"},
      {packet(kExtended,
              [](Encoder& e) {
                e.U32(7);
                e.String("copy-data");
              }),
       kOpUnsupported, "Operation unsupported"},
  };
  for (const auto& c : cases) {
    auto got = s.status(c.pkt);
    EXPECT_EQ(got.first, c.code) << c.text;
    EXPECT_EQ(got.second, c.text);
  }
  std::string out;
  EXPECT_FALSE(s.srv->Handle(std::string("\0\0\0\2\x11\0", 6), out)) << "a request without an id ends the session";
}

TEST(SFTPServer, ListingsComeInPagesWithLongNames) {
  session s;
  for (int i = 0; i < 250; i++) s.fs.files["/f" + std::to_string(1000 + i)] = "x";
  reply opened = s.one(packet(kOpendir, [](Encoder& e) {
    e.U32(1);
    e.String(".");
  }));
  ASSERT_EQ(opened.type, kHandle);
  std::string h(Decoder(opened.body).String());
  std::vector<uint32_t> pages;
  std::string firstLong;
  for (;;) {
    reply r = s.one(packet(kReaddir, [&](Encoder& e) {
      e.U32(2);
      e.String(h);
    }));
    if (r.type == kStatus) {
      EXPECT_EQ(Decoder(r.body).U32(), kEOF);
      break;
    }
    ASSERT_EQ(r.type, kName);
    Decoder d(r.body);
    uint32_t n = d.U32();
    pages.push_back(n);
    if (firstLong.empty()) {
      EXPECT_EQ(d.String(), "f1000");
      firstLong = std::string(d.String());
    }
  }
  EXPECT_EQ(pages, (std::vector<uint32_t>{100, 100, 50}));
  EXPECT_TRUE(firstLong.starts_with("-rw-------   1 0        0               1 ")) << firstLong;
  EXPECT_TRUE(firstLong.ends_with(" f1000")) << firstLong;
}

TEST(SFTPServer, HandlesAreCappedAndAnEndedSessionBreaksOpenTransfers) {
  session s(ServerOptions{.MaxHandles = 2});
  ASSERT_FALSE(s.open("/a", kOpenWrite | kOpenCreate).empty());
  ASSERT_FALSE(s.open("/b", kOpenWrite | kOpenCreate).empty());
  reply r = s.one(packet(kOpen, [](Encoder& e) {
    e.U32(3);
    e.String("/c");
    e.U32(kOpenWrite | kOpenCreate);
    e.WriteAttrs({});
  }));
  EXPECT_EQ(Decoder(r.body).U32(), kFailure);
  s.srv->Close(base::Error("gone"));
  EXPECT_EQ(s.fs.log, (std::vector<std::string>{"transfer-error /a", "close /a", "transfer-error /b", "close /b"}));
  EXPECT_EQ(s.srv->OpenHandles(), 0u);
}

TEST(SFTPServer, ExtensionsRenameAndReportFigures) {
  session s;
  EXPECT_EQ(s.status(packet(kExtended, [](Encoder& e) {
                       e.U32(1);
                       e.String("posix-rename@openssh.com");
                       e.String("/a");
                       e.String("b");
                     })).first,
            kOK);
  EXPECT_EQ(s.status(packet(kRename, [](Encoder& e) {
                       e.U32(2);
                       e.String("/a");
                       e.String("/c");
                     })).first,
            kOK);
  EXPECT_EQ(s.fs.log, (std::vector<std::string>{"rename /a /b replace", "rename /a /c"}));
  reply v = s.one(packet(kExtended, [](Encoder& e) {
    e.U32(3);
    e.String("statvfs@openssh.com");
    e.String("/");
  }));
  ASSERT_EQ(v.type, kExtendedReply);
  Decoder d(v.body);
  std::vector<uint64_t> f;
  for (int i = 0; i < 11; i++) f.push_back(d.U64());
  EXPECT_TRUE(d.ok());
  EXPECT_EQ(d.Left(), 0u);
  EXPECT_EQ(f[0], 4096u);
  EXPECT_EQ(f[2], 7u);
  EXPECT_EQ(f[10], 255u);
}

TEST(SFTPWire, AttributesRoundTripAndLyingCountsFail) {
  Attrs a;
  a.Flags = kAttrSize | kAttrPermissions | kAttrACModTime;
  a.Size = 1ull << 40;
  a.Permissions = kModeDir | 0755;
  a.MTime = 12345;
  a.Extended = {{"k", "v"}};
  std::string out;
  Encoder(out).WriteAttrs(a);
  Decoder d(out);
  Attrs b = d.ReadAttrs();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(b.Size, a.Size);
  EXPECT_EQ(b.Permissions, a.Permissions);
  EXPECT_EQ(b.MTime, 12345u);
  EXPECT_EQ(b.Extended, a.Extended);

  std::string lie;
  Encoder e(lie);
  e.U32(kAttrExtended);
  e.U32(0xffffffff);
  Decoder ld(lie);
  ld.ReadAttrs();
  EXPECT_FALSE(ld.ok());
}

}  // namespace
}  // namespace tavmo::sftp
