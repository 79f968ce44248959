// The same cases through every file-protocol door of the real executable,
// spoken as bare protocol (S3 through awscli and curl) so each step's
// answer is seen: an upload over the quota refused at its first growth
// step with nothing stored, a same-size replacement at the quota's edge
// stored, an upload larger than the spool's free space refused at a growth
// step, the replaced content kept as a version, a folder made twice,
// writes into a missing folder (which S3's keys make), a name over 255
// bytes refused before any byte of the body (over WebDAV and S3: before
// the client is asked for the body), an upload seen by STAT while it is
// open, and a rename onto an existing name as the door's protocol says.
// One server for all doors.
//
// test-peer: doors
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "support/ftp_raw.h"
#include "support/nfs_raw.h"
#include "support/protocol_suite.h"
#include "support/s3_server.h"
#include "support/sftp_raw.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;

constexpr const char* kPassword = "doors-test-password-1";
constexpr int64_t kMiB = 1024 * 1024;
constexpr size_t kPiece = 32 * 1024;

// What an upload came to: stored or not, the body bytes the door took
// before it refused (or all of them), and its last answer.
struct Sent {
  bool Stored = false;
  int64_t Taken = 0;
  std::string Said;
};

class Door {
 public:
  virtual ~Door() = default;
  // Sends size bytes of fill to path in 32 KiB pieces, stopping at the
  // first refusal.
  virtual Sent Upload(const std::string& path, int64_t size, char fill) = 0;
  virtual bool Mkdir(const std::string& path, std::string& said) = 0;
  virtual bool Rename(const std::string& from, const std::string& to, std::string& said) = 0;
  // Deletes the file at path (into the storage's trash).
  virtual bool Remove(const std::string& path, std::string& said) = 0;
  // The size STAT gives for path while an upload of n bytes to it is open
  // (none when STAT does not find it); nullopt overall when the protocol
  // cannot ask while it sends (FTP's one command at a time).
  virtual std::optional<std::optional<int64_t>> SizeWhileOpen(const std::string& path, int64_t n) = 0;
  // Whether a rename onto an existing name replaces it (else refuses).
  virtual bool RenameReplaces() const = 0;
  // Whether the file exists (empty) before its body is sent, as NFS's
  // CREATE makes it.
  virtual bool MadeBeforeTheBody() const { return false; }
  // Whether an answer says the name is taken.
  virtual bool SaysTaken(const std::string& said) const { return said.find("exist") != std::string::npos; }
  // Whether a write makes the folders its path names (S3's keys do), and
  // a folder made again is simply there (S3's folder markers).
  virtual bool MakesParents() const { return false; }
  // Whether an upload's body goes to a spool first (S3's PUT streams it to
  // the storage).
  virtual bool Spools() const { return true; }
  // Sends size bytes of fill to path in parts of 5 MiB, where the protocol
  // has them (S3's multipart uploads); none elsewhere.
  virtual std::optional<Sent> UploadInParts(const std::string&, int64_t, char) { return std::nullopt; }
  // The size the door tells for path (none when it finds nothing there);
  // nullopt overall where this test does not ask the door.
  virtual std::optional<std::optional<int64_t>> Size(const std::string&) { return std::nullopt; }
};

class SftpDoor final : public Door {
 public:
  explicit SftpDoor(int port) : c_(port, "admin", kPassword) {}
  bool Ready() const { return c_.Ready(); }

  Sent Upload(const std::string& path, int64_t size, char fill) override {
    Sent out;
    auto h = c_.Open(path, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate);
    if (!h || h->Type != sftp::kHandle) {
      out.Said = describe(h);
      return out;
    }
    std::string handle = h->Handle();
    std::string piece(kPiece, fill);
    while (out.Taken < size) {
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kPiece), size - out.Taken));
      auto w = c_.Write(handle, static_cast<uint64_t>(out.Taken), piece.substr(0, n));
      if (!w || w->Type != sftp::kStatus || w->Code() != 0) {
        out.Said = describe(w);
        (void)c_.Close(handle);
        return out;
      }
      out.Taken += static_cast<int64_t>(n);
    }
    auto closed = c_.Close(handle);
    out.Said = describe(closed);
    out.Stored = closed && closed->Type == sftp::kStatus && closed->Code() == 0;
    return out;
  }

  bool Mkdir(const std::string& path, std::string& said) override {
    auto r = c_.Call(sftp::kMkdir, [&](sftp::Encoder& e) {
      e.String(path);
      e.U32(0);
    });
    said = describe(r);
    return r && r->Type == sftp::kStatus && r->Code() == 0;
  }

  bool Rename(const std::string& from, const std::string& to, std::string& said) override {
    auto r = c_.TwoPaths(sftp::kRename, from, to);
    said = describe(r);
    return r && r->Type == sftp::kStatus && r->Code() == 0;
  }

  bool Remove(const std::string& path, std::string& said) override {
    auto r = c_.Path(sftp::kRemove, path);
    said = describe(r);
    return r && r->Type == sftp::kStatus && r->Code() == 0;
  }

  std::optional<std::optional<int64_t>> SizeWhileOpen(const std::string& path, int64_t n) override {
    auto h = c_.Open(path, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate);
    if (!h || h->Type != sftp::kHandle) return std::optional<int64_t>();
    std::string handle = h->Handle();
    (void)c_.Write(handle, 0, std::string(static_cast<size_t>(n), 's'));
    std::optional<int64_t> size;
    for (auto type : {sftp::kStat, sftp::kLstat}) {
      auto st = c_.Path(type, path);
      if (!st || st->Type != sftp::kAttrs) {
        size.reset();
        break;
      }
      sftp::Decoder d(st->Body);
      uint32_t flags = d.U32();
      size = (flags & sftp::kAttrSize) ? static_cast<int64_t>(d.U64()) : -1;
    }
    (void)c_.Close(handle);
    return size;
  }

  bool RenameReplaces() const override { return false; }

  std::optional<std::optional<int64_t>> Size(const std::string& path) override {
    auto st = c_.Path(sftp::kStat, path);
    if (!st || st->Type != sftp::kAttrs) return std::optional<int64_t>();
    sftp::Decoder d(st->Body);
    uint32_t flags = d.U32();
    return std::optional<int64_t>((flags & sftp::kAttrSize) ? static_cast<int64_t>(d.U64()) : -1);
  }

 private:
  static std::string describe(const std::optional<testssh::Reply>& r) {
    if (!r) return "no reply";
    if (r->Type != sftp::kStatus) return "type " + std::to_string(r->Type);
    return std::to_string(r->Code()) + " " + r->Message();
  }
  testssh::RawSFTP c_;
};

class FtpDoor final : public Door {
 public:
  explicit FtpDoor(int port) : c_(testftp::SignIn(port, "admin", kPassword, &last_)) {
    if (c_) c_->Cmd("TYPE I");
  }
  bool Ready() const { return c_ != nullptr; }
  const std::string& Last() const { return last_; }

  Sent Upload(const std::string& path, int64_t size, char fill) override {
    Sent out;
    int port = testftp::PassivePort(c_->Cmd("PASV"));
    if (port == 0) {
      out.Said = "no passive port";
      return out;
    }
    if (!c_->Send("STOR " + path + "\r\n")) return out;
    auto data = testftp::Conn::Dial(port);
    std::string first = c_->Reply();
    if (!data || first.rfind("150", 0) != 0) {
      out.Said = first;
      return out;
    }
    if (!data->StartTLS()) {
      out.Said = "no TLS on the data connection";
      return out;
    }
    std::string piece(kPiece, fill);
    while (out.Taken < size) {
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kPiece), size - out.Taken));
      if (!data->Send(piece.substr(0, n))) break;
      out.Taken += static_cast<int64_t>(n);
    }
    if (out.Taken == size) {
      data->CloseTLS();
    }
    data.reset();
    out.Said = c_->Reply();
    out.Stored = out.Said.rfind("226", 0) == 0;
    return out;
  }

  bool Mkdir(const std::string& path, std::string& said) override {
    said = c_->Cmd("MKD " + path);
    return said.rfind("257", 0) == 0;
  }

  bool Rename(const std::string& from, const std::string& to, std::string& said) override {
    said = c_->Cmd("RNFR " + from);
    if (said.rfind("350", 0) != 0) return false;
    said = c_->Cmd("RNTO " + to);
    return said.rfind("250", 0) == 0;
  }

  bool Remove(const std::string& path, std::string& said) override {
    said = c_->Cmd("DELE " + path);
    return said.rfind("250", 0) == 0;
  }

  std::optional<std::optional<int64_t>> SizeWhileOpen(const std::string&, int64_t) override { return std::nullopt; }

  bool RenameReplaces() const override { return true; }

  std::optional<std::optional<int64_t>> Size(const std::string& path) override {
    std::string said = c_->Cmd("SIZE " + path);
    if (said.rfind("213 ", 0) != 0) return std::optional<int64_t>();
    return std::optional<int64_t>(std::atoll(said.c_str() + 4));
  }

 private:
  std::string last_;
  std::unique_ptr<testftp::Conn> c_;
};

// WebDAV over plain HTTP, one connection a request: PUT announces its body
// with Expect: 100-continue, as clients do, so an upload refused before its
// body answers before a byte of the body is sent; MOVE sends no Overwrite
// header, which means T.
class DavDoor final : public Door {
 public:
  explicit DavDoor(int port) : port_(port), auth_("Basic " + base::Base64Encode(std::string("admin:") + kPassword)) {}

  Sent Upload(const std::string& path, int64_t size, char fill) override {
    Sent out;
    auto c = testftp::Conn::Dial(port_);
    if (!c) {
      out.Said = "no connection";
      return out;
    }
    if (!c->Send(head("PUT", path, {"Content-Length: " + std::to_string(size), "Expect: 100-continue"}))) {
      out.Said = "head not sent";
      return out;
    }
    std::string buf;
    int status = answer(*c, buf, out.Said);
    if (status == 100) {
      std::string piece(kPiece, fill);
      while (out.Taken < size) {
        size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kPiece), size - out.Taken));
        if (!c->Send(piece.substr(0, n))) break;
        out.Taken += static_cast<int64_t>(n);
      }
      status = answer(*c, buf, out.Said);
    }
    out.Stored = status == 201 || status == 204;
    return out;
  }

  bool Mkdir(const std::string& path, std::string& said) override { return call("MKCOL", path, {}, said) == 201; }

  bool Rename(const std::string& from, const std::string& to, std::string& said) override {
    int st = call("MOVE", from, {"Destination: http://127.0.0.1:" + std::to_string(port_) + "/dav" + to}, said);
    return st == 201 || st == 204;
  }

  bool Remove(const std::string& path, std::string& said) override {
    int st = call("DELETE", path, {}, said);
    return st == 200 || st == 204;
  }

  // Each request has its own file layer: what a PUT sends is a file once
  // the request ends.
  std::optional<std::optional<int64_t>> SizeWhileOpen(const std::string&, int64_t) override { return std::nullopt; }

  bool RenameReplaces() const override { return true; }
  bool SaysTaken(const std::string& said) const override { return said.rfind("405", 0) == 0; }

 private:
  std::string head(const std::string& method, const std::string& path, const std::vector<std::string>& extra) const {
    std::string h = method + " /dav" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nAuthorization: " + auth_ +
                    "\r\nConnection: close\r\n";
    for (const auto& line : extra) h += line + "\r\n";
    return h + "\r\n";
  }

  // The status of the next answer on c (0 when none came), its status line
  // in said; buf keeps what was read past it.
  static int answer(testftp::Conn& c, std::string& buf, std::string& said) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      std::string more = c.ReadSome();
      if (more.empty()) {
        said = buf.empty() ? "no answer" : buf;
        return 0;
      }
      buf += more;
    }
    std::string headers = buf.substr(0, end);
    buf.erase(0, end + 4);
    said = headers.substr(0, headers.find("\r\n"));
    if (said.size() > 9) said = said.substr(9);
    return said.size() >= 3 ? std::atoi(said.substr(0, 3).c_str()) : 0;
  }

  int call(const std::string& method, const std::string& path, const std::vector<std::string>& extra,
           std::string& said) {
    auto c = testftp::Conn::Dial(port_);
    if (!c || !c->Send(head(method, path, extra))) {
      said = "no connection";
      return 0;
    }
    std::string buf;
    return answer(*c, buf, said);
  }

  int port_;
  std::string auth_;
};

// S3: awscli for a folder marker and for mv (a copy and a delete), curl
// signing with --aws-sigv4 for uploads, since curl tells how many bytes of
// the body it sent; a body over 1 MiB is announced with Expect:
// 100-continue, so a refusal by its length comes before any byte of it.
class S3Door final : public Door {
 public:
  S3Door(int port, testproc::S3Key key, fs::path scratch)
      : port_(port), key_(std::move(key)), scratch_(std::move(scratch)) {}

  Sent Upload(const std::string& path, int64_t size, char fill) override {
    Sent out;
    fs::create_directories(scratch_);
    fs::path body = scratch_ / "body", answer = scratch_ / "answer";
    {
      std::ofstream f(body, std::ios::binary);
      std::string piece(kPiece, fill);
      for (int64_t left = size; left > 0; left -= static_cast<int64_t>(kPiece)) {
        f.write(piece.data(), static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(kPiece))));
      }
    }
    testproc::Ran r = testproc::RunTool(
        {"/usr/bin/curl", "-s", "-o", answer.string(), "-w", "%{http_code} %{size_upload}", "--aws-sigv4",
         "aws:amz:eu-central-1:s3", "--user", key_.ID + ":" + key_.Secret, "-H",
         "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", body.string(), endpoint() + path},
        {"PATH=/usr/bin:/bin"}, scratch_);
    fs::remove(body);
    int code = std::atoi(r.out.c_str());
    size_t space = r.out.find(' ');
    out.Taken = space == std::string::npos ? -1 : std::atoll(r.out.c_str() + space + 1);
    out.Said = r.out + " " + testproc::ReadText(answer) + r.err;
    out.Stored = code == 200;
    return out;
  }

  bool Mkdir(const std::string& path, std::string& said) override {
    return aws({"s3api", "put-object", "--bucket", "Files", "--key", key(path) + "/"}, said);
  }

  std::optional<Sent> UploadInParts(const std::string& path, int64_t size, char fill) override {
    Sent out;
    fs::path body = scratch_ / "parts";
    fs::create_directories(scratch_);
    std::ofstream(body, std::ios::binary) << std::string(static_cast<size_t>(size), fill);
    out.Stored = aws({"s3", "cp", body.string(), "s3:/" + path}, out.Said, "multipart_threshold = 5MB\n  multipart_chunksize = 5MB\n");
    out.Taken = size;
    fs::remove(body);
    return out;
  }

  bool Rename(const std::string& from, const std::string& to, std::string& said) override {
    return aws({"s3", "mv", "s3:/" + from, "s3:/" + to}, said);
  }

  bool Remove(const std::string& path, std::string& said) override {
    return aws({"s3api", "delete-object", "--bucket", "Files", "--key", key(path)}, said);
  }

  std::optional<std::optional<int64_t>> SizeWhileOpen(const std::string&, int64_t) override { return std::nullopt; }
  bool RenameReplaces() const override { return true; }
  bool MakesParents() const override { return true; }
  bool Spools() const override { return false; }

 private:
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/s3"; }
  // The key of a path below the bucket.
  static std::string key(const std::string& path) { return path.substr(std::string("/Files/").size()); }

  bool aws(std::vector<std::string> args, std::string& said, const std::string& s3_config = "") {
    fs::path home = scratch_ / "home";
    fs::create_directories(home);
    std::ofstream(home / "aws-config") << "[default]\ns3 =\n  addressing_style = path\n  " << s3_config;
    std::vector<std::string> argv{testproc::kAWS, "--endpoint-url", endpoint()};
    argv.insert(argv.end(), args.begin(), args.end());
    testproc::Ran r = testproc::RunTool(argv,
                                        {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "LANG=C.UTF-8",
                                         "AWS_ACCESS_KEY_ID=" + key_.ID, "AWS_SECRET_ACCESS_KEY=" + key_.Secret,
                                         "AWS_DEFAULT_REGION=eu-central-1",
                                         "AWS_CONFIG_FILE=" + (home / "aws-config").string(),
                                         "AWS_SHARED_CREDENTIALS_FILE=" + (home / "none").string(), "AWS_PAGER=",
                                         "AWS_EC2_METADATA_DISABLED=true"},
                                        scratch_);
    said = std::to_string(r.code) + " " + r.out + r.err;
    return r.code == 0;
  }

  int port_;
  testproc::S3Key key_;
  fs::path scratch_;
};

// NFS works on handles: a path is looked up from the export's root, which
// is the storage's; an upload is CREATE (UNCHECKED, then cut to nothing as
// an open with O_TRUNC does), unstable WRITEs and a COMMIT.
class NfsDoor final : public Door {
 public:
  NfsDoor(int port, const std::string& mount) : c_(port) {
    if (c_.Connected()) root_ = c_.Mount(mount);
  }
  bool Ready() const { return !root_.empty(); }

  Sent Upload(const std::string& path, int64_t size, char fill) override {
    Sent out;
    std::string dir, name, fh;
    if (!parent(path, dir, name, out.Said)) return out;
    if (int st = c_.Create(dir, name, false, fh); st != 0) {
      out.Said = words(st);
      return out;
    }
    if (int st = c_.Truncate(fh, 0); st != 0) {
      out.Said = words(st);
      return out;
    }
    std::string piece(kPiece, fill);
    while (out.Taken < size) {
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kPiece), size - out.Taken));
      if (int st = c_.Write(fh, static_cast<uint64_t>(out.Taken), piece.substr(0, n), testnfs::kUnstable); st != 0) {
        out.Said = words(st);
        return out;
      }
      out.Taken += static_cast<int64_t>(n);
    }
    int st = c_.Commit(fh);
    out.Said = words(st);
    out.Stored = st == 0;
    return out;
  }

  bool Mkdir(const std::string& path, std::string& said) override {
    std::string dir, name;
    if (!parent(path, dir, name, said)) return false;
    int st = c_.Mkdir(dir, name);
    said = words(st);
    return st == 0;
  }

  bool Rename(const std::string& from, const std::string& to, std::string& said) override {
    std::string fdir, fname, tdir, tname;
    if (!parent(from, fdir, fname, said) || !parent(to, tdir, tname, said)) return false;
    int st = c_.Rename(fdir, fname, tdir, tname);
    said = words(st);
    return st == 0;
  }

  bool Remove(const std::string& path, std::string& said) override {
    std::string dir, name;
    if (!parent(path, dir, name, said)) return false;
    int st = c_.Remove(dir, name);
    said = words(st);
    return st == 0;
  }

  std::optional<std::optional<int64_t>> SizeWhileOpen(const std::string& path, int64_t n) override {
    std::string dir, name, fh, said;
    if (!parent(path, dir, name, said) || c_.Create(dir, name, false, fh) != 0) return std::optional<int64_t>();
    (void)c_.Write(fh, 0, std::string(static_cast<size_t>(n), 's'), testnfs::kUnstable);
    std::string again;
    std::optional<int64_t> size;
    if (c_.Lookup(dir, name, again) == 0) {
      int64_t got = c_.Size(again);
      if (got >= 0) size = got;
    }
    (void)c_.Commit(fh);
    return size;
  }

  bool RenameReplaces() const override { return true; }
  bool MadeBeforeTheBody() const override { return true; }

  std::optional<std::optional<int64_t>> Size(const std::string& path) override {
    std::string dir, name, fh, said;
    if (!parent(path, dir, name, said) || c_.Lookup(dir, name, fh) != 0) return std::optional<int64_t>();
    int64_t size = c_.Size(fh);
    return size < 0 ? std::optional<int64_t>() : std::optional<int64_t>(size);
  }

 private:
  static std::string words(int st) {
    switch (st) {
      case 0: return "0 done";
      case 2: return "2 no such file";
      case 13: return "13 access refused";
      case 17: return "17 file exists";
      case 28: return "28 no space";
      case 63: return "63 name too long";
      case 69: return "69 over quota";
      default: return std::to_string(st);
    }
  }
  // The handle of path's folder (looked up from the root) and its last name.
  bool parent(const std::string& path, std::string& dir, std::string& name, std::string& said) {
    std::string rel = path.substr(std::string("/Files/").size());
    dir = root_;
    size_t start = 0;
    for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
      std::string next;
      if (int st = c_.Lookup(dir, rel.substr(start, slash - start), next); st != 0) {
        said = words(st);
        return false;
      }
      dir = next;
    }
    name = rel.substr(start);
    return true;
  }

  testnfs::Client c_;
  std::string root_;
};

class DoorsTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    work_ = new fs::path(testproc::FreshDir("doors"));
    fs::create_directories(*work_ / "files");
    int pasv = testproc::FreePort();
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kPassword,
                                    "TAVMO_DEFAULT_STORAGE_DRIVER=local",
                                    "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + (*work_ / "files").string() + "\"}",
                                    "TAVMO_SFTP=1",
                                    "TAVMO_SFTP_ADDR=127.0.0.1:0",
                                    "TAVMO_FTPS=1",
                                    "TAVMO_FTPS_ADDR=127.0.0.1:0",
                                    "TAVMO_FTPS_PASV_MIN=" + std::to_string(pasv),
                                    "TAVMO_FTPS_PASV_MAX=" + std::to_string(pasv + 7),
                                    "TAVMO_NFS=1",
                                    "TAVMO_NFS_ADDR=127.0.0.1:0",
                                    "TAVMO_SECRET_KEY=doors test secret key of 32 bytes!"};
    // Where a private mount namespace can be had, the uploads are spooled
    // on a 64 MiB file system of the server's own, so the free-space
    // checks can be seen.
    fs::path stage = *work_ / "stage";
    fs::create_directories(stage);
    std::string mount = "mount -t tmpfs -o size=64m tmpfs '" + stage.string() + "'";
    smallSpool_ = std::system(("unshare -rm sh -c \"" + mount + "\" >/dev/null 2>&1").c_str()) == 0;
    if (smallSpool_) {
      env.push_back("TAVMO_UPLOAD_STAGING_DIR=" + stage.string());
      proc_ = new testproc::Process(
          "/usr/bin/unshare",
          testproc::Options{env, {"-rm", "sh", "-c", mount + " && exec \"$0\" serve", TAVMO_BIN}, "doors",
                            std::nullopt, *work_ / "data"});
      ASSERT_TRUE(proc_->WaitReady()) << proc_->Log();
    } else {
      proc_ = testproto::StartServer(*work_ / "data", env, "doors", "sftp: listening").release();
    }
    ASSERT_TRUE(proc_);
    sftpPort_ = proc_->LoggedPort("sftp: listening");
    ftpPort_ = proc_->LoggedPort("ftps: listening");
    ASSERT_NE(ftpPort_, 0) << proc_->Log();
    nfsPort_ = proc_->LoggedPort("nfs: listening");
    ASSERT_NE(nfsPort_, 0) << proc_->Log();
    // An export of the whole storage, minted through the credential route.
    auto made = testproc::Send(proc_->port(), "POST", "/api/auth/nfs-exports",
                               testproto::SignInCookie(proc_->port(), "admin", kPassword) +
                                   "Content-Type: application/json\r\n",
                               nlohmann::json{{"label", "doors"}, {"storage", "Files"}}.dump());
    ASSERT_EQ(made.status, 201) << made.body;
    nfsMount_ = new std::string(nlohmann::json::parse(made.body)["path"].get<std::string>());
    // An S3 access key of the administrator's.
    auto minted = testproc::Send(proc_->port(), "POST", "/api/auth/s3-keys",
                                 testproto::SignInCookie(proc_->port(), "admin", kPassword) +
                                     "Content-Type: application/json\r\n",
                                 "{}");
    ASSERT_EQ(minted.status, 201) << minted.body;
    auto k = nlohmann::json::parse(minted.body);
    s3Key_ = new testproc::S3Key{k["key"]["access_key_id"], k["secret"], k["key"]["id"]};
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
    delete nfsMount_;
    nfsMount_ = nullptr;
    delete s3Key_;
    s3Key_ = nullptr;
    if (work_) fs::remove_all(*work_);
    delete work_;
    work_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(proc_);
    if (GetParam() == "nfs") {
      auto d = std::make_unique<NfsDoor>(nfsPort_, *nfsMount_);
      ASSERT_TRUE(d->Ready()) << proc_->Log();
      door_ = std::move(d);
    } else if (GetParam() == "dav") {
      door_ = std::make_unique<DavDoor>(proc_->port());
    } else if (GetParam() == "s3") {
      if (::access(testproc::kAWS, X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
        GTEST_SKIP() << "awscli or curl is not installed";
      }
      door_ = std::make_unique<S3Door>(proc_->port(), *s3Key_, *work_ / "s3-client");
    } else if (GetParam() == "sftp") {
      auto d = std::make_unique<SftpDoor>(sftpPort_);
      ASSERT_TRUE(d->Ready()) << proc_->Log();
      door_ = std::move(d);
    } else {
      auto d = std::make_unique<FtpDoor>(ftpPort_);
      ASSERT_TRUE(d->Ready()) << d->Last() << proc_->Log();
      door_ = std::move(d);
    }
  }
  void TearDown() override { quota(0); }

  // The account may store what it stores now plus extra bytes (0: no quota).
  static void quota(int64_t extra) {
    if (extra == 0) {
      testproto::ExecSQL(*work_ / "data", "UPDATE users SET quota_bytes = 0 WHERE role = 'admin'");
      return;
    }
    testproto::ExecSQL(*work_ / "data",
                       "UPDATE users SET quota_bytes = (SELECT COALESCE(SUM(size), 0) FROM nodes WHERE owner_id = "
                       "users.id) + " +
                           std::to_string(extra) + " WHERE role = 'admin'");
  }

  // A path of this door's own under the storage, and where it lands.
  std::string path(const std::string& name) const { return "/Files/" + GetParam() + "-" + name; }
  fs::path local(const std::string& name) const { return *work_ / "files" / (GetParam() + "-" + name); }

  static std::string content(const fs::path& p) { return testproc::ReadText(p); }

  // No byte of a refused upload's body is in the storage (NFS's CREATE
  // leaves the file it made empty).
  void nothingStored(const std::string& name) const {
    if (door_->MadeBeforeTheBody()) {
      EXPECT_EQ(fs::file_size(local(name)), 0u) << "a byte of the body was stored";
    } else {
      EXPECT_FALSE(fs::exists(local(name)));
    }
  }

  // The first column of the first row of a query of the catalogue, one
  // text argument bound; "" when there is none.
  static std::string catalogueValue(const char* query, const std::string& arg) {
    std::string out;
    sqlite3* h = nullptr;
    if (sqlite3_open((*work_ / "data/instance.sqlite").c_str(), &h) != SQLITE_OK) return out;
    sqlite3_busy_timeout(h, 10000);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(h, query, -1, &q, nullptr);
    sqlite3_bind_text(q, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(q) == SQLITE_ROW && sqlite3_column_text(q, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    }
    sqlite3_finalize(q);
    sqlite3_close(h);
    return out;
  }

  // The sizes of the versions kept of the file at the catalogue path.
  static std::vector<int64_t> versionSizes(const std::string& catalogue_path) {
    std::vector<int64_t> out;
    sqlite3* h = nullptr;
    if (sqlite3_open((*work_ / "data/instance.sqlite").c_str(), &h) != SQLITE_OK) return out;
    sqlite3_busy_timeout(h, 10000);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(h,
                       "SELECT v.size FROM node_versions v JOIN nodes n ON n.id = v.node_id WHERE n.path = ? "
                       "ORDER BY v.version_n",
                       -1, &q, nullptr);
    sqlite3_bind_text(q, 1, catalogue_path.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(q) == SQLITE_ROW) out.push_back(sqlite3_column_int64(q, 0));
    sqlite3_finalize(q);
    sqlite3_close(h);
    return out;
  }

  static inline fs::path* work_ = nullptr;
  static inline testproc::Process* proc_ = nullptr;
  static inline int sftpPort_ = 0;
  static inline int ftpPort_ = 0;
  static inline int nfsPort_ = 0;
  static inline std::string* nfsMount_ = nullptr;
  static inline bool smallSpool_ = false;
  static inline testproc::S3Key* s3Key_ = nullptr;
  std::unique_ptr<Door> door_;
};

TEST_P(DoorsTest, AnUploadOverTheQuotaIsRefusedAtItsFirstGrowthStepAndLeavesNothing) {
  quota(kMiB);
  Sent s = door_->Upload(path("big.bin"), 300 * kMiB, 'b');
  EXPECT_FALSE(s.Stored) << s.Said;
  // Refused after a few MiB at most (what the socket buffers held on top of
  // one growth step), never at the end of the body.
  EXPECT_LT(s.Taken, 48 * kMiB) << s.Said;
  nothingStored("big.bin");
}

TEST_P(DoorsTest, AnUploadTheSpoolCannotHoldIsRefusedAtAGrowthStepAndLeavesNothing) {
  if (!smallSpool_) GTEST_SKIP() << "no private mount namespace (unshare -rm) for a small spool file system";
  if (!door_->Spools()) GTEST_SKIP() << GetParam() << " stores a body as it comes, with no spool";
  Sent s = door_->Upload(path("room.bin"), 100 * kMiB, 'r');
  EXPECT_FALSE(s.Stored) << s.Said;
  // The spool's 64 MiB hold less than the body: refused at a growth step
  // (or at once where the length is declared), never at the end.
  EXPECT_LT(s.Taken, 64 * kMiB) << s.Said;
  nothingStored("room.bin");
  // The room is there again for an upload it holds.
  Sent small = door_->Upload(path("room.bin"), 2 * kMiB, 's');
  EXPECT_TRUE(small.Stored) << small.Said;
}

TEST_P(DoorsTest, ASameSizeReplacementAtTheQuotaEdgeIsStored) {
  Sent first = door_->Upload(path("same.bin"), 3 * kMiB, 'a');
  ASSERT_TRUE(first.Stored) << first.Said;
  quota(kMiB);
  Sent again = door_->Upload(path("same.bin"), 3 * kMiB, 'z');
  EXPECT_TRUE(again.Stored) << again.Said;
  std::string now = content(local("same.bin"));
  EXPECT_EQ(now.size(), static_cast<size_t>(3 * kMiB));
  EXPECT_EQ(now.find_first_not_of('z'), std::string::npos) << "the old content is still there";
}

TEST_P(DoorsTest, ASameSizeReplacementInPartsAtTheQuotaEdgeIsStored) {
  Sent first = door_->Upload(path("parts.bin"), 12 * kMiB, 'a');
  ASSERT_TRUE(first.Stored) << first.Said;
  quota(kMiB);
  auto again = door_->UploadInParts(path("parts.bin"), 12 * kMiB, 'z');
  if (!again) GTEST_SKIP() << GetParam() << " sends no body in parts";
  EXPECT_TRUE(again->Stored) << again->Said;
  std::string now = content(local("parts.bin"));
  EXPECT_EQ(now.size(), static_cast<size_t>(12 * kMiB));
  EXPECT_EQ(now.find_first_not_of('z'), std::string::npos) << "the old content is still there";
}

TEST_P(DoorsTest, AReplacementKeepsTheReplacedContentAsOneVersion) {
  ASSERT_TRUE(door_->Upload(path("kept.txt"), 5, 'a').Stored);
  EXPECT_TRUE(versionSizes("/" + GetParam() + "-kept.txt").empty());
  Sent again = door_->Upload(path("kept.txt"), 9, 'b');
  ASSERT_TRUE(again.Stored) << again.Said;
  EXPECT_EQ(content(local("kept.txt")), "bbbbbbbbb");
  EXPECT_EQ(versionSizes("/" + GetParam() + "-kept.txt"), std::vector<int64_t>{5});
}

TEST_P(DoorsTest, AFolderMadeAgainFollowsTheProtocol) {
  std::string said;
  ASSERT_TRUE(door_->Mkdir(path("twice"), said)) << said;
  if (door_->MakesParents()) {
    // A folder marker put again is simply there.
    EXPECT_TRUE(door_->Mkdir(path("twice"), said)) << said;
  } else {
    EXPECT_FALSE(door_->Mkdir(path("twice"), said)) << said;
    EXPECT_TRUE(door_->SaysTaken(said)) << said;
  }
  EXPECT_TRUE(fs::is_directory(local("twice")));
}

TEST_P(DoorsTest, AWriteIntoAMissingFolderFollowsTheProtocol) {
  std::string said;
  bool made = door_->Mkdir(path("m1/m2/m3"), said);
  // Larger than an HTTP server reads ahead of its handler.
  Sent s = door_->Upload(path("missing1/missing2/f.txt"), kMiB, 'f');
  Sent first = door_->Upload(path("moving.txt"), 10, 'm');
  ASSERT_TRUE(first.Stored) << first.Said;
  bool moved = door_->Rename(path("moving.txt"), path("missing3/moving.txt"), said);
  if (door_->MakesParents()) {
    // S3's keys name their folders: each write makes the ones missing.
    EXPECT_TRUE(made) << said;
    EXPECT_TRUE(fs::is_directory(local("m1/m2/m3")));
    EXPECT_TRUE(s.Stored) << s.Said;
    EXPECT_EQ(content(local("missing1/missing2/f.txt")), std::string(kMiB, 'f'));
    EXPECT_TRUE(moved) << said;
    EXPECT_EQ(content(local("missing3/moving.txt")), "mmmmmmmmmm");
    EXPECT_FALSE(fs::exists(local("moving.txt")));
    return;
  }
  EXPECT_FALSE(made) << said;
  EXPECT_FALSE(fs::exists(local("m1")));
  EXPECT_FALSE(s.Stored) << s.Said;
  EXPECT_EQ(s.Taken, 0) << s.Said;
  EXPECT_FALSE(fs::exists(local("missing1")));
  EXPECT_FALSE(moved) << said;
  EXPECT_FALSE(fs::exists(local("missing3")));
  EXPECT_TRUE(fs::exists(local("moving.txt")));
}

TEST_P(DoorsTest, ANameOver255BytesIsRefusedBeforeTheBody) {
  std::string name(256 - GetParam().size() - 1, 'n');
  Sent s = door_->Upload(path(name), kMiB, 'x');
  EXPECT_FALSE(s.Stored) << s.Said;
  EXPECT_EQ(s.Taken, 0) << s.Said;
  // 255 bytes are fine.
  Sent ok = door_->Upload(path(name.substr(1)), 100, 'x');
  EXPECT_TRUE(ok.Stored) << ok.Said;
}

// A name as long as a storage takes (255 bytes) is deleted at every door,
// kept in the trash, and comes back from it with its name whole.
TEST_P(DoorsTest, ANameOf255BytesIsDeletedAndRestoredWhole) {
  const std::string name = "long-" + std::string(255 - GetParam().size() - 1 - 5, 'l');
  ASSERT_EQ((GetParam() + "-" + name).size(), 255u);
  Sent made = door_->Upload(path(name), 10, 'l');
  ASSERT_TRUE(made.Stored) << made.Said;
  std::string said;
  EXPECT_TRUE(door_->Remove(path(name), said)) << said;
  EXPECT_FALSE(fs::exists(local(name)));
  // The trashed row keeps where the file was, its name whole.
  const std::string id = catalogueValue("SELECT id FROM nodes WHERE path LIKE '/.tavmo-trash/%' AND storage_key = ?",
                                        "/" + GetParam() + "-" + name);
  ASSERT_FALSE(id.empty()) << "no trashed row of the file";
  auto restored = testproc::Send(proc_->port(), "POST", "/api/files/manager/restore",
                                 testproto::SignInCookie(proc_->port(), "admin", kPassword) +
                                     "Content-Type: application/json\r\n",
                                 nlohmann::json{{"node_id", std::stoll(id)}}.dump());
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(content(local(name)), std::string(10, 'l'));
}

TEST_P(DoorsTest, AnOpenUploadIsSeenByStat) {
  auto size = door_->SizeWhileOpen(path("open.txt"), 5000);
  if (!size) {
    GTEST_SKIP() << GetParam()
                 << " cannot ask while an upload is open (FTP sends one command at a time; a WebDAV PUT is a file "
                    "when its request ends)";
  }
  ASSERT_TRUE(*size) << "STAT did not find the open upload";
  EXPECT_EQ(**size, 5000);
  EXPECT_EQ(content(local("open.txt")).size(), 5000u);
}

TEST_P(DoorsTest, ARenameOntoAnExistingNameFollowsTheProtocol) {
  ASSERT_TRUE(door_->Upload(path("from.txt"), 4, 'f').Stored);
  ASSERT_TRUE(door_->Upload(path("onto.txt"), 8, 'o').Stored);
  std::string said;
  bool renamed = door_->Rename(path("from.txt"), path("onto.txt"), said);
  if (door_->RenameReplaces()) {
    EXPECT_TRUE(renamed) << said;
    EXPECT_EQ(content(local("onto.txt")), "ffff");
    EXPECT_FALSE(fs::exists(local("from.txt")));
  } else {
    EXPECT_FALSE(renamed) << said;
    EXPECT_EQ(content(local("onto.txt")), "oooooooo");
    EXPECT_EQ(content(local("from.txt")), "ffff");
  }
}

// A link inside the storage is what it leads to (a file of its size, not an
// empty entry), and one leading out of the storage is not there.
TEST_P(DoorsTest, ALinkInsideTheStorageIsWhatItLeadsTo) {
  if (!door_->Size(path("none-such.txt"))) GTEST_SKIP() << "this test does not ask " << GetParam() << " for sizes";
  ASSERT_TRUE(door_->Upload(path("target.txt"), 7, 't').Stored);
  fs::create_symlink(GetParam() + "-target.txt", local("link.txt"));
  fs::create_symlink(*work_ / "outside.txt", local("away.txt"));
  std::ofstream(*work_ / "outside.txt") << "outside the storage";
  auto size = door_->Size(path("link.txt"));
  ASSERT_TRUE(*size) << "the link to a file of the storage was not found";
  EXPECT_EQ(**size, 7);
  EXPECT_FALSE(*door_->Size(path("away.txt"))) << "a link out of the storage was found";
}

// The one encryption policy holds at every door: under "off" neither a
// standalone encrypted file nor a folder's key file is written, nor does a
// rename make one; a plain file beside them is.
TEST_P(DoorsTest, TheEncryptionPolicyOffRefusesEncryptedFilesAtEveryDoor) {
  testproto::ExecSQL(*work_ / "data", "INSERT OR REPLACE INTO settings (setting_key, value) VALUES ('e2e.policy', 'off')");
  struct policyBack {
    ~policyBack() { testproto::ExecSQL(*work_ / "data", "DELETE FROM settings WHERE setting_key = 'e2e.policy'"); }
  } back;
  auto absent = [&](const std::string& name) {
    EXPECT_TRUE(!fs::exists(local(name)) || (door_->MadeBeforeTheBody() && fs::file_size(local(name)) == 0))
        << name << " was written";
  };
  std::string said;
  ASSERT_TRUE(door_->Mkdir(path("sealed"), said)) << said;
  for (const char* name : {"sealed/x.tve", "sealed/.tavmo-e2e.json"}) {
    Sent s = door_->Upload(path(name), 64, 'e');
    EXPECT_FALSE(s.Stored) << name << ": " << s.Said;
    absent(name);
  }
  Sent plain = door_->Upload(path("sealed/plain.txt"), 64, 'p');
  ASSERT_TRUE(plain.Stored) << plain.Said;
  EXPECT_FALSE(door_->Rename(path("sealed/plain.txt"), path("sealed/plain.tve"), said)) << said;
  EXPECT_FALSE(fs::exists(local("sealed/plain.tve")));
  EXPECT_TRUE(fs::exists(local("sealed/plain.txt")));
}

INSTANTIATE_TEST_SUITE_P(Doors, DoorsTest, ::testing::Values("sftp", "ftp", "nfs", "dav", "s3"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
