#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/io.h"
#include "base/time.h"
#include "lib/crypto/x509.h"
#include "protocols/ftpsrv/internal.h"

namespace tavmo::ftpsrv {

namespace {

std::string day(base::Time t) {
  auto c = base::ToCivil(t);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

base::Status writePrivate(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("create", path, errno));
  ::fchmod(fd, 0600);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("write", path, e));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return base::Fail(base::ErrnoError("write", path, errno));
  return base::Ok();
}

bool isIP(std::string_view host) {
  unsigned char buf[16];
  std::string h(host);
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

base::Result<fileStamp> stampOf(const std::string& cert, const std::string& key) {
  struct stat cs {}, ks {};
  if (::stat(cert.c_str(), &cs) != 0) return base::Fail(base::ErrnoError("stat", cert, errno));
  if (::stat(key.c_str(), &ks) != 0) return base::Fail(base::ErrnoError("stat", key, errno));
  auto at = [](const struct timespec& ts) {
    return base::FromUnixNanos(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
  };
  return fileStamp{at(cs.st_mtim), at(ks.st_mtim), static_cast<int64_t>(cs.st_size), static_cast<int64_t>(ks.st_size)};
}

base::Result<std::shared_ptr<certSource>> certSource::New(std::string cert_path, std::string key_path,
                                                          base::Logger log) {
  auto stamp = TRY(stampOf(cert_path, key_path));
  auto cert = TRY(ftp::Certificate::Load(cert_path, key_path));
  std::shared_ptr<certSource> s(new certSource(std::move(cert_path), std::move(key_path), std::move(log)));
  s->cert_ = std::move(cert);
  s->seen_ = stamp;
  return s;
}

std::shared_ptr<const ftp::Certificate> certSource::get() {
  std::lock_guard lock(mu_);
  auto stamp = stampOf(certPath_, keyPath_);
  if (!stamp) {
    if (!missing_) {
      missing_ = true;
      log_.Warn("ftps: certificate files unreadable, still serving the previous certificate",
                {{"cert", certPath_}, {"err", stamp.error()}});
    }
    return cert_;
  }
  missing_ = false;
  if (*stamp == seen_ || (failed_ && *stamp == *failed_)) return cert_;
  auto next = ftp::Certificate::Load(certPath_, keyPath_);
  if (!next) {
    failed_ = *stamp;
    log_.Warn("ftps: new certificate files do not load, still serving the previous certificate",
              {{"cert", certPath_}, {"err", next.error()}});
    return cert_;
  }
  cert_ = std::move(*next);
  seen_ = *stamp;
  failed_.reset();
  std::string note;
  if (!base::IsZero(cert_->NotAfter())) note = fmt::format("valid {} → {}", day(cert_->NotBefore()), day(cert_->NotAfter()));
  log_.Info("ftps: certificate reloaded", {{"cert", certPath_}, {"note", note}});
  return cert_;
}

base::Status generateSelfSigned(const std::string& cert_path, const std::string& key_path, std::string_view host) {
  std::string name = host.empty() ? "localhost" : std::string(host);
  crypto::SelfSignedRequest req;
  req.Organization = "tavmo";
  req.CommonName = name;
  req.DNSNames = {name};
  req.IPs = {"127.0.0.1", "::1"};
  if (isIP(name) && name != "127.0.0.1" && name != "::1") req.IPs.push_back(name);
  base::Time now = base::Now();
  req.NotBefore = now - base::hours(1);
  auto c = base::ToCivil(now);
  c.year += 10;
  req.NotAfter = base::FromCivil(c);
  auto pem = TRY(crypto::SelfSignedP256(req));
  TRY(writePrivate(key_path, pem.Key.view()));
  TRY(writePrivate(cert_path, pem.Cert));
  return base::Ok();
}

base::Result<std::shared_ptr<ftp::TLSConfig>> tlsConfig(const Config& cfg, base::Logger& log) {
  std::shared_ptr<certSource> src;
  if (!cfg.CertFile.empty() && !cfg.KeyFile.empty()) {
    auto s = certSource::New(cfg.CertFile, cfg.KeyFile, log);
    if (!s) return base::Fail(base::Wrap(s.error(), "ftpsrv: load certificate"));
    src = std::move(*s);
  } else {
    if (cfg.CertDir.empty()) return base::Fail(base::Error("ftpsrv: CertDir is required when no certificate is configured"));
    std::error_code ec;
    std::filesystem::create_directories(cfg.CertDir, ec);
    if (ec) return base::Fail(base::Wrap(base::Error(ec.message()), "ftpsrv: cert dir"));
    ::chmod(cfg.CertDir.c_str(), 0700);
    std::string cert = (std::filesystem::path(cfg.CertDir) / "ftps.crt").string();
    std::string key = (std::filesystem::path(cfg.CertDir) / "ftps.key").string();
    if (!std::filesystem::exists(cert, ec)) {
      TRY(generateSelfSigned(cert, key, cfg.PublicHost));
      log.Warn("ftps: generated a self-signed certificate",
               {{"file", cert},
                {"note", "it encrypts the channel but proves nothing about the server; supply a real certificate for "
                         "anything that matters"}});
    }
    auto s = certSource::New(cert, key, log);
    if (!s) return base::Fail(base::Wrap(s.error(), "ftpsrv: load generated certificate"));
    src = std::move(*s);
  }
  return ftp::TLSConfig::New([src] { return src->get(); });
}

}  // namespace tavmo::ftpsrv
