// The file manager's "upload" action: a multipart form of whole files.
//
// The form is read as it arrives. Once the target folder is known (its
// "path" field comes first in the browser's form), each file streams
// straight into a hidden temporary beside its final name; fields that come
// earlier, and drivers that cannot rename, hold the file in memory (32 MiB
// for the whole form) or in a local temporary file. Every check runs on
// the finished form before any file takes its name; a file then takes its
// name by one rename, so a reader never sees half of it, and whatever did
// not land is removed on the way out.
#include <filesystem>

#include "base/strings.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "httpapi/handlers/fm/upload_kit.h"
#include "lib/http/multipart.h"
#include "backends/storage/guards.h"
#include "kit/tempfile/tempfile.h"
#include "content/writehook/writehook.h"

namespace tavmo::handlers::fm {

namespace {

constexpr int64_t kUploadMemory = 32 * 1024 * 1024;
constexpr std::string_view kUploadKeyFile = ".tavmo-e2e.json";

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
  std::unique_ptr<Landing> landing;     // or staged on the destination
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

}  // namespace

void Manager::vfUpload(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto boundary = http::MultipartBoundary(r.header.Get("Content-Type"));
  if (!boundary) {
    kit::WriteErrorText(w, 400, "bad multipart: " + boundary.error().message());
    return;
  }

  uploadForm form;  // its temporaries go on every way out
  std::optional<adapterDir> dir;
  storage::DriverPtr drv;
  bool resolved = false;
  // Steps 3, 4 and 11: the folder, the read-only test and the driver.
  auto resolve = [&](const std::string& target) -> bool {
    resolved = true;
    dir = resolveAdapterDir(w, r, target, "");
    if (!dir) return false;
    if (dir->storage.ReadOnly) {
      kit::WriteError(w, r, 403, "read_only");
      return false;
    }
    return true;
  };
  auto driver = [&]() -> bool {
    if (drv) return true;
    auto d = StorageResolver(dir->storage.ID);
    if (!d) {
      kit::WriteErrorText(w, 500, "no driver: " + d.error().message());
      return false;
    }
    if (!storage::As<storage::Writer>(*d)) {
      kit::WriteErrorText(w, 501, "driver does not support write");
      return false;
    }
    drv = *d;
    return true;
  };

  http::MultipartReader mr(r.Body(), *boundary);
  for (;;) {
    auto next = mr.NextPart();
    if (!next) {
      kit::WriteErrorText(w, 400, "bad multipart: " + next.error().message());
      return;
    }
    if (*next == nullptr) break;
    http::Part& p = **next;
    std::string field = p.FormName();
    std::string filename = p.FileName();
    if (filename.empty()) {
      auto v = uploadReadValue(p, form.memoryLeft);
      if (!v) {
        kit::WriteErrorText(w, 400, "bad multipart: " + v.error().message());
        return;
      }
      if (field == "path" && !resolved) {
        if (!resolve(*v) || !driver()) return;
        // Bodies will wait in this folder: the gate must let writes in.
        auto probe = kit::GateTarget(JoinRel(dir->folder, ".tavmo-upload.part"), syspath::VerbUpload);
        if (kit::Gate(w, r, ACL.get(), dir->storage.ID, {probe})) return;
      }
      form.values[field].push_back(std::move(*v));
      continue;
    }
    if (field != "file[]" && field != "file") {
      // Not an upload field: read past it.
      base::DiscardWriter sink;
      if (auto n = base::Copy(ctx, sink, p); !n) {
        kit::WriteErrorText(w, 400, "bad multipart: " + n.error().message());
        return;
      }
      continue;
    }
    uploadFile f;
    f.field = field;
    f.filename = filename;
    uploadTap tap(p);
    base::Status held;
    if (dir && drv && storage::As<storage::Mover>(drv)) {
      f.landing = std::make_unique<Landing>(drv, dir->folder);
      auto n = f.landing->Stage(ctx, tap, -1);
      if (!n) held = base::Fail(n.error());
    } else {
      held = uploadHold(tap, f, form.memoryLeft);
    }
    if (!held) {
      if (tap.failed) {
        kit::WriteErrorText(w, 400, "bad multipart: " + tap.failed->message());
      } else {
        base::DefaultLogger().Warn("upload failed", {{"storage", dir ? dir->storage.Name : std::string()},
                                                     {"path", dir ? dir->folder : std::string()},
                                                     {"name", filename},
                                                     {"size", tap.size},
                                                     {"reason", held.error()}});
        kit::WriteDriverErr(w, r, "write", held.error());
      }
      return;
    }
    f.head = std::move(tap.head);
    f.size = tap.size;
    form.files.push_back(std::move(f));
  }

  if (!resolved && (!resolve(form.value("path")) || !driver())) return;
  if (!dir) return;
  const model::Storage& st = dir->storage;
  const std::string folder = dir->folder;

  // Step 5: the file parts.
  std::vector<uploadFile*> files;
  for (auto& f : form.files)
    if (f.field == "file[]") files.push_back(&f);
  if (files.empty())
    for (auto& f : form.files)
      if (f.field == "file") files.push_back(&f);
  if (files.empty()) {
    kit::WriteErrorText(w, 400, "no files in upload");
    return;
  }

  // Step 6: the names.
  std::vector<std::string> partNames;
  for (auto* f : files) partNames.push_back(f->filename);
  auto names = kit::UploadNames(form.values["name[]"], partNames, [&](std::string_view name) {
    return drv->Stat(ctx, JoinRel(folder, name)).has_value();
  });
  if (!names) {
    if (!kit::WriteNameRefusal(w, r, names.error())) kit::WriteErrorText(w, 400, names.error().message());
    return;
  }

  // Step 7: the write gate, one name at a time.
  for (const auto& name : *names) {
    auto t = kit::GateTarget(JoinRel(folder, name), syspath::VerbUpload);
    if (name == kUploadKeyFile) t = t.RewritesKeyFile();
    if (kit::Gate(w, r, ACL.get(), st.ID, {t})) return;
  }

  // Step 8.
  const std::string expect(base::TrimSpace(form.value("expect")));
  if (!expect.empty() && files.size() > 1) {
    kit::WriteErrorText(w, 400, "expect needs exactly one file");
    return;
  }

  // Steps 9 and 10: sizes, before anything takes its name. Each file is
  // held to the per-file limit and the quota to the growth so far.
  int64_t growth = 0;
  for (auto* f : files) {
    growth += f->size;
    auto ok = checkQuota(ctx, f->size, f->size - growth);
    if (ok) continue;
    if (quota::IsFileTooLarge(ok.error())) {
      kit::WriteJSON(w, 413, nlohmann::ordered_json{{"code", "FILE_TOO_LARGE"},
                                               {"error", ok.error().message()},
                                               {"file", f->filename}});
    } else if (base::Is(ok.error(), quota::kErrExceeded)) {
      base::DefaultLogger().Info("upload refused: quota", {{"user", quota::OwnerFrom(ctx)}, {"size", growth}});
      kit::WriteError(w, r, 413, "quota_exceeded", {}, {"code", "QUOTA_EXCEEDED"});
    } else {
      kit::WriteErrorText(w, 500, ok.error().message());
    }
    return;
  }

  // Step 12: the folder's row; a failure only costs the catalogue step.
  auto parent = ensureDirChain(ctx, st.ID, folder);
  const bool convert = form.value("e2e_convert") == "1";

  for (size_t i = 0; i < files.size(); i++) {
    uploadFile& f = *files[i];
    const std::string& name = (*names)[i];
    const std::string path = JoinRel(folder, name);
    const std::string mime = SniffUploadMime(f.head, name);

    if (auto ok = storage::EnsureFileTarget(ctx, drv.get(), path); !ok) {
      kit::WriteErrorText(w, kit::MapDriverErr(&ok.error()), ok.error().message());
      return;
    }
    bool existed = drv->Stat(ctx, path).has_value();
    if (!require(w, r, st, path, existed ? "files.modify" : "files.create", "insufficient permission")) return;
    if (E2EWrites) {
      if (name == kUploadKeyFile && E2EWrites->RefuseKeyFile(w, r, st.ID, path, f.head)) return;
      if (E2EWrites->RefuseWrite(w, r, st.ID, path)) return;
    }
    if (!kit::UploadExpectHolds(ctx, Store.get(), StorageResolver, st.ID, path, expect)) {
      kit::WritePreconditionFailed(w);
      return;
    }
    base::Context wctx = E2EWrites ? E2EWrites->ConversionContext(ctx, convert, f.head) : ctx;
    if (auto ok = GuardOverwrite(wctx, st.ID, path); !ok) {
      base::DefaultLogger().Warn("upload refused: snapshot",
                                 {{"storage", st.Name}, {"path", path}, {"err", ok.error()}});
      kit::WriteJSON(w, 503, nlohmann::ordered_json{
                            {"code", "SNAPSHOT_FAILED"},
                            {"error", "could not preserve the existing file: " + ok.error().message()}});
      return;
    }

    // The write: the staged body takes its name; "none" must find it free.
    auto started = std::chrono::steady_clock::now();
    const bool replace = expect != "none";
    base::Status wrote;
    if (f.landing) {
      wrote = f.landing->Land(wctx, path, replace);
    } else {
      auto body = uploadOpenHeld(f);
      if (!body) {
        kit::WriteErrorText(w, 500, "open part: " + body.error().message());
        return;
      }
      Landing landing(drv, folder);
      if (landing.Staged()) {
        auto n = landing.Stage(wctx, **body, f.size);
        wrote = n ? landing.Land(wctx, path, replace) : base::Status(base::Fail(n.error()));
      } else {
        wrote = landing.WriteDirect(wctx, path, **body, f.size);
      }
    }
    if (!wrote) {
      if (!replace && base::Is(wrote.error(), storage::ErrExist)) {
        kit::WritePreconditionFailed(w);
        return;
      }
      base::DefaultLogger().Warn("upload failed", {{"storage", st.Name},
                                                   {"path", path},
                                                   {"name", name},
                                                   {"size", f.size},
                                                   {"reason", wrote.error()}});
      kit::WriteDriverErr(w, r, "write", wrote.error());
      return;
    }
    if (Throughput) Throughput("write", f.size, std::chrono::steady_clock::now() - started);

    // Catalogue and events.
    auto landed = storage::Landed(ctx, drv.get(), path, f.size);
    if (!parent) {
      model::Node unsaved = writtenFileRow(st.ID, std::nullopt, name, path, mime, landed, true);
      writehook::Default().OnFileWritten(ctx, st.ID, &unsaved, "manager", writehook::Created);
      continue;
    }
    auto row = recordWrittenFile(ctx, st.ID, *parent, name, path, mime, landed, true);
    if (!row) {
      base::DefaultLogger().Warn("manager: upload db create",
                                 {{"path", kit::NormalizeDBPath(path)}, {"err", row.error()}});
      continue;
    }
    if (row->current) {
      writehook::Default().OnFileWritten(ctx, st.ID, &row->row, "manager",
                                         row->replaced ? writehook::Replaced : writehook::Created);
    }
  }

  EmitChange(st.ID, kit::NormalizeDBPath(folder), "upload");
  writeListing(w, r, *dir, folder);
}

}  // namespace tavmo::handlers::fm
