// Tar listings for the archive engine, read through the archive service's
// stream layers and tar reader within the listing's budgets.
#include <set>

#include "base/strings.h"
#include "content/archivecli/streams.h"
#include "content/thumb/archive.h"
#include "content/thumb/errors.h"

namespace tavmo::thumb {

namespace {

constexpr int64_t kTarBudget = 64 << 20;
constexpr int64_t kTarMaxEntries = 200000;
constexpr size_t kTopNames = 13;

// The first segment of a name cleaned as a path below "/".
std::string topLevel(std::string_view name) {
  std::vector<std::string> parts;
  for (auto& p : base::Split(base::ReplaceAll(name, "\\", "/"), "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  return parts.empty() ? "" : parts.front();
}

}  // namespace

base::Result<tarListing> tarNames(const base::Context& ctx, base::Reader& raw, const std::string& kind) {
  budgetReader outer(ctx, raw, kTarBudget);
  // The layer reads the raw stream through the outer budget.
  class borrowed final : public base::Reader {
   public:
    explicit borrowed(base::Reader& r) : r_(r) {}
    base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

   private:
    base::Reader& r_;
  };
  std::string codec = kind == "tgz" ? "gz" : kind == "tbz2" ? "bz2" : "";
  auto layer = archivecli::openStreamOver(std::make_unique<borrowed>(outer), codec);
  if (!layer) return base::Fail(base::Wrap(layer.error(), "thumb: archive"));
  budgetReader inner(ctx, **layer, kTarBudget);
  archivecli::tarReader tar(inner);
  tarListing out;
  std::set<std::string> tops;
  for (;;) {
    auto h = tar.Next();
    if (!h) {
      const base::Error& e = h.error();
      if (base::Is(e, ErrArchiveTooLarge) || !ctx.Err()) {
        if (out.names.empty()) return base::Fail(ErrArchiveTooLarge);
        out.stopped = true;
        return out;
      }
      return base::Fail(base::Wrap(e, "thumb: archive"));
    }
    if (!*h) break;
    out.names.push_back((*h)->name);
    out.count++;
    if (std::string top = topLevel((*h)->name); !top.empty()) tops.insert(top);
    if (tops.size() > kTopNames || out.count >= kTarMaxEntries) {
      out.stopped = true;
      break;
    }
  }
  if (auto st = (*layer)->failed(); !st) {
    if (out.names.empty()) return base::Fail(base::Wrap(st.error(), "thumb: archive"));
    out.stopped = true;
  }
  return out;
}

}  // namespace tavmo::thumb
