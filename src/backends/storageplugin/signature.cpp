// Build signatures of storage plug-in executables: the signature file
// beside each executable, its check before every start and spawn, the
// check of a build at install and upgrade, the build gate, and the notice
// a signature over the sha256 alone earns.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "backends/storageplugin/manager.h"
#include "backends/storageplugin/manager_impl.h"
#include "base/errno.h"
#include "base/strings.h"
#include "edge/compat/compat.h"

namespace tavmo::storageplugin {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLegacyWindow = "storage-build-signature-sha256";

// The window is looked up when the program starts: a build without it
// does not start.
const compat::Window& legacyWindow() {
  static const compat::Window& w = compat::Get(kLegacyWindow);
  return w;
}
[[maybe_unused]] const compat::Window& kWindowAtStart = legacyWindow();

std::string sigPath(const std::string& path) { return path + ".sig"; }

}  // namespace

base::Error Rejected(const base::Error& err) { return err.AlsoIs(ErrRejected); }

base::Status writeSignature(const std::string& path, std::string_view signature, std::string_view version) {
  std::string sig(base::TrimSpace(signature));
  if (sig.empty()) {
    std::error_code ec;
    if (!fs::remove(sigPath(path), ec) && ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(base::Errorf("remove {}: {}", sigPath(path), ec.message()));
    }
    return base::Ok();
  }
  std::string content = sig + "\n";
  std::string v(base::TrimSpace(version));
  if (!v.empty() && v.find_first_of("\r\n") == std::string::npos) content += "version " + v + "\n";
  TRY(base::WriteFileAtomic(sigPath(path), content, 0600));
  // The atomic write's mode is the umask's too; the file is the owner's.
  ::chmod(sigPath(path).c_str(), 0600);
  return base::Ok();
}

base::Result<StoredSignature> readSignature(const std::string& path) {
  std::string text = TRY(base::ReadFile(sigPath(path)));
  StoredSignature out;
  std::vector<std::string> lines = base::Split(text, "\n");
  if (!lines.empty()) out.Signature = std::string(base::TrimSpace(lines[0]));
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = base::TrimSpace(lines[i]);
    if (l.starts_with("version ")) out.Version = std::string(base::TrimSpace(l.substr(8)));
  }
  return out;
}

base::Error signatureRefusal(const base::Error& err) {
  if (base::Is(err, plugsig::kErrSignatureRequired)) {
    return Rejected(
        base::Error("this instance only accepts signed plugins (TAVMO_PLUGIN_TRUSTED_KEYS is set) - supply the "
                    "detached signature over the build's name, version, platform and sha256 (docs/PLUGINS.md)"));
  }
  std::string rest = err.message();
  std::string_view lead = plugsig::kErrSignatureInvalid.message();
  if (rest.starts_with(std::string(lead) + ": ")) {
    rest = rest.substr(lead.size() + 2);
  } else if (rest == lead) {
    rest.clear();
  }
  return Rejected(base::Error(rest.empty() ? std::string("signature invalid") : "signature " + rest));
}

base::Result<bool> Manager::verifyBuild(const base::Context& ctx, std::string_view name, std::string_view version,
                                        std::string_view platform, std::string_view sha256, std::string_view origin,
                                        std::string_view signature) const {
  if (trusted_.empty()) return false;
  plugsig::BuildClaim claim{std::string(name), std::string(version), std::string(platform), std::string(sha256)};
  auto verdict = plugsig::VerifyBuild(trusted_, claim, signature);
  if (!verdict) return base::Fail(signatureRefusal(verdict.error()));
  BuildGate gate;
  {
    std::lock_guard lock(mu_);
    gate = gate_;
  }
  if (gate) {
    auto st = gate(ctx, origin, claim.Normal(), verdict->Key.value_or(plugsig::PublicKey()), verdict->Legacy);
    if (!st) return base::Fail(Rejected(base::Wrap(st.error(), ErrStoreRefused.message()).AlsoIs(ErrStoreRefused)));
  }
  return verdict->Legacy;
}

base::Result<bool> Manager::checkStoredSignature(const std::string& path, std::string_view name,
                                                 std::string_view sha256) const {
  if (trusted_.empty()) return false;
  auto stored = readSignature(path);
  if (!stored) {
    const base::Errno* no = base::As<base::Errno>(stored.error());
    if (no != nullptr && no->Code == ENOENT) {
      return base::Fail(base::Error("signature required (installed before trusted keys were set - reinstall)"));
    }
    return base::Fail(base::Wrap(stored.error(), "signature file"));
  }
  plugsig::BuildClaim claim{std::string(name), stored->Version, platform(), std::string(sha256)};
  auto verdict = plugsig::VerifyBuild(trusted_, claim, stored->Signature);
  if (!verdict) return base::Fail(base::Wrap(verdict.error(), "stored signature does not verify - reinstall the plugin"));
  return verdict->Legacy;
}

void Manager::noteLegacySignature(const std::shared_ptr<entry>& e, bool legacy) {
  std::string name;
  {
    std::lock_guard lock(e->mu);
    e->legacySig = legacy;
    name = e->row.Name;
  }
  if (!legacy) return;
  compat::Window::UntilPoint end = legacyWindow().Until();
  std::string text = "signature over the sha256 alone: still accepted, at least until tavmo " + end.version + " and " +
                     end.date + ", whichever comes later - install a build signed over its name, version and platform";
  e->logs->Add("warn", text);
  log_.Warn("plugin: " + text, {{"plugin", name}});
}

}  // namespace tavmo::storageplugin
