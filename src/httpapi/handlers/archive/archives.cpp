// The archive endpoints' shared pieces: error answers, member names, the
// archive kit of the scoped core, progress and skip reports.
#include "httpapi/handlers/archive/archives.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "backends/storage/storage.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "edge/srvtext/srvtext.h"
#include "content/zipstream/zipread.h"
#include "content/zipstream/zipstream.h"
#include "files/ops/service.h"
#include "kit/leafname/leafname.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/zip_names.h"

namespace tavmo::handlers::archive {


std::pair<int, std::string> archiveErrorCode(const base::Error& err) {
  using namespace archivecli;
  if (base::Is(err, ErrPasswordRequired)) return {401, "PASSWORD_REQUIRED"};
  if (base::Is(err, ErrIncorrectPassword)) return {401, "BAD_PASSWORD"};
  if (base::Is(err, ErrUnsupportedFormat)) return {400, "UNSUPPORTED_FORMAT"};
  if (base::Is(err, ErrLimitsExceeded)) return {413, "ARCHIVE_LIMIT_EXCEEDED"};
  if (base::Is(err, ErrPasswordCharset)) return {400, "PASSWORD_CHARSET"};
  if (base::Is(err, scopedops::kErrNothingPreserved)) return {503, "SNAPSHOT_FAILED"};
  if (base::Is(err, ErrProviderUnavailable)) return {503, "PROVIDER_UNAVAILABLE"};
  return {502, "ARCHIVE_PROVIDER_FAILED"};
}

void writeArchiveProviderError(http::ResponseWriter& w, const base::Error& err) {
  auto [status, code] = archiveErrorCode(err);
  base::DefaultLogger().Warn("archive provider request failed", {{"code", code}, {"err", err}});
  static const std::map<std::string, std::string> texts{
      {"PASSWORD_REQUIRED", "archive password is required"},
      {"BAD_PASSWORD", "incorrect archive password"},
      {"UNSUPPORTED_FORMAT", "archive format is not supported"},
      {"ARCHIVE_LIMIT_EXCEEDED", "archive exceeds the configured limits"},
      {"PASSWORD_CHARSET", "this archive format cannot use that password"},
      {"PROVIDER_UNAVAILABLE", "archive provider is unavailable"},
      {"ARCHIVE_PROVIDER_FAILED", "archive provider failed"},
      {"SNAPSHOT_FAILED", srvtext::Text("en", "server.error.snapshot_failed")}};
  std::string text = texts.at(code);
  kit::WriteJSON(w, status, nlohmann::json{{"error", text}, {"code", code}});
}

// ---- names ----

base::Result<scopedops::AIMemberNamer::named> memberNamer::name(std::string_view path) {
  std::string clean = TRY(archivecli::CleanMemberPath(path));
  if (auto it = given_.find(clean); it != given_.end()) return named{it->second, true};
  std::string saved;
  for (size_t i = 0; i < clean.size();) {
    base::DecodedRune d = base::DecodeRune(clean, i);
    base::AppendRune(saved, leafname::SavedRune(d.rune));
    i += d.width;
  }
  std::string unique = zipstream::Dedupe(used_, saved);
  given_[clean] = unique;
  return named{unique, false};
}

// ---- the kit ----

namespace {

class zipFile final : public scopedops::AIZipArchive {
 public:
  zipFile(std::unique_ptr<zipstream::Archive> a, const kit::ZipNames& names) : a_(std::move(a)) {
    for (const auto& e : a_->Entries()) {
      members_.push_back({e.Name, names.name(e.Name, e.Flags), static_cast<int64_t>(e.Size)});
    }
  }
  const std::vector<member>& Members() const override { return members_; }
  base::Result<std::unique_ptr<base::ReadCloser>> Open(const base::Context&, size_t index) override {
    return a_->Open(index);
  }

 private:
  std::unique_ptr<zipstream::Archive> a_;
  std::vector<member> members_;
};

}  // namespace

scopedops::AIArchiveKit::limits ArchiveKit::Limits(const base::Context& ctx) const {
  archivecli::Policy p = engine_ ? engine_->Policy(ctx) : archivecli::Policy{};
  return limits{p.MaxEntries, p.MaxExpandedBytes};
}

base::Result<std::string> ArchiveKit::CleanMemberPath(std::string_view name) const {
  return archivecli::CleanMemberPath(name);
}

base::Result<std::unique_ptr<scopedops::AIZipArchive>> ArchiveKit::OpenZip(const base::Context& ctx,
                                                                 const std::string& file) const {
  // One past the limit still opens, so the caller's limit check answers.
  auto a = TRY(zipstream::Archive::Open(file, static_cast<uint64_t>(Limits(ctx).MaxEntries) + 1));
  return std::unique_ptr<scopedops::AIZipArchive>(std::make_unique<zipFile>(std::move(a), kit::ZipNamesFor(ctx)));
}

// ---- progress and skips ----

void archiveProgress::at(int p) {
  std::lock_guard lock(mu_);
  if (p <= last_) return;
  last_ = p;
  if (report_) report_(p);
}

void archiveProgress::span(int from, int to, int64_t done, int64_t total) {
  if (total <= 0 || done >= total) {
    at(to);
    return;
  }
  if (done < 0) done = 0;
  at(from + static_cast<int>(static_cast<int64_t>(to - from) * done / total));
}

base::Result<size_t> progressReader::Read(char* buf, size_t n) {
  auto got = r_.Read(buf, n);
  if (got && *got > 0) {
    n_ += static_cast<int64_t>(*got);
    if (tell_) tell_(n_);
  }
  return got;
}

std::string archiveSkipsError::Error() const {
  auto reasonText = [](std::string_view code) -> std::string_view {
    if (code == "unsafe_path") return "its path leaves the destination";
    if (code == "name_too_long") return "the name is too long for this storage";
    if (code == "quota_exceeded") return "it would pass the owner's quota";
    if (code == "file_too_large") return "it is larger than the owner may upload";
    if (code == "folder_in_the_way") return "a folder has its name";
    if (code == "snapshot_failed") return "the file it would replace could not be kept as a version";
    if (code == "unreadable") return "it could not be read from the archive";
    if (code == "write_failed") return "the storage could not write it";
    if (code == "not_recorded") return "the catalogue could not record it";
    if (code == "not_allowed") return "the owner may not write it there";
    return "a name tavmo does not allow";
  };
  int64_t total = Skips();
  std::string out = total == 1 ? "extracted, but 1 member was left out: "
                               : fmt::format("extracted, but {} members were left out: ", total);
  for (size_t i = 0; i < skips.List.size(); ++i) {
    if (i == 5) {
      out += fmt::format(", and {} more", total - 5);
      break;
    }
    if (i > 0) out += ", ";
    out += fmt::format("{} ({})", base::Quote(skips.List[i].Name), reasonText(skips.List[i].Reason));
  }
  return out;
}

bool longerThanHostHolds(std::string_view path, bool utf16) {
  for (const auto& seg : base::Split(path, "/")) {
    size_t n = seg.size();
    if (utf16) {
      n = 0;
      for (size_t i = 0; i < seg.size();) {
        base::DecodedRune d = base::DecodeRune(seg, i);
        n += d.rune > 0xFFFF ? 2 : 1;
        i += d.width;
      }
    }
    if (n > 255) return true;
  }
  return false;
}

std::pair<std::vector<std::string>, std::vector<std::string>> externalMembers(
    const std::vector<archivecli::Entry>& entries, const std::vector<std::string>& wanted, bool utf16) {
  std::vector<std::string> want;
  for (std::string w : wanted) {
    if (w.ends_with('/')) w.pop_back();
    want.push_back(std::move(w));
  }
  std::vector<std::string> extract, tooLong;
  for (const auto& e : entries) {
    bool selected = want.empty();
    for (const auto& w : want) selected = selected || e.Name == w || e.Name.starts_with(w + "/");
    if (!selected) continue;
    if (longerThanHostHolds(e.Name, utf16)) {
      tooLong.push_back(e.Name);
    } else if (!e.IsDir) {
      extract.push_back(e.Name);
    }
  }
  if (tooLong.empty()) return {wanted, {}};
  return {extract, tooLong};
}

}  // namespace tavmo::handlers::archive
