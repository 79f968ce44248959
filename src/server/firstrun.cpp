#include "server/firstrun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "signin/auth/drivers/local/local.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/identity/identity.h"
#include "lib/crypto/random.h"
#include "lib/crypto/secret.h"

namespace tavmo::server {
namespace {

base::Error errnoError(std::string_view what) { return base::Errorf("{}: {}", what, std::strerror(errno)); }

// mkdir -p with mode 0700 for the folders it makes; existing ones stay
// as they are.
base::Status makeDataDir(const std::string& dir) {
  std::string path;
  for (const std::string& part : base::Split(dir, "/")) {
    if (part.empty()) {
      if (path.empty()) path = "/";
      continue;
    }
    if (!path.empty() && path.back() != '/') path += "/";
    path += part;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(errnoError("mkdir " + path));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail(errnoError("mkdir " + dir));
  return base::Ok();
}

// A credentials file written under a temporary name in the data directory
// and renamed into place once the account it describes exists.
class CredentialsFile {
 public:
  ~CredentialsFile() { Discard(); }

  base::Status Write(const std::string& dir, std::string_view content) {
    dirfd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd_ < 0) return base::Fail(errnoError("open " + dir));
    std::string suffix = TRY(RandomHex(8));
    tmp_ = std::string(kFirstRunFile) + ".tmp-" + suffix;
    int fd = ::openat(dirfd_, tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      tmp_.clear();
      return base::Fail(errnoError("create " + std::string(kFirstRunFile)));
    }
    size_t off = 0;
    while (off < content.size()) {
      ssize_t n = ::write(fd, content.data() + off, content.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        auto e = errnoError("write " + std::string(kFirstRunFile));
        ::close(fd);
        return base::Fail(e);
      }
      off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) return base::Fail(errnoError("sync " + std::string(kFirstRunFile)));
    return base::Ok();
  }

  base::Status Commit() {
    if (::renameat(dirfd_, tmp_.c_str(), dirfd_, std::string(kFirstRunFile).c_str()) != 0)
      return base::Fail(errnoError("rename " + std::string(kFirstRunFile)));
    tmp_.clear();
    (void)::fsync(dirfd_);
    return base::Ok();
  }

  void Discard() {
    if (dirfd_ >= 0 && !tmp_.empty()) (void)::unlinkat(dirfd_, tmp_.c_str(), 0);
    tmp_.clear();
    if (dirfd_ >= 0) ::close(dirfd_);
    dirfd_ = -1;
  }

 private:
  int dirfd_ = -1;
  std::string tmp_;
};

}  // namespace

std::string LocalRFC3339(base::Time t) {
  std::time_t secs = static_cast<std::time_t>(base::UnixSeconds(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

base::Result<std::string> GeneratePassword(size_t n) {
  const size_t k = kPasswordAlphabet.size();
  // Bytes at or above the largest multiple of k are redrawn, so every
  // character is equally likely.
  const unsigned limit = 256 - 256 % k;
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    std::string bytes = TRY(crypto::RandomBytes(n));
    for (unsigned char b : bytes) {
      if (b >= limit) continue;
      out.push_back(kPasswordAlphabet[b % k]);
      if (out.size() == n) break;
    }
    crypto::Cleanse(bytes);
  }
  return out;
}

base::Result<std::string> RandomHex(size_t n) {
  std::string raw = TRY(crypto::RandomBytes(n));
  std::string hex = base::HexEncode(raw);
  crypto::Cleanse(raw);
  return hex;
}

base::Result<FirstRunResult> FirstRun(const base::Context& ctx, db::Store& store, const std::string& data_dir,
                                      std::string_view email, std::string_view password, std::string_view address) {
  auto count = store.CountUsers(ctx);
  if (!count) return base::Fail(base::Wrap(count.error(), "firstrun: count users"));
  if (*count > 0) return FirstRunResult{};

  FirstRunResult res;
  res.Email = std::string(base::TrimSpace(email));
  if (res.Email.empty()) res.Email = std::string(kFirstRunEmail);
  res.FromConfig = !password.empty();
  crypto::Secret pw(password);
  if (!res.FromConfig) pw = crypto::Secret::Take(TRY(GeneratePassword(kFirstRunPasswordLength)));
  std::string hash = TRY(auth::local::HashPassword(pw.view()));

  // The credentials go to disk before the account exists.
  CredentialsFile file;
  if (!res.FromConfig) {
    if (auto st = makeDataDir(data_dir); !st) return base::Fail(base::Wrap(st.error(), "firstrun: mkdir datadir"));
    std::string written = LocalRFC3339(base::Now());
    std::string base(base::TrimRight(base::TrimSpace(address), "/"));
    std::string content = "tavmo first-run credentials\nWritten: " + written + "\nEmail:    " + res.Email +
                          "\nPassword: " + std::string(pw.view()) + "\n" +
                          (base.empty() ? std::string() : "Address:  " + base + "\n") +
                          "\nThis file is shown ONCE - change the password at " + base + "/admin/account.\n";
    auto st = file.Write(data_dir, content);
    crypto::Cleanse(content);
    if (!st) return base::Fail(base::Wrap(st.error(), "firstrun: write file"));
  }

  auto user = store.CreateUser(ctx, res.Email, hash, "admin", "en", "");
  if (!user) {
    // Another server on the same catalogue, starting at the same moment,
    // made the first account: there is nothing left to do here.
    if (auto again = store.CountUsers(ctx); again && *again > 0) return FirstRunResult{};
    return base::Fail(base::Wrap(user.error(), "firstrun: create user"));
  }
  if (!res.FromConfig) {
    if (auto st = file.Commit(); !st) return base::Fail(base::Wrap(st.error(), "firstrun: write file"));
    res.File = data_dir + "/" + std::string(kFirstRunFile);
    res.Password = std::string(pw.view());
  }

  (void)store.UpsertSetting(ctx, "first_run_at", LocalRFC3339(base::Now()));
  // Its pages ask the administrator to change the generated password
  // until they do.
  if (!res.FromConfig) {
    if (auto st = auth::local::RecordFirstRunPassword(ctx, store, *user); !st)
      base::DefaultLogger().Warn("firstrun: the page will not ask to change the generated password", {{"err", st.error()}});
  }
  if (auto st = auth::local::RecordBootstrapAdmin(ctx, store, user->ID); !st)
    return base::Fail(base::Wrap(st.error(), "firstrun: record bootstrap administrator"));
  identity::ClaimerOf<db::UsersStore> claimer(store);
  if (auto st = identity::ClaimBootstrap(ctx, claimer, &*user); !st) {
    base::DefaultLogger().Warn("firstrun: could not name the first administrator \"admin\"", {{"err", st.error()}});
  }
  return res;
}

base::Status FirstStart(const base::Context& ctx, db::Store& store, const config::Config& cfg,
                        std::string_view listening, std::ostream& out, bool color) {
  auto first = FirstRun(ctx, store, cfg.DataDir, cfg.Seed.AdminEmail, cfg.Seed.AdminPassword, cfg.PublicURL);
  if (!first) return base::Fail(base::Wrap(first.error(), "server: first run"));
  base::Logger log = base::DefaultLogger();
  if (auto admin = auth::local::EnsureBootstrapAdmin(ctx, store); !admin) {
    log.Warn("auth: could not record the bootstrap administrator", {{"err", admin.error()}});
  } else if (!*admin) {
    log.Warn("auth: recovery sign-in has nobody to let in: the administrator created at installation is gone, or no "
             "administrator holds a local password");
  }
  std::map<std::string, model::ExternalServiceState> external;
  if (auto rows = store.ListExternalServices(ctx)) {
    for (const auto& r : *rows) {
      model::ExternalServiceState s;
      s.Enabled = r.Enabled;
      s.URL = r.URL;
      s.State = r.LastState;
      s.LastCheck = r.LastCheck;
      external[r.Name] = s;
    }
  }
  std::vector<model::Storage> storages = store.ListStorages(ctx).value_or(std::vector<model::Storage>{});
  PrintBanner(out, *first, external, storages, cfg, listening, color);
  out.flush();
  crypto::Cleanse(first->Password);
  return base::Ok();
}

}  // namespace tavmo::server
