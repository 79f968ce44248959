// Uploads: one streamed multipart request below the staged threshold, a
// resumable staged upload from it, and the tree upload on top. Neither way
// holds a file in memory: the form is produced as the request reads it,
// and a chunk is read from the file at its offset when it is sent (and
// again when it is sent again).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/errno.h"
#include "base/strings.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/client.h"
#include "cmd/cliclient/privatedir_impl.h"
#include "cmd/cliclient/progress.h"
#include "cmd/cliclient/request_impl.h"
#include "cmd/cliclient/upload_impl.h"
#include "kit/regfile/regfile.h"
#include "kit/tempfile/tempfile.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"

namespace tavmo::cliclient {

namespace fs = std::filesystem;

namespace {

inline const base::ValueKey<bool> conversionKey{"cliclient.conversion"};

constexpr int64_t kDefaultStagedThreshold = int64_t{8} << 20;

// A section of an open file read at its offset, paced by the limiter when
// there is one; a file that ends before the section does is an error.
// Its position in the file (of total bytes) goes to the context's
// progress function.
class fileSection final : public base::Reader {
 public:
  fileSection(std::shared_ptr<base::File> f, int64_t off, int64_t len, int64_t total,
              std::shared_ptr<RateLimiter> pace, base::Context ctx)
      : f_(std::move(f)),
        off_(off),
        left_(len),
        total_(total),
        pace_(std::move(pace)),
        ctx_(std::move(ctx)),
        progress_(ByteProgressOf(ctx_)) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0 || n == 0) return size_t{0};
    size_t want = n;
    if (left_ > 0) want = std::min<size_t>(want, static_cast<size_t>(left_));
    if (pace_) want = std::min(want, pacedReader::kStep);
    size_t got = TRY(f_->ReadAt(buf, want, off_));
    if (got == 0) {
      if (left_ > 0) return base::Fail(base::Errorf("read {}: the file ended while it was sent", f_->name()));
      return size_t{0};
    }
    off_ += static_cast<int64_t>(got);
    if (left_ > 0) left_ -= static_cast<int64_t>(got);
    if (pace_) TRY(pace_->WaitN(ctx_, static_cast<int64_t>(got)));
    if (progress_ != nullptr) (*progress_)(f_->name(), off_, total_);
    return got;
  }

 private:
  std::shared_ptr<base::File> f_;
  int64_t off_;
  int64_t left_;  // -1: to the end of the file
  int64_t total_;
  std::shared_ptr<RateLimiter> pace_;
  base::Context ctx_;
  const ByteProgress* progress_;  // lives as long as ctx_
};

// A multipart form read as it is produced: the fields, the file part's
// header, the file's bytes and the closing boundary.
class multipartBody final : public base::Reader {
 public:
  multipartBody(std::string head, std::shared_ptr<base::Reader> file, std::string tail)
      : head_(std::move(head)), file_(std::move(file)), tail_(std::move(tail)) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      if (stage_ == 0) {
        if (size_t k = copyOut(head_, buf, n)) return k;
        stage_ = 1;
      }
      if (stage_ == 1) {
        size_t k = TRY(file_->Read(buf, n));
        if (k > 0) return k;
        stage_ = 2;
        pos_ = 0;
      }
      if (stage_ == 2) {
        if (size_t k = copyOut(tail_, buf, n)) return k;
        stage_ = 3;
      }
      return size_t{0};
    }
  }

 private:
  size_t copyOut(const std::string& s, char* buf, size_t n) {
    size_t k = std::min(n, s.size() - pos_);
    std::copy_n(s.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  std::string head_;
  std::shared_ptr<base::Reader> file_;
  std::string tail_;
  int stage_ = 0;
  size_t pos_ = 0;
};

// A quoted header parameter: backslashes and quotes escaped, line breaks
// percent-encoded (they would end the header).
std::string formQuote(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\\' || ch == '"') {
      out += '\\';
      out += ch;
    } else if (ch == '\r') {
      out += "%0D";
    } else if (ch == '\n') {
      out += "%0A";
    } else {
      out += ch;
    }
  }
  return out;
}

struct formParts {
  std::string boundary, head, tail;
};

base::Result<formParts> formFor(const base::Context& ctx, const RemotePath& folder, std::string_view name,
                                std::string_view expect) {
  formParts f;
  f.boundary = base::HexEncode(TRY(crypto::RandomBytes(15)));
  auto field = [&](std::string_view key, std::string_view value) {
    f.head += "--" + f.boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(key) + "\"\r\n\r\n" +
              std::string(value) + "\r\n";
  };
  field("path", folder.String());
  if (!expect.empty()) field("expect", expect);
  if (isConversion(ctx)) field("e2e_convert", "1");
  f.head += "--" + f.boundary + "\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" + formQuote(name) +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  f.tail = "\r\n--" + f.boundary + "--\r\n";
  return f;
}

// POSTs the form around the reader make() gives; replayable when make can
// give it again (a redirect then sends the form anew).
base::Result<std::string> postForm(const Client& c, const base::Context& ctx, const RemotePath& folder,
                                   std::string_view name, std::string_view expect,
                                   std::function<base::Result<std::shared_ptr<base::Reader>>()> make, bool replayable) {
  formParts form = TRY(formFor(ctx, folder, name, expect));
  base::Values q;
  q.Set("action", "upload");
  Request r = TRY(newRequest(c, ctx, "POST", kManagerRoute, &q));
  r.req.headers.Set("Content-Type", "multipart/form-data; boundary=" + form.boundary);
  r.req.content_length = -1;  // streamed: sent chunked
  r.req.body = std::make_shared<multipartBody>(form.head, TRY(make()), form.tail);
  if (replayable) {
    r.req.get_body = [form, make]() -> base::Result<std::shared_ptr<base::Reader>> {
      return std::shared_ptr<base::Reader>(std::make_shared<multipartBody>(form.head, TRY(make()), form.tail));
    };
  }
  return doJSON(c, std::move(r));
}

base::Result<std::shared_ptr<base::File>> openRegular(const std::string& local) {
  auto f = TRY(regfile::OpenFile(local, O_RDONLY));
  return std::shared_ptr<base::File>(std::move(f));
}

struct localFacts {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool dir = false;
};

base::Result<localFacts> statLocal(const std::string& local) {
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat", local, errno));
  return localFacts{static_cast<int64_t>(st.st_size),
                    static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, S_ISDIR(st.st_mode)};
}

// ---- the staged upload's exchanges ----

base::Result<statusResponse> getStatus(const Client& c, const base::Context& ctx, const std::string& id) {
  Request r = TRY(newRequest(c, ctx, "GET", "/api/files/upload/" + base::PathEscape(id)));
  std::string body = TRY(doJSON(c, std::move(r)));
  auto st = decodeStatus(body);
  if (!st) return base::Fail(base::Wrap(st.error(), "parse upload status"));
  return st;
}

base::Result<int64_t> putChunk(const Client& c, const base::Context& ctx, const std::string& id,
                               const std::shared_ptr<base::File>& file, int64_t offset, int64_t length,
                               int64_t total) {
  Request r = TRY(newRequest(c, ctx, "PUT", "/api/files/upload/" + base::PathEscape(id)));
  r.req.headers.Set("Content-Type", "application/octet-stream");
  r.req.headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + length - 1, total));
  r.req.content_length = length;
  auto pace = c.UpLimit;
  base::Context body_ctx = ctx;
  r.req.body = std::make_shared<fileSection>(file, offset, length, total, pace, body_ctx);
  r.req.get_body = [file, offset, length, total, pace, body_ctx]() -> base::Result<std::shared_ptr<base::Reader>> {
    return std::shared_ptr<base::Reader>(std::make_shared<fileSection>(file, offset, length, total, pace, body_ctx));
  };
  std::string body = TRY(doJSON(c, std::move(r)));
  auto st = decodeStatus(body);
  if (!st) return base::Fail(base::Wrap(st.error(), "parse chunk response"));
  return st->offset;
}

// A refusal that another attempt would only repeat.
bool finalRefusal(const base::Error& err) {
  const APIError* api = AsAPIError(err);
  if (api == nullptr) return false;
  return (api->Status >= 401 && api->Status <= 407) || (api->Status >= 410 && api->Status <= 499);
}

base::Result<int64_t> putChunkWithRetry(const Client& c, const base::Context& ctx, const std::string& id,
                                        const std::shared_ptr<base::File>& file, int64_t offset, int64_t length,
                                        int64_t total) {
  int64_t start = offset, len = length;
  std::optional<base::Error> last;
  for (int attempt = 1; attempt <= kChunkAttempts; ++attempt) {
    if (attempt > 1) {
      if (ctx.WaitFor(base::milliseconds(300) * (attempt - 1))) return base::Fail(ctx.Err().error());
      // A chunk that failed on the wire may have arrived all the same.
      if (auto st = getStatus(c, ctx, id)) {
        if (st->offset >= start + len) return st->offset;
        if (st->offset != start) {
          start = st->offset;
          len = std::min(len, total - start);
          if (len <= 0) return st->offset;
        }
      }
    }
    auto sent = putChunk(c, ctx, id, file, start, len, total);
    if (sent) return sent;
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    if (finalRefusal(sent.error())) return base::Fail(sent.error());
    last = sent.error();
  }
  return base::Fail(
      base::Wrapf(*last, "chunk at offset {} failed after {} attempts", start, kChunkAttempts));
}

struct resumed {
  std::string id;
  int64_t chunk = 0;
  int64_t offset = 0;
  resumeRecord record;
};

base::Result<resumed> resumeOrBegin(const Client& c, const base::Context& ctx, const std::string& key,
                                    const RemotePath& folder, const RemotePath& target, std::string_view name,
                                    const std::string& local, int64_t size, int64_t mtime_ns,
                                    const std::string& hash) {
  if (auto rec = loadResume(c, key, size, mtime_ns)) {
    auto st = getStatus(c, ctx, rec->id);
    if (st && st->total_size == size && (st->state.empty() || st->state == "staging")) {
      resumed r;
      r.id = rec->id;
      r.chunk = st->chunk_size > 0 ? st->chunk_size : rec->chunk_size;
      r.offset = st->offset;
      r.record = std::move(*rec);
      r.record.chunk_size = r.chunk;
      r.record.offset = r.offset;
      if (r.chunk > 0) return r;
    }
    clearResume(c, key);
  }
  nlohmann::ordered_json body{{"path", folder.String()}, {"name", name}, {"size", size},
                              {"hash", hash},            {"chunk_size", c.ChunkSize}};
  auto answer = postJSON(c, ctx, "/api/files/upload/begin", body);
  if (!answer) {
    const APIError* api = AsAPIError(answer.error());
    if (api != nullptr && (api->Status == 404 || api->Status == 501)) return base::Fail(ErrStagedUnsupported);
    return base::Fail(answer.error());
  }
  auto begun = decodeBegin(*answer);
  if (!begun) return base::Fail(base::Wrap(begun.error(), "parse begin response"));
  if (begun->id.empty() || begun->chunk_size <= 0) return base::Fail("begin response carried no upload id");
  resumed r;
  r.id = begun->id;
  r.chunk = begun->chunk_size;
  r.offset = begun->offset;
  r.record = {begun->id,   c.BaseURL, target.String(), local, size, mtime_ns, begun->chunk_size,
              begun->offset, hash,     base::Now()};
  saveResume(c, key, r.record);
  return r;
}

// Polls the operation that moves the staged content onto the storage.
base::Status waitForTransfer(const Client& c, const base::Context& ctx, const std::string& upload_id, int64_t op_id) {
  base::Duration delay = base::milliseconds(100);
  auto notStored = [&](std::string_view why) {
    return base::Fail(base::Errorf("upload {} staged but not stored: {} (commit can be retried without re-uploading)",
                                   upload_id, why));
  };
  for (;;) {
    auto req = newRequest(c, ctx, "GET", "/api/files/ops/" + std::to_string(op_id));
    if (!req) return base::Fail(req.error());
    auto body = doJSON(c, std::move(*req));
    if (body) {
      if (auto op = decodeOpStatus(*body)) {
        if (op->status == "ok") return base::Ok();
        if (op->status == "failed" || op->status == "partial" || op->status == "cancelled") {
          return notStored(op->error.empty() ? "transfer failed" : op->error);
        }
      }
    } else if (const APIError* api = AsAPIError(body.error());
               api != nullptr && (api->Status == 401 || api->Status == 403 || api->Status == 404)) {
      // An operation the server does not show this caller never ends.
      return notStored(body.error().message());
    }
    if (ctx.WaitFor(delay)) return base::Fail(ctx.Err().error());
    if (delay < base::seconds(2)) delay *= 2;
  }
}

// The remote folder a local folder's tree lands in.
base::Result<RemotePath> treeDestRoot(const Client& c, const base::Context& ctx, const RemotePath& remote,
                                      std::string_view remote_text, const std::string& local) {
  if (!remote.IsRoot() && !remote_text.ends_with('/') && !remoteIsDir(c, ctx, remote.Adapter, remote.Rel)) {
    return remote;
  }
  std::error_code ec;
  std::string abs = fs::absolute(local, ec).lexically_normal().string();
  if (ec) abs = local;
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  std::string last = base::PathBase(abs);
  if (last == "." || last == "/" || last.empty()) {
    return base::Fail(
        base::Errorf("cannot derive a folder name from {} - give a full remote target instead", local));
  }
  return remote.Join(last);
}

}  // namespace

base::Context WithConversion(const base::Context& ctx) { return base::WithValue(ctx, conversionKey, true); }

bool isConversion(const base::Context& ctx) {
  const bool* v = base::Value(ctx, conversionKey);
  return v != nullptr && *v;
}

// ---- resume records ----

std::string resumeKey(std::string_view base_url, std::string_view target, std::string_view local) {
  std::string line = std::string(base_url) + "\n" + std::string(target) + "\n" + std::string(local);
  return crypto::Sha256Hex(line).substr(0, 32);
}

std::string resumePath(const std::string& dir, const std::string& key) { return (fs::path(dir) / (key + ".json")).string(); }

std::optional<resumeRecord> loadResume(const Client& c, const std::string& key, int64_t size, int64_t mtime_ns) {
  if (c.ResumeDir.empty()) return std::nullopt;
  std::string path = resumePath(c.ResumeDir, key);
  auto text = base::ReadFile(path);
  if (!text) {
    const base::Errno* e = base::As<base::Errno>(text.error());
    if (e == nullptr || e->Code != ENOENT) clearResume(c, key);
    return std::nullopt;
  }
  auto rec = decodeResume(*text);
  if (!rec || rec->id.empty() || rec->size != size || rec->mtime_ns != mtime_ns) {
    clearResume(c, key);
    return std::nullopt;
  }
  return std::move(*rec);
}

void saveResume(const Client& c, const std::string& key, resumeRecord r) {
  if (c.ResumeDir.empty()) return;
  r.updated_at = base::Now();
  std::string text = encodeResume(r);
  fs::path dir(c.ResumeDir);
  if (!makePrivateDirs(dir)) return;
  auto tmp = tempfile::Create(dir, ".resume-", ".tmp", 0600);
  if (!tmp) return;
  tempfile::Remover cleanup(tmp->Path);
  if (!tmp->File->Write(text) || !tmp->File->Sync() || !tmp->File->Close()) return;
  if (::chmod(tmp->Path.c_str(), 0600) != 0) return;
  if (::rename(tmp->Path.c_str(), resumePath(c.ResumeDir, key).c_str()) != 0) return;
  cleanup.Keep();
}

void clearResume(const Client& c, const std::string& key) {
  if (c.ResumeDir.empty()) return;
  (void)::unlink(resumePath(c.ResumeDir, key).c_str());
}

// ---- the two ways ----

base::Error preconditionErr(const base::Error& err) {
  const APIError* api = AsAPIError(err);
  if (api == nullptr || api->Status != 412) return err;
  return Rephrase(err, std::string(ErrChanged.message()) + " (" + err.message() + ")").AlsoIs(ErrChanged);
}

base::Result<std::string> uploadReader(const Client& c, const base::Context& ctx, const RemotePath& folder,
                                       std::string_view name, std::shared_ptr<base::Reader> body,
                                       std::string_view expect) {
  std::shared_ptr<RateLimiter> pace = c.UpLimit;
  auto once = std::make_shared<std::shared_ptr<base::Reader>>(std::move(body));
  return postForm(
      c, ctx, folder, name, expect,
      [once, pace, ctx]() -> base::Result<std::shared_ptr<base::Reader>> {
        if (!*once) return base::Fail("cliclient: the upload's stream cannot be read again");
        std::shared_ptr<base::Reader> raw = std::move(*once);
        if (!pace) return raw;
        // The pacing reader reads from raw, which it keeps alive.
        struct owned final : base::Reader {
          std::shared_ptr<base::Reader> src;
          pacedReader paced;
          owned(std::shared_ptr<base::Reader> s, base::Context cx, RateLimiter* l)
              : src(std::move(s)), paced(std::move(cx), *src, l) {}
          base::Result<size_t> Read(char* buf, size_t n) override { return paced.Read(buf, n); }
        };
        return std::shared_ptr<base::Reader>(std::make_shared<owned>(std::move(raw), ctx, pace.get()));
      },
      false);
}

base::Result<std::string> uploadMultipart(const Client& c, const base::Context& ctx, const RemotePath& folder,
                                          std::string_view name, const std::string& local, std::string_view expect) {
  std::shared_ptr<base::File> file = TRY(openRegular(local));
  struct stat st {};
  const int64_t total = ::fstat(file->fd(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  std::shared_ptr<RateLimiter> pace = c.UpLimit;
  return postForm(
      c, ctx, folder, name, expect,
      [file, total, pace, ctx]() -> base::Result<std::shared_ptr<base::Reader>> {
        return std::shared_ptr<base::Reader>(std::make_shared<fileSection>(file, 0, -1, total, pace, ctx));
      },
      true);
}

base::Result<std::string> uploadStaged(const Client& c, const base::Context& ctx, const RemotePath& folder,
                                       std::string_view name, const std::string& local, int64_t size,
                                       int64_t mtime_ns, std::string_view expect) {
  std::shared_ptr<base::File> file = TRY(openRegular(local));
  RemotePath target = folder.Join(name);
  std::error_code ec;
  std::string abs = fs::absolute(local, ec).string();
  if (ec) abs = local;
  const std::string key = resumeKey(c.BaseURL, target.String(), abs);

  // The whole file's digest, which the server checks at the commit.
  crypto::Hasher h = crypto::Hasher::Sha256();
  std::vector<char> buf(1 << 20);
  for (int64_t off = 0;;) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    size_t n = TRY(file->ReadAt(buf.data(), buf.size(), off));
    if (n == 0) break;
    TRY(h.Write(std::string_view(buf.data(), n)));
    off += static_cast<int64_t>(n);
  }
  const std::string hash = "sha256:" + base::HexEncode(h.Sum());

  resumed up = TRY(resumeOrBegin(c, ctx, key, folder, target, name, local, size, mtime_ns, hash));
  int64_t offset = up.offset;
  if (const ByteProgress* progress = ByteProgressOf(ctx)) (*progress)(file->name(), offset, size);
  while (offset < size) {
    int64_t len = std::min(up.chunk, size - offset);
    int64_t next = TRY(putChunkWithRetry(c, ctx, up.id, file, offset, len, size));
    if (next <= offset) return base::Fail(base::Errorf("upload {} stalled at offset {}", up.id, offset));
    offset = next;
    up.record.offset = offset;
    saveResume(c, key, up.record);
  }

  base::Values q;
  if (!expect.empty()) q.Set("expect", expect);
  if (isConversion(ctx)) q.Set("e2e_convert", "1");
  Request commit = TRY(newRequest(c, ctx, "POST", "/api/files/upload/" + base::PathEscape(up.id) + "/commit", &q));
  std::string answer = TRY(doJSON(c, std::move(commit)));
  if (auto done = decodeCommit(answer); done && done->op_id > 0) {
    TRY(waitForTransfer(c, ctx, up.id, done->op_id));
  }
  clearResume(c, key);
  return answer;
}

base::Result<std::string> uploadFile(const Client& c, const base::Context& ctx, const RemotePath& folder,
                                     std::string_view name, const std::string& local, std::string_view expect) {
  localFacts facts = TRY(statLocal(local));
  const int64_t threshold = c.StagedThreshold == 0 ? kDefaultStagedThreshold : c.StagedThreshold;
  if (c.StagedThreshold >= 0 && facts.size >= threshold) {
    auto staged = uploadStaged(c, ctx, folder, name, local, facts.size, facts.mtime_ns, expect);
    if (staged) return staged;
    if (!base::Is(staged.error(), ErrStagedUnsupported)) return base::Fail(preconditionErr(staged.error()));
  }
  auto sent = uploadMultipart(c, ctx, folder, name, local, expect);
  if (!sent) return base::Fail(preconditionErr(sent.error()));
  return sent;
}

// ---- the calls ----

base::Result<std::pair<RemotePath, std::string>> Client::Upload(const base::Context& ctx, std::string_view local,
                                                                std::string_view remote) const {
  RemotePath dst = TRY(ParseRemotePath(remote));
  std::string path(local);
  localFacts facts = TRY(statLocal(path));
  if (facts.dir) {
    return base::Fail(base::Errorf(
        "{} is a directory - upload takes a single file (pass -r/--recursive to upload the folder)", path));
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string name = base::PathBase(trimmed);
  RemotePath folder = dst;
  if (!dst.IsRoot() && !remote.ends_with('/') && !remoteIsDir(*this, ctx, dst.Adapter, dst.Rel)) {
    folder = dst.Dir();
    name = dst.Base();
  }
  std::string answer = TRY(uploadFile(*this, ctx, folder, name, path, ""));
  return std::pair<RemotePath, std::string>(folder.Join(name), std::move(answer));
}

base::Result<std::string> Client::UploadTo(const base::Context& ctx, const std::string& local, const RemotePath& folder,
                                           std::string_view name, std::string_view expect) const {
  return uploadFile(*this, ctx, folder, name, local, expect);
}

base::Status Client::UploadTree(const base::Context& ctx, const std::string& local, std::string_view remote,
                                const TreeProgress& progress, TreeReport* report) const {
  TreeReport scratch;
  TreeReport& rep = report != nullptr ? *report : scratch;
  auto tell = [&](std::string_view kind, const std::string& path, const RemotePath& to, const base::Status& st) {
    if (progress) progress(kind, path, to, st);
  };
  auto failed = [&](const std::string& path, const RemotePath& to, const base::Error& err) {
    rep.Errors.push_back({path, err});
    tell("error", path, to, base::Fail(err));
  };
  RemotePath dst = TRY(ParseRemotePath(remote));
  struct stat root {};
  if (::lstat(local.c_str(), &root) != 0) return base::Fail(base::ErrnoError("lstat", local, errno));
  if (!S_ISDIR(root.st_mode)) {
    auto up = Upload(ctx, local, remote);
    if (up) {
      rep.Files++;
      tell("file", local, up->first, base::Ok());
    } else {
      failed(local, RemotePath{}, up.error());
    }
    return base::Ok();
  }
  RemotePath top = TRY(treeDestRoot(*this, ctx, dst, remote, local));

  // Lexical order, the folder before what it holds; links are never followed.
  std::function<base::Status(const std::string&, const std::string&, bool)> walk =
      [&](const std::string& path, const std::string& rel, bool is_dir) -> base::Status {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    RemotePath to = rel.empty() ? top : top.Join(rel);
    if (rel == ".." || rel.starts_with("../")) {
      failed(path, to, base::Errorf("{} is outside the upload root", path));
      return base::Ok();
    }
    if (!is_dir) {
      auto up = uploadFile(*this, ctx, to.Dir(), to.Base(), path, "");
      if (up) {
        rep.Files++;
        tell("file", path, to, base::Ok());
      } else {
        failed(path, to, up.error());
      }
      return base::Ok();
    }
    if (!to.IsRoot() && !remoteIsDir(*this, ctx, to.Adapter, to.Rel)) {
      if (auto made = Mkdir(ctx, to.String()); !made) {
        failed(path, to, made.error());
        return base::Ok();  // nothing below it can land
      }
    }
    rep.Dirs++;
    tell("dir", path, to, base::Ok());
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) {
      failed(path, to, base::ErrnoError("read folder", path, ec.value()));
      return base::Ok();
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      std::string child = (fs::path(path) / n).string();
      std::string child_rel = rel.empty() ? n : rel + "/" + n;
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) {
        failed(child, RemotePath{}, base::ErrnoError("lstat", child, errno));
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        rep.Symlinks.push_back(child);
        tell("symlink", child, RemotePath{}, base::Ok());
        continue;
      }
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        rep.Special.push_back(child);
        tell("special", child, RemotePath{}, base::Ok());
        continue;
      }
      TRY(walk(child, child_rel, S_ISDIR(st.st_mode)));
    }
    return base::Ok();
  };
  return walk(local, "", true);
}

}  // namespace tavmo::cliclient
