// The file manager's "upload" action: a multipart form of whole files.
//
// The form is read as it arrives. Once the target folder is known (its
// "path" field comes first in the browser's form), each file streams
// straight into a hidden temporary beside its final name; fields that come
// earlier, and drivers that cannot rename, hold the file in memory (32 MiB
// for the whole form) or in a local temporary file. Every check runs on
// the finished form before any file takes its name; each file is then
// stored through the caller's file system (files/callerfs), which judges
// it (rights, name, encryption policy, quota), keeps the file it replaces
// as a version, writes its row and announces it: the file takes its name
// by one rename, so a reader never sees half of it, and whatever did not
// land is removed on the way out.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "httpapi/handlers/fm/upload_kit.h"
#include "lib/http/multipart.h"
#include "backends/storage/guards.h"
#include "backends/storage/landing.h"
#include "kit/tempfile/tempfile.h"
#include "content/writehook/writehook.h"
#include "access/writegate/writegate.h"
#include "catalogue/db/store.h"
#include "files/callerfs/files.h"
#include "files/callerfs/session.h"

namespace tavmo::handlers::fm {

namespace {

constexpr int64_t kUploadMemory = 32 * 1024 * 1024;

// Copies the first 512 bytes that pass and remembers a read error.
class uploadTap final : public base::Reader {
 public:
  explicit uploadTap(base::Reader& in) : in_(in) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto got = in_.Read(buf, n);
    if (!got) {
      failed = got.error();
      return got;
    }
    if (head.size() < 512) head.append(buf, std::min<size_t>(*got, 512 - head.size()));
    size += static_cast<int64_t>(*got);
    return got;
  }
  std::string head;
  int64_t size = 0;
  std::optional<base::Error> failed;

 private:
  base::Reader& in_;
};

// One file of the form and where its body waits.
struct uploadFile {
  std::string field;
  std::string filename;
  std::string head;
  int64_t size = 0;
  std::string memory;                   // the body, when held in memory
  std::filesystem::path local;          // or a local temporary file
  std::unique_ptr<storage::Landing> landing;  // or staged on the destination
};

struct uploadForm {
  std::map<std::string, std::vector<std::string>> values;
  std::vector<uploadFile> files;
  int64_t memoryLeft = kUploadMemory;
  ~uploadForm() {
    for (auto& f : files) {
      std::error_code ec;
      if (!f.local.empty()) std::filesystem::remove(f.local, ec);
    }
  }
  std::string value(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() || it->second.empty() ? std::string() : it->second.front();
  }
};

// A whole form value, counted against the memory budget.
base::Result<std::string> uploadReadValue(http::Part& p, int64_t& left) {
  std::string v;
  char buf[16 * 1024];
  for (;;) {
    auto n = p.Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return v;
    left -= static_cast<int64_t>(*n);
    if (left < 0) return base::Fail("multipart: message too large");
    v.append(buf, *n);
  }
}

// Holds the body in memory while the budget lasts, then in a local file.
base::Status uploadHold(base::Reader& body, uploadFile& f, int64_t& left) {
  std::unique_ptr<base::File> out;
  char buf[64 * 1024];
  for (;;) {
    size_t n = TRY(body.Read(buf, sizeof buf));
    if (n == 0) break;
    if (!out && left >= static_cast<int64_t>(n)) {
      f.memory.append(buf, n);
      left -= static_cast<int64_t>(n);
      continue;
    }
    if (!out) {
      auto tmp = TRY(tempfile::Create(std::filesystem::temp_directory_path(), "tavmo-upload-", ".part"));
      f.local = tmp.Path;
      out = std::move(tmp.File);
      TRY(out->Write(f.memory));
      left += static_cast<int64_t>(f.memory.size());
      std::string().swap(f.memory);
    }
    TRY(out->Write(std::string_view(buf, n)));
  }
  if (out) TRY(out->Close());
  return base::Ok();
}

// The held body of f as a reader.
base::Result<std::unique_ptr<base::Reader>> uploadOpenHeld(const uploadFile& f) {
  if (!f.local.empty()) {
    auto file = base::File::Open(f.local);
    if (!file) return base::Fail(file.error());
    return std::unique_ptr<base::Reader>(std::move(*file));
  }
  return std::unique_ptr<base::Reader>(std::make_unique<base::StringReader>(f.memory));
}

// The upload of one form, in its steps. A step that stops the upload has
// answered the request and returns false (or nothing).
class uploadRun {
 public:
  uploadRun(Manager& m, http::ResponseWriter& w, http::Request& r) : m_(m), w_(w), r_(r), ctx_(r.Context()) {}

  void Run() {
    auto boundary = http::MultipartBoundary(r_.header.Get("Content-Type"));
    if (!boundary) {
      kit::WriteErrorText(w_, 400, "bad multipart: " + boundary.error().message());
      return;
    }
    if (!readForm(*boundary)) return;
    if (!resolved_ && (!resolve(form_.value("path")) || !driver())) return;
    if (!dir_) return;
    std::vector<uploadFile*> files = chosenFiles();
    if (files.empty()) {
      kit::WriteErrorText(w_, 400, "no files in upload");
      return;
    }
    auto names = namesFor(files);
    if (!names) return;
    const std::string expect(base::TrimSpace(form_.value("expect")));
    if (!admit(files, *names, expect)) return;

    if (!m_.Layer) {
      kit::WriteErrorText(w_, 503, "uploads are not available");
      return;
    }
    const bool convert = form_.value("e2e_convert") == "1";
    for (size_t i = 0; i < files.size(); i++) {
      if (!land(*files[i], (*names)[i], expect, convert)) return;
    }
    m_.writeListing(w_, r_, *dir_, dir_->folder);
  }

 private:
  // The folder and the read-only test.
  bool resolve(const std::string& target) {
    resolved_ = true;
    dir_ = m_.resolveAdapterDir(w_, r_, target, "");
    if (!dir_) return false;
    if (dir_->storage.ReadOnly) {
      kit::WriteError(w_, r_, 403, "read_only");
      return false;
    }
    return true;
  }

  // The folder's driver, which must write.
  bool driver() {
    if (drv_) return true;
    auto d = m_.StorageResolver(dir_->storage.ID);
    if (!d) {
      kit::WriteErrorText(w_, 500, "no driver: " + d.error().message());
      return false;
    }
    if (!storage::As<storage::Writer>(*d)) {
      kit::WriteErrorText(w_, 501, "driver does not support write");
      return false;
    }
    drv_ = *d;
    return true;
  }

  // Reads the form's parts as they come: values, and files held until the
  // checks.
  bool readForm(const std::string& boundary) {
    http::MultipartReader mr(r_.Body(), boundary);
    for (;;) {
      auto next = mr.NextPart();
      if (!next) {
        kit::WriteErrorText(w_, 400, "bad multipart: " + next.error().message());
        return false;
      }
      if (*next == nullptr) return true;
      http::Part& p = **next;
      std::string field = p.FormName();
      std::string filename = p.FileName();
      if (filename.empty()) {
        if (!readValue(p, field)) return false;
        continue;
      }
      if (field != "file[]" && field != "file") {
        // Not an upload field: read past it.
        base::DiscardWriter sink;
        if (auto n = base::Copy(ctx_, sink, p); !n) {
          kit::WriteErrorText(w_, 400, "bad multipart: " + n.error().message());
          return false;
        }
        continue;
      }
      if (!holdFile(p, field, filename)) return false;
    }
  }

  // A form value; the "path" value, when it is the first, resolves the
  // folder the files will wait in.
  bool readValue(http::Part& p, const std::string& field) {
    auto v = uploadReadValue(p, form_.memoryLeft);
    if (!v) {
      kit::WriteErrorText(w_, 400, "bad multipart: " + v.error().message());
      return false;
    }
    if (field == "path" && !resolved_) {
      if (!resolve(*v) || !driver()) return false;
      // Bodies will wait in this folder: the gate must let writes in. A
      // vault's folder takes them too (only its key file may be uploaded
      // there; each name is gated before anything takes it).
      auto probe = kit::GateTarget(JoinRel(dir_->folder, ".tavmo-upload.part"), syspath::VerbUpload).ForVault();
      if (kit::Gate(w_, r_, m_.ACL.get(), dir_->storage.ID, {probe})) return false;
    }
    form_.values[field].push_back(std::move(*v));
    return true;
  }

  // A file part: staged beside its final name when the folder is known and
  // its driver renames, else held in memory or a local file.
  bool holdFile(http::Part& p, const std::string& field, const std::string& filename) {
    uploadFile f;
    f.field = field;
    f.filename = filename;
    uploadTap tap(p);
    base::Status held;
    if (dir_ && drv_ && storage::As<storage::Mover>(drv_)) {
      f.landing = std::make_unique<storage::Landing>(drv_, dir_->folder);
      auto n = f.landing->Stage(ctx_, tap, -1, LandingTag());
      if (!n) held = base::Fail(n.error());
    } else {
      held = uploadHold(tap, f, form_.memoryLeft);
    }
    if (!held) {
      if (tap.failed) {
        kit::WriteErrorText(w_, 400, "bad multipart: " + tap.failed->message());
      } else {
        base::DefaultLogger().Warn("upload failed", {{"storage", dir_ ? dir_->storage.Name : std::string()},
                                                     {"path", dir_ ? dir_->folder : std::string()},
                                                     {"name", filename},
                                                     {"size", tap.size},
                                                     {"reason", held.error()}});
        kit::WriteDriverErr(w_, r_, "write", held.error());
      }
      return false;
    }
    f.head = std::move(tap.head);
    f.size = tap.size;
    form_.files.push_back(std::move(f));
    return true;
  }

  // The file parts: those of "file[]", else those of "file".
  std::vector<uploadFile*> chosenFiles() {
    std::vector<uploadFile*> files;
    for (auto& f : form_.files)
      if (f.field == "file[]") files.push_back(&f);
    if (files.empty())
      for (auto& f : form_.files)
        if (f.field == "file") files.push_back(&f);
    return files;
  }

  // The names the files take.
  std::optional<std::vector<std::string>> namesFor(const std::vector<uploadFile*>& files) {
    std::vector<std::string> partNames;
    for (auto* f : files) partNames.push_back(f->filename);
    auto names = kit::UploadNames(form_.values["name[]"], partNames, [&](std::string_view name) {
      return drv_->Stat(ctx_, JoinRel(dir_->folder, name)).has_value();
    });
    if (!names) {
      if (!kit::WriteNameRefusal(w_, r_, names.error())) kit::WriteErrorText(w_, 400, names.error().message());
      return std::nullopt;
    }
    return std::move(*names);
  }

  // The write gate, one name at a time, the expectation and the sizes,
  // before anything takes its name. Each file is held to the per-file
  // limit and the quota to the growth so far.
  bool admit(const std::vector<uploadFile*>& files, const std::vector<std::string>& names, const std::string& expect) {
    for (const auto& name : names) {
      auto t = kit::GateTarget(JoinRel(dir_->folder, name), syspath::VerbUpload);
      if (callerfs::IsKeyFile(name)) t = t.RewritesKeyFile();
      if (kit::Gate(w_, r_, m_.ACL.get(), dir_->storage.ID, {t})) return false;
    }
    if (!expect.empty() && files.size() > 1) {
      kit::WriteErrorText(w_, 400, "expect needs exactly one file");
      return false;
    }
    int64_t growth = 0;
    for (auto* f : files) {
      growth += f->size;
      auto ok = m_.checkQuota(ctx_, f->size, f->size - growth);
      if (ok) continue;
      quotaRefused(ok.error(), *f, growth);
      return false;
    }
    return true;
  }

  void quotaRefused(const base::Error& err, const uploadFile& f, int64_t growth) {
    if (quota::IsFileTooLarge(err)) {
      kit::WriteJSON(w_, 413, nlohmann::ordered_json{{"code", "FILE_TOO_LARGE"},
                                                     {"error", err.message()},
                                                     {"file", f.filename}});
    } else if (base::Is(err, quota::kErrExceeded)) {
      base::DefaultLogger().Info("upload refused: quota", {{"user", quota::OwnerFrom(ctx_)}, {"size", growth}});
      kit::WriteError(w_, r_, 413, "quota_exceeded", {}, {"code", "QUOTA_EXCEEDED"});
    } else {
      kit::WriteErrorText(w_, 500, err.message());
    }
  }

  // The checks of one file that are the file manager's own (the
  // end-to-end write guard, the expectation); the caller's file system
  // judges the rest when the file is stored. The context the file is
  // stored under.
  std::optional<base::Context> admitFile(const uploadFile& f, const std::string& name, const std::string& path,
                                         const std::string& expect, bool convert) {
    const model::Storage& st = dir_->storage;
    bool checkedKeyFile = false;
    if (m_.E2EWrites) {
      if (callerfs::IsKeyFile(name)) {
        // The key-file guard reads the whole key file (one byte past the
        // largest a reader accepts), not only the sniffed head.
        auto whole = heldPrefix(f, callerfs::kKeyFileHead);
        if (!whole) {
          kit::WriteErrorText(w_, 500, "rewind part");
          return std::nullopt;
        }
        if (m_.E2EWrites->RefuseKeyFile(w_, r_, st.ID, path, *whole)) return std::nullopt;
        checkedKeyFile = true;
      }
    }
    if (!kit::UploadExpectHolds(ctx_, m_.Store.get(), m_.StorageResolver, st.ID, path, expect)) {
      kit::WritePreconditionFailed(w_);
      return std::nullopt;
    }
    base::Context wctx = m_.E2EConversion ? m_.E2EConversion(ctx_, st.ID, path, convert, f.head) : ctx_;
    return checkedKeyFile ? writegate::WithKeyFileChecked(wctx, path) : wctx;
  }

  // The first n bytes of f's held body, wherever it waits.
  std::optional<std::string> heldPrefix(const uploadFile& f, size_t n) {
    if (f.landing) {
      if (f.landing->TempPath().empty() || !drv_) return std::nullopt;
      auto opened = drv_->Read(ctx_, f.landing->TempPath());
      if (!opened || !*opened) return std::nullopt;
      base::LimitReader limited(**opened, static_cast<int64_t>(n));
      auto bytes = base::ReadAll(limited);
      (void)(*opened)->Close();
      if (!bytes) return std::nullopt;
      return std::move(*bytes);
    }
    auto body = uploadOpenHeld(f);
    if (!body) return std::nullopt;
    base::LimitReader limited(**body, static_cast<int64_t>(n));
    auto bytes = base::ReadAll(limited);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }

  // The caller's file system for a store under wctx: the request's, or
  // one of its own for each context the write guard marks.
  callerfs::Session* layer(const base::Context& wctx, bool converting) {
    if (m_.E2EWrites || converting || !session_) session_ = WriteSession(m_, wctx, dir_->storage.Name);
    return session_.get();
  }

  // The storing step: the staged body takes its name (replace false: only
  // a name still free).
  base::Status write(const base::Context& wctx, storage::Driver& drv, uploadFile& f, const std::string& path,
                     bool replace) {
    auto started = std::chrono::steady_clock::now();
    base::Status wrote;
    if (f.landing) {
      wrote = f.landing->Land(wctx, path, replace);
    } else {
      auto body = TRY(uploadOpenHeld(f));
      storage::Landing landing(drv_, dir_->folder);
      wrote = landing.Put(wctx, path, *body, f.size, LandingTag(), replace);
    }
    if (wrote && m_.Throughput) m_.Throughput("write", f.size, std::chrono::steady_clock::now() - started);
    return wrote;
  }

  // The caller's file system's faults in the file manager's words.
  void refused(const base::Error& err, const uploadFile& f, const std::string& name, const std::string& path,
               bool exclusive) {
    const model::Storage& st = dir_->storage;
    if (callerfs::FaultOf(err) == callerfs::Fault::kQuota) return quotaRefused(err, f, f.size);
    if (callerfs::FaultOf(err) == callerfs::Fault::kExists && exclusive) return kit::WritePreconditionFailed(w_);
    if (WriteLayerRefusal(m_, w_, r_, st, path, err)) return;
    base::DefaultLogger().Warn("upload failed", {{"storage", st.Name},
                                                 {"path", path},
                                                 {"name", name},
                                                 {"size", f.size},
                                                 {"reason", err}});
    kit::WriteDriverErr(w_, r_, "write", err);
  }

  // One file: the file manager's checks, then the store through the
  // caller's file system.
  bool land(uploadFile& f, const std::string& name, const std::string& expect, bool convert) {
    const std::string path = JoinRel(dir_->folder, name);
    auto wctx = admitFile(f, name, path, expect, convert);
    if (!wctx) return false;
    callerfs::Session* fs = layer(*wctx, convert && m_.E2EConversion);
    if (fs == nullptr) {
      kit::WriteErrorText(w_, 403, "insufficient permission");
      return false;
    }
    callerfs::PutOptions o;
    // The storing step lands the body in the folder the form named.
    o.MakeParents = true;
    o.Exclusive = expect == "none";
    o.Mime = SniffUploadMime(f.head, name);
    o.Head = [&](const base::Context&, size_t n) -> base::Result<std::string> {
      auto held = heldPrefix(f, n);
      if (!held) return base::Fail(base::Error("the upload's first bytes could not be read again"));
      return std::move(*held);
    };
    auto stored = fs->files().Store(path, f.size, o,
                                    [&](const base::Context& c, storage::Driver& drv, const std::string& rel) {
                                      return write(c, drv, f, rel, !o.Exclusive);
                                    });
    if (!stored) {
      refused(stored.error(), f, name, path, o.Exclusive);
      return false;
    }
    return true;
  }

  Manager& m_;
  http::ResponseWriter& w_;
  http::Request& r_;
  const base::Context& ctx_;
  uploadForm form_;  // its temporaries go on every way out
  std::optional<Manager::adapterDir> dir_;
  storage::DriverPtr drv_;
  bool resolved_ = false;
  std::unique_ptr<callerfs::Session> session_;
};

}  // namespace

void Manager::vfUpload(http::ResponseWriter& w, http::Request& r) { uploadRun(*this, w, r).Run(); }

}  // namespace tavmo::handlers::fm
