#include "backends/storage/drivers/s3/s3.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "backends/storage/drivers/s3/client.h"
#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "kit/diskfree/diskfree.h"
#include "kit/tempfile/tempfile.h"
#include "lib/crypto/random.h"
#include "lib/http/date.h"
#include "lib/xml/xml.h"

namespace tavmo::storage::s3 {

namespace {

constexpr int64_t kPartSize = int64_t{8} << 20;
constexpr int64_t kMaxParts = 10000;
constexpr int64_t kMaxPut = int64_t{5} << 30;  // the largest object one PutObject may make
constexpr int64_t kSpoolReserve = int64_t{64} << 20;
constexpr auto kUploadValidity = std::chrono::minutes(15);
constexpr std::string_view kMarker = ".empty";
constexpr std::string_view kXMLNS = "http://s3.amazonaws.com/doc/2006-03-01/";

std::mutex folderMu;
std::filesystem::path spoolFolder;

std::filesystem::path spoolDir() {
  std::lock_guard lock(folderMu);
  return spoolFolder.empty() ? std::filesystem::temp_directory_path() : spoolFolder;
}

std::string textOf(const Config& config, const char* key) {
  if (!config.is_object()) return "";
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<bool> boolOf(const Config& config, const char* key) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find(key);
  if (it == config.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::string unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return std::string(s.substr(1, s.size() - 2));
  return std::string(s);
}

std::string lastSegment(std::string_view key) {
  size_t slash = key.find_last_of('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

int64_t number(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

bool notFound(const base::Error& err) {
  if (const auto* a = base::As<apiError>(err)) {
    if (a->Status == 404 || a->Code == "NotFound" || a->Code == "NoSuchKey") return true;
  }
  const std::string& t = err.message();
  return base::Contains(t, "StatusCode: 404") || base::Contains(t, "NotFound") || base::Contains(t, "NoSuchKey");
}

bool unsatisfiable(const base::Error& err) {
  if (const auto* a = base::As<apiError>(err); a && a->Code == "InvalidRange") return true;
  const std::string& t = err.message();
  return base::Contains(t, "StatusCode: 416") || base::Contains(t, "InvalidRange");
}

// A key segment no catalogue path may hold.
bool badSegments(std::string_view rel, bool folderObject) {
  if (folderObject && !rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  for (const auto& seg : base::Split(rel, "/")) {
    if (seg.empty() || seg == "." || seg == "..") return true;
  }
  return false;
}

// Keys skipped in one listing, reported in one log line.
struct skipped {
  int64_t count = 0;
  std::string first;
  void add(std::string_view key) {
    if (count++ == 0) first = std::string(key);
  }
  ~skipped() {
    if (count == 0) return;
    base::DefaultLogger().Warn("s3: skipped keys that name no valid path (an empty, \".\" or \"..\" segment)",
                               {{"count", count}, {"key", first}});
  }
};

std::string bucketKeyHeader(std::string_view bucket, std::string_view key) {
  std::string out(bucket);
  out += '/';
  bool first = true;
  for (const auto& seg : base::Split(key, "/")) {
    if (!first) out += '/';
    first = false;
    out += base::PathEscape(seg);
  }
  return out;
}

// Bytes of a buffer, seekable (a part body).
class bytesReader final : public base::ReadSeeker {
 public:
  explicit bytesReader(std::string_view b) : b_(b) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, b_.size() - off_);
    std::memcpy(buf, b_.data() + off_, k);
    off_ += k;
    return k;
  }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override {
    auto to = base::SeekTarget(offset, whence, static_cast<int64_t>(off_), static_cast<int64_t>(b_.size()));
    if (!to || *to > static_cast<int64_t>(b_.size())) return base::Fail("s3: seek out of range");
    off_ = static_cast<size_t>(*to);
    return *to;
  }

 private:
  std::string_view b_;
  size_t off_ = 0;
};

// A file that fails past a byte limit (the free space a spool may take).
class cappedWriter final : public base::Writer {
 public:
  cappedWriter(base::File& f, int64_t cap, std::string dir) : f_(f), cap_(cap), dir_(std::move(dir)) {}
  base::Status Write(std::string_view data) override {
    n_ += static_cast<int64_t>(data.size());
    if (n_ > cap_) return base::Fail(base::Errorf("not enough free space in {} for the spool", dir_));
    return f_.Write(data);
  }

 private:
  base::File& f_;
  int64_t cap_;
  int64_t n_ = 0;
  std::string dir_;
};

// A body copied into a temporary file under the spool folder: made
// exclusively with mode 0600 after a free-space check, removed with it.
struct spool {
  std::unique_ptr<base::File> file;
  std::unique_ptr<tempfile::Remover> remover;
  int64_t length = 0;
  ~spool() {
    if (file) (void)file->Close();
  }
};

base::Result<std::unique_ptr<spool>> spoolBody(const base::Context& ctx, base::Reader& r, int64_t declared,
                                               std::string_view prefix) {
  std::filesystem::path dir = spoolDir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto freeBytes = diskfree::Free(dir.string());
  if (!freeBytes) return base::Fail(freeBytes.error());
  int64_t room = static_cast<int64_t>(std::min<uint64_t>(*freeBytes, INT64_MAX)) - kSpoolReserve;
  if (room < std::max<int64_t>(declared, 0)) {
    // The error reaches callers; the disk's figures and folder stay in the log.
    base::DefaultLogger().Warn("s3: not enough free space to spool a body",
                               {{"dir", dir.string()},
                                {"free", static_cast<int64_t>(std::min<uint64_t>(*freeBytes, INT64_MAX))},
                                {"need", std::max<int64_t>(declared, 0) + kSpoolReserve}});
    return base::Fail(base::Error("s3: not enough free space on the server to spool the body"));
  }
  auto s = std::make_unique<spool>();
  for (int attempt = 0;; ++attempt) {
    auto rnd = TRY(crypto::RandomBytes(8));
    std::filesystem::path p = dir / (std::string(prefix) + base::HexEncode(rnd));
    auto f = base::File::Open(p, base::File::kRead | base::File::kWrite | base::File::kCreate | base::File::kExclusive,
                              0600);
    if (f) {
      s->file = std::move(*f);
      s->remover = std::make_unique<tempfile::Remover>(p);
      break;
    }
    if (attempt >= 8 || !std::filesystem::exists(p)) return base::Fail(f.error());
  }
  cappedWriter w(*s->file, room, dir.string());
  s->length = TRY(base::Copy(ctx, w, r));
  return s;
}

}  // namespace

// An upload body that can be started again: every byte read is kept.
class rewindable final : public base::ReadSeeker {
 public:
  rewindable(base::Reader& r, int64_t size) : r_(r) { buf_.reserve(static_cast<size_t>(std::max<int64_t>(size, 0))); }
  base::Result<size_t> Read(char* out, size_t n) override {
    if (off_ < buf_.size()) {
      size_t k = std::min(n, buf_.size() - off_);
      std::memcpy(out, buf_.data() + off_, k);
      off_ += k;
      return k;
    }
    auto got = TRY(r_.Read(out, n));
    buf_.append(out, got);
    off_ += got;
    return got;
  }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override {
    if (offset == 0 && whence == base::Whence::kCurrent) return static_cast<int64_t>(off_);
    if (offset == 0 && whence == base::Whence::kStart) {
      off_ = 0;
      return 0;
    }
    return base::Fail(base::Errorf("s3: rewindable: only a rewind to the start is supported (offset={} whence={})",
                                   offset, static_cast<int>(whence)));
  }

 private:
  base::Reader& r_;
  std::string buf_;
  size_t off_ = 0;
};

// ---- descriptor and registration ----

storage::Descriptor S3Descriptor() {
  storage::Descriptor d;
  d.Driver = "s3";
  d.Label = "S3 / Hetzner / MinIO";
  d.I18nKey = "storages.driver.s3";
  auto field = [](std::string key, std::string_view type, std::string label, std::string_view name) {
    storage::Field f = NewField(std::move(key), type, std::move(label), name, "");
    f.HelpI18nKey.clear();
    return f;
  };
  auto help = [](storage::Field& f, std::string text, std::string key) {
    f.Help = std::move(text);
    f.HelpI18nKey = std::move(key);
  };
  storage::Field bucket = field("bucket", FieldString, "Bucket", "bucket");
  bucket.Required = true;
  bucket.Placeholder = "my-bucket";
  storage::Field prefix = field("prefix", FieldString, "Prefix", "prefix");
  prefix.Required = prefix.Root = prefix.Monospace = true;
  prefix.Placeholder = "vesmora";
  help(prefix, "Sub-folder inside the bucket. Required: tavmo never takes ownership of the bucket root.",
       "storages.fieldHelp.prefix");
  storage::Field region = field("region", FieldString, "Region", "region");
  region.Placeholder = "eu-central";
  help(region, "Defaults to \"auto\" when left empty.", "storages.fieldHelp.region");
  storage::Field endpoint = field("endpoint", FieldString, "Endpoint", "endpoint");
  endpoint.Monospace = true;
  endpoint.Placeholder = "https://fsn1.your-objectstorage.com";
  help(endpoint, "Leave empty for AWS S3. Any S3-compatible store needs its endpoint.", "storages.fieldHelp.endpoint");
  storage::Field access = field("access_key", FieldPassword, "Access key", "accessKey");
  access.Secret = access.Monospace = true;
  storage::Field secret = field("secret_key", FieldPassword, "Secret key", "secretKey");
  secret.Secret = secret.Monospace = true;
  storage::Field path = field("path_style", FieldBool, "Use path-style URLs (Hetzner, MinIO)", "pathStyle");
  path.Default = true;
  help(path, "On for every non-AWS store. Init turns it on by itself when an endpoint is set and this was never touched.",
       "storages.fieldHelp.pathStyle");
  storage::Field presign = field("disable_presign", FieldBool, "Stream transfers through tavmo", "disablePresign");
  presign.Advanced = true;
  presign.Default = true;
  help(presign,
       "On by default: uploads and the downloads behind share links stream through tavmo, so the bucket endpoint never "
       "has to be reachable from a browser. Turn off only when it is (AWS, a public MinIO) and you want the browser to "
       "talk to the bucket directly.",
       "storages.fieldHelp.disablePresign");
  d.Fields = {bucket, prefix, region, endpoint, access, secret, path, presign, InsecureSkipTLSVerifyField()};
  stall::FieldTexts texts;
  texts.AttemptTimeout = {
      "Attempt timeout (seconds)", "storages.fields.s3AttemptTimeout",
      "How long one attempt may wait for a sign of life from the store: connecting, the TLS handshake, the answer "
      "after the request is sent, and each next piece of the answer. A transfer that keeps moving is never cut, however "
      "long it takes, and an upload the store stops taking is cut after this too. Copies "
      "and renames wait up to 10 minutes for the answer, because the store answers them only when the copy is done.",
      "storages.fieldHelp.s3AttemptTimeout"};
  texts.MaxAttempts = {"Attempts per request", "storages.fields.s3MaxAttempts",
                       "How many times a request is tried in all when the failure can pass: a network error, a "
                       "timeout, a 5xx answer, throttling. 1 turns retrying off. A refusal (403, a missing bucket, a "
                       "host name that does not resolve) is never retried.",
                       "storages.fieldHelp.s3MaxAttempts"};
  texts.TotalTimeout = {"Give up after (seconds)", "storages.fields.s3TotalTimeout",
                        "No new attempt starts unless it could finish within this many seconds of the first, so an "
                        "upload or a listing on a store that is down reports the outage within this time. A transfer "
                        "that is under way is not cut. A request that timed out is tried again only when this is at "
                        "least twice the attempt timeout.",
                        "storages.fieldHelp.s3TotalTimeout"};
  auto retry = stall::Fields(stall::Defaults{10, 6, 15}, texts);
  d.Fields.insert(d.Fields.end(), retry.begin(), retry.end());
  return d;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterDescriptor(S3Descriptor());
    storage::Register("s3", [] { return std::make_shared<Driver>(); });
  });
}

void SetSpoolFolder(std::filesystem::path dir) {
  std::lock_guard lock(folderMu);
  spoolFolder = std::move(dir);
}

// ---- the driver ----

struct Driver::page {
  struct item {
    std::string key, etag;
    int64_t size = 0;
    base::Time mtime;
  };
  std::vector<item> contents;
  std::vector<std::string> prefixes;
  bool truncated = false;
  std::string next;
};

Driver::Driver() = default;
Driver::~Driver() = default;

storage::Capabilities Driver::Capabilities() const {
  storage::Capabilities c;
  c.Read = c.Range = c.Write = c.Move = c.Copy = c.Delete = c.Mkdir = true;
  c.Presign = !disablePresign_;
  return c;
}

base::Status Driver::Init(const base::Context& ctx, const Config& config) {
  bucket_ = textOf(config, "bucket");
  prefix_ = textOf(config, "prefix");
  region_ = textOf(config, "region");
  endpoint_ = textOf(config, "endpoint");
  pathStyle_ = boolOf(config, "path_style").value_or(false);
  if (config.is_object() && !config.contains("path_style") && !endpoint_.empty()) pathStyle_ = true;
  disablePresign_ = boolOf(config, "disable_presign").value_or(true);
  std::string access = textOf(config, "access_key");
  std::string secret = textOf(config, "secret_key");
  if (bucket_.empty()) return base::Fail("s3: config.bucket required");
  if (region_.empty()) region_ = "auto";

  clientOptions o;
  o.endpoint = endpoint_;
  o.region = region_;
  o.bucket = bucket_;
  o.pathStyle = pathStyle_;
  // Without both keys requests go unsigned: never the server's own
  // cloud credentials.
  if (!access.empty() && !secret.empty()) {
    o.accessKey = access;
    o.secretKey = crypto::Secret::Take(std::move(secret));
  }
  crypto::Cleanse(secret);
  o.pol = policyFrom(config);
  o.display = endpoint_.empty() ? "AWS S3 (" + region_ + ")" : http::RedactURL(endpoint_);
  o.guard = storage::DialGuardOf(ctx);
  auto c = client::New(std::move(o));
  if (!c) return base::Fail(base::Wrap(c.error(), "s3: aws config"));
  client_ = std::move(*c);
  if (base::ToLower(endpoint_).starts_with("http://")) {
    base::DefaultLogger().Warn("s3: the endpoint speaks plain http: files and signed requests cross the network "
                               "unencrypted",
                               {{"endpoint", http::RedactURL(endpoint_)}, {"bucket", bucket_}});
  }
  return base::Ok();
}

std::string Driver::objectKey(std::string_view path) const {
  std::string c = base::CleanPath("/" + std::string(path));
  size_t i = c.find_first_not_of('/');
  std::string rel = i == std::string::npos ? std::string() : c.substr(i);
  std::string k = base::JoinPath({prefix_, rel});
  return k == "." ? std::string() : k;
}

std::string Driver::listingPrefix(std::string_view folder) const {
  std::string k = objectKey(folder);
  if (k.empty() || k.back() == '/') return k;
  return k + "/";
}

base::Result<Driver::page> Driver::listPage(const base::Context& ctx, std::string_view prefix, bool delimited,
                                            const std::string& token, int maxKeys) {
  call c;
  c.op = "ListObjectsV2";
  c.query = {{"list-type", "2"}, {"prefix", std::string(prefix)}};
  if (delimited) c.query.emplace_back("delimiter", "/");
  if (!token.empty()) c.query.emplace_back("continuation-token", token);
  if (maxKeys > 0) c.query.emplace_back("max-keys", std::to_string(maxKeys));
  auto a = TRY(client_->Do(ctx, c));
  xml::Options xo;
  xo.MaxBytes = a.data.size() + 1;
  xo.MaxDepth = 16;
  auto doc = xml::Parse(a.data, xo);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "ListObjectsV2: the answer"));
  page p;
  for (const auto& e : doc->Root.Children) {
    const std::string& n = e.N.Local;
    if (n == "Contents") {
      page::item it;
      for (const auto& f : e.Children) {
        if (f.N.Local == "Key") it.key = f.Text();
        else if (f.N.Local == "Size") it.size = number(f.Text());
        else if (f.N.Local == "ETag") it.etag = unquote(f.Text());
        else if (f.N.Local == "LastModified") {
          if (auto t = base::ParseRFC3339(f.Text())) it.mtime = *t;
        }
      }
      p.contents.push_back(std::move(it));
    } else if (n == "CommonPrefixes") {
      for (const auto& f : e.Children) {
        if (f.N.Local == "Prefix") p.prefixes.push_back(f.Text());
      }
    } else if (n == "IsTruncated") {
      p.truncated = e.Text() == "true";
    } else if (n == "NextContinuationToken") {
      p.next = e.Text();
    }
  }
  return p;
}

base::Result<std::vector<Object>> Driver::List(const base::Context& ctx, std::string_view folder) {
  return listFolder(ctx, folder, false);
}

base::Result<std::vector<Object>> Driver::ListFirstPage(const base::Context& ctx, std::string_view folder) {
  return listFolder(ctx, folder, true);
}

base::Result<std::vector<Object>> Driver::listFolder(const base::Context& ctx, std::string_view folder, bool first) {
  std::string prefix = listingPrefix(folder);
  std::vector<Object> out;
  skipped bad;
  std::string token;
  for (;;) {
    auto p = listPage(ctx, prefix, true, token, 0);
    if (!p) return base::Fail(base::Wrap(p.error(), "s3: list"));
    for (const auto& cp : p->prefixes) {
      std::string_view name = cp;
      if (!name.starts_with(prefix)) continue;
      name.remove_prefix(prefix.size());
      if (name.ends_with("/")) name.remove_suffix(1);
      if (name.empty()) continue;
      if (name == "." || name == ".." || base::Contains(name, "/")) {
        bad.add(cp);
        continue;
      }
      Object o;
      o.Path = base::JoinPath({folder, name});
      o.Name = std::string(name);
      o.Kind = std::string(storage::KindDir);
      out.push_back(std::move(o));
    }
    for (const auto& it : p->contents) {
      if (it.key == prefix || !std::string_view(it.key).starts_with(prefix)) continue;
      std::string_view name = std::string_view(it.key).substr(prefix.size());
      if (base::Contains(name, "/") || name == kMarker) continue;
      if (name == "." || name == "..") {
        bad.add(it.key);
        continue;
      }
      Object o;
      o.Path = base::JoinPath({folder, name});
      o.Name = std::string(name);
      o.Size = it.size;
      o.Kind = std::string(storage::KindFile);
      o.Etag = it.etag;
      o.Mtime = it.mtime;
      out.push_back(std::move(o));
    }
    if (first || !p->truncated || p->next.empty()) break;
    token = p->next;
  }
  return out;
}

base::Status Driver::WalkTree(const base::Context& ctx, std::string_view folder, const Visit& visit) {
  std::string prefix = listingPrefix(folder);
  std::string root = base::CleanPath("/" + std::string(folder));
  std::set<std::string> seen;
  skipped bad;
  // Reports every folder on the path of rel's first n segments.
  auto folders = [&](const std::vector<std::string>& segs, size_t n) -> base::Status {
    std::string rel;
    for (size_t i = 0; i < n; ++i) {
      rel += (rel.empty() ? "" : "/") + segs[i];
      std::string p = base::JoinPath({root, rel});
      if (!seen.insert(p).second) continue;
      Object o;
      o.Path = p;
      o.Name = segs[i];
      o.Kind = std::string(storage::KindDir);
      TRY(visit(o));
    }
    return base::Ok();
  };
  std::string token;
  for (;;) {
    auto p = listPage(ctx, prefix, false, token, 0);
    if (!p) return base::Fail(base::Wrap(p.error(), "s3: list tree"));
    for (const auto& it : p->contents) {
      if (it.key == prefix || !std::string_view(it.key).starts_with(prefix)) continue;
      std::string_view rel = std::string_view(it.key).substr(prefix.size());
      bool folderObject = rel.ends_with("/");
      if (badSegments(rel, folderObject)) {
        bad.add(it.key);
        continue;
      }
      if (folderObject) rel.remove_suffix(1);
      auto segs = base::Split(rel, "/");
      if (folderObject) {
        TRY(folders(segs, segs.size()));
        continue;
      }
      TRY(folders(segs, segs.size() - 1));
      if (segs.back() == kMarker) continue;
      Object o;
      o.Path = base::JoinPath({root, rel});
      o.Name = segs.back();
      o.Size = it.size;
      o.Kind = std::string(storage::KindFile);
      o.Etag = it.etag;
      o.Mtime = it.mtime;
      TRY(visit(o));
    }
    if (!p->truncated || p->next.empty()) break;
    token = p->next;
  }
  return base::Ok();
}

base::Result<Object> Driver::Stat(const base::Context& ctx, std::string_view path) {
  std::string key = objectKey(path);
  if (!key.empty()) {
    call c;
    c.op = "HeadObject";
    c.method = "HEAD";
    c.key = key;
    auto a = client_->Do(ctx, c);
    if (a) {
      Object o;
      o.Path = std::string(path);
      o.Name = lastSegment(path);
      o.Size = number(a->headers.Get("Content-Length"));
      o.Kind = std::string(storage::KindFile);
      o.Mime = a->headers.Get("Content-Type");
      o.Etag = unquote(a->headers.Get("ETag"));
      o.Mtime = http::ParseHTTPDate(a->headers.Get("Last-Modified")).value_or(base::kZeroTime);
      return o;
    }
    if (!notFound(a.error())) return base::Fail(base::Wrap(a.error(), "s3: head"));
  }
  std::string prefix = listingPrefix(path);
  auto p = listPage(ctx, prefix, false, "", 1);
  if (!p) return base::Fail(base::Wrapf(p.error(), "s3: list {}", prefix));
  if (p->contents.empty() && p->prefixes.empty()) return base::Fail(storage::ErrNotFound);
  Object o;
  o.Path = std::string(path);
  o.Name = lastSegment(path);
  o.Kind = std::string(storage::KindDir);
  return o;
}

base::Result<storage::Reader> Driver::Read(const base::Context& ctx, std::string_view path) {
  call c;
  c.op = "GetObject";
  c.key = objectKey(path);
  c.stream = true;
  auto a = client_->Do(ctx, c);
  if (!a) {
    if (notFound(a.error())) return base::Fail(storage::ErrNotFound);
    return base::Fail(base::Wrap(a.error(), "s3: get"));
  }
  return storage::Reader(std::move(a->body));
}

base::Result<storage::Reader> Driver::ReadRange(const base::Context& ctx, std::string_view path, int64_t offset,
                                                int64_t length) {
  if (offset < 0) return base::Fail(base::Errorf("s3: negative range offset {}", offset));
  if (length == 0) return storage::Reader(std::make_unique<storage::EmptyReadCloser>());
  std::string range =
      length < 0 ? fmt::format("bytes={}-", offset) : fmt::format("bytes={}-{}", offset, offset + length - 1);
  call c;
  c.op = "GetObject";
  c.key = objectKey(path);
  c.headers = {{"Range", range}};
  c.stream = true;
  auto a = client_->Do(ctx, c);
  if (!a) {
    if (notFound(a.error())) return base::Fail(storage::ErrNotFound);
    if (unsatisfiable(a.error())) return storage::Reader(std::make_unique<storage::EmptyReadCloser>());
    return base::Fail(base::Wrapf(a.error(), "s3: get range {}", range));
  }
  if (a->status != 206 && offset > 0) {
    return base::Fail(base::Errorf("s3: get range {}: the store answered {} and not the range", range, a->status));
  }
  if (a->status != 206 && length > 0) {
    return storage::Reader(std::make_unique<storage::LimitedReadCloser>(std::move(a->body), length));
  }
  return storage::Reader(std::move(a->body));
}

base::Status Driver::putObject(const base::Context& ctx, const std::string& key, base::Reader* body, int64_t length) {
  call c;
  c.op = "PutObject";
  c.method = "PUT";
  c.key = key;
  c.body = body;
  c.length = length;
  TRY(client_->Do(ctx, c));
  return base::Ok();
}

base::Status Driver::Write(const base::Context& ctx, std::string_view path, base::Reader& r, int64_t size) {
  std::string key = objectKey(path);
  auto* seeker = dynamic_cast<base::Seeker*>(&r);
  if (seeker != nullptr && !seeker->Seek(0, base::Whence::kCurrent)) seeker = nullptr;
  // Past 5 GiB no single PutObject is accepted, seekable or not.
  if ((seeker == nullptr && size > kPartSize) || size > kMaxPut) return uploadInParts(ctx, key, r, size);
  if (size < 0) {
    auto s = spoolBody(ctx, r, -1, "tavmo-s3-put-");
    if (!s) return base::Fail(base::Wrap(s.error(), "s3: spool"));
    if (auto at = (*s)->file->Seek(0, base::Whence::kStart); !at) {
      return base::Fail(base::Wrap(at.error(), "s3: spool rewind"));
    }
    if ((*s)->length > kMaxPut) return uploadInParts(ctx, key, *(*s)->file, (*s)->length);
    return putObject(ctx, key, (*s)->file.get(), (*s)->length);
  }
  if (seeker != nullptr) return putObject(ctx, key, &r, size);
  rewindable body(r, size);
  return putObject(ctx, key, &body, size);
}

base::Result<std::string> Driver::createMultipart(const base::Context& ctx, const std::string& key) {
  call c;
  c.op = "CreateMultipartUpload";
  c.method = "POST";
  c.key = key;
  c.query = {{"uploads", ""}};
  auto a = TRY(client_->Do(ctx, c));
  xml::Options xo;
  xo.MaxDepth = 8;
  auto doc = xml::Parse(a.data, xo);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "CreateMultipartUpload: the answer"));
  for (const auto& e : doc->Root.Children) {
    if (e.N.Local == "UploadId") return e.Text();
  }
  return std::string();
}

base::Status Driver::uploadInParts(const base::Context& ctx, const std::string& key, base::Reader& r, int64_t size) {
  std::string id = TRY(createMultipart(ctx, key));
  int64_t partSize = size <= kPartSize * kMaxParts ? kPartSize : (size + kMaxParts - 1) / kMaxParts;
  std::string buf;
  if (partSize <= kPartSize) buf.resize(static_cast<size_t>(partSize));
  std::vector<PartCompletion> parts;
  auto run = [&]() -> base::Status {
    int64_t done = 0;
    for (int number = 1; done < size; ++number) {
      int64_t n = std::min(partSize, size - done);
      std::string etag;
      if (!buf.empty()) {
        size_t got = 0;
        while (got < static_cast<size_t>(n)) {
          auto k = r.Read(buf.data() + got, static_cast<size_t>(n) - got);
          if (!k || *k == 0) {
            base::Error why = k ? base::Error(base::kErrUnexpectedEOF) : k.error();
            return base::Fail(base::Wrapf(why, "s3: body ended after {} bytes, declared {}",
                                          done + static_cast<int64_t>(got), size));
          }
          got += *k;
        }
        bytesReader part(std::string_view(buf).substr(0, static_cast<size_t>(n)));
        etag = TRY(uploadPart(ctx, key, id, number, part, n));
      } else {
        base::LimitReader part(r, n);
        etag = TRY(uploadPart(ctx, key, id, number, part, n));
      }
      parts.push_back({number, etag});
      done += n;
    }
    return completeMultipart(ctx, key, id, parts);
  };
  auto st = run();
  if (!st) {
    auto quiet = base::WithoutCancel(ctx);
    call c;
    c.op = "AbortMultipartUpload";
    c.method = "DELETE";
    c.key = key;
    c.query = {{"uploadId", id}};
    (void)client_->Do(quiet, c);
  }
  return st;
}

base::Result<std::string> Driver::UploadPart(const base::Context& ctx, std::string_view path,
                                             std::string_view uploadID, int partNumber, base::Reader& r,
                                             int64_t size) {
  return uploadPart(ctx, objectKey(path), uploadID, partNumber, r, size);
}

base::Result<std::string> Driver::uploadPart(const base::Context& ctx, const std::string& key,
                                             std::string_view uploadID, int partNumber, base::Reader& r,
                                             int64_t size) {
  call c;
  c.op = "UploadPart";
  c.method = "PUT";
  c.key = key;
  c.query = {{"partNumber", std::to_string(static_cast<int32_t>(partNumber))}, {"uploadId", std::string(uploadID)}};
  auto* seeker = dynamic_cast<base::Seeker*>(&r);
  if (seeker != nullptr && !seeker->Seek(0, base::Whence::kCurrent)) seeker = nullptr;
  std::unique_ptr<spool> s;
  std::optional<rewindable> rw;
  if (seeker != nullptr) {
    c.body = &r;
    c.length = size;
  } else if (size > kPartSize || size < 0) {
    auto got = spoolBody(ctx, r, size, "tavmo-s3-part-");
    if (!got) return base::Fail(base::Wrap(got.error(), "s3: part spool"));
    s = std::move(*got);
    if (size >= 0 && s->length != size) {
      return base::Fail(base::Errorf("s3: part spool: got {} bytes, declared {}", s->length, size));
    }
    if (auto at = s->file->Seek(0, base::Whence::kStart); !at) {
      return base::Fail(base::Wrap(at.error(), "s3: part spool rewind"));
    }
    c.body = s->file.get();
    c.length = s->length;
  } else {
    rw.emplace(r, size);
    c.body = &*rw;
    c.length = size;
  }
  auto a = TRY(client_->Do(ctx, c));
  return unquote(a.headers.Get("ETag"));
}

base::Result<MultipartInit> Driver::InitMultipart(const base::Context& ctx, std::string_view path, int64_t, int) {
  MultipartInit m;
  m.UploadID = TRY(createMultipart(ctx, objectKey(path)));
  return m;
}

base::Status Driver::CompleteMultipart(const base::Context& ctx, std::string_view path, std::string_view uploadID,
                                       const std::vector<PartCompletion>& parts) {
  return completeMultipart(ctx, objectKey(path), uploadID, parts);
}

base::Status Driver::completeMultipart(const base::Context& ctx, const std::string& key, std::string_view uploadID,
                                       const std::vector<PartCompletion>& parts) {
  xml::Writer w;
  w.Open(kXMLNS, "CompleteMultipartUpload");
  for (const auto& p : parts) {
    w.Open(kXMLNS, "Part");
    w.Leaf(kXMLNS, "ETag", "\"" + unquote(p.Etag) + "\"");
    w.Leaf(kXMLNS, "PartNumber", std::to_string(p.PartNumber));
    w.Close();
  }
  call c;
  c.op = "CompleteMultipartUpload";
  c.method = "POST";
  c.key = key;
  c.query = {{"uploadId", std::string(uploadID)}};
  c.headers = {{"Content-Type", "application/xml"}};
  c.fixed = w.Take();
  TRY(client_->Do(ctx, c));
  return base::Ok();
}

base::Status Driver::AbortMultipart(const base::Context& ctx, std::string_view path, std::string_view uploadID) {
  call c;
  c.op = "AbortMultipartUpload";
  c.method = "DELETE";
  c.key = objectKey(path);
  c.query = {{"uploadId", std::string(uploadID)}};
  TRY(client_->Do(ctx, c));
  return base::Ok();
}

base::Status Driver::deleteObject(const base::Context& ctx, const std::string& key) {
  call c;
  c.op = "DeleteObject";
  c.method = "DELETE";
  c.key = key;
  TRY(client_->Do(ctx, c));
  return base::Ok();
}

base::Status Driver::copyObject(const base::Context& ctx, const std::string& from, const std::string& to) {
  call c;
  c.op = "CopyObject";
  c.method = "PUT";
  c.key = to;
  c.headers = {{"x-amz-copy-source", bucketKeyHeader(bucket_, from)}};
  TRY(client_->Do(ctx, c));
  return base::Ok();
}

base::Result<std::vector<std::string>> Driver::keysUnder(const base::Context& ctx, const std::string& prefix) {
  std::vector<std::string> keys;
  std::string token;
  for (;;) {
    auto p = TRY(listPage(ctx, prefix, false, token, 0));
    for (auto& it : p.contents) keys.push_back(std::move(it.key));
    if (!p.truncated || p.next.empty()) return keys;
    token = p.next;
  }
}

base::Status Driver::Delete(const base::Context& ctx, std::string_view path) {
  auto tally = storage::TallyOf(ctx);
  auto st = Stat(ctx, path);
  if (st && st->Kind == storage::KindDir) {
    auto keys = keysUnder(ctx, listingPrefix(path));
    if (!keys) return base::Fail(base::Wrap(keys.error(), "s3: list-under"));
    if (tally) tally->Found(static_cast<int64_t>(keys->size()));
    for (const auto& k : *keys) {
      if (auto d = deleteObject(ctx, k); !d) return base::Fail(base::Wrapf(d.error(), "s3: delete {}", k));
      if (tally) tally->Done(1);
    }
    return base::Ok();
  }
  if (tally) tally->Found(1);
  TRY(deleteObject(ctx, objectKey(path)));
  if (tally) tally->Done(1);
  return base::Ok();
}

base::Status Driver::copyFolder(const base::Context& ctx, std::string_view from, std::string_view to, bool move) {
  auto tally = storage::TallyOf(ctx);
  std::string src = objectKey(from) + "/";
  std::string dst = objectKey(to) + "/";
  auto keys = keysUnder(ctx, src);
  if (!keys) return base::Fail(base::Wrap(keys.error(), "s3: list-under"));
  if (tally) tally->Found(static_cast<int64_t>(keys->size()));
  for (const auto& k : *keys) {
    std::string target = dst + k.substr(src.size());
    if (auto c = copyObject(ctx, k, target); !c) {
      if (notFound(c.error())) continue;  // vanished meanwhile
      return base::Fail(base::Wrapf(c.error(), "s3: copy-dir {}", k));
    }
    if (move) {
      if (auto d = deleteObject(ctx, k); !d) return base::Fail(base::Wrapf(d.error(), "s3: move-dir del {}", k));
    }
    if (tally) tally->Done(1);
  }
  return base::Ok();
}

base::Status Driver::transfer(const base::Context& ctx, std::string_view from, std::string_view to, bool move) {
  auto st = Stat(ctx, from);
  if (st && st->Kind == storage::KindDir) return copyFolder(ctx, from, to, move);
  auto tally = storage::TallyOf(ctx);
  if (tally) tally->Found(1);
  std::string src = objectKey(from);
  if (auto c = copyObject(ctx, src, objectKey(to)); !c) {
    if (notFound(c.error())) return base::Fail(storage::ErrNotFound);
    return base::Fail(c.error());
  }
  if (move) TRY(deleteObject(ctx, src));
  if (tally) tally->Done(1);
  return base::Ok();
}

base::Status Driver::Move(const base::Context& ctx, std::string_view from, std::string_view to) {
  return transfer(ctx, from, to, true);
}

base::Status Driver::Copy(const base::Context& ctx, std::string_view from, std::string_view to) {
  return transfer(ctx, from, to, false);
}

base::Status Driver::Mkdir(const base::Context& ctx, std::string_view path) {
  std::string key = objectKey(path);
  bytesReader empty("");
  return putObject(ctx, key.empty() ? std::string(kMarker) : key + "/" + std::string(kMarker), &empty, 0);
}

base::Result<std::string> Driver::PresignDownload(const base::Context& ctx, std::string_view path,
                                                  base::Duration lifetime) {
  return PresignDownloadAs(ctx, path, lifetime, "");
}

base::Result<std::string> Driver::PresignDownloadAs(const base::Context&, std::string_view path,
                                                    base::Duration lifetime, std::string_view disposition) {
  // Transfers stream through the server unless presigning was allowed.
  if (disablePresign_) return base::Fail(storage::ErrUnsupported);
  call c;
  c.op = "GetObject";
  c.key = objectKey(path);
  if (!disposition.empty()) c.query = {{"response-content-disposition", std::string(disposition)}};
  return client_->Presign(c, lifetime);
}

base::Result<PresignedUpload> Driver::PresignUpload(const base::Context&, std::string_view path, int64_t) {
  if (disablePresign_) return base::Fail(storage::ErrUnsupported);
  call c;
  c.op = "PutObject";
  c.method = "PUT";
  c.key = objectKey(path);
  PresignedUpload u;
  u.URL = client_->Presign(c, kUploadValidity);
  u.Method = "PUT";
  u.ExpiresAt = base::Now() + kUploadValidity;
  return u;
}

}  // namespace tavmo::storage::s3
