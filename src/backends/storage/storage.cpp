#include "backends/storage/storage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "backends/storage/replicated.h"

namespace tavmo::storage {

namespace {

const base::Sentinel kDestinationTakenID{"storage: the destination was taken while the change waited for its turn"};

const base::ValueKey<TallyPtr> tallyKey{"storage.tally"};

void setOptional(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

const base::Error& ErrDestinationTaken() {
  // "file already exists: the destination was taken ...", matching both
  // ErrExist (its cause) and itself.
  static const base::Error err =
      base::Wrap(base::Error("the destination was taken while the change waited for its turn").WithSentinel(ErrExist),
                 ErrExist.message())
          .WithSentinel(kDestinationTakenID);
  return err;
}

bool IsDestinationTaken(const base::Error& err) { return base::Is(err, kDestinationTakenID); }

base::Error Detail(const base::Sentinel& s, std::string_view detail) {
  return base::Error(fmt::format("{}: {}", s.message(), detail)).WithSentinel(s);
}

base::Error ErrnoError(std::string_view op, std::string_view path, int err) {
  base::Error e = base::ErrnoError(op, path, err);
  if (err == EEXIST) e = e.WithSentinel(ErrExist);
  return e;
}

int ErrnoOf(const base::Error& err) {
  const Errno* e = base::As<Errno>(err);
  return e ? e->Code : 0;
}

void to_json(nlohmann::ordered_json& j, const Object& v) {
  j = nlohmann::ordered_json::object();
  j["path"] = v.Path;
  j["name"] = v.Name;
  j["size"] = v.Size;
  j["kind"] = v.Kind;
  setOptional(j, "mime", v.Mime);
  setOptional(j, "etag", v.Etag);
  j["mtime"] = base::FormatRFC3339Nano(v.Mtime);
  if (!v.Metadata.empty()) j["metadata"] = v.Metadata;
}

void from_json(const nlohmann::ordered_json& j, Object& v) {
  v = Object{};
  v.Path = j.value("path", std::string());
  v.Name = j.value("name", std::string());
  v.Size = j.value("size", int64_t{0});
  v.Kind = j.value("kind", std::string());
  v.Mime = j.value("mime", std::string());
  v.Etag = j.value("etag", std::string());
  if (auto it = j.find("mtime"); it != j.end() && it->is_string()) {
    if (auto t = base::ParseRFC3339(it->get<std::string>())) v.Mtime = *t;
  }
  if (auto it = j.find("metadata"); it != j.end() && it->is_object()) {
    for (const auto& [k, val] : it->items())
      if (val.is_string()) v.Metadata[k] = val.get<std::string>();
  }
}

void to_json(nlohmann::ordered_json& j, const Capabilities& v) {
  j = nlohmann::ordered_json{{"read", v.Read},     {"range", v.Range},   {"write", v.Write},
                             {"move", v.Move},     {"copy", v.Copy},     {"delete", v.Delete},
                             {"mkdir", v.Mkdir},   {"presign", v.Presign}, {"watch", v.Watch}};
}

void from_json(const nlohmann::ordered_json& j, Capabilities& v) {
  auto b = [&](const char* k) { return j.contains(k) && j[k].is_boolean() && j[k].get<bool>(); };
  v = Capabilities{b("read"), b("range"), b("write"), b("move"), b("copy"),
                   b("delete"), b("mkdir"), b("presign"), b("watch")};
}

void to_json(nlohmann::ordered_json& j, const PresignedUpload& v) {
  j = nlohmann::ordered_json::object();
  j["url"] = v.URL;
  j["method"] = v.Method;
  if (!v.Headers.empty()) j["headers"] = v.Headers;
  setOptional(j, "upload_id", v.UploadID);
  if (v.PartSize != 0) j["part_size"] = v.PartSize;
  if (v.PartCount != 0) j["part_count"] = v.PartCount;
  if (!v.PartURLs.empty()) j["part_urls"] = v.PartURLs;
  j["expires_at"] = base::FormatRFC3339Nano(v.ExpiresAt);
}

PartPlan PlanParts(int64_t total) {
  constexpr int64_t kPart = 5 * 1024 * 1024;
  constexpr int64_t kMaxParts = 10000;
  if (total < 0) total = 0;
  int64_t size = kPart;
  if ((total + kPart - 1) / kPart > kMaxParts) size = (total + kMaxParts - 1) / kMaxParts;
  int64_t count = (total + size - 1) / size;
  if (count < 1) count = 1;
  return PartPlan{size, static_cast<int>(count)};
}

base::Result<Object> StatBrief(const base::Context& ctx, Driver& d, std::string_view path) {
  if (auto* b = As<BriefStater>(d)) return b->StatBrief(ctx, path);
  return d.Stat(ctx, path);
}

Capabilities ComputeCapabilities(Driver& d) {
  Capabilities c = d.Capabilities();
  c.Write = c.Write || As<Writer>(d);
  c.Range = c.Range || As<RangeReader>(d);
  c.Move = c.Move || As<Mover>(d);
  c.Copy = c.Copy || As<Copier>(d);
  c.Delete = c.Delete || As<Deleter>(d);
  c.Mkdir = c.Mkdir || As<Mkdirer>(d);
  c.Presign = c.Presign || As<Presigner>(d);
  c.Watch = c.Watch || As<Watcher>(d);
  return c;
}

base::Status CloseDriver(Driver& d) {
  if (auto* c = As<Closer>(d)) return c->Close();
  return base::Ok();
}

base::Status SeekOpened(base::ReadSeekCloser& s, int64_t offset) {
  if (offset <= 0) return base::Ok();
  if (auto r = s.Seek(offset, base::Whence::kStart); !r) {
    (void)s.Close();
    return base::Fail(r.error());
  }
  return base::Ok();
}

base::Result<size_t> BufferedBody::Read(char* buf, size_t n) {
  if (at_ < end_) {
    size_t k = std::min(n, end_ - at_);
    std::memcpy(buf, buf_.data() + at_, k);
    at_ += k;
    return k;
  }
  if (ended_ || n == 0) return size_t{0};
  if (n >= buf_.size()) {
    auto got = TRY(Fill(buf, n));
    ended_ = got == 0;
    return got;
  }
  auto got = TRY(Fill(buf_.data(), buf_.size()));
  ended_ = got == 0;
  at_ = 0;
  end_ = got;
  size_t k = std::min(n, end_);
  std::memcpy(buf, buf_.data(), k);
  at_ = k;
  return k;
}

size_t DownloadBuffer(int64_t length) {
  constexpr int64_t kBig = 1 << 20, kSmall = 32 << 10;
  if (length >= 1 && length < kBig) return static_cast<size_t>(std::max(length, kSmall));
  return static_cast<size_t>(kBig);
}

base::Result<Reader> RangeOver(std::string_view word, int64_t offset, int64_t length,
                               const std::function<base::Result<Reader>(int64_t, int64_t)>& open) {
  if (offset < 0) return base::Fail(base::Errorf("{}: negative range offset {}", word, offset));
  if (length == 0) {
    auto r = TRY(open(0, 0));
    (void)r->Close();
    return Reader(std::make_unique<EmptyReadCloser>());
  }
  auto r = TRY(open(offset, length));
  if (length < 0) return r;
  return Reader(std::make_unique<LimitedReadCloser>(std::move(r), length));
}

base::Result<size_t> LimitedReadCloser::Read(char* buf, size_t n) {
  if (left_ <= 0) return size_t{0};
  if (static_cast<int64_t>(n) > left_) n = static_cast<size_t>(left_);
  size_t k = TRY(inner_->Read(buf, n));
  left_ -= static_cast<int64_t>(k);
  return k;
}

std::vector<std::string> FenceAt(const base::Context& ctx, Driver* d, const std::vector<std::string>& paths) {
  if (paths.empty() || d == nullptr) return {};
  Driver* looked = d;
  if (auto* r = AsReplicated(*d); r && r->Plain()) looked = &r->Primary();
  if (!As<TreeWalker>(*looked)) return {};
  auto obj = d->Stat(ctx, paths.front());
  if (!obj || obj->Kind != KindDir) return {};
  std::vector<std::string> out;
  for (const auto& p : paths)
    if (!p.empty()) out.push_back(p);
  return out;
}

base::Result<storage::Space> SpaceOf(const base::Context& ctx, Driver& d, std::string_view path) {
  Driver* looked = &d;
  if (auto* r = AsReplicated(d)) looked = &r->Primary();
  if (auto* s = As<SpaceReporter>(*looked)) return s->Space(ctx, path);
  return base::Fail(ErrUnsupported);
}

void Tally::Found(int64_t n) {
  if (n <= 0) return;
  for (Tally* t = this; t != nullptr; t = t->up_.get()) t->found_.fetch_add(n, std::memory_order_relaxed);
}

void Tally::Done(int64_t n) {
  if (n <= 0) return;
  for (Tally* t = this; t != nullptr; t = t->up_.get()) t->done_.fetch_add(n, std::memory_order_relaxed);
}

void Tally::Forget(int64_t n) {
  if (n <= 0) return;
  for (Tally* t = this; t != nullptr; t = t->up_.get()) t->found_.fetch_sub(n, std::memory_order_relaxed);
}

std::pair<int64_t, int64_t> Tally::Load() const {
  return {done_.load(std::memory_order_relaxed), found_.load(std::memory_order_relaxed)};
}

base::Context WithTally(const base::Context& ctx, TallyPtr t) { return base::WithValue(ctx, tallyKey, std::move(t)); }

TallyPtr TallyOf(const base::Context& ctx) {
  const TallyPtr* t = base::Value(ctx, tallyKey);
  return t ? *t : nullptr;
}

namespace {
const base::ValueKey<DialGuard> dialGuardKey{"storage.dial_guard"};
}  // namespace

base::Context WithDialGuard(const base::Context& ctx, DialGuard guard) {
  return base::WithValue(ctx, dialGuardKey, std::move(guard));
}

const DialGuard* DialGuardOf(const base::Context& ctx) {
  const DialGuard* g = base::Value(ctx, dialGuardKey);
  return g != nullptr && *g ? g : nullptr;
}

std::pair<base::Context, base::CancelFunc> DetachMutation(const base::Context& ctx) {
  return base::WithTimeout(base::WithoutCancel(ctx), std::chrono::hours(2));
}

bool IsNameTooLong(const base::Error* err) {
  if (err == nullptr) return false;
  return base::Is(*err, ErrNameTooLong) || ErrnoOf(*err) == ENAMETOOLONG;
}

std::string RefineOfficeMime(std::string_view mime, std::string_view name) {
  if (mime != "application/zip") return std::string(mime);
  std::string_view ext;
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') {
      ext = name.substr(i - 1);
      break;
    }
  }
  std::string e = base::ToLower(ext);
  if (e == ".odt") return "application/vnd.oasis.opendocument.text";
  if (e == ".ods") return "application/vnd.oasis.opendocument.spreadsheet";
  if (e == ".odp") return "application/vnd.oasis.opendocument.presentation";
  if (e == ".docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (e == ".xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (e == ".pptx") return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  return std::string(mime);
}

std::shared_ptr<const TLSConfig> ApplyTLSVerify(std::shared_ptr<const TLSConfig> cfg, bool skip) {
  if (!skip) return cfg;
  auto out = cfg ? std::make_shared<TLSConfig>(*cfg) : std::make_shared<TLSConfig>();
  if (!cfg) out->MinVersion = kTLS12;
  out->InsecureSkipVerify = true;
  return out;
}

namespace {

class Unavailable final : public Driver,
                          public Writer,
                          public RangeReader,
                          public Mover,
                          public Copier,
                          public Deleter,
                          public Mkdirer {
 public:
  Unavailable(std::string name, base::Error err) : name_(std::move(name)), err_(std::move(err)) {}
  storage::Capabilities Capabilities() const override { return {}; }
  base::Status Init(const base::Context&, const Config&) override { return base::Fail(err_); }
  base::Result<std::vector<Object>> List(const base::Context&, std::string_view) override { return base::Fail(err_); }
  std::string Name() const override { return name_; }
  const base::Error& err() const { return err_; }
  base::Result<Reader> Read(const base::Context&, std::string_view) override { return base::Fail(err_); }
  base::Result<Object> Stat(const base::Context&, std::string_view) override { return base::Fail(err_); }
  base::Status Write(const base::Context&, std::string_view, base::Reader&, int64_t) override {
    return base::Fail(err_);
  }
  base::Result<Reader> ReadRange(const base::Context&, std::string_view, int64_t, int64_t) override {
    return base::Fail(err_);
  }
  base::Status Move(const base::Context&, std::string_view, std::string_view) override { return base::Fail(err_); }
  base::Status Copy(const base::Context&, std::string_view, std::string_view) override { return base::Fail(err_); }
  base::Status Delete(const base::Context&, std::string_view) override { return base::Fail(err_); }
  base::Status Mkdir(const base::Context&, std::string_view) override { return base::Fail(err_); }

 private:
  std::string name_;
  base::Error err_;
};

}  // namespace

DriverPtr UnavailableDriver(std::string name, base::Error err) {
  return std::make_shared<Unavailable>(std::move(name), std::move(err));
}

bool IsUnavailable(const Driver* d) { return dynamic_cast<const Unavailable*>(d) != nullptr; }

base::Error UnavailableError(const Driver& d) {
  if (const auto* u = dynamic_cast<const Unavailable*>(&d)) return u->err();
  return base::Error(ErrUnavailable);
}

}  // namespace tavmo::storage
