#include "backends/storageplugin/protocol.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "base/strings.h"
#include "base/url.h"
#include "edge/outbound/outbound.h"

namespace tavmo::storageplugin {

namespace {

// Go's net.SplitHostPort: "host:port" or "[v6]:port".
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  auto addrErr = [&](std::string_view why) {
    return base::Fail(base::Errorf("address {}: {}", hostport, why));
  };
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrErr("missing port in address");
  std::string_view host;
  if (hostport.starts_with('[')) {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr("missing port in address");
    if (end + 1 != colon) {
      return addrErr(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
    if (host.find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
  }
  std::string_view port = hostport.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return addrErr("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

bool loopbackLiteral(std::string_view host) {
  auto ip = outbound::ParseIP(host);
  if (!ip) return false;
  if (ip->v4) return ip->b[12] == 127;
  for (size_t i = 0; i < 15; ++i)
    if (ip->b[i] != 0) return false;
  return ip->b[15] == 1;
}

// The path made absolute (from this process's working folder) with every
// symbolic link resolved; the error of the first step that failed.
base::Result<std::string> absReal(std::string_view path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return base::Fail(base::ErrnoError("abs", path, ec.value()));
  char buf[PATH_MAX];
  if (::realpath(abs.c_str(), buf) == nullptr) return base::Fail(base::ErrnoError("lstat", abs.string(), errno));
  return std::string(buf);
}

// Whether target lies strictly below folder (both resolved).
bool within(const std::string& folder, const std::string& target) {
  std::filesystem::path rel = std::filesystem::path(target).lexically_relative(folder);
  std::string r = rel.generic_string();
  return !r.empty() && r != "." && r != ".." && !r.starts_with("../") && !rel.is_absolute();
}

}  // namespace

bool validName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '-' || c == '_'));
    if (!ok) return false;
  }
  return true;
}

// ---- errors ----

std::string pluginError::Error() const {
  if (!Message.empty()) return fmt::format("plugin: {} ({}, http {})", Message, Code, Status);
  return fmt::format("plugin: {} (http {})", Code, Status);
}

base::Error newPluginError(int status, std::string code, std::string message) {
  pluginError pe{status, std::move(code), std::move(message)};
  std::string text = pe.Error();
  return base::Error(std::move(text)).WithPayload(std::move(pe));
}

const pluginError* asPluginError(const base::Error& err) { return base::As<pluginError>(err); }

base::Error mapErr(const base::Error& err) {
  const pluginError* pe = asPluginError(err);
  if (pe == nullptr) return err;
  if (pe->Code == "not_found" || (pe->Code.empty() && pe->Status == 404)) return base::Error(storage::ErrNotFound);
  if (pe->Code == "read_only") return base::Error(storage::ErrReadOnly);
  if (pe->Code == "unsupported") return base::Error(storage::ErrUnsupported);
  return err;
}

base::Status mapErr(base::Status st) {
  if (st) return st;
  return base::Fail(mapErr(st.error()));
}

// ---- addresses ----

base::Result<Address> ParseAddress(std::string_view address) {
  std::string_view a = base::TrimSpace(address);
  if (a.starts_with("unix:")) {
    std::string_view path = a.substr(5);
    if (path.empty()) return base::Fail(base::Error("plugin: empty unix socket path"));
    return Address{"unix", std::string(path), "http://plugin"};
  }
  if (a.starts_with("tcp:")) {
    std::string_view rest = a.substr(4);
    auto hp = splitHostPort(rest);
    if (!hp) return base::Fail(base::Wrapf(hp.error(), "plugin: bad tcp address {}", base::Quote(rest)));
    if (!loopbackLiteral(hp->first)) {
      return base::Fail(base::Errorf("plugin: launched plugins must listen on loopback, got {}", base::Quote(rest)));
    }
    return Address{"tcp", std::string(rest), "http://" + std::string(rest)};
  }
  if (a.starts_with("http://") || a.starts_with("https://")) {
    auto u = base::ParseURL(a);
    if (!u || u->host.empty()) return base::Fail(base::Errorf("plugin: bad url {}", base::Quote(a)));
    while (u->path.ends_with('/')) u->path.pop_back();
    while (u->raw_path.ends_with('/')) u->raw_path.pop_back();
    u->raw_query.clear();
    u->force_query = false;
    u->fragment.clear();
    u->raw_fragment.clear();
    return Address{"tcp", u->host, u->String()};
  }
  return base::Fail(base::Errorf("plugin: unrecognised address {} (want unix:/path, tcp:127.0.0.1:port or http(s)://\u2026)",
                                 base::Quote(a)));
}

base::Result<Address> parseHandshake(std::string_view address, std::string_view sockDir) {
  std::string_view a = base::TrimSpace(address);
  if (!a.starts_with("unix:") && !a.starts_with("tcp:")) {
    return base::Fail(base::Errorf(
        "plugin: the handshake must name unix:<socket in its socket directory> or tcp:127.0.0.1:<port>, got {}",
        base::Quote(a)));
  }
  Address addr = TRY(ParseAddress(a));
  if (addr.Network != "unix") return addr;
  auto dir = absReal(sockDir);
  if (!dir) return base::Fail(base::Wrap(dir.error(), "plugin: socket directory"));
  auto sock = absReal(addr.Dial);
  if (!sock) return base::Fail(base::Wrapf(sock.error(), "plugin: the handshake names {}", addr.Dial));
  if (!within(*dir, *sock)) {
    return base::Fail(
        base::Errorf("plugin: the handshake names {}, outside the plugin's socket directory {}", addr.Dial, sockDir));
  }
  struct stat st{};
  if (::stat(sock->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("plugin: the handshake names {}, which is not a socket", addr.Dial));
  }
  return Address{"unix", *sock, "http://plugin"};
}

// ---- describe ----

base::Status ValidateDescribe(const DescribeResponse& d) {
  if (d.Protocol != kProtocolVersion) {
    return base::Fail(base::Errorf("plugin speaks protocol {}, this tavmo speaks {}", d.Protocol, kProtocolVersion));
  }
  if (!validName(d.Name)) {
    return base::Fail(base::Errorf("plugin name {}: want [a-z0-9][a-z0-9_-]{{0,31}}", base::Quote(d.Name)));
  }
  if (base::TrimSpace(d.Label).empty()) return base::Fail(base::Error("plugin describes no label"));
  const Capabilities& c = d.Capabilities;
  if (c.Write != c.Delete) {
    return base::Fail(base::Error(
        "plugin declares write without delete (or the reverse): a writable driver must be able to remove what it creates"));
  }
  if (c.Multipart && !c.Writable()) {
    return base::Fail(
        base::Error("plugin declares multipart without write+delete: a resumable upload is still an upload"));
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& f : d.Fields) {
    if (f.Key.empty()) return base::Fail(base::Error("plugin describes a field with an empty key"));
    if (!seen.insert(f.Key).second) return base::Fail(base::Errorf("plugin describes field {} twice", base::Quote(f.Key)));
    if (!f.Type.empty() && f.Type != storage::FieldString && f.Type != storage::FieldPassword &&
        f.Type != storage::FieldInt && f.Type != storage::FieldBool && f.Type != storage::FieldSelect) {
      return base::Fail(base::Errorf("plugin field {} has unknown type {}", base::Quote(f.Key), base::Quote(f.Type)));
    }
  }
  return base::Ok();
}

// ---- entries ----

std::string cleanObjectPath(std::string_view p) {
  std::string c = base::CleanPath("/" + std::string(p));
  return c == "/" ? std::string() : c.substr(1);
}

storage::Object Object::toStorage() const {
  storage::Object o;
  o.Path = cleanObjectPath(Path);
  o.Name = o.Path.empty() ? std::string() : base::PathBase(o.Path);
  o.Size = Size < 0 ? 0 : Size;
  if (Kind == storage::KindDir || Kind == storage::KindSymlink) {
    o.Kind = Kind;
  } else {
    o.Kind = std::string(storage::KindFile);
  }
  o.Mime = Mime;
  o.Etag = Etag;
  o.Mtime = Mtime;
  o.Metadata = Metadata;
  return o;
}

}  // namespace tavmo::storageplugin
