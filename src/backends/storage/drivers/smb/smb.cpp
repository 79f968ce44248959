#include "backends/storage/drivers/smb/smb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <libsmbclient.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "backends/storage/stall/stall.h"
#include "backends/storage/storage.h"
#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"

namespace tavmo::storage::smb {

namespace {

constexpr stall::Defaults kDefaults{15, 3, 15};
constexpr size_t kBigBuffer = 1 << 20;

// The errno a libsmbclient call failed with.
struct callFailure {
  int Errno = 0;
};
// The server refused the user or the share: never retried.
struct refusal {};

bool transportErrno(int e) {
  switch (e) {
    case ETIMEDOUT:
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENOTCONN:
    case ESHUTDOWN:
      return true;
    default:
      return false;
  }
}

bool containsFold(std::string_view text, std::string_view part) {
  return base::ToLower(text).find(part) != std::string::npos;
}

// A failed call: "smb: <what>: <reason>", with the errno, and for a broken
// connection the network fact the stall policy words.
base::Error callError(std::string_view what, int e) {
  base::Error inner = base::Error(base::ToLower(std::strerror(e))).WithPayload(callFailure{e});
  base::Error out = base::Wrap(inner, fmt::format("smb: {}", what));
  if (transportErrno(e) && e != ETIMEDOUT) out = out.WithPayload(stall::NetError{"read", false});
  return out;
}

int errnoOf(const base::Error& err) {
  const auto* f = base::As<callFailure>(err);
  return f != nullptr ? f->Errno : 0;
}

bool isTransport(const base::Error& err) {
  if (base::Is(err, base::kErrUnexpectedEOF)) return true;
  if (transportErrno(errnoOf(err))) return true;
  if (stall::AsStall(err) != nullptr || base::As<stall::NetError>(err) != nullptr ||
      base::As<stall::LookupError>(err) != nullptr) {
    return true;
  }
  const std::string& t = err.message();
  return containsFold(t, "use of closed") || containsFold(t, "connection reset") || containsFold(t, "broken pipe");
}

base::Error mapErr(const base::Error& err) {
  int e = errnoOf(err);
  const std::string& t = err.message();
  if (e == ENOENT || t.find("OBJECT_NAME_NOT_FOUND") != std::string::npos ||
      t.find("OBJECT_PATH_NOT_FOUND") != std::string::npos || t.find("NO_SUCH_FILE") != std::string::npos ||
      base::Is(err, storage::ErrNotFound)) {
    return base::Error(storage::ErrNotFound);
  }
  if (e == EACCES || e == EPERM || t.find("ACCESS_DENIED") != std::string::npos ||
      t.find("CANNOT_DELETE") != std::string::npos) {
    return storage::Detail(storage::ErrReadOnly, err.message());
  }
  return err;
}

// Percent-encodes a share path for an smb:// address ("/" kept).
std::string encodePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// libsmbclient keeps process-wide state (its configuration, its stack of
// temporaries), so one library call runs at a time in the process. The
// lock is held for one call only, never while a caller's bytes are read:
// calls on a storage's connections take turns, and one stuck on a silent
// server holds the others no longer than the request timeout, which is
// the storage's attempt timeout.
std::mutex& clientMu() {
  static std::mutex mu;
  return mu;
}

// One client context: its connection, logon and share.
class session : public std::enable_shared_from_this<session> {
 public:
  session(std::string user, std::string password, std::string domain)
      : user_(std::move(user)), password_(std::move(password)), domain_(std::move(domain)) {}
  ~session() {
    std::lock_guard lk(clientMu());
    if (ctx_ != nullptr) smbc_free_context(ctx_, 1);
  }
  bool Dead() const { return dead_.load(); }
  void close() { dead_.store(true); }

  // Runs fn(ctx) alone on the context and in the library; a closed
  // session fails at once. fn makes library calls only.
  template <class F>
  auto with(F&& fn) -> decltype(fn(static_cast<SMBCCTX*>(nullptr))) {
    std::lock_guard own(mu_);
    if (dead_.load()) return base::Fail(callError("the session was closed", ENOTCONN));
    std::lock_guard lib(clientMu());
    return fn(ctx_);
  }

  SMBCCTX* ctx_ = nullptr;

  static void auth(SMBCCTX* c, const char*, const char*, char* wg, int wglen, char* un, int unlen, char* pw,
                   int pwlen) {
    auto* s = static_cast<session*>(smbc_getOptionUserData(c));
    auto put = [](char* dst, int len, const std::string& v) {
      if (len <= 0) return;
      size_t n = std::min(v.size(), static_cast<size_t>(len - 1));
      std::memcpy(dst, v.data(), n);
      dst[n] = '\0';
    };
    put(wg, wglen, s->domain_);
    put(un, unlen, s->user_);
    put(pw, pwlen, s->password_);
  }

 private:
  std::string user_, password_, domain_;
  std::atomic<bool> dead_{false};
  std::mutex mu_;
};
using sessionPtr = std::shared_ptr<session>;

// How many connections a storage opens at most: a call that holds one (a
// long upload, a download being read, a server that stopped answering)
// leaves the others to the rest.
constexpr size_t kConnections = 3;
using sessionPool = stall::Pool<session, kConnections>;

class Driver;

// A download body; its reads stay on the session the file was opened on,
// which it holds until closed.
class fileReader final : public BufferedBody {
 public:
  fileReader(Driver* d, sessionPool::Lease lease, SMBCFILE* f, base::Duration limit, size_t bufSize)
      : BufferedBody(bufSize), d_(d), lease_(std::move(lease)), s_(lease_.Session()), f_(f), limit_(limit) {}
  ~fileReader() override { (void)Close(); }
  base::Status Close() override;

 protected:
  base::Result<size_t> Fill(char* into, size_t n) override;

 private:
  Driver* d_;
  sessionPool::Lease lease_;
  sessionPtr s_;
  SMBCFILE* f_;
  base::Duration limit_;
  bool eof_ = false, closed_ = false;
};

class Driver final : public storage::Driver,
                     public storage::RangeReader,
                     public storage::Writer,
                     public storage::Toucher,
                     public storage::Mover,
                     public storage::Copier,
                     public storage::Deleter,
                     public storage::Mkdirer,
                     public storage::SpaceReporter,
                     public storage::Closer {
 public:
  storage::Capabilities Capabilities() const override {
    storage::Capabilities c;
    c.Read = c.Range = c.Write = c.Move = c.Copy = c.Delete = c.Mkdir = true;
    return c;
  }
  std::string Name() const override { return "smb"; }

  base::Status Init(const base::Context&, const Config& config) override {
    host_ = std::string(base::TrimSpace(ConfigString(config, "host")));
    port_ = 445;
    if (const auto* p = ConfigLookup(config, "port")) {
      if (auto n = ConfigInt(*p); n && *n != 0) port_ = static_cast<int>(*n);
    }
    std::string share(base::TrimSpace(ConfigString(config, "share", {"share_name"})));
    while (!share.empty() && (share.front() == '/' || share.front() == '\\')) share.erase(0, 1);
    while (!share.empty() && (share.back() == '/' || share.back() == '\\')) share.pop_back();
    share_ = share;
    user_ = ConfigString(config, "user", {"username"});
    password_ = ConfigString(config, "password");
    domain_ = ConfigString(config, "domain", {"workgroup"});
    std::string root = ConfigString(config, "root", {"base_path", "path"});
    std::replace(root.begin(), root.end(), '\\', '/');
    while (!root.empty() && root.front() == '/') root.erase(0, 1);
    while (!root.empty() && root.back() == '/') root.pop_back();
    root_ = root;
    const auto* enc = ConfigLookup(config, "encrypt");
    encrypt_ = enc != nullptr && enc->is_boolean() && enc->get<bool>();
    stall::Settings set = stall::Settings::Of(config);
    if (set.AttemptTimeout->is_null()) {
      if (const auto* alias = ConfigLookup(config, "dial_timeout_s")) set.AttemptTimeout = *alias;
    }
    policy_ = set.Policy(kDefaults);
    what_ = "smb server " + addr();
    if (host_.empty() || share_.empty()) return base::Fail(base::Error("smb: host and share required"));
    if (user_.empty()) return base::Fail(base::Error("smb: user required (use `guest` for a share with no account)"));
    return base::Ok();
  }

  base::Result<std::vector<Object>> List(const base::Context& ctx, std::string_view folder) override {
    std::string url = urlOf(join(folder));
    std::vector<Object> out;
    TRY(runOn(ctx, true, false, [&](session& s) -> base::Status {
      return s.with([&](SMBCCTX* c) -> base::Status {
        SMBCFILE* dir = smbc_getFunctionOpendir(c)(c, url.c_str());
        if (dir == nullptr) return base::Fail(callError("opendir " + std::string(folder), errno));
        out.clear();
        for (;;) {
          struct stat st {};
          errno = 0;
          const libsmb_file_info* e = smbc_getFunctionReaddirPlus2(c)(c, dir, &st);
          if (e == nullptr) {
            int err = errno;
            smbc_getFunctionClosedir(c)(c, dir);
            if (err != 0 && err != ENOENT) return base::Fail(callError("readdir " + std::string(folder), err));
            return base::Ok();
          }
          std::string name = e->name != nullptr ? e->name : "";
          if (name.empty() || name == "." || name == "..") continue;
          Object o;
          o.Path = base::JoinPath({folder, name});
          o.Name = name;
          o.Size = static_cast<int64_t>(e->size);
          o.Mtime = base::Time(std::chrono::seconds(e->mtime_ts.tv_sec) + std::chrono::nanoseconds(e->mtime_ts.tv_nsec));
          o.Kind = std::string((e->attrs & SMBC_DOS_MODE_DIRECTORY) ? KindDir : KindFile);
          if (o.Kind == KindDir) o.Size = 0;
          out.push_back(std::move(o));
        }
      });
    }));
    return out;
  }

  base::Result<Object> Stat(const base::Context& ctx, std::string_view path) override {
    std::string rel = join(path);
    Object o;
    TRY(runOn(ctx, true, false, [&](session& s) -> base::Status {
      auto st = TRY(statOf(s, rel));
      o = objectOf(path, st);
      return base::Ok();
    }));
    std::string clean = base::CleanPath("/" + std::string(path));
    o.Name = clean == "/" ? share_ : base::PathBase(clean);
    return o;
  }

  base::Result<Reader> Read(const base::Context& ctx, std::string_view path) override { return open(ctx, path, 0, -1); }

  base::Result<Reader> ReadRange(const base::Context& ctx, std::string_view path, int64_t offset,
                                 int64_t length) override {
    return RangeOver("smb", offset, length, [&](int64_t off, int64_t len) { return open(ctx, path, off, len); });
  }

  base::Status Write(const base::Context& ctx, std::string_view path, base::Reader& r, int64_t) override {
    std::string rel = join(path);
    return runOn(ctx, false, true, [&](session& s) -> base::Status {
      TRY(mkdirAll(s, base::PathDir("/" + rel).substr(1)));
      SMBCFILE* f = nullptr;
      TRY(s.with([&](SMBCCTX* c) -> base::Status {
        f = smbc_getFunctionCreat(c)(c, urlOf(rel).c_str(), 0666);
        if (f == nullptr) return base::Fail(callError("create " + rel, errno));
        return base::Ok();
      }));
      // The caller's bytes are read outside the library's lock: a slow
      // sender holds no other call.
      std::string buf(kBigBuffer, '\0');
      std::optional<base::Error> failed;
      for (;;) {
        if (ctx.Done()) {
          failed = ctx.Err().error();
          break;
        }
        auto n = r.Read(buf.data(), buf.size());
        if (!n) {
          failed = n.error();
          break;
        }
        if (*n == 0) break;
        auto put = s.with([&](SMBCCTX* c) -> base::Status {
          for (size_t done = 0; done < *n;) {
            ssize_t w = smbc_getFunctionWrite(c)(c, f, buf.data() + done, *n - done);
            if (w <= 0) return base::Fail(callError("write " + rel, w < 0 ? errno : EIO));
            done += static_cast<size_t>(w);
          }
          return base::Ok();
        });
        if (!put) {
          failed = put.error();
          break;
        }
      }
      auto cl = s.with([&](SMBCCTX* c) -> base::Status {
        if (smbc_getFunctionClose(c)(c, f) != 0) return base::Fail(callError("close " + rel, errno));
        return base::Ok();
      });
      if (failed) return base::Fail(*failed);
      return cl;
    });
  }

  base::Status SetMtime(const base::Context& ctx, std::string_view path, base::Time t) override {
    std::string rel = join(path);
    return runOn(ctx, true, false, [&](session& s) -> base::Status {
      return s.with([&](SMBCCTX* c) -> base::Status {
        auto ns = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
        timeval tv[2];
        tv[0].tv_sec = tv[1].tv_sec = ns / 1000000;
        tv[0].tv_usec = tv[1].tv_usec = ns % 1000000;
        if (smbc_getFunctionUtimes(c)(c, urlOf(rel).c_str(), tv) != 0) {
          return base::Fail(callError("utimes " + rel, errno));
        }
        return base::Ok();
      });
    });
  }

  base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to) override {
    std::string src = join(from), dst = join(to);
    return runOn(ctx, false, false, [&](session& s) -> base::Status {
      TRY(mkdirAll(s, base::PathDir("/" + dst).substr(1)));
      // A file still open on another connection (a download's reader that
      // is closing as its last bytes leave) refuses a rename for a moment:
      // it is asked again for a little over a second before that counts.
      auto rename = [&](const std::string& a, const std::string& b) -> base::Status {
        for (int pause_ms = 10;; pause_ms *= 2) {
          int err = 0;
          auto st = s.with([&](SMBCCTX* c) -> base::Status {
            if (smbc_getFunctionRename(c)(c, urlOf(a).c_str(), c, urlOf(b).c_str()) != 0) {
              err = errno;
              return base::Fail(callError("rename " + a, err));
            }
            return base::Ok();
          });
          if (st || err != EBUSY || pause_ms > 640 || ctx.Done()) return st;
          std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
      };
      // A move onto a file replaces it, as on every storage. The share's
      // rename never replaces, so the file in the way steps aside, the
      // moved one takes its name and only then does the old one go; a
      // failed second step puts it back. A folder in the way is refused.
      auto taken = statOf(s, dst);
      if (!taken) {
        if (isTransport(taken.error())) return base::Fail(taken.error());
        return rename(src, dst);
      }
      if (S_ISDIR(taken->st_mode)) {
        return base::Fail(base::Errorf("smb: rename {} to {}: a folder has that name", src, dst)
                              .WithSentinel(storage::ErrKindMismatch));
      }
      std::string folder = base::PathDir("/" + dst).substr(1);
      std::string aside = (folder.empty() ? "" : folder + "/") + ".tavmo-upload-replaced-" + base::PathBase(dst) + ".part";
      TRY(rename(dst, aside));
      if (auto in = rename(src, dst); !in) {
        (void)rename(aside, dst);
        return in;
      }
      auto gone = s.with([&](SMBCCTX* c) -> base::Status {
        if (smbc_getFunctionUnlink(c)(c, urlOf(aside).c_str()) != 0) return base::Fail(callError("unlink " + aside, errno));
        return base::Ok();
      });
      if (!gone) base::DefaultLogger().Warn("smb: the replaced file was left aside", {{"path", aside}, {"err", gone.error()}});
      return base::Ok();
    });
  }

  base::Status Copy(const base::Context& ctx, std::string_view from, std::string_view to) override {
    std::string src = join(from), dst = join(to);
    return runOn(ctx, false, true, [&](session& s) -> base::Status {
      TRY(mkdirAll(s, base::PathDir("/" + dst).substr(1)));
      return s.with([&](SMBCCTX* c) -> base::Status {
        SMBCFILE* in = smbc_getFunctionOpen(c)(c, urlOf(src).c_str(), O_RDONLY, 0);
        if (in == nullptr) return base::Fail(callError("open " + src, errno));
        SMBCFILE* out = smbc_getFunctionCreat(c)(c, urlOf(dst).c_str(), 0666);
        if (out == nullptr) {
          int e = errno;
          smbc_getFunctionClose(c)(c, in);
          return base::Fail(callError("create " + dst, e));
        }
        // Server-side copy chunks where the server offers them.
        struct stat st {};
        smbc_getFunctionFstat(c)(c, in, &st);
        std::optional<base::Error> failed;
        if (st.st_size > 0) {
          // The progress callback says whether to go on.
          auto more = [](off_t, void* priv) -> int { return static_cast<const base::Context*>(priv)->Done() ? 0 : 1; };
          off_t n = smbc_getFunctionSplice(c)(c, in, out, st.st_size, more, const_cast<base::Context*>(&ctx));
          if (n < 0) failed = callError("copy " + src, errno);
        }
        int cl = smbc_getFunctionClose(c)(c, out);
        int clErr = errno;
        smbc_getFunctionClose(c)(c, in);
        if (failed) return base::Fail(*failed);
        if (cl != 0) return base::Fail(callError("close " + dst, clErr));
        return base::Ok();
      });
    });
  }

  base::Status Delete(const base::Context& ctx, std::string_view path) override {
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    if (base::CleanPath("/" + p) == "/") return base::Fail(base::Error("smb: refusing to delete the storage root"));
    std::string rel = join(path);
    return runOn(ctx, false, false, [&](session& s) -> base::Status {
      auto st = statOf(s, rel);
      if (st && S_ISDIR(st->st_mode)) return removeTree(ctx, s, rel);
      return s.with([&](SMBCCTX* c) -> base::Status {
        if (smbc_getFunctionUnlink(c)(c, urlOf(rel).c_str()) != 0) return base::Fail(callError("remove " + rel, errno));
        return base::Ok();
      });
    });
  }

  base::Status Mkdir(const base::Context& ctx, std::string_view path) override {
    std::string rel = join(path);
    return runOn(ctx, true, false, [&](session& s) { return mkdirAll(s, rel); });
  }

  base::Result<storage::Space> Space(const base::Context& ctx, std::string_view) override {
    struct statvfs v {};
    TRY(runOn(ctx, true, false, [&](session& s) -> base::Status {
      return s.with([&](SMBCCTX* c) -> base::Status {
        std::string url = urlOf(join(""));
        if (smbc_getFunctionStatVFS(c)(c, url.data(), &v) != 0) return base::Fail(callError("statvfs", errno));
        return base::Ok();
      });
    }));
    // libsmbclient reports the full-size information as statvfs figures:
    // f_bavail the caller's available units, f_bfree the actually available.
    uint64_t unit = v.f_frsize != 0 ? v.f_frsize : v.f_bsize;
    storage::Space sp;
    sp.Total = unit * v.f_blocks;
    sp.Free = unit * v.f_bavail;
    sp.Used = unit * v.f_bfree < sp.Total ? unit * (v.f_blocks - v.f_bfree) : 0;
    sp.Volume = "smb://" + addr() + "/" + base::ToLower(share_);
    return sp;
  }

  base::Status Close() override {
    // Logging off happens when the last open body lets go of each.
    for (const auto& s : sessions_.TakeAll()) s->close();
    return base::Ok();
  }

  void drop(const sessionPtr& s) {
    sessions_.Forget(s);
    s->close();
  }

 private:
  std::string addr() const {
    if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
    return host_ + ":" + std::to_string(port_);
  }

  // The share path of a storage path: "/"-separated, never above the
  // root, "." for the share's top.
  std::string join(std::string_view path) const {
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    std::string clean = base::CleanPath("/" + p);
    while (!clean.empty() && clean.front() == '/') clean.erase(0, 1);
    std::string out = root_.empty() ? clean : base::JoinPath({root_, clean});
    while (!out.empty() && out.front() == '/') out.erase(0, 1);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out.empty() ? "." : out;
  }

  std::string urlOf(const std::string& rel) const {
    std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    std::string url = "smb://" + host + "/" + encodePath(share_) + "/";
    if (rel != ".") url += encodePath(rel);
    return url;
  }

  static Object objectOf(std::string_view path, const struct stat& st) {
    Object o;
    o.Path = std::string(path);
    o.Size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
    o.Mtime = base::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    o.Kind = std::string(S_ISDIR(st.st_mode) ? KindDir : KindFile);
    return o;
  }

  base::Result<struct stat> statOf(session& s, const std::string& rel) const {
    return s.with([&](SMBCCTX* c) -> base::Result<struct stat> {
      struct stat st {};
      if (smbc_getFunctionStat(c)(c, urlOf(rel).c_str(), &st) != 0) return base::Fail(callError("stat " + rel, errno));
      return st;
    });
  }

  base::Status mkdirAll(session& s, const std::string& rel) const {
    std::string p = rel;
    std::replace(p.begin(), p.end(), '\\', '/');
    std::string built;
    for (const auto& seg : base::Split(p, "/")) {
      if (seg.empty() || seg == ".") continue;
      built = built.empty() ? seg : built + "/" + seg;
      auto st = statOf(s, built);
      if (st) {
        if (!S_ISDIR(st->st_mode)) return base::Fail(base::Errorf("smb: {} exists and is not a directory", built));
        continue;
      }
      if (isTransport(st.error())) return base::Fail(st.error());
      auto made = s.with([&](SMBCCTX* c) -> base::Status {
        if (smbc_getFunctionMkdir(c)(c, urlOf(built).c_str(), 0755) != 0) {
          return base::Fail(callError("mkdir " + built, errno));
        }
        return base::Ok();
      });
      if (!made) {
        auto again = statOf(s, built);
        if (!again || !S_ISDIR(again->st_mode)) return made;
      }
    }
    return base::Ok();
  }

  base::Status removeTree(const base::Context& ctx, session& s, const std::string& rel) const {
    std::vector<std::pair<std::string, bool>> entries;
    TRY(s.with([&](SMBCCTX* c) -> base::Status {
      SMBCFILE* dir = smbc_getFunctionOpendir(c)(c, urlOf(rel).c_str());
      if (dir == nullptr) return base::Fail(callError("opendir " + rel, errno));
      struct stat st {};
      while (const libsmb_file_info* e = smbc_getFunctionReaddirPlus2(c)(c, dir, &st)) {
        std::string name = e->name != nullptr ? e->name : "";
        if (name.empty() || name == "." || name == "..") continue;
        entries.emplace_back(name, (e->attrs & SMBC_DOS_MODE_DIRECTORY) != 0);
      }
      smbc_getFunctionClosedir(c)(c, dir);
      return base::Ok();
    }));
    for (const auto& [name, isDir] : entries) {
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      std::string child = rel + "/" + name;
      if (isDir) {
        TRY(removeTree(ctx, s, child));
        continue;
      }
      TRY(s.with([&](SMBCCTX* c) -> base::Status {
        if (smbc_getFunctionUnlink(c)(c, urlOf(child).c_str()) != 0) return base::Fail(callError("remove " + child, errno));
        return base::Ok();
      }));
    }
    return s.with([&](SMBCCTX* c) -> base::Status {
      if (smbc_getFunctionRmdir(c)(c, urlOf(rel).c_str()) != 0) return base::Fail(callError("rmdir " + rel, errno));
      return base::Ok();
    });
  }

  base::Result<sessionPtr> dial(const base::Context& actx) {
    // The connection itself first, so an unreachable server is told from
    // a refusal; libsmbclient then opens its own.
    auto probe = stall::DialTCP(actx, host_, port_, policy_.AttemptTimeout);
    if (!probe) return base::Fail(base::Wrap(probe.error(), fmt::format("smb: dial {}", host_)));
    ::close(*probe);

    auto s = std::make_shared<session>(user_, password_, domain_);
    std::unique_lock lk(clientMu());
    SMBCCTX* c = smbc_new_context();
    if (c == nullptr) return base::Fail(base::Error("smb: cannot make a client context"));
    smbc_setDebug(c, 0);
    smbc_setTimeout(c, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(policy_.AttemptTimeout).count()));
    smbc_setPort(c, static_cast<uint16_t>(port_));
    smbc_setOptionUserData(c, s.get());
    smbc_setFunctionAuthDataWithContext(c, &session::auth);
    smbc_setOptionUseKerberos(c, false);
    smbc_setOptionFallbackAfterKerberos(c, true);
    smbc_setOptionNoAutoAnonymousLogin(c, true);
    smbc_setOptionUseCCache(c, false);
    smbc_setOptionSmbEncryptionLevel(c, encrypt_ ? SMBC_ENCRYPTLEVEL_REQUIRE : SMBC_ENCRYPTLEVEL_DEFAULT);
    if (smbc_init_context(c) == nullptr) {
      int e = errno;
      smbc_free_context(c, 0);
      return base::Fail(callError("start the client", e));
    }
    smbc_setOptionProtocols(c, "SMB2_02", "SMB3");
    s->ctx_ = c;
    // Logon and tree connect.
    struct stat st {};
    std::string url = urlOf(".");
    int rc = smbc_getFunctionStat(c)(c, url.c_str(), &st);
    int e = errno;
    lk.unlock();
    if (rc == 0) return s;
    base::Error err = base::Error(base::ToLower(std::strerror(e))).WithPayload(callFailure{e});
    if (e == ETIMEDOUT) return base::Fail(stall::Stall(stall::Kind::ServerSilent, policy_.AttemptTimeout, err));
    if (actx.Done()) return base::Fail(actx.Err().error());
    if (transportErrno(e)) {
      return base::Fail(base::Wrap(err, fmt::format("smb: {}", host_)).WithPayload(stall::NetError{"read", false}));
    }
    if (e == ENOENT || e == ENODEV || e == ENXIO) {
      return base::Fail(base::Wrap(err, fmt::format("smb: mount share {}", base::Quote(share_))).WithPayload(refusal{}));
    }
    return base::Fail(base::Wrap(err, fmt::format("smb: authenticate as {}", user_)).WithPayload(refusal{}));
  }

  static bool retryable(bool safe, bool connect, const base::Error& err) {
    if (base::As<refusal>(err) != nullptr) return false;
    if (const auto* l = base::As<stall::LookupError>(err); l != nullptr && l->NotFound) return false;
    return isTransport(err) && (connect || safe);
  }

  // One attempt of body on session s; a timed-out request is the
  // operation's stall.
  template <class Body>
  base::Status doOn(const sessionPtr& s, bool sending, Body& body) {
    base::Status st = body(*s);
    if (st) return st;
    if (isTransport(st.error())) drop(s);
    if (errnoOf(st.error()) == ETIMEDOUT) {
      return base::Fail(stall::Stall(sending ? stall::Kind::UploadStalled : stall::Kind::ServerSilent,
                                     policy_.AttemptTimeout, st.error()));
    }
    return st;
  }

  // keep, when given, gets the session the successful attempt ran on,
  // still held.
  template <class Body>
  base::Status runOn(const base::Context& ctx, bool safe, bool sending, Body&& body,
                     sessionPool::Lease* keep = nullptr) {
    bool connect = false;
    auto out = stall::Do(
        policy_, ctx, [&](const base::Error& e) { return retryable(safe, connect, e); },
        [&](const base::Context& actx) -> base::Status {
          return sessions_.Attempt(
              actx, policy_.AttemptTimeout, what_, [&](const base::Context& c) { return dial(c); }, connect,
              [&](const auto& s) { return doOn(s, sending, body); }, keep);
        });
    if (!out.Err) return base::Ok();
    const base::Error& e = *out.Err;
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    if (base::As<refusal>(e) != nullptr) return base::Fail(e);
    if (isTransport(e)) return base::Fail(stall::Unavailable(policy_, what_, out.Clock, e));
    return base::Fail(mapErr(e));
  }

  base::Result<Reader> open(const base::Context& ctx, std::string_view path, int64_t offset, int64_t length) {
    std::string rel = join(path);
    sessionPool::Lease on;
    SMBCFILE* f = nullptr;
    TRY(runOn(ctx, true, false, [&](session& s) -> base::Status {
      return s.with([&](SMBCCTX* c) -> base::Status {
        SMBCFILE* opened = smbc_getFunctionOpen(c)(c, urlOf(rel).c_str(), O_RDONLY, 0);
        if (opened == nullptr) return base::Fail(callError("open " + rel, errno));
        if (offset > 0 && smbc_getFunctionLseek(c)(c, opened, offset, SEEK_SET) < 0) {
          int e = errno;
          smbc_getFunctionClose(c)(c, opened);
          return base::Fail(callError("seek " + rel, e));
        }
        f = opened;
        return base::Ok();
      });
    }, &on));
    return Reader(std::make_unique<fileReader>(this, std::move(on), f, policy_.AttemptTimeout, DownloadBuffer(length)));
  }

  std::string host_, share_, user_, password_, domain_, root_, what_;
  int port_ = 445;
  bool encrypt_ = false;
  stall::Policy policy_;
  sessionPool sessions_;
};

base::Result<size_t> fileReader::Fill(char* into, size_t n) {
  if (closed_) return base::Fail(base::Error("smb: read of a closed body"));
  if (eof_) return size_t{0};
  size_t got = 0;
  // One library call at a time, so other connections' calls take turns
  // with a long read.
  base::Status st = base::Ok();
  while (got < n && !eof_ && st) {
    st = s_->with([&](SMBCCTX* c) -> base::Status {
      ssize_t r = smbc_getFunctionRead(c)(c, f_, into + got, n - got);
      if (r < 0) return base::Fail(callError("read", errno));
      if (r == 0) eof_ = true;
      got += static_cast<size_t>(r);
      return base::Ok();
    });
  }
  if (!st) {
    if (isTransport(st.error())) d_->drop(s_);
    if (errnoOf(st.error()) == ETIMEDOUT) return base::Fail(stall::Stall(stall::Kind::AnswerStalled, limit_, st.error()));
    if (got > 0) return got;
    return base::Fail(mapErr(st.error()));
  }
  return got;
}

base::Status fileReader::Close() {
  if (closed_) return base::Ok();
  closed_ = true;
  if (!s_) return base::Ok();
  auto st = s_->with([&](SMBCCTX* c) -> base::Status {
    if (smbc_getFunctionClose(c)(c, f_) != 0) return base::Fail(callError("close", errno));
    return base::Ok();
  });
  if (!st && isTransport(st.error())) d_->drop(s_);
  lease_.Release();
  return st;
}

}  // namespace

Descriptor SMBDescriptor() {
  Descriptor d;
  d.Driver = "smb";
  d.Label = "SMB / CIFS (NAS)";
  d.I18nKey = "storages.driver.smb";
  storage::Field host = NewField("host", FieldString, "Host", "host", "");
  host.Required = true;
  host.Monospace = true;
  host.Placeholder = "nas.local";
  storage::Field port = NewField("port", FieldInt, "Port", "port", "");
  port.Default = 445;
  port.Min = 1;
  port.Max = 65535;
  storage::Field share =
      NewField("share", FieldString, "Share", "share",
               "The share name alone, without the server: `media`, not `\\\\nas\\media`.");
  share.HelpI18nKey = "storages.fieldHelp.smbShare";
  share.Required = true;
  share.Monospace = true;
  share.Placeholder = "media";
  share.Aliases = {"share_name"};
  storage::Field user = NewField("user", FieldString, "User", "user", "");
  user.Required = true;
  user.Placeholder = "guest";
  user.Aliases = {"username"};
  storage::Field password = NewField("password", FieldPassword, "Password", "password", "");
  password.Secret = true;
  storage::Field domain = NewField("domain", FieldString, "Domain / workgroup", "domain",
                                   "Only for a Windows domain account. Leave empty for a NAS.");
  domain.HelpI18nKey = "storages.fieldHelp.smbDomain";
  domain.Advanced = true;
  domain.Aliases = {"workgroup"};
  storage::Field root = NewField("root", FieldString, "Base path", "root",
                                 "Sub-folder inside the share. Leave empty for the whole share.");
  root.HelpI18nKey = "storages.fieldHelp.smbRoot";
  root.Monospace = true;
  root.Root = true;
  root.Placeholder = "projects";
  root.Aliases = {"base_path", "path"};
  storage::Field encrypt = NewField("encrypt", FieldBool, "Require SMB encryption", "encrypt",
                                    "Refuses servers that cannot encrypt the session (SMB 3).");
  encrypt.Default = false;
  encrypt.SecurityOff = storage::SecurityOff{
      "Without SMB encryption every file and file name crosses the network readable and changeable by anybody on "
      "the way.",
      "storages.fieldRisk.smbUnencrypted", true};
  d.Fields = {host, port, share, user, password, domain, root, encrypt};
  for (auto& f : stall::Fields(kDefaults, stall::ServerFieldTexts())) {
    if (f.Key == "attempt_timeout_s") f.Aliases.push_back("dial_timeout_s");
    d.Fields.push_back(std::move(f));
  }
  return d;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterDescriptor(SMBDescriptor());
    storage::Register("smb", [] { return std::make_shared<Driver>(); });
  });
}

}  // namespace tavmo::storage::smb
