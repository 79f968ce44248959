#include "content/e2ecrypt/decrypt.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/io.h"
#include "base/platform.h"
#include "base/strings.h"
#include "content/e2ecrypt/content.h"
#include "content/e2ecrypt/errors.h"
#include "content/e2ecrypt/localfs.h"
#include "content/e2ecrypt/names.h"
#include "content/zipstream/zipread.h"
#include "kit/e2eformat/e2eformat.h"
#include "kit/localname/localname.h"
#include "kit/tempfile/tempfile.h"
#include "lib/crypto/secret.h"

namespace tavmo::e2ecrypt {
namespace fs = std::filesystem;
namespace {

using localfs::Exists;
using localfs::IsDir;
using localfs::IsRegular;
using localfs::SysError;
using localfs::TrimSlashes;
using localfs::Within;

constexpr size_t kBufSize = 256 * 1024;
constexpr size_t kMaxSidecar = 64 * 1024;

// A file read through a 256 KiB buffer whose first bytes can be looked at
// before they are read.
class BufferedIn final : public base::Reader {
 public:
  explicit BufferedIn(std::unique_ptr<base::File> f) : f_(std::move(f)), buf_(kBufSize, '\0') {}
  // Up to n bytes from the current position, left unread.
  base::Result<std::string_view> Peek(size_t n) {
    while (len_ - pos_ < n && !eof_) {
      if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
      }
      size_t got = TRY(f_->Read(buf_.data() + len_, buf_.size() - len_));
      if (got == 0) eof_ = true;
      len_ += got;
    }
    return std::string_view(buf_.data() + pos_, std::min(n, len_ - pos_));
  }
  base::Result<size_t> Read(char* out, size_t n) override {
    if (pos_ == len_) {
      if (eof_) return size_t{0};
      if (n >= buf_.size()) return f_->Read(out, n);
      pos_ = len_ = 0;
      size_t got = TRY(f_->Read(buf_.data(), buf_.size()));
      if (got == 0) {
        eof_ = true;
        return size_t{0};
      }
      len_ = got;
    }
    size_t k = std::min(n, len_ - pos_);
    std::memcpy(out, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::unique_ptr<base::File> f_;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// A file written through a 256 KiB buffer; remembers a failure of its own
// so a caller can tell the disk's failures from the data's.
class BufferedOut final : public base::Writer {
 public:
  explicit BufferedOut(std::unique_ptr<base::File> f) : f_(std::move(f)) { buf_.reserve(kBufSize); }
  base::Status Write(std::string_view data) override {
    if (failed_) return base::Fail(*failed_);
    if (buf_.size() + data.size() > kBufSize) TRY(Flush());
    if (data.size() >= kBufSize) return Keep(f_->Write(data));
    buf_.append(data);
    return base::Ok();
  }
  base::Status Flush() {
    if (failed_) return base::Fail(*failed_);
    if (buf_.empty()) return base::Ok();
    auto st = Keep(f_->Write(buf_));
    buf_.clear();
    return st;
  }
  base::Status Close() {
    auto st = Flush();
    auto closed = f_->Close();
    if (st && !closed) st = Keep(closed);
    return st;
  }
  const std::optional<base::Error>& failed() const { return failed_; }

 private:
  base::Status Keep(base::Status st) {
    if (!st) failed_ = st.error();
    return st;
  }
  std::unique_ptr<base::File> f_;
  std::string buf_;
  std::optional<base::Error> failed_;
};

base::Result<std::unique_ptr<base::File>> CreateExclusive(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(SysError("create", p, errno));
  return base::File::FromFD(fd, p.string());
}

base::Status MakeNewDir(const fs::path& p, mode_t mode = 0700) {
  if (::mkdir(p.c_str(), mode) == 0) return base::Ok();
  return base::Fail(SysError("mkdir", p, errno));
}

// p and its missing parents; an existing folder is fine, anything else
// in the way (a file, a link) is not.
base::Status MakeDirs(const fs::path& p, mode_t mode) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(SysError("mkdir", p, ENOTDIR));
  }
  if (p.has_parent_path() && p.parent_path() != p) TRY(MakeDirs(p.parent_path(), mode));
  if (::mkdir(p.c_str(), mode) == 0 || errno == EEXIST) return base::Ok();
  return base::Fail(SysError("mkdir", p, errno));
}

base::Result<std::string> Head(const fs::path& p, size_t n) {
  auto f = TRY(base::File::Open(p));
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    size_t k = TRY(f->Read(out.data() + got, n - got));
    if (k == 0) break;
    got += k;
  }
  out.resize(got);
  return out;
}

// Entries of a folder in name order (byte order).
base::Result<std::vector<std::string>> ListNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::Fail(base::Errorf("listing {}: {}", dir.string(), ec.message()));
  std::sort(names.begin(), names.end());
  return names;
}

std::string Join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

bool DirHasTve(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.size() < 4 || it->is_directory(ec)) continue;
    std::string tail = n.substr(n.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    if (tail == ".tve") return true;
  }
  return false;
}

// Picks a valid, case-unique output name in one folder.
class OutputNames {
 public:
  OutputNames(std::string system, std::vector<std::string>& warnings)
      : system_(std::move(system)), warnings_(warnings) {}
  std::string Choose(const std::string& name, const std::string& shown) {
    std::string safe = localname::Safe(name, system_);
    if (safe != name) warnings_.push_back(fmt::format("{}: written as {} (not a valid file name on {})", shown,
                                                      base::Quote(safe), system_));
    std::string candidate = safe;
    int n = 2;
    while (taken_.count(localname::Fold(candidate))) candidate = NumberedName(safe, n++);
    if (n > 2) {
      warnings_.push_back(fmt::format(
          "{}: another entry in this folder has the same name (ignoring case); written as {}", shown,
          base::Quote(candidate)));
    }
    taken_.insert(localname::Fold(candidate));
    return candidate;
  }

 private:
  std::string system_;
  std::vector<std::string>& warnings_;
  std::set<std::string> taken_;
};

// Makes a fresh hidden sibling of out, runs work into it and renames it
// into place; on every failure the sibling goes.
base::Result<Result> IntoPartial(const fs::path& out, Result res,
                                 const std::function<base::Status(const fs::path&, Result&)>& work) {
  if (Exists(out)) return base::Fail(base::Wrap(kErrOutputDirExists, out.string()));
  TRY(MakeDirs(out.parent_path(), 0755));
  fs::path partial;
  for (int tries = 0;; tries++) {
    std::string suffix = base::HexEncode(TRY(RandomBytes(nullptr, 6)));
    partial = out.parent_path() / (out.filename().string() + ".partial-" + suffix);
    if (::mkdir(partial.c_str(), 0700) == 0) break;
    if (errno != EEXIST || tries > 10) return base::Fail(SysError("mkdir", partial, errno));
  }
  auto drop = [&] {
    std::error_code ec;
    fs::remove_all(partial, ec);
  };
  res.Out = out.string();
  if (auto st = work(partial, res); !st) {
    drop();
    return base::Fail(st.error());
  }
  if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    drop();
    if (err == EEXIST || err == ENOTEMPTY) return base::Fail(base::Wrap(kErrOutputDirExists, out.string()));
    return base::Fail(SysError("rename", partial, err));
  }
  return res;
}

void SetTimes(const fs::path& p, int64_t ms) {
  if (ms <= 0) return;
  struct timespec ts[2];
  ts[0].tv_sec = ms / 1000;
  ts[0].tv_nsec = (ms % 1000) * 1000000;
  ts[1] = ts[0];
  (void)::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

base::Status WriteVaultDir(const base::Context& ctx, const VaultReader& reader, const VaultNode& node,
                           const fs::path& out, const std::string& shown, const std::string& system, Result& res) {
  OutputNames names(system, res.Warnings);
  for (const VaultNode* child : node.Children()) {
    std::string childShown = Join(shown, child->Name);
    if (auto word = NameProblem(child->Name); !word.empty()) {
      return base::Fail(Corrupt(childShown, fmt::format("the decrypted name is not safe to write ({})", word)));
    }
    fs::path dst = out / names.Choose(child->Name, childShown);
    if (child->Dir) {
      TRY(MakeNewDir(dst));
      res.Dirs++;
      TRY(WriteVaultDir(ctx, reader, *child, dst, childShown, system, res));
      SetTimes(dst, child->MTime);
      continue;
    }
    auto f = TRY(CreateExclusive(dst));
    BufferedOut w(std::move(f));
    auto wrote = reader.WriteTo(ctx, *child, w);
    base::Status st = wrote ? base::Ok() : base::Status(base::Fail(wrote.error()));
    auto closed = w.Close();
    if (st && !closed) st = closed;
    if (!st) {
      if (w.failed() || base::As<CorruptError>(st.error()) != nullptr) return st;
      return base::Fail(Corrupt(childShown, st.error()));
    }
    SetTimes(dst, child->MTime);
    res.Files++;
  }
  return base::Ok();
}

}  // namespace

base::Result<Result> DecryptVault(const base::Context& ctx, VaultSource& src, const VaultKeys& keys, int packLog2,
                                  const std::string& out, uint64_t want, const std::string& system,
                                  const VaultSleep& sleep) {
  std::string sys = system.empty() ? std::string(base::BuildOS()) : system;
  fs::path dst = fs::absolute(out).lexically_normal();
  if (Exists(dst)) return base::Fail(base::Wrap(kErrOutputDirExists, dst.string()));
  VaultState state = TRY(LoadVault(ctx, src, keys, packLog2, want, 0, sleep));
  return IntoPartial(dst, Result{}, [&](const fs::path& partial, Result& res) -> base::Status {
    if (state.DamagedLatest) {
      res.Warnings.push_back(
          fmt::format("the newest state of this vault (generation {}) is damaged; this is generation {}, the newest "
                      "that verifies",
                      state.Latest, state.Index.Generation));
    }
    VaultReader reader(src, keys);
    return WriteVaultDir(ctx, reader, *state.Index.Tree.Root(), partial, "", sys, res);
  });
}

Job::~Job() { Close(); }

void Job::Close() {
  auto actions = std::move(cleanups_);
  cleanups_.clear();
  for (auto it = actions.rbegin(); it != actions.rend(); ++it) (*it)();
}

base::Result<std::unique_ptr<Job>> Job::Open(const std::string& input, const std::string& output,
                                             const std::string& keyFile, const std::string& system,
                                             uint64_t generation, const ZipBudget& budget) {
  std::unique_ptr<Job> j(new Job());
  fs::path in = fs::absolute(TrimSlashes(input)).lexically_normal();
  struct stat st {};
  if (::stat(in.c_str(), &st) != 0) return base::Fail(SysError("stat", in, errno));
  j->system_ = system.empty() ? std::string(base::BuildOS()) : system;
  bool regular = S_ISREG(st.st_mode);
  std::string head;
  if (regular) head = TRY(Head(in, 8));
  if (regular && head == e2eformat::kTveMagic) {
    TRY(j->OpenTve(in, output));
    return j;
  }
  std::string out = output;
  if (out.empty()) {
    out = TrimSlashes(input);
    if (regular) {
      std::string ext = fs::path(out).extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      if (ext == ".zip") out.resize(out.size() - 4);
    }
    out += "-decrypted";
  }
  j->out_ = fs::absolute(out).lexically_normal();
  if (Exists(j->out_)) return base::Fail(base::Wrap(kErrOutputDirExists, j->out_.string()));

  fs::path found;
  if (S_ISDIR(st.st_mode)) {
    j->root_ = in;
    if (IsRegular(in / e2eformat::kKeyFileName)) {
      found = in / e2eformat::kKeyFileName;
      j->rootHoldsKey_ = true;
    } else if (keyFile.empty() && DirHasTve(in)) {
      return base::Fail(
          "this folder has no .tavmo-e2e.json, but it holds single encrypted files (.tve) - each has its own "
          "password: decrypt them one by one (tavmo decrypt <file>.tve)");
    }
  } else if (!regular) {
    return base::Fail("the input is not a regular file or directory");
  } else if (head == e2eformat::kContentMagic) {
    j->single_ = in;
    if (IsRegular(in.parent_path() / e2eformat::kKeyFileName)) found = in.parent_path() / e2eformat::kKeyFileName;
  } else if (head.starts_with(std::string_view("PK\x03\x04", 4)) || head.starts_with(std::string_view("PK\x05\x06", 4))) {
    fs::path tmp = fs::temp_directory_path();
    std::string made = (tmp / "tavmo-decrypt-zip-XXXXXX").string();
    if (::mkdtemp(made.data()) == nullptr) return base::Fail(SysError("mkdtemp", made, errno));
    fs::path into = made;
    j->cleanups_.push_back([into] {
      std::error_code ec;
      fs::remove_all(into, ec);
    });
    // A failure from here on cleans up with the job.
    TRY(j->ExtractZip(in, into, budget));
    j->root_ = into;
    if (!IsRegular(into / e2eformat::kKeyFileName)) {
      auto names = TRY(ListNames(into));
      names.erase(std::remove(names.begin(), names.end(), "__MACOSX"), names.end());
      if (names.size() == 1 && IsDir(into / names[0]) && IsRegular(into / names[0] / e2eformat::kKeyFileName)) {
        j->root_ = into / names[0];
      }
    }
    if (IsRegular(j->root_ / e2eformat::kKeyFileName)) {
      found = j->root_ / e2eformat::kKeyFileName;
      j->rootHoldsKey_ = true;
    }
  } else {
    return base::Fail("the input is neither an encrypted folder, a .zip of one, nor an encrypted file");
  }

  fs::path key = keyFile.empty() ? found : fs::absolute(keyFile).lexically_normal();
  if (key.empty()) return base::Fail(kErrNoKeyFile);
  j->keyDir_ = key.parent_path();
  auto bytes = base::ReadFile(key);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "reading the marker"));
  j->marker_ = TRY(ParseMarker(*bytes));
  if (j->marker_.Vault) {
    if (!j->rootHoldsKey_ || j->keyDir_ != j->root_) {
      return base::Fail(
          "this is a vault (encryption level 3): it is decrypted whole - pass the vault folder itself, or a .zip of "
          "it");
    }
    j->generation_ = generation;
  } else if (generation != 0) {
    return base::Fail("--generation is for a vault (encryption level 3); this folder is not one");
  }
  return j;
}

base::Status Job::OpenTve(const fs::path& file, const std::string& output) {
  TveInput t;
  t.path = file;
  {
    auto f = TRY(base::File::Open(file));
    BufferedIn in(std::move(f));
    t.header = TRY(ReadTvePrefix(in));
  }
  if (!output.empty()) {
    t.explicitOut = fs::absolute(output).lexically_normal();
    if (Exists(t.explicitOut)) return base::Fail(base::Wrap(kErrOutputExists, t.explicitOut.string()));
  }
  tve_ = std::move(t);
  return base::Ok();
}

base::Status Job::ExtractZip(const fs::path& zip, const fs::path& into, const ZipBudget& budget) {
  struct stat st {};
  if (::stat(zip.c_str(), &st) != 0) return base::Fail(SysError("stat", zip, errno));
  const uint64_t maxBytes = static_cast<uint64_t>(st.st_size) * budget.Factor;
  auto opened = zipstream::Archive::Open(zip.string(), budget.Entries);
  if (!opened) {
    if (base::Is(opened.error(), zipstream::ErrTooManyEntries)) {
      return base::Fail(base::Errorf("the zip holds more than {} entries - refusing to extract it", budget.Entries));
    }
    return base::Fail(base::Wrap(opened.error(), "reading the zip"));
  }
  auto& archive = **opened;
  const auto& entries = archive.Entries();
  auto unsafe = [](const std::string& stored) {
    return base::Errorf("the zip holds an unsafe entry {} - refusing to extract it", base::Quote(stored));
  };
  auto tooBig = [&] {
    return base::Errorf("the zip would expand past {} bytes ({} times its size) - refusing to extract it", maxBytes,
                        budget.Factor);
  };
  // Every name and the declared sizes are judged before the first byte is
  // written.
  struct Plan {
    size_t index;
    fs::path target;
    bool dir;
  };
  std::vector<Plan> plan;
  uint64_t declared = 0;
  for (size_t i = 0; i < entries.size(); i++) {
    const auto& e = entries[i];
    std::string name = e.Name;
    std::replace(name.begin(), name.end(), '\\', '/');
    bool bad = name.starts_with("/") || (system_ == "windows" && name.find(':') != std::string::npos);
    for (const auto& seg : base::Split(name, "/")) bad = bad || seg == "..";
    if (bad) return base::Fail(unsafe(e.Name));
    fs::path cleaned = fs::path("/" + name).lexically_normal();
    fs::path rel = cleaned.lexically_relative("/");
    if (rel.empty() || rel == ".") continue;
    for (const auto& seg : rel) {
      if (seg.empty()) continue;
      if (!NameProblem(seg.string()).empty()) return base::Fail(unsafe(e.Name));
    }
    fs::path target = (into / rel).lexically_normal();
    auto back = target.lexically_relative(into);
    if (back.empty() || back == ".." || back.string().starts_with("../")) return base::Fail(unsafe(e.Name));
    // Links and special entries would make the tree point elsewhere or
    // block a reader: an archive the server made holds neither.
    if (e.IsLink() || e.Special()) return base::Fail(unsafe(e.Name));
    bool dir = e.IsDir() || e.unixType() == 0040000;
    if (!dir) declared += e.Size;
    if (declared > maxBytes) return base::Fail(tooBig());
    plan.push_back({i, target, dir});
  }
  uint64_t written = 0;
  for (const auto& p : plan) {
    if (p.dir) {
      TRY(MakeDirs(p.target, 0700));
      continue;
    }
    TRY(MakeDirs(p.target.parent_path(), 0700));
    auto out = TRY(CreateExclusive(p.target));
    auto src = archive.Open(p.index);
    if (!src) return base::Fail(base::Wrap(src.error(), "reading the zip"));
    std::string buf(kBufSize, '\0');
    for (;;) {
      auto n = (*src)->Read(buf.data(), buf.size());
      if (!n) return base::Fail(base::Wrap(n.error(), "reading the zip"));
      if (*n == 0) break;
      written += *n;
      if (written > maxBytes) return base::Fail(tooBig());
      TRY(out->Write(std::string_view(buf.data(), *n)));
    }
    TRY(out->Close());
  }
  return base::Ok();
}

base::Status Job::Unlock(const base::Context& ctx, const std::string& secret, bool recoveryKey) {
  if (tve_) {
    tve_->keys = TRY(tve_->header.Unlock(ctx, secret, recoveryKey));
    return base::Ok();
  }
  keys_ = TRY(recoveryKey ? marker_.UnlockRecoveryKey(secret) : marker_.UnlockPassword(ctx, secret));
  return base::Ok();
}

base::Result<Result> Job::Run() {
  if (tve_) {
    if (!tve_->keys) return base::Fail("e2edecrypt: Run before Unlock");
    return RunTve();
  }
  if (!keys_) return base::Fail("e2edecrypt: Run before Unlock");
  if (marker_.Vault) return RunVault();
  res_ = Result{};
  ids_.clear();
  return IntoPartial(out_, Result{}, [&](const fs::path& partial, Result& res) -> base::Status {
    res_ = std::move(res);
    auto done = [&]() -> base::Status {
      if (!single_.empty()) return DecryptSingle(partial);
      auto id = TRY(IDOf(root_));
      if (id) CollectIDs(root_, *id);
      return DecryptDir(root_, partial, "", "", rootHoldsKey_, id);
    }();
    res = std::move(res_);
    return done;
  });
}

base::Result<Result> Job::RunVault() {
  auto keys = TRY(NewVaultKeys(keys_->FMK.view(), marker_.Vault->ID));
  DirVaultSource src(root_, marker_.Vault->PackLog2);
  auto res = DecryptVault(base::Background(), src, keys, marker_.Vault->PackLog2, out_.string(), generation_, system_);
  keys.Wipe();
  return res;
}

base::Result<Result> Job::RunTve() {
  Result res;
  fs::path out = tve_->explicitOut;
  if (out.empty()) {
    std::string fitted = localname::Safe(tve_->keys->Name, system_);
    if (fitted != tve_->keys->Name) {
      res.Warnings.push_back(fmt::format("{}: written as {} (not a valid file name on {})", tve_->keys->Name,
                                         base::Quote(fitted), system_));
    }
    out = tve_->path.parent_path() / fitted;
  }
  if (Exists(out)) return base::Fail(base::Wrap(kErrOutputExists, out.string()));
  auto f = TRY(base::File::Open(tve_->path));
  BufferedIn in(std::move(f));
  TveHeader h = TRY(ReadTvePrefix(in));
  auto tmp = TRY(tempfile::Create(out.parent_path(), "." + out.filename().string() + ".partial-", "", 0600));
  tempfile::Remover rm(tmp.Path);
  BufferedOut w(std::move(tmp.File));
  auto st = DecryptTve(w, in, h, *tve_->keys);
  auto closed = w.Close();
  if (!st) return base::Fail(st.error());
  if (!closed) return base::Fail(closed.error());
  if (::renameat2(AT_FDCWD, tmp.Path.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return base::Fail(base::Wrap(kErrOutputExists, out.string()));
    return base::Fail(SysError("rename", tmp.Path, errno));
  }
  rm.Keep();
  res.Out = out.string();
  res.Files = 1;
  return res;
}

base::Result<std::optional<std::string>> Job::IDOf(const fs::path& folder) {
  if (!keys_->Names) return std::optional<std::string>();
  if ((folder == root_ && rootHoldsKey_) || folder == keyDir_) return std::optional<std::string>(keys_->Names->RootID);
  std::string stored = folder.filename().string();
  StoredName c = ClassifyStoredName(stored);
  if (c.Class == StoredClass::EncodedWithID || c.Class == StoredClass::LongWithID) {
    return std::optional<std::string>(c.DirID);
  }
  if (!keyDir_.empty() && Within(folder, keyDir_)) {
    auto parent = TRY(IDOf(folder.parent_path()));
    if (parent) {
      auto id = keys_->Names->EffectiveDirID(*parent, stored);
      if (!id) return base::Fail(Corrupt(stored, id.error()));
      return std::optional<std::string>(*id);
    }
  }
  return base::Fail(base::Errorf(
      "{}: its name carries no folder id and it is not inside the folder of the marker, so the names in it cannot be "
      "read - pass the encrypted folder's root (or a folder inside it with --marker pointing at the root's {})",
      stored, e2eformat::kKeyFileName));
}

void Job::CollectIDs(const fs::path& folder, const std::string& id) {
  ids_.push_back(id);
  std::error_code ec;
  std::vector<std::string> subs;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) subs.push_back(it->path().filename().string());
  }
  std::sort(subs.begin(), subs.end());
  for (const auto& s : subs) {
    auto child = keys_->Names->EffectiveDirID(id, s);
    if (child) CollectIDs(folder / s, *child);
  }
}

base::Result<Job::Resolved> Job::ResolveName(const fs::path& folder, const std::string& stored,
                                             const std::string& parentShown, const std::optional<std::string>& id) {
  if (!keys_->Names || !id) return Resolved{stored, true};
  const NameKey& k = *keys_->Names;
  std::string shown = Join(parentShown, stored);
  SidecarReader sidecars = [&folder](std::string_view name) -> std::optional<std::string> {
    fs::path p = folder / std::string(name);
    if (!IsRegular(p)) return std::nullopt;
    auto f = base::File::Open(p);
    if (!f) return std::nullopt;
    auto bytes = base::ReadAll(**f, kMaxSidecar);
    if (!bytes) return std::nullopt;
    return *bytes;
  };
  auto [name, state] = k.DecryptStoredName(stored, *id, sidecars);
  StoredName cls = ClassifyStoredName(stored);
  if (state == NameState::Unreadable || (state == NameState::Plain && cls.Class == StoredClass::Encoded)) {
    if (auto moved = k.RecoverMoved(stored, *id, ids_, sidecars)) {
      res_.Warnings.push_back(shown +
                              ": this name was sealed for another folder - the item was moved outside tavmo; its name "
                              "was recovered (open the folder in the tavmo web UI and fix its names)");
      name = *moved;
      state = NameState::Decrypted;
    }
  }
  if (state == NameState::Plain) {
    res_.Warnings.push_back(shown +
                            ": this name was never encrypted (written outside the tavmo web UI, or not reached by a "
                            "level change); kept as it is");
    return Resolved{stored, true};
  }
  if (state == NameState::Unreadable) {
    bool stub = cls.Class == StoredClass::Long || cls.Class == StoredClass::LongWithID;
    if (!stub || EncodedOf(stored, sidecars)) {
      res_.Warnings.push_back(shown +
                              ": this name does not open in any folder of this encrypted folder (moved outside tavmo "
                              "from a folder that no longer exists, or damaged); kept as stored");
      return Resolved{stored, true};
    }
    return base::Fail(Corrupt(shown, fmt::format("its long name cannot be read: the sidecar {} is missing or does "
                                                 "not match",
                                                 SidecarNameFor(stored).value_or(""))));
  }
  if (state == NameState::Sidecar) return Resolved{"", false};
  if (auto word = NameProblem(name); !word.empty()) {
    return base::Fail(Corrupt(shown, fmt::format("the decrypted name is not safe to write ({})", word)));
  }
  return Resolved{name, true};
}

base::Status Job::DecryptDir(const fs::path& in, const fs::path& out, const std::string& outShown,
                             const std::string& inShown, bool keyRoot, const std::optional<std::string>& id) {
  auto names = TRY(ListNames(in));
  std::set<std::string> stubs;
  for (const auto& n : names) {
    StoredName c = ClassifyStoredName(n);
    if (c.Class == StoredClass::Long || c.Class == StoredClass::LongWithID) stubs.insert(c.Hash);
  }
  OutputNames taken(system_, res_.Warnings);
  for (const auto& stored : names) {
    fs::path src = in / stored;
    std::string inPath = Join(inShown, stored);
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return base::Fail(SysError("lstat", src, errno));
    if (keyRoot && stored == e2eformat::kKeyFileName && !S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) {
      res_.Warnings.push_back(inPath + ": a symbolic link - skipped");
      continue;
    }
    Resolved r = TRY(ResolveName(in, stored, outShown, id));
    if (!r.write) {
      StoredName c = ClassifyStoredName(stored);
      if (keys_->Names && c.Class == StoredClass::Sidecar && !stubs.count(c.Hash)) {
        res_.Warnings.push_back(inPath + ": a long-name sidecar with no item next to it - ignored");
      }
      continue;
    }
    std::string name = taken.Choose(r.name, Join(outShown, r.name));
    std::string shown = Join(outShown, name);
    fs::path dst = out / name;
    if (S_ISDIR(st.st_mode)) {
      TRY(MakeNewDir(dst));
      res_.Dirs++;
      std::optional<std::string> child;
      if (id) {
        auto d = keys_->Names->EffectiveDirID(*id, stored);
        if (!d) return base::Fail(Corrupt(shown, d.error()));
        child = *d;
      }
      TRY(DecryptDir(src, dst, shown, inPath, false, child));
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      res_.Warnings.push_back(inPath + ": not a regular file or folder - skipped");
      continue;
    }
    TRY(DecryptFileTo(src, dst, shown, inPath));
  }
  return base::Ok();
}

base::Status Job::DecryptFileTo(const fs::path& in, const fs::path& out, const std::string& outShown,
                                const std::string& inShown) {
  int fd = ::open(in.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError("open", in, errno));
  BufferedIn src(base::File::FromFD(fd, in.string()));
  auto head = TRY(src.Peek(8));
  BufferedOut dst(TRY(CreateExclusive(out)));
  base::Status st = base::Ok();
  if (head == e2eformat::kContentMagic) {
    std::string_view prev = keys_->Previous ? keys_->Previous->view() : std::string_view();
    st = DecryptFileStream(dst, src, keys_->FMK.view(), prev);
    if (!st && !dst.failed() && base::As<UnsupportedError>(st.error()) == nullptr) {
      std::string where = outShown == inShown ? outShown : outShown + " (stored as " + inShown + ")";
      st = base::Fail(Corrupt(where, st.error()));
    }
  } else {
    if (head == e2eformat::kTveMagic) {
      res_.Warnings.push_back(outShown +
                              ": a single encrypted file (.tve) with its own password; copied as it is - decrypt it on "
                              "its own with tavmo decrypt");
    } else if (marker_.ConvPending) {
      res_.Warnings.push_back(outShown +
                              ": not encrypted yet - the folder is being encrypted in place and this file was not "
                              "reached; copied as it is");
    } else {
      res_.Warnings.push_back(outShown + ": this file was never encrypted (no tavmoe2e header); copied as it is");
    }
    auto copied = base::Copy(base::Background(), dst, src);
    if (!copied) st = base::Fail(copied.error());
  }
  auto closed = dst.Close();
  if (st && !closed) st = closed;
  if (!st) return st;
  res_.Files++;
  return base::Ok();
}

base::Status Job::DecryptSingle(const fs::path& into) {
  fs::path folder = single_.parent_path();
  std::string stored = single_.filename().string();
  std::optional<std::string> id;
  if (keys_->Names) {
    auto found = IDOf(folder);
    id = found ? *found : std::optional<std::string>(keys_->Names->RootID);
    if (!keyDir_.empty()) CollectIDs(keyDir_, keys_->Names->RootID);
  }
  Resolved r = TRY(ResolveName(folder, stored, "", id));
  if (!r.write) return base::Fail("the input is a long-name sidecar, not a file - pass the item next to it");
  OutputNames taken(system_, res_.Warnings);
  std::string name = taken.Choose(r.name, r.name);
  return DecryptFileTo(single_, into / name, name, stored);
}

}  // namespace tavmo::e2ecrypt
