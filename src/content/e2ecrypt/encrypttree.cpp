#include "content/e2ecrypt/encrypttree.h"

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
#include "content/e2ecrypt/content.h"
#include "content/e2ecrypt/errors.h"
#include "content/e2ecrypt/localfs.h"
#include "kit/e2eformat/e2eformat.h"
#include "kit/regfile/regfile.h"

namespace tavmo::e2ecrypt {
namespace fs = std::filesystem;
namespace {

using localfs::IsRegular;
using localfs::SysError;
using localfs::TrimSlashes;
using localfs::Within;

constexpr std::string_view kPartSuffix = ".tavmo-part";
// Written files wait for one flush of the file system by the batch: one
// journal commit instead of one per small file.
constexpr size_t kBatchFiles = 512;
constexpr int64_t kBatchBytes = int64_t{64} << 20;

// The input read only while the run goes on.
class CtxReader final : public base::Reader {
 public:
  CtxReader(base::Reader& src, const base::Context& ctx) : src_(src), ctx_(ctx) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (ctx_.Done()) return base::Fail(kErrStopped);
    return src_.Read(buf, n);
  }

 private:
  base::Reader& src_;
  const base::Context& ctx_;
};

// path + ".tavmo-part", flushed, then renamed onto path.
base::Status WriteWhole(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path.string() + std::string(kPartSuffix);
  auto f = TRY(base::File::Open(tmp, base::File::kWrite | base::File::kCreate | base::File::kTruncate, 0600));
  auto st = f->Write(bytes);
  if (st) st = f->Sync();
  auto closed = f->Close();
  if (st && !closed) st = closed;
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = base::Fail(SysError("rename", tmp, errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

base::Status MakeDirOrKeep(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) == 0) return base::Ok();
  int err = errno;
  struct stat st {};
  if (err == EEXIST && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
  return base::Fail(SysError("mkdir", p, err));
}

fs::path Clean(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? fs::absolute(p).lexically_normal() : c;
}

}  // namespace

base::Result<EncryptTreeJob> EncryptTreeJob::Open(const std::string& input, EncryptTreeOptions opts) {
  EncryptTreeJob j;
  j.in_ = fs::absolute(TrimSlashes(input)).lexically_normal();
  struct stat st {};
  if (::stat(j.in_.c_str(), &st) != 0) return base::Fail(SysError("stat", j.in_, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail("the input is not a folder (a single file is encrypted in the web app, as a .tve)");
  if (IsRegular(j.in_ / e2eformat::kKeyFileName)) return base::Fail(kErrAlreadyEncrypted);
  std::string out = opts.Out.empty() ? TrimSlashes(input) + "-encrypted" : opts.Out;
  j.out_ = fs::absolute(out).lexically_normal();
  if (j.out_.filename().empty()) j.out_ = j.out_.parent_path();
  fs::path ci = Clean(j.in_), co = Clean(j.out_);
  if (ci == co || Within(co, ci) || Within(ci, co) || j.in_ == j.out_ || Within(j.out_, j.in_) ||
      Within(j.in_, j.out_)) {
    return base::Fail("the output must be outside the input folder");
  }
  if (::lstat(j.out_.c_str(), &st) == 0) return base::Fail(base::Wrap(kErrOutputDirExists, j.out_.string()));
  std::error_code ec;
  for (fs::recursive_directory_iterator it(j.in_, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename() == e2eformat::kKeyFileName && !it->is_directory(ec)) {
      return base::Fail(kErrHoldsEncrypted);
    }
  }
  if (ec) return base::Fail(base::Errorf("reading {}: {}", j.in_.string(), ec.message()));
  j.partial_ = j.out_.string() + ".partial";
  if (::lstat(j.partial_.c_str(), &st) == 0) {
    fs::path key = j.partial_ / e2eformat::kKeyFileName;
    if (!S_ISDIR(st.st_mode) || !IsRegular(key)) {
      return base::Fail(base::Errorf("{} is there but holds no key file - remove it to start over", j.partial_.string()));
    }
    auto bytes = TRY(base::ReadFile(key));
    j.marker_ = TRY(ParseMarker(bytes));
    j.resumed_ = true;
  }
  j.opts_ = std::move(opts);
  return j;
}

base::Result<std::string> EncryptTreeJob::Create(const base::Context& ctx, const std::string& password) {
  if (resumed_) return base::Fail("e2edecrypt: Create on a resumed run");
  auto made = TRY(CreateFolder(ctx, password, opts_.Iterations, opts_.EscrowPublicKey, opts_.Names, false, opts_.Rand));
  std::error_code ec;
  fs::create_directories(partial_.parent_path(), ec);
  TRY(MakeDirOrKeep(partial_));
  TRY(WriteWhole(partial_ / e2eformat::kKeyFileName, made.Marker));
  marker_ = TRY(ParseMarker(made.Marker));
  keys_ = std::move(made.Keys);
  return made.RecoveryKey;
}

base::Status EncryptTreeJob::Unlock(const base::Context& ctx, const std::string& secret, bool recoveryKey) {
  if (!resumed_) return base::Fail("e2edecrypt: Unlock on a new run");
  keys_ = TRY(recoveryKey ? marker_.UnlockRecoveryKey(secret) : marker_.UnlockPassword(ctx, secret));
  return base::Ok();
}

base::Result<EncryptTreeResult> EncryptTreeJob::Run(const base::Context& ctx, const EncryptProgress& progress) {
  if (!keys_) return base::Fail("e2edecrypt: Run before Create or Unlock");
  ctx_ = ctx;
  if (resumed_) {
    names_ = marker_.V == 3 && marker_.Names.has_value() &&
             std::find(marker_.Req.begin(), marker_.Req.end(), "names") != marker_.Req.end();
  } else {
    names_ = opts_.Names;
  }
  if (names_ && !keys_->Names) return base::Fail("e2edecrypt: the key file has no name key");
  res_ = EncryptTreeResult{};
  res_.Out = out_.string();
  std::optional<std::string> root;
  if (names_) root = keys_->Names->RootID;
  auto walked = EncryptDir(in_, partial_, "", root, progress);
  // What was finished keeps its name, also when the run stopped or failed.
  auto settled = Settle();
  if (!walked) return base::Fail(walked.error());
  if (!settled) return base::Fail(settled.error());
  if (::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, out_.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST || errno == ENOTEMPTY) return base::Fail(base::Wrap(kErrOutputDirExists, out_.string()));
    return base::Fail(SysError("rename", partial_, errno));
  }
  return res_;
}

base::Status EncryptTreeJob::EncryptDir(const fs::path& in, const fs::path& out, const std::string& shown,
                                        const std::optional<std::string>& dirID, const EncryptProgress& progress) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(in, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::Fail(base::Errorf("listing {}: {}", in.string(), ec.message()));
  std::sort(names.begin(), names.end());
  std::set<std::string> used;
  for (const auto& name : names) {
    if (ctx_.Done()) return base::Fail(kErrStopped);
    std::string path = shown.empty() ? name : shown + "/" + name;
    fs::path src = in / name;
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return base::Fail(SysError("lstat", src, errno));
    if (S_ISLNK(st.st_mode)) {
      res_.Warnings.push_back(path + ": a symbolic link, skipped (links are not followed)");
      continue;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      res_.Warnings.push_back(fmt::format("{}: a {}, skipped", path, regfile::Kind(st.st_mode)));
      continue;
    }
    bool dir = S_ISDIR(st.st_mode);
    if (names_) {
      if (auto word = NameProblem(name); !word.empty()) {
        return base::Fail(Corrupt(path, fmt::format("a name tavmo cannot encrypt ({})", word)));
      }
    }
    std::optional<std::string> own;
    if (dir && names_) {
      auto id = keys_->Names->DeriveDirID(*dirID, name);
      if (!id) return base::Fail(Corrupt(path, id.error()));
      own = *id;
    }
    auto stored = [&](const std::string& n) -> base::Result<EncryptedName> {
      if (!names_) return EncryptedName{n, "", "", ""};
      return keys_->Names->EncryptName(n, *dirID, own ? std::optional<std::string_view>(*own) : std::nullopt);
    };
    auto enc = stored(name);
    for (int n = 2; enc && used.count(enc->Stored) && n <= 99; n++) enc = stored(NumberedName(name, n));
    if (!enc) return base::Fail(Corrupt(path, enc.error()));
    if (used.count(enc->Stored)) return base::Fail(Corrupt(path, "no free name"));
    used.insert(enc->Stored);
    if (!enc->SidecarName.empty() && !IsRegular(out / enc->SidecarName)) {
      TRY(WriteWhole(out / enc->SidecarName, enc->SidecarContent));
    }
    fs::path dst = out / enc->Stored;
    if (dir) {
      TRY(MakeDirOrKeep(dst));
      res_.Dirs++;
      TRY(EncryptDir(src, dst, path, own, progress));
      continue;
    }
    if (IsRegular(dst)) {
      res_.Kept++;
      res_.Files++;
      continue;
    }
    if (progress) progress(path, st.st_size);
    if (auto done = EncryptOne(src, dst, st.st_size); !done) {
      if (base::Is(done.error(), kErrStopped)) return base::Fail(kErrStopped);
      return base::Fail(Corrupt(path, done.error()));
    }
    res_.Files++;
    if (st.st_size > kOneShotLimit) res_.Large++;
  }
  return base::Ok();
}

base::Status EncryptTreeJob::EncryptOne(const fs::path& in, const fs::path& out, int64_t size) {
  auto src = TRY(regfile::OpenFile(in.string(), O_RDONLY));
  fs::path tmp = out.string() + std::string(kPartSuffix);
  auto dst = TRY(base::File::Open(tmp, base::File::kWrite | base::File::kCreate | base::File::kTruncate, 0600));
  CtxReader reader(*src, ctx_);
  auto st = EncryptFile(*dst, reader, size, keys_->FMK.view(), opts_.Rand);
  if (!st) {
    (void)dst->Close();
    ::unlink(tmp.c_str());
    return st;
  }
  TRY(dst->Close());
  pending_.push_back({tmp, out});
  pendingBytes_ += size;
  if (pending_.size() >= kBatchFiles || pendingBytes_ >= kBatchBytes) return Settle();
  return base::Ok();
}

base::Status EncryptTreeJob::Settle() {
  if (pending_.empty()) return base::Ok();
  std::vector<Written> batch = std::move(pending_);
  pending_.clear();
  pendingBytes_ = 0;
  int fd = ::open(partial_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError("open", partial_, errno));
  int rc = ::syncfs(fd);
  int err = errno;
  ::close(fd);
  // Unflushed files keep their temporary names; the next run truncates
  // and writes them again.
  if (rc != 0) return base::Fail(SysError("flushing", partial_, err));
  for (const auto& w : batch) {
    if (::rename(w.tmp.c_str(), w.out.c_str()) != 0) return base::Fail(SysError("rename", w.tmp, errno));
  }
  return base::Ok();
}

}  // namespace tavmo::e2ecrypt
