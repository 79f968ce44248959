// The call scope (scope.h): the file table, the handles and the spool
// folder of one call.
#include "apps/runtime/scope.h"


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "apps/runtime/guard.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "kit/pluginlog/pluginlog.h"
#include "kit/regfile/regfile.h"
#include "signin/confine/confine.h"

namespace tavmo::runtime {

namespace {

const base::ValueKey<ScopePtr> kScopeKey{"runtime.scope"};

// The longest name of one entry in the spool folder.
constexpr size_t kMaxLocalName = 255;

// name cut to at most n bytes, never inside a character.
std::string cutName(std::string_view name, size_t n) { return std::string(base::Utf8Prefix(name, n)); }

// The spool entry prefix + name, its name cut to fit the file system.
std::string localName(std::string_view prefix, std::string_view name) {
  return std::string(prefix) + cutName(name, kMaxLocalName - prefix.size());
}

std::string lastElement(std::string_view rel) {
  std::string_view t = base::Trim(rel, "/");
  size_t slash = t.rfind('/');
  return std::string(slash == std::string_view::npos ? t : t.substr(slash + 1));
}

}  // namespace

base::Error HostErr(std::string_view code, std::string_view message) {
  HostError h{std::string(code), std::string(message)};
  return base::Error(h.Code + ": " + h.Message).WithPayload(std::move(h));
}

HostError AsHostError(const base::Error& err) {
  if (const HostError* h = base::As<HostError>(err)) return *h;
  return HostError{std::string(kInternal), err.message()};
}

std::string SafeName(std::string_view name) {
  std::string s(base::TrimSpace(name));
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  // The last element, as a path's base name: trailing slashes do not
  // count, and a name of slashes only is "/".
  std::string_view v = s;
  while (v.size() > 1 && v.back() == '/') v.remove_suffix(1);
  if (v != "/") {
    size_t slash = v.rfind('/');
    if (slash != std::string_view::npos) v = v.substr(slash + 1);
  }
  if (v.empty() || v == "." || v == "/" || v == "..") return {};
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) continue;
    out += c;
  }
  return out;
}

std::string CutText(std::string_view text, size_t limit) {
  std::string one = pluginlog::OneLine(text);
  std::string t(base::TrimSpace(one));
  if (t.size() <= limit) return t;
  return cutName(t, limit) + "…";
}

struct Scope::handle {
  std::string ref;
  bool asset = false;
  std::mutex mu;  // one read, write or close at a time
  std::unique_ptr<base::ReadCloser> r;
  std::unique_ptr<base::File> w;
  int64_t wrote = 0;
};

base::Result<std::shared_ptr<Scope>> Scope::New(ScopeOptions options) {
  if (!options.App) return base::Fail(base::Error("wasmplugin: spool: the scope has no app"));
  std::shared_ptr<Scope> s(new Scope(std::move(options)));
  // The call's own folder is made when the call first writes a file: most
  // calls (routes, views, ticks) write none, and making and removing a
  // folder would cost them more than the call itself. The area it goes in
  // must be there now.
  struct stat st {};
  const std::string& root = s->opt_.SpoolRoot;
  if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Fail(base::Wrap(base::ErrnoError("stat", root, root.empty() || errno == 0 ? ENOENT : errno),
                                 "wasmplugin: spool"));
  return s;
}

base::Status Scope::makeDir() {
  if (dirFd_ >= 0) return {};
  if (closed_) return base::Fail(base::Error("the call has ended"));
  std::string tmpl = (std::filesystem::path(opt_.SpoolRoot) / "call-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return base::Fail(base::ErrnoError("mkdir", tmpl, errno));
  std::string dir = buf.data();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return base::Fail(base::ErrnoError("open", dir, e));
  }
  dir_ = std::move(dir);
  dirFd_ = fd;
  return {};
}

Scope::~Scope() { Close(); }

std::string Scope::Dir() {
  std::lock_guard lock(mu_);
  if (closed_ || !makeDir()) return std::string();
  return dir_;
}

void Scope::SetProgress(ProgressFunc progress) {
  std::lock_guard lock(mu_);
  progress_ = std::move(progress);
}

ProgressFunc Scope::Progress() const {
  std::lock_guard lock(mu_);
  return progress_;
}

std::string Scope::AddInput(std::string_view rel, int64_t size, std::string_view mime) {
  std::lock_guard lock(mu_);
  ScopeFile f;
  f.Ref = fmt::format("in:{}", files_.size());
  f.Name = lastElement(rel);
  f.Size = size;
  f.Mime = std::string(mime);
  f.Rel = std::string(rel);
  order_.push_back(f.Ref);
  std::string ref = f.Ref;
  files_.emplace(ref, std::move(f));
  return ref;
}

std::string Scope::AddAsset(std::string_view digest, std::string_view path, int64_t size) {
  std::lock_guard lock(mu_);
  ScopeFile f;
  f.Ref = fmt::format("asset:{}", order_.size());
  f.Name = std::string(digest);
  f.Size = size;
  f.Path = std::string(path);
  f.Asset = true;
  order_.push_back(f.Ref);
  std::string ref = f.Ref;
  files_.emplace(ref, std::move(f));
  return ref;
}

bool Scope::InRoot(std::string_view storage, std::string_view rel) const {
  if (!Root) return true;
  if (storage.empty()) return false;
  return confine::Within(*Root, storage, base::Trim(rel, "/"));
}

bool Scope::Holds(const ScopeFile& f) const {
  if (f.Rel.empty()) return true;
  return InRoot(StorageName.empty() ? RootStorage : StorageName, f.Rel);
}

std::vector<pluginwire::FileRef> Scope::Inputs() const {
  std::lock_guard lock(mu_);
  std::vector<pluginwire::FileRef> out;
  for (const std::string& ref : order_) {
    const ScopeFile& f = files_.at(ref);
    if (f.Output || f.Asset || !Holds(f)) continue;
    pluginwire::FileRef r;
    r.Ref = f.Ref;
    r.Name = f.Name;
    r.Size = f.Size;
    r.Mime = f.Mime;
    r.PathRel = f.Rel;
    if (!StorageName.empty() && !f.Rel.empty()) {
      std::string_view rel = f.Rel;
      if (rel.starts_with('/')) rel.remove_prefix(1);
      r.Path = StorageName + "://" + std::string(rel);
    }
    r.ReadOnly = ReadOnly && !f.Rel.empty();
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<ScopeFile> Scope::Outputs() const {
  std::lock_guard lock(mu_);
  std::vector<ScopeFile> out;
  for (const std::string& ref : order_) {
    const ScopeFile& f = files_.at(ref);
    if (f.Output) out.push_back(f);
  }
  return out;
}

const ScopeFile* Scope::fileLocked(std::string_view ref) const {
  auto it = files_.find(ref);
  if (it == files_.end() || !Holds(it->second)) return nullptr;
  return &it->second;
}

std::optional<ScopeFile> Scope::File(std::string_view ref) const {
  std::lock_guard lock(mu_);
  const ScopeFile* f = fileLocked(ref);
  if (f == nullptr) return std::nullopt;
  return *f;
}

std::optional<ScopeFile> Scope::Output(std::string_view ref) const {
  std::lock_guard lock(mu_);
  const ScopeFile* f = fileLocked(ref);
  if (f == nullptr || !f->Output) return std::nullopt;
  return *f;
}

namespace {

// Opens a local file of the table for reading: an entry of the spool
// folder through its descriptor, anything else (an asset) as a regular
// file; never through a symbolic link.
base::Result<std::unique_ptr<base::File>> openLocal(int dirFd, const std::string& dir, const std::string& path) {
  std::filesystem::path p(path);
  if (dirFd >= 0 && p.parent_path() == std::filesystem::path(dir)) {
    std::string leaf = p.filename().string();
    int fd = ::openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::ErrnoError("open", leaf, errno));
    return base::File::FromFD(fd, leaf);
  }
  return regfile::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

// A local file as a handle's reader.
class localReader final : public base::ReadCloser {
 public:
  explicit localReader(std::unique_ptr<base::File> f) : f_(std::move(f)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return f_->Read(buf, n); }
  base::Status Close() override { return f_->Close(); }

 private:
  std::unique_ptr<base::File> f_;
};

}  // namespace

base::Result<Scope::Opened> Scope::OpenRead(const base::Context& ctx, std::string_view ref) {
  std::optional<ScopeFile> f = File(ref);
  if (!f) return base::Fail(HostErr(kNotFound, "no such file ref"));
  std::unique_ptr<base::ReadCloser> reader;
  if (!f->Path.empty()) {
    int dirFd;
    std::string dir;
    {
      std::lock_guard lock(mu_);
      dirFd = dirFd_;
      dir = dir_;
    }
    auto file = openLocal(dirFd, dir, f->Path);
    if (!file) return base::Fail(HostErr(kUnavailable, "open: " + file.error().message()));
    reader = std::make_unique<localReader>(std::move(*file));
  } else {
    if (!opt_.Storage) return base::Fail(HostErr(kUnavailable, "no storage for this call"));
    auto r = opt_.Storage->Open(ctx, f->Rel);
    if (!r) return base::Fail(HostErr(kUnavailable, "open: " + r.error().message()));
    reader = std::move(*r);
  }
  auto h = std::make_shared<handle>();
  h->ref = f->Ref;
  h->asset = f->Asset;
  h->r = std::move(reader);
  std::lock_guard lock(mu_);
  if (closed_) {
    (void)h->r->Close();
    return base::Fail(HostErr(kUnavailable, "the call has ended"));
  }
  if (handles_.size() >= kMaxOpenHandles) {
    (void)h->r->Close();
    return base::Fail(HostErr(kTooLarge, "too many files in one call"));
  }
  int64_t number = ++nextHandle_;
  handles_.emplace(number, std::move(h));
  // The size the table records (an output's at its last good close).
  auto it = files_.find(f->Ref);
  return Opened{number, it == files_.end() ? f->Size : it->second.Size};
}

base::Result<std::shared_ptr<Scope::handle>> Scope::takeHandle(int64_t number, bool remove) {
  std::lock_guard lock(mu_);
  auto it = handles_.find(number);
  if (it == handles_.end()) return base::Fail(base::Error("no handle"));
  std::shared_ptr<handle> h = it->second;
  if (remove) handles_.erase(it);
  return h;
}

bool Scope::HandleIsAsset(int64_t number) const {
  std::lock_guard lock(mu_);
  auto it = handles_.find(number);
  return it != handles_.end() && it->second->asset;
}

size_t Scope::ReadAmount(int64_t most) {
  return static_cast<size_t>(most >= 1 && most <= kMaxRead ? most : kMaxRead);
}

base::Result<Scope::Chunk> Scope::Read(int64_t number, int64_t most) {
  Chunk c;
  // The bytes go straight into the string, which is not zeroed first.
  std::optional<base::Error> failed;
  c.Bytes.resize_and_overwrite(ReadAmount(most), [&](char* p, size_t n) -> size_t {
    auto got = ReadInto(number, most, std::span<char>(p, n));
    if (!got) {
      failed = got.error();
      return 0;
    }
    return *got;
  });
  if (failed) return base::Fail(*failed);
  c.End = c.Bytes.empty();
  return c;
}

base::Result<size_t> Scope::ReadInto(int64_t number, int64_t most, std::span<char> buf) {
  auto h = takeHandle(number, false);
  if (!h || !(*h)->r) return base::Fail(HostErr(kInvalid, "not an open read handle"));
  size_t want = std::min(ReadAmount(most), buf.size());
  std::lock_guard hold((*h)->mu);
  if (!(*h)->r) return base::Fail(HostErr(kInvalid, "not an open read handle"));
  size_t got = 0;
  std::optional<base::Error> failed;
  while (got < want) {
    auto n = (*h)->r->Read(buf.data() + got, want - got);
    if (!n) {
      failed = n.error();
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  // Bytes that came are answered even when the read then failed; the next
  // read goes on from there.
  if (got == 0 && failed) return base::Fail(HostErr(kUnavailable, "read: " + failed->message()));
  return got;
}

base::Result<std::unique_ptr<base::File>> Scope::createLocal(const std::string& name) {
  TRY(makeDir());
  int fd = ::openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("create", name, errno));
  return base::File::FromFD(fd, name);
}

base::Result<Scope::Created> Scope::Create(std::string_view name) {
  if (!opt_.Writable) return base::Fail(HostErr(kPermissionDenied, "this call may not create files"));
  std::string safe = SafeName(name);
  if (safe.empty()) return base::Fail(HostErr(kInvalid, "empty output name"));
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(HostErr(kUnavailable, "the call has ended"));
  if (files_.size() >= kMaxFiles || handles_.size() >= kMaxOpenHandles)
    return base::Fail(HostErr(kTooLarge, "too many files in one call"));
  std::string ref = fmt::format("out:{}", nextOut_);
  ++nextOut_;
  std::string local = localName(fmt::format("out-{}-", nextOut_), safe);
  auto file = createLocal(local);
  if (!file) return base::Fail(HostErr(kInternal, "create: " + file.error().message()));
  ScopeFile f;
  f.Ref = ref;
  f.Name = safe;
  f.Path = (std::filesystem::path(dir_) / local).string();
  f.Output = true;
  files_.emplace(ref, std::move(f));
  order_.push_back(ref);
  auto h = std::make_shared<handle>();
  h->ref = ref;
  h->w = std::move(*file);
  int64_t number = ++nextHandle_;
  handles_.emplace(number, std::move(h));
  return Created{number, ref};
}

base::Status Scope::Write(int64_t number, std::string_view bytes) {
  auto h = takeHandle(number, false);
  if (!h || !(*h)->w) return base::Fail(HostErr(kInvalid, "not an open write handle"));
  std::lock_guard hold((*h)->mu);
  if (!(*h)->w) return base::Fail(HostErr(kInvalid, "not an open write handle"));
  int64_t limit = opt_.Limits.MaxOutputBytes;
  if (limit > 0 && (*h)->wrote + static_cast<int64_t>(bytes.size()) > limit)
    return base::Fail(HostErr(kTooLarge, "output exceeds the per-file limit"));
  auto w = (*h)->w->Write(bytes);
  if (!w) return base::Fail(HostErr(kInternal, "write: " + w.error().message()));
  (*h)->wrote += static_cast<int64_t>(bytes.size());
  return {};
}

base::Status Scope::CloseHandle(int64_t number) {
  auto h = takeHandle(number, true);
  if (!h) return base::Fail(HostErr(kInvalid, "not an open handle"));
  std::lock_guard hold((*h)->mu);
  if ((*h)->r) {
    (void)(*h)->r->Close();
    (*h)->r.reset();
  }
  if ((*h)->w) {
    auto closed = (*h)->w->Close();
    (*h)->w.reset();
    if (!closed) return base::Fail(HostErr(kInternal, "close: " + closed.error().message()));
    std::lock_guard lock(mu_);
    if (auto it = files_.find((*h)->ref); it != files_.end()) it->second.Size = (*h)->wrote;
  }
  return {};
}

base::Status Scope::CloseAllFor(std::string_view ref) {
  std::vector<int64_t> numbers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [number, h] : handles_) {
      if (h->ref == ref) numbers.push_back(number);
    }
  }
  for (int64_t number : numbers) {
    // A handle closed meanwhile by the call itself is gone already.
    if (auto st = CloseHandle(number); !st && AsHostError(st.error()).Code != kInvalid) return st;
  }
  return {};
}

base::Result<std::string> Scope::Spool(const base::Context& ctx, std::string_view ref) {
  std::optional<ScopeFile> f = File(ref);
  if (!f) return base::Fail(HostErr(kNotFound, "no such file ref"));
  if (!f->Path.empty()) return f->Path;
  if (!opt_.Storage) return base::Fail(HostErr(kUnavailable, "no storage for this call"));
  auto reader = opt_.Storage->Open(ctx, f->Rel);
  if (!reader) return base::Fail(HostErr(kUnavailable, "open: " + reader.error().message()));
  struct closeAtEnd {
    base::ReadCloser& r;
    ~closeAtEnd() { (void)r.Close(); }
  } closer{**reader};

  std::string_view number = f->Ref;
  if (number.starts_with("in:")) number.remove_prefix(3);
  std::string local = localName(fmt::format("in-{}-", number), SafeName(f->Name));
  base::Result<std::unique_ptr<base::File>> out = base::Fail(base::Error("the call has ended"));
  std::string path;
  {
    std::lock_guard lock(mu_);
    if (!closed_) out = createLocal(local);
    path = (std::filesystem::path(dir_) / local).string();
  }
  if (!out) return base::Fail(HostErr(kInternal, "spool: " + out.error().message()));
  int64_t limit = opt_.Limits.MaxInputBytes;
  int64_t copied = 0;
  bool ok = true;
  std::string buf(1 << 20, '\0');
  while (true) {
    size_t want = buf.size();
    if (limit > 0) want = static_cast<size_t>(std::min<int64_t>(want, limit + 1 - copied));
    if (want == 0) break;
    auto n = (*reader)->Read(buf.data(), want);
    if (!n) {
      ok = false;
      break;
    }
    if (*n == 0) break;
    if (!(*out)->Write(std::string_view(buf.data(), *n))) {
      ok = false;
      break;
    }
    copied += static_cast<int64_t>(*n);
  }
  if (!(*out)->Close()) ok = false;
  auto drop = [&] {
    std::lock_guard lock(mu_);
    if (dirFd_ >= 0) ::unlinkat(dirFd_, local.c_str(), 0);
  };
  if (!ok) {
    drop();
    return base::Fail(HostErr(kUnavailable, "spool: copy failed"));
  }
  if (limit > 0 && copied > limit) {
    drop();
    return base::Fail(HostErr(kTooLarge, "input exceeds the per-file limit"));
  }
  std::lock_guard lock(mu_);
  auto it = files_.find(f->Ref);
  if (it == files_.end()) return base::Fail(HostErr(kNotFound, "no such file ref"));
  it->second.Path = path;
  it->second.Size = copied;
  return path;
}

base::Result<Scope::SpooledInput> Scope::SpoolThumbInput(base::Reader& body, std::string_view name,
                                                         std::string_view mime, int64_t limit) {
  const std::string safe = SafeName(name);
  const std::string local = safe.empty() ? std::string("in-0") : localName("in-0-", safe);
  base::Result<std::unique_ptr<base::File>> out = base::Fail(base::Error("the call has ended"));
  std::string path;
  {
    std::lock_guard lock(mu_);
    if (!closed_) out = createLocal(local);
    path = (std::filesystem::path(dir_) / local).string();
  }
  if (!out) return base::Fail(out.error());
  int64_t copied = 0;
  std::optional<base::Error> copyErr, closeErr;
  std::string buf(1 << 20, '\0');
  while (copied <= limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit + 1 - copied));
    auto n = body.Read(buf.data(), want);
    if (!n) {
      copyErr = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto w = (*out)->Write(std::string_view(buf.data(), *n)); !w) {
      copyErr = w.error();
      break;
    }
    copied += static_cast<int64_t>(*n);
  }
  if (auto c = (*out)->Close(); !c) closeErr = c.error();
  if (copyErr || closeErr) {
    auto text = [](const std::optional<base::Error>& e) { return e ? e->message() : std::string("<nil>"); };
    return base::Fail(base::Error("spool: " + text(copyErr) + " " + text(closeErr)));
  }
  if (copied > limit) return base::Fail(kErrThumbOver);
  SpooledInput in;
  in.Ref.Ref = "in:0";
  in.Ref.Name = safe;
  in.Ref.Size = copied;
  in.Ref.Mime = std::string(mime);
  in.Bytes = copied;
  std::lock_guard lock(mu_);
  ScopeFile f;
  f.Ref = in.Ref.Ref;
  f.Name = safe;
  f.Size = copied;
  f.Mime = std::string(mime);
  f.Path = path;
  files_[f.Ref] = f;
  order_.push_back(f.Ref);
  return in;
}

void Scope::NoteSent(std::string_view host) {
  if (!Thumb || host.empty()) return;
  std::lock_guard lock(mu_);
  if (std::find(sent_.begin(), sent_.end(), host) == sent_.end()) sent_.emplace_back(host);
}

std::vector<std::string> Scope::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::string Scope::AddArtefact(std::string_view name, std::string_view path, int64_t size) {
  std::lock_guard lock(mu_);
  ScopeFile f;
  f.Ref = fmt::format("eng:{}", files_.size());
  f.Name = std::string(name);
  f.Path = std::string(path);
  f.Size = size;
  f.Output = true;
  order_.push_back(f.Ref);
  std::string ref = f.Ref;
  files_.emplace(ref, std::move(f));
  return ref;
}

int64_t Scope::NextRun() {
  std::lock_guard lock(mu_);
  return ++runs_;
}

void Scope::Close() {
  DropPromises();
  std::map<int64_t, std::shared_ptr<handle>> open;
  std::string dir;
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    open.swap(handles_);
    dir.swap(dir_);
    fd = dirFd_;
    dirFd_ = -1;
  }
  for (auto& [number, h] : open) {
    std::lock_guard hold(h->mu);
    if (h->r) (void)h->r->Close();
    if (h->w) (void)h->w->Close();
    h->r.reset();
    h->w.reset();
  }
  if (fd >= 0) ::close(fd);
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

const CallServices& Scope::Services() const {
  static const CallServices* none = new CallServices();
  return opt_.Services ? *opt_.Services : *none;
}

base::Time Scope::Now() const {
  const CallServices& s = Services();
  return s.Now ? s.Now() : base::Now();
}

bool Scope::HasInput(std::string_view rel) const {
  std::string_view want = base::Trim(rel, "/");
  for (const pluginwire::FileRef& in : Inputs()) {
    if (!in.PathRel.empty() && base::Trim(in.PathRel, "/") == want) return true;
  }
  return false;
}

bool Scope::MayFreeze(const base::Context& ctx, std::string_view rel) const {
  const std::optional<model::User>& actor = opt_.Actor;
  if (actor && actor->ID > 0)
    return ActorHoldsEditor(Services(), ctx, &*actor, opt_.StorageID, rel, opt_.App->ID);
  return HasInput(rel);
}

bool Scope::MayList(const base::Context& ctx, int64_t storage_id, std::string_view storage_name,
                    std::string_view rel) const {
  if (Root && (storage_name.empty() || !confine::Within(*Root, storage_name, base::Trim(rel, "/")))) return false;
  if (System) return true;
  const CallServices& s = Services();
  if (!s.Visible) return true;
  return s.Visible(ctx, opt_.Actor ? &*opt_.Actor : nullptr, storage_id, rel);
}

void Scope::PromiseLock(std::string_view ref, model::AppPluginLock lock) {
  std::lock_guard guard(mu_);
  promisedLocks_[std::string(ref)] = std::move(lock);
}

std::map<std::string, model::AppPluginLock> Scope::PromisedLocks() const {
  std::lock_guard guard(mu_);
  return promisedLocks_;
}

base::Context WithScope(const base::Context& ctx, ScopePtr scope) {
  return base::WithValue(ctx, kScopeKey, std::move(scope));
}

Scope* ScopeFrom(const base::Context& ctx) {
  const ScopePtr* s = base::Value(ctx, kScopeKey);
  return s ? s->get() : nullptr;
}

}  // namespace tavmo::runtime

namespace tavmo::runtime {

std::optional<model::AppPluginLock> Scope::TakePromisedLock(std::string_view ref) {
  std::lock_guard lock(mu_);
  auto it = promisedLocks_.find(std::string(ref));
  if (it == promisedLocks_.end()) return std::nullopt;
  model::AppPluginLock l = std::move(it->second);
  promisedLocks_.erase(it);
  return l;
}

void Scope::Promise(PromisedShare p) {
  std::lock_guard lock(mu_);
  promises_.push_back(std::move(p));
}

std::vector<PromisedShare> Scope::TakePromises(std::string_view ref) {
  std::lock_guard lock(mu_);
  std::vector<PromisedShare> taken, kept;
  for (PromisedShare& p : promises_) (p.Ref == ref ? taken : kept).push_back(std::move(p));
  promises_ = std::move(kept);
  return taken;
}

bool Scope::HasPromises() const {
  std::lock_guard lock(mu_);
  return !promises_.empty();
}

void Scope::DropPromises() {
  std::vector<PromisedShare> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(promises_);
  }
  for (const PromisedShare& p : dropped) {
    if (p.Stage.empty()) continue;
    std::error_code ec;
    std::filesystem::remove_all(p.Stage, ec);
  }
}

void Scope::AddPublic(std::string_view ref, std::string_view name, int64_t size, std::string_view mime,
                      std::string_view path) {
  std::lock_guard lock(mu_);
  ScopeFile f;
  f.Ref = std::string(ref);
  f.Name = std::string(name);
  f.Size = size;
  f.Mime = std::string(mime);
  f.Path = std::string(path);
  if (files_.count(f.Ref)) return;
  order_.push_back(f.Ref);
  files_.emplace(f.Ref, std::move(f));
}

}  // namespace tavmo::runtime
