#include "backends/storage/landing.h"

#include "backends/storage/guards.h"
#include "backends/storage/leftovers.h"
#include "base/strings.h"

namespace tavmo::storage {

Landing::Landing(DriverPtr driver, std::string folder)
    : driver_(std::move(driver)), folder_(base::Trim(folder, "/")) {
  writer_ = As<Writer>(driver_);
  mover_ = As<Mover>(driver_);
  exclusive_ = As<ExclusiveMover>(driver_);
}

Landing::~Landing() { drop(); }

void Landing::drop() {
  if (temp_.empty()) return;
  // The request may be gone and the storage silent; the temporary goes
  // anyway, later when it must.
  RemoveTemporary(base::Background(), driver_, std::move(temp_));
  temp_.clear();
}

base::Result<int64_t> Landing::Stage(const base::Context& ctx, base::Reader& body, int64_t size,
                                     std::string_view tag) {
  if (!Staged()) return base::Fail(ErrUnsupported);
  drop();
  std::string leaf = ".tavmo-upload-" + std::string(tag) + ".part";
  temp_ = folder_.empty() ? leaf : folder_ + "/" + leaf;
  struct counting final : base::Reader {
    base::Reader& in;
    int64_t n = 0;
    explicit counting(base::Reader& r) : in(r) {}
    base::Result<size_t> Read(char* buf, size_t len) override {
      auto got = in.Read(buf, len);
      if (got) n += static_cast<int64_t>(*got);
      return got;
    }
  } counted(body);
  if (auto st = writer_->Write(ctx, temp_, counted, size); !st) {
    drop();
    return base::Fail(st.error());
  }
  return counted.n;
}

base::Status Landing::Land(const base::Context& ctx, std::string_view path, bool replace) {
  if (temp_.empty()) return base::Fail("upload: nothing staged");
  base::Status st;
  if (replace) {
    st = mover_->Move(ctx, temp_, path);
  } else if (exclusive_) {
    st = exclusive_->MoveNoReplace(ctx, temp_, path);
  } else {
    st = StillFree(ctx, *driver_, path, temp_);
    if (st) st = mover_->Move(ctx, temp_, path);
  }
  if (st) temp_.clear();
  return st;
}

base::Status Landing::WriteDirect(const base::Context& ctx, std::string_view path, base::Reader& body, int64_t size) {
  if (!writer_) return base::Fail(ErrUnsupported);
  return writer_->Write(ctx, path, body, size);
}

base::Status Landing::Put(const base::Context& ctx, std::string_view path, base::Reader& body, int64_t size,
                          std::string_view tag, bool replace) {
  if (!Staged()) return WriteDirect(ctx, path, body, size);
  TRY(Stage(ctx, body, size, tag));
  return Land(ctx, path, replace);
}

}  // namespace tavmo::storage
