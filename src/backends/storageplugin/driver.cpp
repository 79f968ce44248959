#include "backends/storageplugin/driver.h"

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "backends/jobpool/jobpool.h"
#include "base/strings.h"
#include "base/url.h"

namespace tavmo::storageplugin {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int64_t kBufferedWrite = 8 << 20;  // writes up to this size are held to be sent again
constexpr base::Duration kControlCall = 60s;
constexpr base::Duration kReleaseLimit = 5s;

// Releases of replaced instances (Init with a new configuration): a few
// threads and a short queue, so a plug-in that hangs on them cannot pile
// up tasks; a release that finds the queue full is dropped (the plug-in
// forgets the instance when it restarts anyway).
jobpool::Pool& releasePool() {
  static auto* pool = new jobpool::Pool("plugin instance release", 2, 64);
  return *pool;
}

// Names joined to a folder path: "" or "/" give the name alone.
std::string childPath(std::string_view folder, std::string_view name) {
  if (folder.empty() || folder == "/") return std::string(name);
  if (folder.ends_with('/')) return std::string(folder) + std::string(name);
  return std::string(folder) + "/" + std::string(name);
}

// Only absolute http(s) addresses are handed on: they reach browsers.
bool webAddress(std::string_view url) {
  auto u = base::ParseURL(url);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

}  // namespace

// ---- limiter ----

void to_json(nlohmann::ordered_json& j, const Stats& s) {
  j = nlohmann::ordered_json{
      {"in_flight", s.InFlight}, {"waited", s.Waited}, {"rejected", s.Rejected}, {"max_in_flight", s.MaxInFlight}};
}

limiter::limiter(int64_t capacity, std::string name)
    : cap_(capacity > 0 ? capacity : 10), name_(std::move(name)), wait_(5s), free_(cap_) {}

base::Result<limiter::Slot> limiter::acquire(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (free_ > 0) {
      --free_;
      ++inFlight_;
      return Slot(this);
    }
  }
  ++waited_;
  base::CancelRegistration reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool got;
  {
    std::unique_lock lock(mu_);
    got = cv_.wait_for(lock, wait_, [&] { return free_ > 0 || ctx.Done(); }) && free_ > 0;
    if (got) {
      --free_;
      ++inFlight_;
    }
  }
  reg.Unregister();
  if (got) return Slot(this);
  ++rejected_;
  if (ctx.Done()) return base::Fail(ctx.Err().error());
  return base::Fail(
      base::Error(fmt::format("{}: {} ({} operations already in flight)", name_, kErrAtLimit.message(), cap_))
          .WithSentinel(kErrAtLimit));
}

void limiter::release() {
  --inFlight_;
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

Stats limiter::stats() const {
  return Stats{inFlight_.load(), waited_.load(), rejected_.load(), static_cast<int>(cap_)};
}

// ---- the driver ----

namespace {

using steadyClock = std::chrono::steady_clock;

void releaseInstance(const std::shared_ptr<Client>& c, const std::string& id) {
  if (!c || id.empty()) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kReleaseLimit);
  (void)c->DeleteInstance(ctx, id);
  cancel();
}

// The events of a subscription as the storage layer takes them; dropping
// the queue ends the subscription.
class storageEvents final : public storage::EventQueue {
 public:
  storageEvents(std::shared_ptr<Chan<storage::Event>> chan, base::CancelFunc cancel)
      : chan_(std::move(chan)), cancel_(std::move(cancel)) {}
  ~storageEvents() override {
    chan_->Leave();
    cancel_();
  }
  bool Next(storage::Event& ev) override { return chan_->Next(ev); }

 private:
  std::shared_ptr<Chan<storage::Event>> chan_;
  base::CancelFunc cancel_;
};

// conn: the state and operations of one driver value. The families below
// only forward to it.
class conn {
 public:
  std::shared_ptr<Handle> h;
  Capabilities caps;
  std::shared_ptr<limiter> lim;
  std::string metric;
  std::shared_ptr<OpMetrics> metrics;

  std::string name() const { return h->DriverName(); }

  // ---- instance ----

  struct bound {
    std::shared_ptr<Client> c;
    std::string id;
  };

  // ensure: the instance of this storage in the plug-in's current
  // process, made when there is none (or force).
  base::Result<bound> ensure(const base::Context& ctx, bool force) {
    auto c = h->Client();
    if (!c) return base::Fail(base::Wrapf(c.error(), "{}", name()));
    std::lock_guard lock(mu_);
    if (!force && !instance_.empty() && client_ == *c) return bound{client_, instance_};
    if (!cfg_) return base::Fail(base::Errorf("{}: the storage was closed", name()));
    auto id = (*c)->CreateInstance(ctx, *cfg_);
    if (!id) return base::Fail(base::Wrapf(mapErr(id.error()), "{}: init", name()));
    instance_ = *id;
    client_ = *c;
    return bound{client_, instance_};
  }

  void bind(std::shared_ptr<Client> c, std::string id) {
    std::lock_guard lock(mu_);
    cfg_ = json::object();
    client_ = std::move(c);
    instance_ = std::move(id);
  }

  base::Status init(const base::Context& ctx, const storage::Config& config) {
    std::shared_ptr<Client> oldClient;
    std::string oldInstance;
    {
      std::lock_guard lock(mu_);
      cfg_ = config.is_null() ? json::object() : config;
      oldClient = std::exchange(client_, nullptr);
      oldInstance = std::exchange(instance_, std::string());
    }
    if (oldClient && !oldInstance.empty()) {
      (void)releasePool().TryGo([oldClient, oldInstance] { releaseInstance(oldClient, oldInstance); });
    }
    auto b = ensure(ctx, true);
    if (!b) return base::Fail(b.error());
    return base::Ok();
  }

  base::Status close() {
    std::shared_ptr<Client> oldClient;
    std::string oldInstance;
    {
      std::lock_guard lock(mu_);
      cfg_.reset();
      oldClient = std::exchange(client_, nullptr);
      oldInstance = std::exchange(instance_, std::string());
    }
    releaseInstance(oldClient, oldInstance);
    return base::Ok();
  }

  // ---- calls ----

  // callLocked: fn(ctx, client, instance) with this storage's instance,
  // once more with a new instance when the plug-in answered no_instance.
  template <class F>
  auto callLocked(const base::Context& ctx, F&& fn) -> decltype(fn(ctx, std::declval<const Client&>(), std::string())) {
    using R = decltype(fn(ctx, std::declval<const Client&>(), std::string()));
    auto b = ensure(ctx, false);
    if (!b) return R(base::Fail(b.error()));
    R r = fn(ctx, *b->c, b->id);
    if (r) return r;
    const pluginError* pe = asPluginError(r.error());
    if (pe == nullptr || pe->Code != "no_instance") return R(base::Fail(mapErr(r.error())));
    auto again = ensure(ctx, true);
    if (!again) return R(base::Fail(again.error()));
    R second = fn(ctx, *again->c, again->id);
    if (second) return second;
    return R(base::Fail(mapErr(second.error())));
  }

  bool counted() const { return !metric.empty() && metrics != nullptr; }

  // callNamed: one call in a slot, counted and timed under label.
  template <class F>
  auto callNamed(std::string_view label, const base::Context& ctx, F&& fn) {
    using R = decltype(callLocked(ctx, fn));
    std::optional<limiter::Slot> slot;
    if (lim) {
      auto s = lim->acquire(ctx);
      if (!s) {
        if (counted()) metrics->Count(metric, label, "busy");
        return R(base::Fail(s.error()));
      }
      slot.emplace(std::move(*s));
    }
    if (counted()) metrics->AddInFlight(metric, 1);
    auto t0 = steadyClock::now();
    R r = callLocked(ctx, fn);
    if (counted()) {
      metrics->Count(metric, label, r ? "ok" : "error");
      metrics->Observe(metric, label, std::chrono::duration<double>(steadyClock::now() - t0).count());
    }
    slot.reset();
    if (counted()) metrics->AddInFlight(metric, -1);
    return r;
  }

  // callFast: callNamed within 60 seconds.
  template <class F>
  auto callFast(std::string_view label, const base::Context& ctx, F&& fn) {
    auto [fast, cancel] = base::WithTimeout(ctx, kControlCall);
    auto r = callNamed(label, fast, fn);
    cancel();
    return r;
  }

  // ---- operations ----

  storage::Capabilities capabilities() const {
    bool w = caps.Writable();
    return storage::Capabilities{true, true, w, w, w, w, w, caps.Presign, caps.Watch};
  }

  base::Result<std::vector<storage::Object>> list(const base::Context& ctx, std::string_view folder) {
    auto entries = TRY(callFast("list", ctx, [&](const base::Context& c, const Client& cl, const std::string& id) {
      return cl.List(c, id, folder);
    }));
    std::vector<storage::Object> out;
    out.reserve(entries.size());
    for (auto& e : entries) {
      if (e.Path.empty()) {
        std::string p = std::string(folder) + "/" + e.Name;
        e.Path = p.starts_with('/') ? p.substr(1) : p;
      }
      storage::Object o = e.toStorage();
      if (o.Path.empty()) continue;
      out.push_back(std::move(o));
    }
    return out;
  }

  base::Result<storage::Object> stat(const base::Context& ctx, std::string_view path) {
    auto e = TRY(callFast("stat", ctx, [&](const base::Context& c, const Client& cl, const std::string& id) {
      return cl.Stat(c, id, path);
    }));
    return e.toStorage();
  }

  base::Result<storage::Reader> read(const base::Context& ctx, std::string_view path) {
    return callNamed("read", ctx, [&](const base::Context& c, const Client& cl, const std::string& id) {
      return cl.Read(c, id, path, 0, -1);
    });
  }

  base::Result<storage::Reader> readRange(const base::Context& ctx, std::string_view path, int64_t offset,
                                          int64_t length) {
    if (offset < 0) return base::Fail(base::Error("plugin: negative offset"));
    if (length == 0) return storage::Reader(std::make_unique<storage::EmptyReadCloser>());
    if (caps.Range) {
      return callNamed("read_range", ctx, [&](const base::Context& c, const Client& cl, const std::string& id) {
        return cl.Read(c, id, path, offset, length);
      });
    }
    storage::Reader body = TRY(read(ctx, path));
    if (offset > 0) {
      base::DiscardWriter skip;
      auto n = base::CopyN(ctx, skip, *body, offset);
      if (!n) {
        (void)body->Close();
        if (base::Is(n.error(), base::kErrUnexpectedEOF)) {
          return storage::Reader(std::make_unique<storage::EmptyReadCloser>());
        }
        return base::Fail(n.error());
      }
    }
    if (length < 0) return body;
    return storage::Reader(std::make_unique<storage::LimitedReadCloser>(std::move(body), length));
  }

  base::Status write(const base::Context& ctx, std::string_view path, base::Reader& body, int64_t size) {
    if (size >= 0 && size <= kBufferedWrite) {
      base::LimitReader window(body, size + 1);
      std::string data = TRY(base::ReadAll(window));
      if (static_cast<int64_t>(data.size()) != size) {
        return base::Fail(base::Errorf("plugin: write {}: got {} bytes, size says {}", path, data.size(), size));
      }
      // Each attempt sends the bytes from the start.
      return callNamed("write", ctx, [&](const base::Context& c, const Client& cl, const std::string& id) {
        base::StringReader again(data);
        return cl.Write(c, id, path, again, size);
      });
    }
    return callNamed("write", ctx, [&](const base::Context& c, const Client& cl, const std::string& id) {
      return cl.Write(c, id, path, body, size);
    });
  }

  base::Status del(const base::Context& ctx, std::string_view path) {
    return callFast("delete", ctx, [&](const base::Context& c, const Client& cl, const std::string& id) {
      return cl.Delete(c, id, path);
    });
  }

  base::Status mkdir(const base::Context& ctx, std::string_view path) {
    if (!caps.Mkdir) return base::Ok();
    return callFast("mkdir", ctx, [&](const base::Context& c, const Client& cl, const std::string& id) {
      return cl.Mkdir(c, id, path);
    });
  }

  base::Status copy(const base::Context& ctx, std::string_view from, std::string_view to) {
    if (!caps.Copy) return emulateCopy(ctx, from, to);
    return callFast("copy", ctx, [&](const base::Context& c, const Client& cl, const std::string& id) {
      return cl.Copy(c, id, from, to);
    });
  }

  base::Status move(const base::Context& ctx, std::string_view from, std::string_view to) {
    if (caps.Move) {
      return callFast("move", ctx, [&](const base::Context& c, const Client& cl, const std::string& id) {
        return cl.Move(c, id, from, to);
      });
    }
    TRY(copy(ctx, from, to));
    return deleteTree(ctx, from);
  }

  // emulateCopy: a folder made and its entries copied one by one, a file
  // read and written with the size Stat gave.
  base::Status emulateCopy(const base::Context& ctx, std::string_view from, std::string_view to) {
    storage::Object st = TRY(stat(ctx, from));
    if (st.Kind == storage::KindDir) {
      TRY(mkdir(ctx, to));
      auto entries = TRY(list(ctx, from));
      for (const auto& e : entries) TRY(emulateCopy(ctx, childPath(from, e.Name), childPath(to, e.Name)));
      return base::Ok();
    }
    storage::Reader body = TRY(read(ctx, from));
    base::Status st2 = write(ctx, to, *body, st.Size);
    (void)body->Close();
    return st2;
  }

  // deleteTree: children before their folder, depth first; a path that is
  // gone already is no failure.
  base::Status deleteTree(const base::Context& ctx, std::string_view path) {
    auto st = stat(ctx, path);
    if (!st) {
      if (base::Is(st.error(), storage::ErrNotFound)) return base::Ok();
      return base::Fail(st.error());
    }
    if (st->Kind == storage::KindDir) {
      auto entries = TRY(list(ctx, path));
      for (const auto& e : entries) TRY(deleteTree(ctx, childPath(path, e.Name)));
    }
    return del(ctx, path);
  }

  base::Status setMtime(const base::Context& ctx, std::string_view path, base::Time t) {
    return callFast("set_mtime", ctx, [&](const base::Context& c, const Client& cl, const std::string& id) {
      return cl.SetMtime(c, id, path, t);
    });
  }

  base::Result<std::shared_ptr<storage::EventQueue>> subscribe(const base::Context& ctx) {
    auto [wctx, cancel] = base::WithCancel(ctx);
    auto stream = callNamed("op", wctx, [&](const base::Context& c, const Client& cl, const std::string& id) {
      return cl.Watch(c, id);
    });
    if (!stream) {
      cancel();
      return base::Fail(stream.error());
    }
    auto chan = std::make_shared<Chan<storage::Event>>(64);
    std::thread([wctx = wctx, chan, events = std::move(*stream)]() mutable {
      Event ev;
      while (events->Next(ev)) {
        if (!chan->Push(wctx, storage::Event{ev.Op, ev.Path, ev.From})) break;
      }
      events.reset();
      chan->Close();
    }).detach();
    return std::shared_ptr<storage::EventQueue>(std::make_shared<storageEvents>(chan, cancel));
  }

  base::Result<storage::PresignedUpload> presignUpload(const base::Context& ctx, std::string_view path, int64_t size) {
    PresignResponse p = TRY(callNamed("op", ctx, [&](const base::Context& c, const Client& cl, const std::string& id) {
      return cl.PresignUpload(c, id, path, size);
    }));
    if (p.URL.empty()) return base::Fail(base::Errorf("{}: presign-upload returned no url", name()));
    if (!webAddress(p.URL)) {
      return base::Fail(base::Errorf("{}: presign-upload returned an address that is not http(s)", name()));
    }
    storage::PresignedUpload out;
    out.URL = std::move(p.URL);
    out.Method = p.Method.empty() ? "PUT" : std::move(p.Method);
    out.Headers = std::move(p.Headers);
    out.ExpiresAt = p.ExpiresAt;
    return out;
  }

  base::Result<std::string> presignDownload(const base::Context& ctx, std::string_view path, base::Duration ttl) {
    PresignResponse p = TRY(callNamed("op", ctx, [&](const base::Context& c, const Client& cl, const std::string& id) {
      return cl.PresignDownload(c, id, path, ttl);
    }));
    if (p.URL.empty()) return base::Fail(base::Errorf("{}: presign-download returned no url", name()));
    if (!webAddress(p.URL)) {
      return base::Fail(base::Errorf("{}: presign-download returned an address that is not http(s)", name()));
    }
    return std::move(p.URL);
  }

  base::Result<storage::MultipartInit> initMultipart(const base::Context& ctx, std::string_view path, int64_t total,
                                                      int count) {
    MultipartInitResponse m = TRY(callNamed("op", ctx, [&](const base::Context& c, const Client& cl,
                                                            const std::string& id) {
      return cl.InitMultipart(c, id, path, total, count);
    }));
    if (m.UploadID.empty()) return base::Fail(base::Errorf("{}: multipart init returned no upload id", name()));
    for (const auto& u : m.PartURLs) {
      if (!webAddress(u)) {
        return base::Fail(base::Errorf("{}: multipart init returned an address that is not http(s)", name()));
      }
    }
    return storage::MultipartInit{std::move(m.UploadID), std::move(m.PartURLs)};
  }

  base::Status completeMultipart(const base::Context& ctx, std::string_view path, std::string_view uploadID,
                                 const std::vector<storage::PartCompletion>& parts) {
    std::vector<MultipartPart> wireParts;
    wireParts.reserve(parts.size());
    for (const auto& p : parts) wireParts.push_back(MultipartPart{p.PartNumber, p.Etag});
    return callNamed("op", ctx, [&](const base::Context& c, const Client& cl, const std::string& id) {
      return cl.CompleteMultipart(c, id, path, uploadID, wireParts);
    });
  }

  base::Status abortMultipart(const base::Context& ctx, std::string_view path, std::string_view uploadID) {
    return callNamed("op", ctx, [&](const base::Context& c, const Client& cl, const std::string& id) {
      return cl.AbortMultipart(c, id, path, uploadID);
    });
  }

  // No slot, no metrics, no second attempt: a part is sent once.
  base::Result<std::string> uploadPart(const base::Context& ctx, std::string_view path, std::string_view uploadID,
                                       int part, base::Reader& body, int64_t size) {
    bound b = TRY(ensure(ctx, false));
    auto etag = b.c->UploadPart(ctx, b.id, path, uploadID, part, body, size);
    if (!etag) return base::Fail(mapErr(etag.error()));
    return etag;
  }

 private:
  std::mutex mu_;
  std::optional<json> cfg_;
  std::string instance_;
  std::shared_ptr<Client> client_;
};

using connPtr = std::shared_ptr<conn>;

// ---- the operation families ----

class readOps : public storage::Driver, public storage::RangeReader, public storage::Closer {
 public:
  explicit readOps(connPtr c) : c_(std::move(c)) {}
  storage::Capabilities Capabilities() const override { return c_->capabilities(); }
  base::Status Init(const base::Context& ctx, const storage::Config& config) override { return c_->init(ctx, config); }
  base::Status Close() override { return c_->close(); }
  base::Result<std::vector<storage::Object>> List(const base::Context& ctx, std::string_view folder) override {
    return c_->list(ctx, folder);
  }
  std::string Name() const override { return c_->name(); }
  base::Result<storage::Reader> Read(const base::Context& ctx, std::string_view path) override {
    return c_->read(ctx, path);
  }
  base::Result<storage::Reader> ReadRange(const base::Context& ctx, std::string_view path, int64_t offset,
                                          int64_t length) override {
    return c_->readRange(ctx, path, offset, length);
  }
  base::Result<storage::Object> Stat(const base::Context& ctx, std::string_view path) override {
    return c_->stat(ctx, path);
  }

 private:
  connPtr c_;
};

class writeOps : public storage::Writer,
                 public storage::Deleter,
                 public storage::Mover,
                 public storage::Copier,
                 public storage::Mkdirer {
 public:
  explicit writeOps(connPtr c) : c_(std::move(c)) {}
  base::Status Copy(const base::Context& ctx, std::string_view from, std::string_view to) override {
    return c_->copy(ctx, from, to);
  }
  base::Status Delete(const base::Context& ctx, std::string_view path) override { return c_->del(ctx, path); }
  base::Status Mkdir(const base::Context& ctx, std::string_view path) override { return c_->mkdir(ctx, path); }
  base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to) override {
    return c_->move(ctx, from, to);
  }
  base::Status Write(const base::Context& ctx, std::string_view path, base::Reader& r, int64_t size) override {
    return c_->write(ctx, path, r, size);
  }

 private:
  connPtr c_;
};

class touchOps : public storage::Toucher {
 public:
  explicit touchOps(connPtr c) : c_(std::move(c)) {}
  base::Status SetMtime(const base::Context& ctx, std::string_view path, base::Time t) override {
    return c_->setMtime(ctx, path, t);
  }

 private:
  connPtr c_;
};

class watchOps : public storage::Watcher {
 public:
  explicit watchOps(connPtr c) : c_(std::move(c)) {}
  base::Result<std::shared_ptr<storage::EventQueue>> Subscribe(const base::Context& ctx) override {
    return c_->subscribe(ctx);
  }

 private:
  connPtr c_;
};

class presignOps : public storage::Presigner {
 public:
  explicit presignOps(connPtr c) : c_(std::move(c)) {}
  base::Result<std::string> PresignDownload(const base::Context& ctx, std::string_view path,
                                            base::Duration lifetime) override {
    return c_->presignDownload(ctx, path, lifetime);
  }
  base::Result<storage::PresignedUpload> PresignUpload(const base::Context& ctx, std::string_view path,
                                                       int64_t size) override {
    return c_->presignUpload(ctx, path, size);
  }

 private:
  connPtr c_;
};

class multipartOps : public storage::PartUploader {
 public:
  explicit multipartOps(connPtr c) : c_(std::move(c)) {}
  base::Status AbortMultipart(const base::Context& ctx, std::string_view path, std::string_view uploadID) override {
    return c_->abortMultipart(ctx, path, uploadID);
  }
  base::Status CompleteMultipart(const base::Context& ctx, std::string_view path, std::string_view uploadID,
                                 const std::vector<storage::PartCompletion>& parts) override {
    return c_->completeMultipart(ctx, path, uploadID, parts);
  }
  base::Result<storage::MultipartInit> InitMultipart(const base::Context& ctx, std::string_view path,
                                                     int64_t totalSize, int partCount) override {
    return c_->initMultipart(ctx, path, totalSize, partCount);
  }
  base::Result<std::string> UploadPart(const base::Context& ctx, std::string_view path, std::string_view uploadID,
                                       int partNumber, base::Reader& r, int64_t size) override {
    return c_->uploadPart(ctx, path, uploadID, partNumber, r, size);
  }

 private:
  connPtr c_;
};

// A family left out of a shape: nothing but a distinct empty base.
template <int N>
struct noOps {
  explicit noOps(const connPtr&) {}
};
template <bool On, class Family, int N>
using familyIf = std::conditional_t<On, Family, noOps<N>>;

// A driver shape: readOps with the families whose flags are set (X
// write, T touch, W watch, P presign, M multipart).
template <bool X, bool T, bool W, bool P, bool M>
class shape final : public readOps,
                    public familyIf<X, writeOps, 1>,
                    public familyIf<T, touchOps, 2>,
                    public familyIf<W, watchOps, 3>,
                    public familyIf<P, presignOps, 4>,
                    public familyIf<M, multipartOps, 5> {
 public:
  explicit shape(const connPtr& c)
      : readOps(c),
        familyIf<X, writeOps, 1>(c),
        familyIf<T, touchOps, 2>(c),
        familyIf<W, watchOps, 3>(c),
        familyIf<P, presignOps, 4>(c),
        familyIf<M, multipartOps, 5>(c) {}
};

template <bool X, bool T, bool W, bool P, bool M>
storage::DriverPtr makeShape(const connPtr& c) {
  return std::make_shared<shape<X, T, W, P, M>>(c);
}

struct shapeEntry {
  bool x, t, w, p, m;
  storage::DriverPtr (*make)(const connPtr&);
};

#define TAVMO_SHAPE(x, t, w, p, m) {x, t, w, p, m, &makeShape<x, t, w, p, m>}
// The twenty shapes: sixteen writable ones (drvX ... drvXTWPM), then drvRWP,
// drvRP, drvRW and drvR.
constexpr shapeEntry kShapes[] = {
    TAVMO_SHAPE(true, false, false, false, false),  TAVMO_SHAPE(true, true, false, false, false),
    TAVMO_SHAPE(true, false, true, false, false),   TAVMO_SHAPE(true, false, false, true, false),
    TAVMO_SHAPE(true, false, false, false, true),   TAVMO_SHAPE(true, true, true, false, false),
    TAVMO_SHAPE(true, true, false, true, false),    TAVMO_SHAPE(true, true, false, false, true),
    TAVMO_SHAPE(true, false, true, true, false),    TAVMO_SHAPE(true, false, true, false, true),
    TAVMO_SHAPE(true, false, false, true, true),    TAVMO_SHAPE(true, true, true, true, false),
    TAVMO_SHAPE(true, true, true, false, true),     TAVMO_SHAPE(true, true, false, true, true),
    TAVMO_SHAPE(true, false, true, true, true),     TAVMO_SHAPE(true, true, true, true, true),
    TAVMO_SHAPE(false, false, true, true, false),   TAVMO_SHAPE(false, false, false, true, false),
    TAVMO_SHAPE(false, false, true, false, false),  TAVMO_SHAPE(false, false, false, false, false),
};
#undef TAVMO_SHAPE

// newShape: the shape of the declared flags.
storage::DriverPtr newShape(const connPtr& c) {
  const Capabilities& caps = c->caps;
  bool x = caps.Writable();
  bool t = x && caps.SetMtime, m = x && caps.Multipart;
  bool w = caps.Watch, p = caps.Presign;
  // Not writable but claiming set_mtime or multipart: the bare read shape.
  if (!x && (caps.SetMtime || caps.Multipart)) w = p = false;
  for (const auto& s : kShapes) {
    if (s.x == x && s.t == t && s.w == w && s.p == p && s.m == m) return s.make(c);
  }
  return makeShape<false, false, false, false, false>(c);
}

}  // namespace

storage::DriverPtr NewDriver(std::shared_ptr<Handle> h, const Capabilities& caps, std::shared_ptr<OpMetrics> metrics) {
  auto c = std::make_shared<conn>();
  c->caps = caps;
  if (const auto* lh = dynamic_cast<const limitedHandle*>(h.get())) {
    c->lim = lh->limits();
    c->metric = lh->metricName();
    c->metrics = std::move(metrics);
  }
  c->h = std::move(h);
  return newShape(c);
}

storage::DriverPtr newBoundDriver(std::shared_ptr<Handle> h, const Capabilities& caps, std::shared_ptr<Client> client,
                                  std::string instance) {
  auto c = std::make_shared<conn>();
  c->h = std::move(h);
  c->caps = caps;
  c->bind(std::move(client), std::move(instance));
  return newShape(c);
}

}  // namespace tavmo::storageplugin
