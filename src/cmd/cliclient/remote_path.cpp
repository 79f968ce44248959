#include "cmd/cliclient/remote_path.h"

#include "base/strings.h"

namespace tavmo::cliclient {

namespace {
// A slash path cleaned from the root: no "." or empty segments, no ".."
// above the root, no leading or trailing "/".
std::string cleanRel(std::string_view p) {
  std::string c = base::CleanPath("/" + std::string(p));
  return std::string(base::Trim(c, "/"));
}
}  // namespace

std::string RemotePath::String() const { return Adapter + "://" + Rel; }

std::string RemotePath::Base() const {
  if (Rel.empty()) return "";
  size_t slash = Rel.rfind('/');
  return slash == std::string::npos ? Rel : Rel.substr(slash + 1);
}

RemotePath RemotePath::Dir() const {
  size_t slash = Rel.rfind('/');
  return {Adapter, slash == std::string::npos ? std::string() : Rel.substr(0, slash)};
}

RemotePath RemotePath::Join(std::string_view p) const { return {Adapter, cleanRel(Rel + "/" + std::string(p))}; }

base::Result<RemotePath> ParseRemotePath(std::string_view s) {
  size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return base::Fail(base::Errorf("bad remote path {}: want adapter://path", base::Quote(s)));
  }
  RemotePath r;
  r.Adapter = std::string(s.substr(0, sep));
  std::string_view rest = base::Trim(s.substr(sep + 3), "/");
  for (const std::string& seg : base::Split(rest, "/")) {
    if (seg == "..") {
      return base::Fail(base::Errorf("bad remote path {}: parent traversal not allowed", base::Quote(s)));
    }
  }
  if (!rest.empty()) r.Rel = cleanRel(rest);
  return r;
}

}  // namespace tavmo::cliclient
