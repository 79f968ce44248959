// Packing a selection of files and folders into a new archive on a
// storage, in the request or as a queued job: the members are copied into a
// private work folder (regular files only, made exclusively, never through
// a link), packed there in process (zip) or by the archive service, then
// uploaded once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/storage/guards.h"
#include "base/defer.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/writepath/writepath.h"
#include "content/zipstream/zipstream.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/archive/archive.h"
#include "httpapi/handlers/archive/archives.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/fm/upload_kit.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/download_rules.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/kit/write_gate.h"

namespace tavmo::handlers::archive {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kCreateBodyLimit = 4 << 20;

std::string lastSegment(std::string_view rel) {
  std::string_view t = base::Trim(rel, "/");
  size_t slash = t.rfind('/');
  return std::string(slash == std::string_view::npos ? t : t.substr(slash + 1));
}

std::string mimeOfFormat(std::string_view f) {
  if (f == "7z") return "application/x-7z-compressed";
  if (f == "tar") return "application/x-tar";
  if (f == "zip") return "application/zip";
  if (f == "tar.gz") return "application/gzip";
  if (f == "tar.xz") return "application/x-xz";
  if (f == "tar.bz2") return "application/x-bzip2";
  return "application/octet-stream";
}

base::Error existsError(std::string_view dest) {
  return base::Errorf("an item named {} already exists; choose another name or remove it first", lastSegment(dest));
}

// A file descriptor as a writer.
class fdWriter final : public base::Writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  base::Status Write(std::string_view d) override {
    while (!d.empty()) {
      ssize_t n = ::write(fd_, d.data(), d.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::Errorf("write: {}", std::strerror(errno)));
      d.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }

 private:
  int fd_;
};

// Makes every missing folder of rel below root (mode 0700), never through
// a link.
base::Status mkdirsUnder(const std::string& root, std::string_view rel) {
  std::string at = root;
  auto segs = base::Split(rel, "/");
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    at += "/" + segs[i];
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::Errorf("mkdir {}: {}", at, std::strerror(errno)));
    }
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("not a folder: {}", at));
  }
  return base::Ok();
}

}  // namespace

base::Status CreateBuiltinZip(const base::Context& ctx, const std::string& source, const std::string& output,
                              const std::function<void(int64_t)>& progress) {
  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Errorf("create {}: {}", output, std::strerror(errno)));
  fdWriter out(fd);
  blockWriter blocks(out);
  zipstream::Writer zw(blocks);
  // The walk: lexical order, links and anything but files and folders
  // refused.
  std::vector<std::string> files;
  base::Status walk = base::Ok();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    auto t = it->symlink_status(ec).type();
    if (ec) break;
    if (t == fs::file_type::directory) continue;
    if (t != fs::file_type::regular) {
      walk = base::Fail(archivecli::Wrapped(archivecli::ErrUnsupportedFormat, "work folder holds a link or special file"));
      break;
    }
    files.push_back(fs::relative(it->path(), source).generic_string());
  }
  if (walk && ec) walk = base::Fail(base::Errorf("walk {}: {}", source, ec.message()));
  std::sort(files.begin(), files.end());
  int64_t total = 0;
  std::vector<char> buf(4096);
  for (const auto& rel : files) {
    if (!walk) break;
    if (ctx.Done()) {
      walk = base::Fail(ctx.Err().error());
      break;
    }
    int in = ::open((source + "/" + rel).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
      walk = base::Fail(base::Errorf("open {}: {}", rel, std::strerror(errno)));
      break;
    }
    walk = zw.Begin(rel);
    while (walk) {
      if (ctx.Done()) {
        walk = base::Fail(ctx.Err().error());
        break;
      }
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        walk = base::Fail(base::Errorf("read {}: {}", rel, std::strerror(errno)));
        break;
      }
      if (n == 0) break;
      walk = zw.Data(std::string_view(buf.data(), static_cast<size_t>(n)));
      total += n;
      if (progress) progress(total);
    }
    ::close(in);
    if (walk) walk = zw.End();
  }
  base::Status closed = zw.Close();
  if (closed) closed = blocks.flush();
  base::Status shut = ::close(fd) == 0 ? base::Ok() : base::Status(base::Fail(base::Errorf("close: {}", std::strerror(errno))));
  if (!walk) return walk;
  if (!closed) return closed;
  return shut;
}

base::Result<nlohmann::json> Archive::createArchive(const base::Context& ctx, const archiveCreateOptions& opt,
                                                    int64_t sid, const std::string& dest,
                                                    const std::vector<archiveMember>& members,
                                                    std::function<void(int)> report) const {
  auto drv = StorageResolver ? StorageResolver(sid) : base::Result<storage::DriverPtr>(base::Fail("no resolver"));
  if (!drv || !*drv) return base::Fail(base::Wrap(drv ? base::Error("no driver") : drv.error(), "bad destination storage"));
  if (storage::Exists(ctx, **drv, dest)) return base::Fail(existsError(dest));
  std::string work = TRY(archiveWorkDir("tavmo-archive-create-"));
  base::Defer rm{[p = work] {
    std::error_code ec;
    fs::remove_all(p, ec);
  }};
  std::string source = work + "/source";
  if (::mkdir(source.c_str(), 0700) != 0) return base::Fail(base::Errorf("mkdir source: {}", std::strerror(errno)));
  archiveProgress progress(std::move(report));
  int64_t weight = 0, done = 0;
  for (const auto& m : members) weight += m.Size + 1;
  kit::MemberRule rule(ACL.get(), Store.get());
  memberNamer namer;
  int64_t copied = 0;
  std::vector<char> buf(256 << 10);
  for (const auto& m : members) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    if (!rule.allows(ctx, m.StorageID, m.Path)) {
      done += m.Size + 1;
      continue;
    }
    auto named = namer.name(m.Name);
    if (!named) return base::Fail(base::Wrapf(named.error(), "unsafe archive member name {}", base::Quote(m.Name)));
    if (named->seen) {
      done += m.Size + 1;
      continue;
    }
    TRY(mkdirsUnder(source, named->name));
    auto sdrv = StorageResolver(m.StorageID);
    if (!sdrv || !*sdrv) return base::Fail(base::Wrap(sdrv ? base::Error("no driver") : sdrv.error(), "bad source storage"));
    if (!Body) return base::Fail("no file body resolver");
    auto body = TRY(Body->Resolve(ctx, *sdrv, m.StorageID, m.Path, nullptr));
    auto in = TRY(body.Open(ctx));
    std::string target = source + "/" + named->name;
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      (void)in->Close();
      return base::Fail(base::Errorf("create {}: {}", named->name, std::strerror(errno)));
    }
    fdWriter out(fd);
    int64_t base0 = done;
    progressReader pr(*in, [&](int64_t n) { progress.span(0, 45, base0 + n, weight); });
    auto n = base::Copy(ctx, out, pr);
    (void)in->Close();
    ::close(fd);
    if (!n) return base::Fail(n.error());
    done += m.Size + 1;
    progress.span(0, 45, done, weight);
    ++copied;
  }
  if (copied == 0) return base::Fail("selection contains no readable files");
  std::string packed = work + "/output." + opt.format;
  if (opt.format == "zip" && opt.password.empty()) {
    int64_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(source)) {
      if (e.is_regular_file()) bytes += static_cast<int64_t>(e.file_size());
    }
    TRY(CreateBuiltinZip(ctx, source, packed, [&](int64_t n) { progress.span(45, 90, n, bytes); }));
  } else {
    if (!Engine) return base::Fail(archivecli::ErrProviderUnavailable);
    archivecli::CreateOptions co;
    co.Format = opt.format;
    co.Password = opt.password;
    co.EncryptNames = opt.encryptNames;
    co.Compression = opt.compression;
    co.Solid = opt.solid;
    co.DictionarySizeMiB = opt.dictionary;
    co.Progress = [&](int p) { progress.span(45, 90, p, 100); };
    TRY(Engine->Create(ctx, source, packed, co));
  }
  progress.at(90);
  auto* writer = storage::As<storage::Writer>(*drv);
  if (writer == nullptr) return base::Fail("storage not writable");
  TRY(storage::EnsureFileTarget(ctx, drv->get(), dest));
  std::optional<model::Storage> st;
  if (auto s = Store->GetStorage(ctx, sid)) st = *s;
  auto sy = writepath::New(Store, Index, Thumbs, "manager");
  if (auto* mk = storage::As<storage::Mkdirer>(*drv)) {
    std::string parent = base::PathDir(dest);
    if (parent != "." && !parent.empty()) {
      (void)mk->Mkdir(ctx, parent);
      if (st) sy.Mkdir(ctx, *st, parent);
    }
  }
  auto kept = fm::GuardOverwrite(ctx, sid, dest);  // held until the row is written
  if (!kept) {
    return base::Fail(base::Wrap(kept.error(), "could not preserve the existing file"));
  }
  if (storage::Exists(ctx, **drv, dest)) return base::Fail(existsError(dest));
  auto file = TRY(base::File::Open(packed, base::File::kRead, 0));
  int64_t size = static_cast<int64_t>(fs::file_size(packed));
  progressReader up(*file, [&](int64_t n) { progress.span(90, 99, n, size); });
  contextReader guarded(ctx, up);
  if (auto wrote = writer->Write(ctx, dest, guarded, size); !wrote) {
    if (ctx.Done()) {
      if (auto* del = storage::As<storage::Deleter>(*drv)) (void)del->Delete(base::WithoutCancel(ctx), dest);
      return base::Fail(ctx.Err().error());
    }
    return base::Fail(wrote.error());
  }
  if (st) sy.WriteWithoutNotification(ctx, *st, dest, size, mimeOfFormat(opt.format));
  if (Events) {
    notify::Event e;
    e.Event = "archive.created";
    e.Body = dest;
    e.Meta = {{"path", dest}, {"format", opt.format}};
    e.Node = notify::NodeRef{sid, dest, lastSegment(dest), size};
    model::NotificationTarget target;
    target.Kind = "file";
    target.Path = notify::CleanTargetPath(dest);
    e.Target = target;
    Events(ctx, std::move(e));
  }
  progress.at(100);
  return nlohmann::json{{"path", dest}, {"size", size}, {"format", opt.format}};
}

namespace {

// One creation, in its steps: the body, the format and options against the
// policy, the destination, the members of the sources, the limits, and the
// packing (queued when operations run jobs).
class createRun {
 public:
  createRun(const Archive& a, http::ResponseWriter& w, http::Request& r) : a_(a), w_(w), r_(r), ctx_(r.Context()) {}

  void Run() {
    if (!a_.Engine || !a_.Body) {
      kit::WriteJSON(w_, 503, nlohmann::json{{"error", "archive creation unavailable"}, {"code", "PROVIDER_UNAVAILABLE"}});
      return;
    }
    if (!decode()) return;
    policy_ = a_.Engine->Policy(ctx_);
    if (!chooseFormat() || !checkOptions() || !destination() || !gather() || !withinLimits()) return;
    pack();
  }

 private:
  // The JSON body: every field absent, null or of its type.
  bool decode() {
    auto body = http::ReadBody(r_, kCreateBodyLimit);
    nlohmann::json j = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
    bool shaped = j.is_object();
    auto textOf = [&](const char* k, std::string& into) {
      if (!shaped || !j.contains(k) || j[k].is_null()) return;
      if (!j[k].is_string()) {
        shaped = false;
        return;
      }
      into = j[k].get<std::string>();
    };
    textOf("dest", dest_);
    textOf("format", format_);
    textOf("password", password_);
    if (shaped && j.contains("sources") && !j["sources"].is_null()) {
      shaped = j["sources"].is_array();
      for (const auto& s : shaped ? j["sources"] : nlohmann::json::array()) {
        if (!s.is_string()) shaped = false;
        if (shaped) sources_.push_back(s.get<std::string>());
      }
    }
    if (shaped && j.contains("storage_id") && !j["storage_id"].is_null()) {
      shaped = j["storage_id"].is_number_integer();
      if (shaped) storageID_ = j["storage_id"].get<int64_t>();
    }
    if (shaped && j.contains("compression") && !j["compression"].is_null()) {
      shaped = j["compression"].is_number_integer();
      if (shaped) {
        compression_ = j["compression"].get<int64_t>();
        compressionGiven_ = true;
      }
    }
    if (shaped && j.contains("dictionary_size_mb") && !j["dictionary_size_mb"].is_null()) {
      shaped = j["dictionary_size_mb"].is_number_integer();
      if (shaped) dictionary_ = j["dictionary_size_mb"].get<int64_t>();
    }
    if (shaped && j.contains("encrypt_filenames") && !j["encrypt_filenames"].is_null()) {
      shaped = j["encrypt_filenames"].is_boolean();
      if (shaped) encrypt_ = j["encrypt_filenames"].get<bool>();
    }
    if (shaped && j.contains("solid") && !j["solid"].is_null()) {
      shaped = j["solid"].is_boolean();
      if (shaped) solid_ = j["solid"].get<bool>();
    }
    if (!shaped) {
      kit::WriteErrorText(w_, 400, "bad json");
      return false;
    }
    if (dest_.empty() || sources_.empty()) {
      kit::WriteErrorText(w_, 400, "missing dest or sources");
      return false;
    }
    return true;
  }

  // The format asked, else the destination's, else the policy's default;
  // one the policy allows and, unless packed in process, with external
  // processing on.
  bool chooseFormat() {
    f_ = archivecli::CanonicalFormat(format_);
    if (f_.empty()) f_ = archivecli::FormatFromPath(dest_);
    if (f_.empty()) f_ = policy_.DefaultFormat;
    if (!archivecli::IsCreateFormat(f_)) {
      kit::WriteJSON(w_, 400, nlohmann::json{{"error", "archive creation format is not supported"}, {"code", "UNSUPPORTED_FORMAT"}});
      return false;
    }
    builtin_ = f_ == "zip" && password_.empty();
    if (!policy_.Enabled && !builtin_) {
      kit::WriteJSON(w_, 503, nlohmann::json{{"error", "external archive processing is disabled"}, {"code", "PROVIDER_UNAVAILABLE"}});
      return false;
    }
    if (std::find(policy_.AllowedFormats.begin(), policy_.AllowedFormats.end(), f_) == policy_.AllowedFormats.end()) {
      kit::WriteJSON(w_, 400, nlohmann::json{{"error", "archive format is not allowed"}, {"code", "UNSUPPORTED_FORMAT"}});
      return false;
    }
    return true;
  }

  // The packing options the format takes, and the archive service when it
  // is needed.
  bool checkOptions() {
    auto invalid = [&](const char* text) {
      kit::WriteJSON(w_, 400, nlohmann::json{{"error", text}, {"code", "INVALID_ARCHIVE_OPTIONS"}});
      return false;
    };
    if (compressionGiven_ && (compression_ < 0 || compression_ > 9)) return invalid("compression must be between 0 and 9");
    if (dictionary_ != 0 && !archivecli::ValidDictionarySizeMiB(static_cast<int>(dictionary_))) {
      return invalid("dictionary_size_mb must be 1, 2, 4, 8, 16, 32, 64, 128, or 256");
    }
    if ((!password_.empty() || encrypt_) && f_ != "zip" && f_ != "7z") {
      return invalid("passwords and filename encryption are available only for zip and 7z archives");
    }
    if ((solid_ || dictionary_ != 0) && f_ != "7z") return invalid("solid and dictionary size are available only for 7z archives");
    if (auto ok = archivecli::CheckPassword(password_, f_); !ok) {
      writeArchiveProviderError(w_, ok.error());
      return false;
    }
    if (!builtin_ && !a_.Engine->SevenZipAvailable(ctx_)) {
      kit::WriteJSON(w_, 503, nlohmann::json{{"error", "archive provider is unavailable"}, {"code", "PROVIDER_UNAVAILABLE"}});
      return false;
    }
    return true;
  }

  // The destination: the caller's storage, within the root, writable by
  // the caller, available, free, and not a plain write into an encrypted
  // folder.
  bool destination() {
    auto resolved = a_.resolveStorage(ctx_, storageID_, dest_);
    if (!resolved) {
      kit::WriteErrorText(w_, 400, resolved.error().message());
      return false;
    }
    std::tie(sid_, destRel_) = *resolved;
    if (!kit::OwnsStorage(w_, r_, sid_, "storage")) return false;
    if (!filekit::RootAllows(ctx_, a_.Store.get(), sid_, destRel_)) {
      kit::WriteErrorText(w_, 403, "path outside confined root");
      return false;
    }
    if (kit::Gate(w_, r_, a_.ACL.get(), sid_, {kit::GateTarget(destRel_, syspath::VerbWrite)})) return false;
    kit::PermVerdict may = kit::ACLCanID(ctx_, a_.ACL.get(), a_.Store.get(), sid_, destRel_, "files.create");
    if (!may) {
      if (!may.WritePerm(r_, w_)) kit::WriteErrorText(w_, 403, "insufficient permission");
      return false;
    }
    if (filekit::RefuseUnavailableID(w_, r_, a_.Store.get(), sid_, destRel_)) return false;
    auto drv = a_.StorageResolver ? a_.StorageResolver(sid_) : base::Result<storage::DriverPtr>(base::Fail("no resolver"));
    if (!drv || !*drv) {
      kit::WriteErrorText(w_, 400, "bad storage");
      return false;
    }
    if (storage::Exists(ctx_, **drv, destRel_)) {
      kit::WriteJSON(w_, 409, nlohmann::json{{"code", "TARGET_EXISTS"}, {"error", existsError(destRel_).message()}});
      return false;
    }
    if (a_.E2EWrites && a_.E2EWrites->RefuseCreate(w_, r_, sid_, destRel_)) return false;
    return true;
  }

  // The members of every source the caller may pack: a file itself, a
  // folder's files below it.
  bool gather() {
    kit::MemberRule rule(a_.ACL.get(), a_.Store.get());
    for (const auto& client : sources_) {
      auto src = a_.resolveStorage(ctx_, 0, client);
      if (!src) {
        kit::WriteErrorText(w_, 400, src.error().message());
        return false;
      }
      auto [ssid, srel] = *src;
      if (!kit::OwnsStorage(w_, r_, ssid, "storage")) return false;
      if (!filekit::RootAllows(ctx_, a_.Store.get(), ssid, srel)) {
        kit::WriteErrorText(w_, 403, "path outside confined root");
        return false;
      }
      if (kit::RefusePackSource(w_, r_, a_.ACL.get(), a_.Store.get(), ssid, srel, client)) return false;
      if (filekit::RefuseUnavailableID(w_, r_, a_.Store.get(), ssid, srel)) return false;
      auto sdrv = a_.StorageResolver(ssid);
      if (!sdrv || !*sdrv) {
        kit::WriteErrorText(w_, 400, "bad storage");
        return false;
      }
      auto st = (*sdrv)->Stat(ctx_, srel);
      if (!st) {
        kit::WriteErrorText(w_, 404, client + ": " + st.error().message());
        return false;
      }
      if (st->Kind == storage::KindDir) {
        auto more = expandDir(ctx_, **sdrv, ssid, srel, rule);
        if (!more) {
          kit::WriteErrorText(w_, 502, more.error().message());
          return false;
        }
        for (auto& m : *more) members_.push_back(std::move(m));
      } else {
        members_.push_back({ssid, srel, lastSegment(srel), st->Size, st->Mtime});
      }
    }
    if (members_.empty()) {
      kit::WriteErrorText(w_, 409, "selection contains no readable files");
      return false;
    }
    return true;
  }

  // The policy's entry and size limits, and member names that are safe
  // and distinct.
  bool withinLimits() {
    int64_t total = 0;
    bool over = static_cast<int64_t>(members_.size()) > policy_.MaxEntries;
    for (const auto& m : members_) {
      if (m.Size > policy_.MaxExpandedBytes - total) over = true;
      if (!over) total += m.Size;
    }
    if (over) {
      kit::WriteJSON(w_, 413, nlohmann::json{{"error", "selection exceeds configured archive limits"},
                                             {"max_entries", policy_.MaxEntries},
                                             {"max_bytes", policy_.MaxExpandedBytes}});
      return false;
    }
    std::set<std::string> seen;
    for (const auto& m : members_) {
      auto clean = archivecli::CleanMemberPath(m.Name);
      if (!clean || !seen.insert(*clean).second) {
        kit::WriteErrorText(w_, 409, "archive member names collide or are unsafe: " + m.Name);
        return false;
      }
    }
    return true;
  }

  // Packs as a queued job when operations run, else in the request.
  void pack() {
    archiveCreateOptions opt{f_, password_, encrypt_, static_cast<int>(compression_), solid_, static_cast<int>(dictionary_)};
    if (a_.Ops) {
      std::optional<model::User> user;
      if (const auto* u = auth::UserFrom(ctx_)) user = *u;
      auto op = a_.Ops->SubmitJobWithCleanup(
          ctx_, "archive-create", sid_, sources_, destRel_, 100,
          [a = &a_, user, opt, sid = sid_, destRel = destRel_, members = members_](
              const base::Context& jctx, const std::function<void(int64_t)>& report) -> base::Status {
            base::Context c = user ? auth::WithUser(jctx, *user) : jctx;
            auto res = a->createArchive(c, opt, sid, destRel, members, [&](int p) { report(p); });
            if (!res) return base::Fail(res.error());
            return base::Ok();
          },
          nullptr);
      writeQueued(w_, op);
      return;
    }
    auto res = a_.createArchive(ctx_, opt, sid_, destRel_, members_, nullptr);
    if (!res) {
      writeArchiveProviderError(w_, res.error());
      return;
    }
    kit::WriteJSON(w_, 200, *res);
  }

  const Archive& a_;
  http::ResponseWriter& w_;
  http::Request& r_;
  const base::Context& ctx_;
  std::string dest_, format_, password_;
  std::vector<std::string> sources_;
  int64_t storageID_ = 0, compression_ = 5, dictionary_ = 0;
  bool compressionGiven_ = false, encrypt_ = false;
  std::optional<bool> solid_;
  archivecli::Policy policy_;
  std::string f_;
  bool builtin_ = false;
  int64_t sid_ = 0;
  std::string destRel_;
  std::vector<archiveMember> members_;
};

}  // namespace

void Archive::Create(http::ResponseWriter& w, http::Request& r) const { createRun(*this, w, r).Run(); }

}  // namespace tavmo::handlers::archive
