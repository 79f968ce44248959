// Saves that cannot simply be written over the document: another format
// than the document's own goes into a new file beside it, a version that
// lost a race goes into a conflict copy, and a CSV document's save (which
// the document server makes as a spreadsheet) is turned back into CSV in
// the file's own dialect and encoding before it is written over the file.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "access/acl/acl.h"
#include "backends/storage/storage.h"
#include "base/defer.h"
#include "base/head_reader.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/files.h"
#include "content/filebody/filebody.h"
#include "content/officesave/beside.h"
#include "content/officesave/save.h"
#include "content/onlyoffice/convert.h"
#include "content/onlyoffice/service.h"
#include "content/writepath/writepath.h"
#include "edge/srvtext/srvtext.h"
#include "kit/tempfile/tempfile.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"
#include "lib/http/content.h"

namespace tavmo::onlyoffice {

namespace {

base::Logger saveLog() { return base::DefaultLogger(); }

constexpr int64_t kCSVSaveBound = int64_t{256} << 20;
constexpr auto kSpreadsheetToCSVLimit = std::chrono::seconds(120);

// Up to n bytes of r (fewer only at its end). The text grows as bytes
// arrive, from the declared length when one is known.
base::Result<std::string> readUpTo(base::Reader& r, size_t n, int64_t declared = -1) {
  std::string out;
  if (declared > 0) out.reserve(std::min<size_t>(static_cast<size_t>(declared) + 1, n));
  constexpr size_t kChunk = 256 << 10;
  while (out.size() < n) {
    size_t want = std::min(kChunk, n - out.size());
    size_t at = out.size();
    if (out.capacity() < at + want) out.reserve(std::max(out.capacity() * 2, at + want));
    out.resize(at + want);
    auto k = r.Read(out.data() + at, want);
    if (!k) return base::Fail(k.error());
    out.resize(at + *k);
    if (*k == 0) break;
  }
  return out;
}

std::string stemOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

nlohmann::json answerFailed(std::string message) { return nlohmann::json{{"error", 1}, {"message", std::move(message)}}; }

// What a copy beside the document is written with, beside its Copy.
struct besideRequest {
  officesave::Copy copy;
  // For conflict copies: the refusal when none of the editors may create
  // the copy; none: the plain "no create" refusal.
  std::optional<std::pair<std::string, srvtext::Vars>> noCreate;
};

// The refusal that a failed CSV save stands for.
base::Error csvRefusal(const base::Error& err) {
  if (const auto* r = base::As<officesave::Refusal>(err)) {
    if (r->Why == "package") return notWritten("server.onlyoffice.refused_package");
    if (r->Why == "unencodable") {
      std::string ch;
      char32_t c = r->Char;
      // The character as UTF-8 text.
      if (c < 0x80) {
        ch.push_back(static_cast<char>(c));
      } else if (c < 0x800) {
        ch.push_back(static_cast<char>(0xC0 | (c >> 6)));
        ch.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else if (c < 0x10000) {
        ch.push_back(static_cast<char>(0xE0 | (c >> 12)));
        ch.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        ch.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else {
        ch.push_back(static_cast<char>(0xF0 | (c >> 18)));
        ch.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        ch.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        ch.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
      return notWritten("server.onlyoffice.refused_csv_encoding", srvtextVars({{"encoding", r->Encoding}, {"char", ch}}));
    }
  }
  return notWritten("server.onlyoffice.refused_csv_unreadable");
}

bool isPackage(std::string_view b) {
  static constexpr std::string_view kCompound("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  return officesave::BesideBytesOK(b) || b.starts_with(kCompound);
}

}  // namespace

// The process's memory budget of CSV saves: a weighted semaphore, first
// come first served, so a large save is not starved by small ones.
class csvBudget {
 public:
  explicit csvBudget(int64_t total) : total_(total) {}

  class Lease {
   public:
    Lease() = default;
    Lease(csvBudget* b, int64_t n) : b_(b), n_(n) {}
    Lease(Lease&& o) noexcept : b_(std::exchange(o.b_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (b_ != nullptr) b_->release(n_);
    }
    // Gives back what is held beyond n.
    void ShrinkTo(int64_t n) {
      if (b_ == nullptr || n >= n_) return;
      b_->release(n_ - n);
      n_ = n;
    }

   private:
    csvBudget* b_ = nullptr;
    int64_t n_ = 0;
  };

  // n bytes (at most the whole budget) once they are free, or the failure
  // when ctx ends or wait passes first.
  base::Result<Lease> Acquire(const base::Context& ctx, int64_t n, base::Duration wait) {
    n = std::clamp<int64_t>(n, 1, total_);
    const uint64_t ticket = [&] {
      std::lock_guard lk(mu_);
      uint64_t t = next_++;
      queue_.push_back(t);
      return t;
    }();
    base::CancelRegistration reg = ctx.OnCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    const auto until = std::chrono::steady_clock::now() + wait;
    bool got = cv_.wait_until(lk, until, [&] {
      return ctx.Done() || (queue_.front() == ticket && used_ + n <= total_);
    });
    got = got && !ctx.Done();
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    if (got) used_ += n;
    cv_.notify_all();
    lk.unlock();
    reg.Unregister();
    if (!got) {
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      return base::Fail(std::string("other saves hold the memory CSV saves may use; the document server will try again"));
    }
    return Lease(this, n);
  }

  int64_t Used() const {
    std::lock_guard lk(mu_);
    return used_;
  }

 private:
  void release(int64_t n) {
    std::lock_guard lk(mu_);
    used_ -= n;
    cv_.notify_all();
  }

  const int64_t total_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t used_ = 0;
  uint64_t next_ = 0;
  std::deque<uint64_t> queue_;
};

csvBudget& Service::csvSaveBudget() const {
  std::call_once(budgetOnce_,
                 [this] { budget_ = std::make_shared<csvBudget>(CSVSaveBudget > 0 ? CSVSaveBudget : kDefaultCSVSaveBudget); });
  return *budget_;
}

int64_t Service::csvReserved() const { return csvSaveBudget().Used(); }

std::shared_ptr<writepath::Syncer> Service::syncer() const {
  if (Sync && (Sync->Resolver || !StorageResolver)) return Sync;
  std::call_once(syncOnce_, [this] {
    auto s = Sync ? std::make_shared<writepath::Syncer>(*Sync)
                  : std::make_shared<writepath::Syncer>(writepath::New(Store, nullptr, nullptr, "onlyoffice"));
    if (!s->Resolver && StorageResolver) {
      s->WithResolver([r = StorageResolver](int64_t id) -> base::Result<storage::DriverPtr> { return r(id); });
    }
    if (s->Hooks == nullptr) s->Hooks = Hooks;
    ownSync_ = std::move(s);
  });
  return ownSync_;
}

namespace {

// The environment of one save beside node.
officesave::Env besideEnvFor(const base::Context& ctx, const Service& svc, const std::shared_ptr<const acl::Resolver>& acl,
                             const std::shared_ptr<writepath::Syncer>& sync, const storage::DriverPtr& d,
                             storage::Writer* w, const model::Node& node) {
  officesave::Env env;
  env.Store = svc.Store;
  env.Driver = d;
  env.Writer = w;
  if (acl) {
    if (auto set = acl->Locks(ctx, node.StorageID)) env.Locks = acl::GateLocks(std::move(*set));
  }
  env.PluginID = 0;
  env.MayCreate = [ctx, &svc, node](int64_t user, std::string_view path) {
    return svc.mayCreate(ctx, node, user, path);
  };
  env.Sync = sync;
  env.Origin = "onlyoffice";
  env.Hooks = svc.Hooks;
  return env;
}

}  // namespace

namespace {

// Writes the copy and turns the outcome into the callback's answer or a
// refusal.
base::Result<nlohmann::json> writeBesideWith(const base::Context& ctx, Service& svc, const officesave::Env& env,
                                             const model::Node& node, besideRequest req, std::string_view key,
                                             const std::vector<std::string>& users) {
  req.copy.Editors = svc.sessionEditors(key, users);
  const std::string path = req.copy.Path;
  const std::string fileType = req.copy.FileType;
  officesave::Written written;
  auto st = officesave::Write(ctx, env, node, std::move(req.copy), written);
  if (!st) {
    const base::Error& err = st.error();
    if (const auto* gate = base::As<officesave::GateError>(err)) {
      saveLog().Warn("onlyoffice callback refused: beside",
                     {{"storage", node.StorageID}, {"path", path}, {"why", gate->Err.message()}});
      return gateRefusal(gate->Err);
    }
    if (base::Is(err, officesave::ErrNoEditor)) return base::Fail(notWritten("server.onlyoffice.refused_no_editor"));
    if (base::Is(err, officesave::ErrNoCreator)) {
      if (req.noCreate) return base::Fail(notWritten(req.noCreate->first, req.noCreate->second));
      return base::Fail(notWritten("server.onlyoffice.refused_no_create",
                                   srvtextVars({{"ext", officesave::DocExt(node.Name)},
                                                {"format", officesave::FormatName(fileType)}})));
    }
    return answerFailed(err.message());
  }
  svc.newSessionKey(node.ID);
  return nlohmann::json{{"error", 0}};
}

}  // namespace

base::Result<nlohmann::json> Service::saveBeside(const base::Context& ctx, const std::shared_ptr<storage::Driver>& d,
                                                 storage::Writer* w, const model::Node& node,
                                                 std::shared_ptr<base::Reader> body, int64_t length,
                                                 std::string_view ft, std::string_view key,
                                                 const std::vector<std::string>& users) {
  std::string head = TRY(readUpTo(*body, 4));
  if (!officesave::BesideBytesOK(head)) {
    return base::Fail(notWritten("server.onlyoffice.refused_bad_bytes", srvtextVars({{"format", officesave::FormatName(ft)}})));
  }
  officesave::Env env = besideEnvFor(ctx, *this, aclResolver(), syncer(), d, w, node);
  auto target = officesave::BesideTarget(ctx, env, node, ft);
  if (!target) return answerFailed("no free name beside the document");

  besideRequest req;
  req.copy.Body = std::make_shared<base::HeadThenRest>(std::move(head), std::move(body));
  req.copy.Size = length;
  req.copy.Path = *target;
  req.copy.FileType = std::string(ft);
  req.copy.Mime = http::TypeByExtension("." + std::string(ft));
  req.copy.TitleKey = "server.onlyoffice.saved_beside_title";
  req.copy.BodyKey = "server.onlyoffice.saved_beside_body";
  req.copy.Vars = srvtextVars({{"name", node.Name},
                               {"saved", baseName(*target)},
                               {"format", officesave::FormatName(ft)},
                               {"ext", officesave::DocExt(node.Name)}});
  req.copy.Action = "file.office_saved_beside";
  req.copy.Why = "saved in another format";
  return writeBesideWith(ctx, *this, env, node, std::move(req), key, users);
}

base::Result<nlohmann::json> Service::saveConflict(const base::Context& ctx, const std::shared_ptr<storage::Driver>& d,
                                                   storage::Writer* w, const model::Node& node,
                                                   std::shared_ptr<base::Reader> body, int64_t length,
                                                   std::string_view key, const std::vector<std::string>& users) {
  officesave::Env env = besideEnvFor(ctx, *this, aclResolver(), syncer(), d, w, node);
  const std::string ext = officesave::DocExt(node.Name);
  auto target = officesave::ConflictTarget(ctx, env, node, ext, now());
  if (!target) return answerFailed("no free name beside the document");
  saveLog().Info("onlyoffice callback: the document changed while it was edited",
                 {{"storage", node.StorageID}, {"path", node.Path}, {"saved", *target}});
  srvtext::Vars vars = srvtextVars({{"name", node.Name}, {"saved", baseName(*target)}});
  besideRequest req;
  req.copy.Body = std::move(body);
  req.copy.Size = length;
  req.copy.Path = *target;
  req.copy.FileType = ext;
  req.copy.Mime = http::TypeByExtension("." + ext);
  req.copy.TitleKey = "server.onlyoffice.saved_conflict_title";
  req.copy.BodyKey = "server.onlyoffice.saved_conflict_body";
  req.copy.Vars = vars;
  req.copy.Action = "file.office_saved_conflict";
  req.copy.Why = "changed while it was edited";
  req.noCreate = std::make_pair(std::string("server.onlyoffice.refused_conflict_no_create"), vars);
  return writeBesideWith(ctx, *this, env, node, std::move(req), key, users);
}

namespace {

// The document's current text as the CSV save reads it.
officesave::CSVOriginal csvOriginal(const base::Context& ctx, const Service& svc, const storage::DriverPtr& d,
                                    const model::Node& node) {
  std::unique_ptr<base::ReadCloser> r;
  std::optional<base::Error> openErr;
  if (svc.Body) {
    auto src = svc.Body->Resolve(ctx, d, node.StorageID, node.Path, &node);
    if (!src) {
      openErr = src.error();
    } else if (auto opened = src->Open(ctx)) {
      r = std::move(*opened);
    } else {
      openErr = opened.error();
    }
  } else if (auto opened = d->Read(ctx, node.Path)) {
    r = std::move(*opened);
  } else {
    openErr = opened.error();
  }
  officesave::CSVOriginal got = officesave::ReadOriginalFrom(std::move(r), openErr, node.Size);
  if (got.err) {
    saveLog().Warn("onlyoffice callback: reading the CSV before its save",
                   {{"storage", node.StorageID}, {"path", node.Path}, {"err", *got.err}});
  }
  return got;
}

void csvNotKept(const model::Node& node, const officesave::CSVKept& k) {
  if (k.Why == "empty") return;
  if (k.Why == "panic") {
    saveLog().Warn("onlyoffice callback: CSV cells not kept",
                   {{"storage", node.StorageID}, {"path", node.Path}, {"why", k.Why}, {"panic", k.Panic}});
  } else if (k.Why == "check_failed") {
    saveLog().Warn("onlyoffice callback: CSV cells not kept",
                   {{"storage", node.StorageID}, {"path", node.Path}, {"why", k.Why}});
  } else {
    saveLog().Info("onlyoffice callback: CSV cells not kept",
                   {{"storage", node.StorageID}, {"path", node.Path}, {"why", k.Why}});
  }
}

// What a CSV save will hold at its peak, from what is known before its
// body is read: the saved file (its declared length, else the bound), a
// conversion's result, the stored text and the save's own working copies
// (the same terms the save states for itself once its inputs are read,
// with records taken as 32 bytes each).
int64_t csvSaveEstimate(int64_t length, int64_t stored_size, bool converted) {
  const int64_t saved = length >= 0 ? std::min(length, kCSVSaveBound + 1) : kCSVSaveBound + 1;
  const int64_t conv = converted ? std::min(kCSVSaveBound, std::max<int64_t>(16 * saved, 1 << 20)) : 0;
  const int64_t whole = stored_size <= static_cast<int64_t>(officesave::kCSVKeepLimit) ? std::max<int64_t>(stored_size, 0) : 0;
  const int64_t text = converted ? conv : saved;
  return saved + conv + static_cast<int64_t>(officesave::kCSVHead) + 4 * whole + 4 * text + text / 8 +
         (whole / 32) * 112 + (text / 32) * 40 + (1 << 20);
}

}  // namespace

base::Result<std::string> Service::csvSave(const base::Context& ctx, const std::shared_ptr<storage::Driver>& d,
                                           const model::Node& node, base::Reader& body, int64_t length,
                                           std::string_view ft_in) {
  std::string ft = base::ToLower(base::TrimSpace(ft_in));
  const bool converts = !ft.empty() && ft != "csv";
  // Nothing is read before the save's share of the budget is held.
  auto lease = csvSaveBudget().Acquire(ctx, csvSaveEstimate(length, node.Size, converts), CSVSaveWait);
  if (!lease) return base::Fail(base::Wrap(lease.error(), "fetch saved doc"));

  auto read = readUpTo(body, static_cast<size_t>(kCSVSaveBound) + 1, length);
  if (!read) return base::Fail(base::Wrap(read.error(), "fetch saved doc"));
  std::string bytes = std::move(*read);
  if (static_cast<int64_t>(bytes.size()) > kCSVSaveBound) {
    return base::Fail(notWritten("server.onlyoffice.refused_too_large", srvtextVars({{"mb", "256"}})));
  }
  if (ft.empty() && isPackage(bytes)) ft = "xlsx";
  if (!ft.empty() && ft != "csv") {
    if (!csvSaveSource(ft)) {
      return base::Fail(notWritten("server.onlyoffice.refused_other_type",
                                   srvtextVars({{"ext", "csv"}, {"format", officesave::FormatName(ft)}})));
    }
    auto converted = spreadsheetToCSV(ctx, bytes, ft, node.Name);
    if (!converted) {
      saveLog().Warn("onlyoffice callback: converting the saved spreadsheet to CSV",
                     {{"storage", node.StorageID}, {"path", node.Path}, {"filetype", ft}, {"err", converted.error()}});
      return base::Fail(notWritten("server.onlyoffice.refused_not_converted", srvtextVars({{"format", officesave::FormatName(ft)}})));
    }
    bytes = std::move(*converted);
  }

  officesave::CSVOriginal stored = csvOriginal(ctx, *this, d, node);
  const int64_t held = static_cast<int64_t>(bytes.size() + (stored.whole ? stored.whole->size() : 0) +
                                            (stored.head ? stored.head->size() : 0));
  lease->ShrinkTo(held + static_cast<int64_t>(officesave::SaveCSVNeed(stored, bytes)));
  auto saved = officesave::SaveCSV(stored, bytes, nullptr);
  if (!saved) return base::Fail(csvRefusal(saved.error()));
  const officesave::CSVKept& k = saved->result.Kept;
  if (k.Applied) {
    saveLog().Debug("onlyoffice callback: CSV cells kept", {{"storage", node.StorageID},
                                                            {"path", node.Path},
                                                            {"saved_delimiter", officesave::delimiterName(saved->result.Saved.Delimiter)},
                                                            {"records", k.Records},
                                                            {"unchanged", k.Unchanged},
                                                            {"restored", k.Restored},
                                                            {"new", k.New},
                                                            {"deleted", k.Deleted},
                                                            {"commas", k.Commas}});
  } else {
    csvNotKept(node, k);
  }
  return std::move(saved->bytes);
}

base::Result<std::string> Service::spreadsheetToCSV(const base::Context& ctx_in, std::string_view bytes,
                                                    std::string_view ft, std::string_view name) {
  onlyoffice::Converter conv = TRY(Converter(ctx_in));
  auto [ctx, cancel] = base::WithTimeout(ctx_in, kSpreadsheetToCSVLimit);
  base::Defer stop{[c = cancel] { c(); }};

  std::filesystem::path dir = SpoolDir.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(SpoolDir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  tempfile::Temp tmp = TRY(tempfile::Create(dir, "tavmo-oo-csv-", "." + std::string(ft), 0600));
  tempfile::Remover removeTmp(tmp.Path);
  {
    auto wrote = tmp.File->Write(bytes);
    auto closed = tmp.File->Close();
    if (!wrote) return base::Fail(base::Wrap(wrote.error(), "spool the saved spreadsheet"));
    if (!closed) return base::Fail(base::Wrap(closed.error(), "spool the saved spreadsheet"));
  }
  const std::string stem = stemOf(name);
  Offer offer = TRY(OfferFile(ctx, tmp.Path.string(), stem + "." + std::string(ft)));
  base::Defer withdraw{[&offer] {
    if (offer.Revoke) offer.Revoke();
  }};
  std::string salt = base::HexEncode(TRY(crypto::RandomBytes(12)));
  ConvertRequest req;
  req.FetchURL = offer.URL;
  req.FileType = std::string(ft);
  req.OutputType = "csv";
  req.Title = stem + ".csv";
  req.Key = ConvertKey({"convert", "csv-save-v1", crypto::Sha256Hex(bytes), std::string(ft), "csv", salt});
  req.CodePage = 65001;
  req.Delimiter = delimiterCode(',');
  ConvertResult res = TRY(conv.Convert(ctx, req));
  return conv.FetchResult(ctx, res, kCSVSaveBound);
}

}  // namespace tavmo::onlyoffice
