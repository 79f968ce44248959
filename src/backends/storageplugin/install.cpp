// Storage plug-in executables: installs and upgrades, the private copy
// every spawn runs, and the downloads whose digests a request pins.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "backends/storageplugin/manager.h"
#include "backends/storageplugin/manager_impl.h"
#include "backends/storageplugin/process.h"
#include "base/platform.h"
#include "base/strings.h"
#include "base/url.h"
#include "catalogue/db/not_found.h"
#include "edge/outbound/outbound.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"

namespace tavmo::storageplugin {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr base::Duration kComeUp = 45s;
constexpr size_t kChunk = 256 << 10;
// What a download from a host that is not public is told.
const std::string kPublicHostText =
    std::string(outbound::kErrPrivate.message()) + "; a plugin download must come from a public host";

bool sameDigest(std::string_view a, std::string_view b) {
  return base::ToLower(base::TrimSpace(a)) == base::ToLower(base::TrimSpace(b));
}

void removeAll(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

base::Status renameFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return base::Fail(base::Errorf("rename {}: {}", from, ec.message()));
  return base::Ok();
}

bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// "sha256 mismatch: downloaded <12 digits>, expected <12 digits>".
base::Error mismatch(std::string_view actual, std::string_view expected) {
  std::string_view exp = base::TrimSpace(expected);
  return Rejected(base::Errorf("{}: downloaded {}, expected {}", ErrSHA256Mismatch.message(), actual.substr(0, 12),
                               exp.substr(0, 12))
                      .WithSentinel(ErrSHA256Mismatch));
}

// Holds a key of a keylock map until it goes out of scope.
struct held {
  keylock::Release release;
  ~held() {
    if (release) release();
  }
};

}  // namespace

// ---- small pieces ----

std::string buildPlatform() { return std::string(base::BuildOS()) + "/" + std::string(base::BuildArch()); }

std::string Manager::platform() const { return platform_.empty() ? buildPlatform() : platform_; }

std::string execName(std::string_view fileName, std::string_view os) {
  std::string_view t = base::TrimSpace(fileName);
  size_t slash = t.find_last_of(os == "windows" ? "/\\" : "/");
  std::string name(slash == std::string_view::npos ? t : t.substr(slash + 1));
  name = std::string(base::TrimSpace(name));
  if (name.empty() || name == "." || name == "/" || name == "..") name = "plugin";
  if (os == "windows") {
    size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : base::ToLower(name.substr(dot));
    if (ext != ".exe" && ext != ".com" && ext != ".bat" && ext != ".cmd") name += ".exe";
  }
  return name;
}

base::Result<std::string> writeBinary(const std::string& path, base::Reader& content, int64_t limit) {
  const std::string partial = path + ".partial";
  auto f = base::File::Open(partial, base::File::kWrite | base::File::kCreate | base::File::kTruncate, 0600);
  if (!f) return base::Fail(f.error());
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    (void)(*f)->Close();
    std::error_code ec;
    fs::remove(partial, ec);
    return base::Fail(std::move(err));
  };
  ::fchmod((*f)->fd(), 0600);
  crypto::Hasher h = crypto::Hasher::Sha256();
  std::string buf(kChunk, '\0');
  int64_t total = 0;
  for (;;) {
    // Never more than the limit and one byte.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit + 1 - total));
    if (want == 0) break;
    auto n = content.Read(buf.data(), want);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    if (total > limit) break;
    std::string_view piece(buf.data(), *n);
    if (auto st = (*f)->Write(piece); !st) return fail(st.error());
    (void)h.Write(piece);
  }
  if (total == 0) return fail(base::Error("empty file"));
  if (total > limit) return fail(Rejected(base::Errorf("plugin binary larger than {} MiB", limit >> 20)));
  if (auto st = (*f)->Close(); !st) return fail(st.error());
  if (auto st = renameFile(partial, path); !st) return fail(st.error());
  return base::HexEncode(h.Sum());
}

base::Status promoteBinary(const std::string& staged, const std::string& final) {
  if (::chmod(staged.c_str(), 0755) != 0) return base::Fail(base::ErrnoError("chmod", staged, errno));
  return renameFile(staged, final);
}

void dropUpgradeBackup(const std::string& path) {
  std::error_code ec;
  fs::remove(path + ".previous", ec);
  fs::remove(path + ".sig.previous", ec);
}

// ---- installs ----

base::Result<Status> Manager::InstallBinary(const base::Context& ctx, std::string_view name, std::string_view fileName,
                                            base::Reader& content, std::string_view signature) {
  return install(ctx, name, fileName, content, signature, "", "", "");
}

base::Result<Status> Manager::InstallBinaryVersion(const base::Context& ctx, std::string_view name,
                                                   std::string_view fileName, base::Reader& content,
                                                   std::string_view signature, std::string_view version) {
  return install(ctx, name, fileName, content, signature, "", version, "");
}

base::Result<Status> Manager::install(const base::Context& ctx, std::string_view name, std::string_view fileName,
                                      base::Reader& content, std::string_view signature, std::string_view expected,
                                      std::string_view version, std::string_view origin) {
  if (!validName(name)) return base::Fail(base::Error(std::string(kNameRule)).WithSentinel(ErrBadPluginName));
  // Two installs of one name run one after the other; the second then
  // finds the first one's row.
  held lock{installs_.Lock(name)};
  auto already = [&] {
    return base::Errorf("plugin {} already exists", base::Quote(name)).WithSentinel(ErrAlreadyExists);
  };
  if (auto found = store_->GetPluginByName(ctx, name)) {
    return base::Fail(already());
  } else if (!db::IsNotFound(found.error())) {
    // The catalogue could not tell: nothing is written.
    return base::Fail(found.error());
  }
  const std::string file = execName(fileName, base::BuildOS());
  std::error_code ec;
  fs::create_directories(dir_, ec);
  const fs::path folder = fs::path(dir_) / std::string(name);
  // The folder is this install's own: an existing one (a plug-in without
  // a row, another install) is never written into or removed.
  if (::mkdir(folder.c_str(), 0755) != 0) {
    if (errno == EEXIST) return base::Fail(already());
    return base::Fail(base::ErrnoError("mkdir", folder.string(), errno));
  }
  ::chmod(folder.c_str(), 0755);
  auto fail = [&](base::Error err) -> base::Result<Status> {
    removeAll(folder);
    return base::Fail(std::move(err));
  };
  const std::string path = (folder / file).string();
  const std::string staged = path + ".staged";
  auto sha = writeBinary(staged, content, maxB_);
  if (!sha) return fail(sha.error());
  if (!expected.empty() && !sameDigest(expected, *sha)) return fail(mismatch(*sha, expected));
  auto legacy = verifyBuild(ctx, name, version, platform(), *sha, origin, signature);
  if (!legacy) return fail(legacy.error());
  if (auto st = promoteBinary(staged, path); !st) return fail(st.error());
  if (auto st = writeSignature(path, signature, version); !st) return fail(st.error());
  model::Plugin row;
  row.Name = std::string(name);
  row.Kind = "binary";
  row.Binary = file;
  row.SHA256 = *sha;
  // The version the build was installed as (its signature's), until the
  // plug-in's own answer names it.
  row.Version = std::string(version);
  row.Enabled = true;
  const uint64_t from = rowWrites();
  auto created = store_->CreatePlugin(ctx, row);
  if (!created) return fail(created.error());
  auto e = ensureEntry(*created, from);
  noteLegacySignature(e, *legacy);
  start(e);
  return statusOf(ctx, e);
}

// ---- upgrades ----

std::pair<std::optional<Status>, base::Status> Manager::Upgrade(const base::Context& ctx, int64_t id,
                                                                std::string_view, base::Reader& content,
                                                                std::string_view signature) {
  return upgrade(ctx, id, content, signature, "", "", "");
}

std::pair<std::optional<Status>, base::Status> Manager::UpgradeVersion(const base::Context& ctx, int64_t id,
                                                                       std::string_view, base::Reader& content,
                                                                       std::string_view signature,
                                                                       std::string_view version) {
  return upgrade(ctx, id, content, signature, "", version, "");
}

Status Manager::waitOutOfStarting(const std::shared_ptr<entry>& e, base::Duration limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Status s = statusOf(ctx_, e);
    if (s.State != kStateStarting || std::chrono::steady_clock::now() >= deadline || ctx_.Done()) return s;
    (void)base::Sleep(ctx_, 100ms);
  }
}

base::Status Manager::restorePrevious(const std::shared_ptr<entry>& e) {
  model::Plugin row;
  {
    std::lock_guard lock(e->mu);
    row = e->row;
  }
  const std::string path = binaryPath(row);
  if (!exists(path + ".previous")) return base::Fail(base::Error("there was no previous binary to restore"));
  auto sha = fileSHA256(path + ".previous");
  if (!sha) return base::Fail(sha.error());
  TRY(renameFile(path + ".previous", path));
  std::error_code ec;
  if (exists(path + ".sig.previous")) {
    TRY(renameFile(path + ".sig.previous", path + ".sig"));
  } else {
    fs::remove(path + ".sig", ec);
  }
  auto [sctx, scancel] = base::WithTimeout(base::Background(), 15s);
  auto st = writeRow(sctx, e, [&](model::Plugin& now) {
    now.SHA256 = *sha;
    return true;
  });
  scancel();
  return st;
}

std::pair<std::optional<Status>, base::Status> Manager::upgrade(const base::Context& ctx, int64_t id,
                                                                base::Reader& content, std::string_view signature,
                                                                std::string_view expected, std::string_view version,
                                                                std::string_view origin) {
  auto found = entryFor(ctx, id);
  if (!found) return {std::nullopt, base::Fail(found.error())};
  auto e = *found;
  model::Plugin row;
  {
    std::lock_guard lock(e->mu);
    row = e->row;
  }
  if (row.Kind == "remote") {
    return {statusOf(ctx, e),
            base::Fail(base::Error("only a binary plugin can be upgraded; a remote one is upgraded where it runs"))};
  }
  if (auto st = rowError(row); !st) return {statusOf(ctx, e), st};
  held lock{installs_.Lock(row.Name)};
  const std::string path = binaryPath(row);
  const std::string staged = path + ".staged";
  auto refuse = [&](base::Error err) -> std::pair<std::optional<Status>, base::Status> {
    std::error_code ec;
    fs::remove(staged, ec);
    return {statusOf(ctx, e), base::Fail(std::move(err))};
  };
  auto sha = writeBinary(staged, content, maxB_);
  if (!sha) return refuse(sha.error());
  if (!expected.empty() && !sameDigest(expected, *sha)) return refuse(mismatch(*sha, expected));
  auto legacy = verifyBuild(ctx, row.Name, version, platform(), *sha, origin, signature);
  if (!legacy) return refuse(legacy.error());
  stop(e);
  // The installed executable and its signature stay aside until the new
  // one came up; a crash from here on is settled at the next start.
  std::error_code ec;
  fs::remove(path + ".previous", ec);
  fs::remove(path + ".sig.previous", ec);
  bool hadPrevious = exists(path);
  if (hadPrevious) {
    if (auto st = renameFile(path, path + ".previous"); !st) {
      if (row.Enabled) start(e);
      return refuse(base::Wrap(st.error(), "could not set the running binary aside"));
    }
  }
  if (exists(path + ".sig")) (void)renameFile(path + ".sig", path + ".sig.previous");
  base::Status put = promoteBinary(staged, path);
  if (put) put = writeSignature(path, signature, version);
  if (put) {
    // The row takes the new digest once the catalogue did, and from the
    // row as it is now: what changed it during the download stays.
    std::lock_guard turn(e->writes);
    model::Plugin next;
    {
      std::lock_guard lock(e->mu);
      next = e->row;
    }
    next.SHA256 = *sha;
    if (!version.empty()) next.Version = std::string(version);
    auto [sctx, scancel] = base::WithTimeout(base::Background(), 15s);
    put = store_->UpdatePlugin(sctx, next);
    scancel();
    if (put) {
      noteWritten(e);
      std::lock_guard lock(e->mu);
      e->row.SHA256 = next.SHA256;
      e->row.Version = next.Version;
    }
  }
  if (!put) {
    if (hadPrevious) (void)restorePrevious(e);
    if (row.Enabled) start(e);
    return {statusOf(ctx, e), put};
  }
  if (afterSwap_) afterSwap_();
  noteLegacySignature(e, *legacy);
  if (!row.Enabled) {
    // Nothing to try: the new build is in place, no backup kept.
    dropUpgradeBackup(path);
    return {statusOf(ctx, e), base::Ok()};
  }
  {
    std::lock_guard lock(e->mu);
    e->pendingBackup = hadPrevious;
  }
  start(e);
  std::string state = waitOutOfStarting(e, kComeUp).State;
  if (state == kStateRunning) return {statusOf(ctx, e), base::Ok()};
  std::string why;
  {
    std::lock_guard lock(e->mu);
    why = e->stateErr.empty() ? std::string("it did not answer within 45s") : e->stateErr;
    e->pendingBackup = false;
  }
  stop(e);
  auto back = restorePrevious(e);
  if (!back) {
    return {statusOf(ctx, e), base::Fail(base::Errorf("the new binary did not come up ({}: {}) - {}", state, why,
                                                      hadPrevious ? back.error().message()
                                                                  : std::string("there was no previous binary to "
                                                                                "restore")))};
  }
  start(e);
  waitOutOfStarting(e, kComeUp);
  return {statusOf(ctx, e),
          base::Fail(base::Errorf("the new binary did not come up ({}: {}) - the previous one was restored", state, why))};
}

// ---- verified copies ----

base::Result<Prepared> Manager::verifiedCopy(const model::Plugin& row) const {
  const std::string src = binaryPath(row);
  TRY(checkStoredSignature(src, row.Name, row.SHA256));
  auto in = base::File::Open(src);
  if (!in) return base::Fail(base::Wrap(in.error(), "binary missing"));
  const fs::path verified = fs::path(dir_) / kVerifiedDir;
  if (::mkdir(verified.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::ErrnoError("mkdir", verified.string(), errno));
  }
  ::chmod(verified.c_str(), 0700);
  std::string suffix = base::HexEncode(TRY(crypto::RandomBytes(8)));
  const fs::path folder = verified / (row.Name + "-" + suffix);
  if (::mkdir(folder.c_str(), 0700) != 0) return base::Fail(base::ErrnoError("mkdir", folder.string(), errno));
  const fs::path copy = folder / row.Binary;
  auto fail = [&](base::Error err) -> base::Result<Prepared> {
    removeAll(folder);
    return base::Fail(std::move(err));
  };
  auto out = base::File::Open(copy, base::File::kWrite | base::File::kCreate | base::File::kExclusive, 0700);
  if (!out) return fail(out.error());
  ::fchmod((*out)->fd(), 0700);
  crypto::Hasher h = crypto::Hasher::Sha256();
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = (*in)->Read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    std::string_view piece(buf.data(), *n);
    if (auto st = (*out)->Write(piece); !st) return fail(st.error());
    (void)h.Write(piece);
  }
  if (auto st = (*out)->Close(); !st) return fail(st.error());
  std::string actual = base::HexEncode(h.Sum());
  if (!sameDigest(actual, row.SHA256)) return fail(changedOnDisk(actual, row.SHA256));
  return Prepared{copy.string(), [folder] { removeAll(folder); }};
}

// ---- downloads ----

base::Status checkDownloadURL(std::string_view address, std::optional<bool> guardLoopback) {
  auto u = base::ParseURL(address);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) {
    return base::Fail(Rejected(base::Error("url must be http(s)://host/…")));
  }
  if (!guardLoopback) return base::Ok();
  std::string host = u->Hostname();
  if (auto ip = outbound::ParseIP(host)) {
    outbound::Policy policy;
    policy.Loopback = *guardLoopback;
    if (policy.Refused(ip)) return base::Fail(Rejected(base::Error(host + " " + kPublicHostText)));
  }
  return base::Ok();
}

base::Result<http::ClientResponse> Manager::download(const base::Context& ctx, std::string_view address) const {
  TRY(checkDownloadURL(address, guardLoopback_));
  auto resp = http_->Get(ctx, std::string(address));
  if (!resp) {
    const base::Error& err = resp.error();
    // The address may carry credentials in its path or query: the texts
    // name its host only.
    std::string host = base::ParseURL(address).value().Hostname();
    if (base::Is(err, outbound::kErrPrivate)) {
      return base::Fail(Rejected(base::Errorf("download: {} {}", host, outbound::kErrPrivate.message())));
    }
    if (base::Is(err, outbound::kErrDowngrade)) {
      return base::Fail(Rejected(base::Errorf("download: {}: {}", host, outbound::kErrDowngrade.message())));
    }
    std::string text = err.message();
    for (size_t at = text.find(address); at != std::string::npos; at = text.find(address, at)) {
      text.replace(at, address.size(), host);
    }
    return base::Fail(base::Error("download: " + text));
  }
  if (resp->status() != 200) return base::Fail(base::Errorf("download: http {}", resp->status()));
  return std::move(*resp);
}

base::Result<Manager::Hashed> Manager::HashURL(const base::Context& ctx, std::string_view address) {
  auto resp = TRY(download(ctx, base::TrimSpace(address)));
  crypto::Hasher h = crypto::Hasher::Sha256();
  std::string buf(kChunk, '\0');
  int64_t total = 0;
  for (;;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), maxB_ + 1 - total));
    if (want == 0) break;
    auto n = resp.body().Read(buf.data(), want);
    if (!n) return base::Fail(base::Wrap(n.error(), "download"));
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    (void)h.Write(std::string_view(buf.data(), *n));
  }
  if (total > maxB_) return base::Fail(Rejected(base::Errorf("the plugin is larger than {} MiB", maxB_ >> 20)));
  return Hashed{base::HexEncode(h.Sum()), total};
}

}  // namespace tavmo::storageplugin
