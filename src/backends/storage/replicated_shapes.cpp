// The optional abilities a replicated driver passes on from its primary,
// and the forms that offer exactly the primary's set of them.
#include "backends/storage/replicated.h"

#include "base/strings.h"

namespace tavmo::storage {

namespace {

constexpr base::Duration kStampLimit = std::chrono::seconds(30);

// Every form: the plain driver's operations, forwarded.
class ReplicatedForm : public Driver,
                       public Writer,
                       public RangeReader,
                       public Mover,
                       public Copier,
                       public Deleter,
                       public Mkdirer,
                       public Closer,
                       public ReplicatedView {
 public:
  explicit ReplicatedForm(std::shared_ptr<ReplicatedDriver> r) : r_(std::move(r)) {}
  ReplicatedDriver& Inner() { return *r_; }

  storage::Capabilities Capabilities() const override { return r_->Capabilities(); }
  base::Status Init(const base::Context& ctx, const Config& c) override { return r_->Init(ctx, c); }
  base::Result<std::vector<Object>> List(const base::Context& ctx, std::string_view f) override {
    return r_->List(ctx, f);
  }
  std::string Name() const override { return r_->Name(); }
  base::Result<Reader> Read(const base::Context& ctx, std::string_view p) override { return r_->Read(ctx, p); }
  base::Result<Object> Stat(const base::Context& ctx, std::string_view p) override { return r_->Stat(ctx, p); }
  base::Status Write(const base::Context& ctx, std::string_view p, base::Reader& r, int64_t size) override {
    return r_->Write(ctx, p, r, size);
  }
  base::Result<Reader> ReadRange(const base::Context& ctx, std::string_view p, int64_t off, int64_t len) override {
    return r_->ReadRange(ctx, p, off, len);
  }
  base::Status Move(const base::Context& ctx, std::string_view f, std::string_view t) override {
    return r_->Move(ctx, f, t);
  }
  base::Status Copy(const base::Context& ctx, std::string_view f, std::string_view t) override {
    return r_->Copy(ctx, f, t);
  }
  base::Status Delete(const base::Context& ctx, std::string_view p) override { return r_->Delete(ctx, p); }
  base::Status Mkdir(const base::Context& ctx, std::string_view p) override { return r_->Mkdir(ctx, p); }
  base::Status Close() override { return r_->Close(); }
  Driver& Primary() override { return r_->Primary(); }
  bool Plain() const override { return false; }
  void Stop() override { r_->Stop(); }

 protected:
  std::shared_ptr<ReplicatedDriver> r_;
};

class TouchOps : public Toucher {
 public:
  explicit TouchOps(ReplicatedDriver* r) : r_(r) {}
  base::Status SetMtime(const base::Context& ctx, std::string_view p, base::Time t) override {
    return r_->SetMtime(ctx, p, t);
  }

 private:
  ReplicatedDriver* r_;
};

class PresignOps : public Presigner {
 public:
  explicit PresignOps(ReplicatedDriver* r) : r_(r) {}
  base::Result<std::string> PresignDownload(const base::Context& ctx, std::string_view p,
                                            base::Duration lifetime) override {
    return r_->PresignDownload(ctx, p, lifetime);
  }
  base::Result<PresignedUpload> PresignUpload(const base::Context& ctx, std::string_view p, int64_t size) override {
    return r_->PresignUpload(ctx, p, size);
  }

 private:
  ReplicatedDriver* r_;
};

class MultipartOps : public PartUploader {
 public:
  explicit MultipartOps(ReplicatedDriver* r) : r_(r) {}
  base::Status AbortMultipart(const base::Context& ctx, std::string_view p, std::string_view id) override {
    return r_->AbortMultipart(ctx, p, id);
  }
  base::Status CompleteMultipart(const base::Context& ctx, std::string_view p, std::string_view id,
                                 const std::vector<PartCompletion>& parts) override {
    return r_->CompleteMultipart(ctx, p, id, parts);
  }
  base::Result<MultipartInit> InitMultipart(const base::Context& ctx, std::string_view p, int64_t total,
                                            int count) override {
    return r_->InitMultipart(ctx, p, total, count);
  }
  base::Result<std::string> UploadPart(const base::Context& ctx, std::string_view p, std::string_view id, int n,
                                       base::Reader& r, int64_t size) override {
    return r_->UploadPart(ctx, p, id, n, r, size);
  }

 private:
  ReplicatedDriver* r_;
};

template <class... Ops>
class ShapedForm final : public ReplicatedForm, public Ops... {
 public:
  explicit ShapedForm(std::shared_ptr<ReplicatedDriver> r) : ReplicatedForm(r), Ops(r.get())... {}
};

}  // namespace

ReplicatedDriver* AsReplicatedDriver(Driver& d) {
  if (auto* r = dynamic_cast<ReplicatedDriver*>(&d)) return r;
  if (auto* f = dynamic_cast<ReplicatedForm*>(&d)) return &f->Inner();
  return nullptr;
}

DriverPtr ReplicatedDriver::Shaped() {
  auto self = shared_from_this();
  bool t = As<Toucher>(primary_) != nullptr;
  bool p = As<Presigner>(primary_) != nullptr;
  bool m = As<PartUploader>(primary_) != nullptr;
  if (t && p && m) return std::make_shared<ShapedForm<TouchOps, PresignOps, MultipartOps>>(self);
  if (t && p) return std::make_shared<ShapedForm<TouchOps, PresignOps>>(self);
  if (t && m) return std::make_shared<ShapedForm<TouchOps, MultipartOps>>(self);
  if (p && m) return std::make_shared<ShapedForm<PresignOps, MultipartOps>>(self);
  if (t) return std::make_shared<ShapedForm<TouchOps>>(self);
  if (p) return std::make_shared<ShapedForm<PresignOps>>(self);
  if (m) return std::make_shared<ShapedForm<MultipartOps>>(self);
  return self;
}

base::Status ReplicatedDriver::SetMtime(const base::Context& ctx, std::string_view path, base::Time t) {
  auto* touch = As<Toucher>(primary_);
  if (!touch) return base::Fail(ErrUnsupported);
  TRY(touch->SetMtime(ctx, path, t));
  fanOutMtime(path, t);
  return base::Ok();
}

void ReplicatedDriver::fanOutMtime(std::string_view path, base::Time t) {
  if (!replica_ || Mode(path) == kModeSkip || !As<Toucher>(replica_)) return;
  std::string p(path);
  dispatch({p}, "", [this, p, t] {
    auto where = rp(p);
    if (!where) return;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kStampLimit);
    (void)As<Toucher>(replica_)->SetMtime(ctx, *where, t);
    cancel();
  });
}

base::Result<std::string> ReplicatedDriver::PresignDownload(const base::Context& ctx, std::string_view path,
                                                            base::Duration lifetime) {
  auto* p = As<Presigner>(primary_);
  if (!p) return base::Fail(ErrUnsupported);
  return p->PresignDownload(ctx, path, lifetime);
}

base::Result<PresignedUpload> ReplicatedDriver::PresignUpload(const base::Context&, std::string_view path, int64_t) {
  return base::Fail(
      Detail(ErrUnsupported, fmt::format("a direct upload to {} would skip the replication fan-out", base::Quote(path))));
}

base::Status ReplicatedDriver::AbortMultipart(const base::Context& ctx, std::string_view path,
                                              std::string_view uploadID) {
  auto* m = As<PartUploader>(primary_);
  if (!m) return base::Fail(ErrUnsupported);
  return m->AbortMultipart(ctx, path, uploadID);
}

base::Status ReplicatedDriver::CompleteMultipart(const base::Context& ctx, std::string_view path,
                                                 std::string_view uploadID, const std::vector<PartCompletion>& parts) {
  auto* m = As<PartUploader>(primary_);
  if (!m) return base::Fail(ErrUnsupported);
  TRY(m->CompleteMultipart(ctx, path, uploadID, parts));
  afterWrite(path);
  return base::Ok();
}

base::Result<MultipartInit> ReplicatedDriver::InitMultipart(const base::Context& ctx, std::string_view path,
                                                            int64_t totalSize, int partCount) {
  auto* m = As<PartUploader>(primary_);
  if (!m) return base::Fail(ErrUnsupported);
  return m->InitMultipart(ctx, path, totalSize, partCount);
}

base::Result<std::string> ReplicatedDriver::UploadPart(const base::Context& ctx, std::string_view path,
                                                       std::string_view uploadID, int partNumber, base::Reader& r,
                                                       int64_t size) {
  auto* m = As<PartUploader>(primary_);
  if (!m) return base::Fail(ErrUnsupported);
  return m->UploadPart(ctx, path, uploadID, partNumber, r, size);
}

}  // namespace tavmo::storage
