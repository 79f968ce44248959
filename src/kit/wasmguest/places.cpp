#include <zlib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kit/wasmguest/guest.h"

namespace tavmo::wasmguest {

Places::Places(int n) : total_(n) {}

base::Result<std::function<void()>> Places::Take(const base::Context& ctx) {
  // Registered before the lock is taken: a context that has already ended
  // runs the callback at once, on this thread.
  base::CancelRegistration reg = ctx.OnCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return used_ < total_ || ctx.Done(); });
  if (used_ >= total_) {
    lock.unlock();
    reg.Unregister();
    return base::Fail(ctx.Err().error());
  }
  ++used_;
  lock.unlock();
  reg.Unregister();
  auto released = std::make_shared<std::once_flag>();
  return std::function<void()>([this, released] {
    std::call_once(*released, [this] {
      std::lock_guard l(mu_);
      --used_;
      cv_.notify_one();
    });
  });
}

base::Result<std::string> Gunzip(std::string_view gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return base::Fail(base::Errorf("gzip: cannot start inflating"));
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  std::vector<char> buf(65536);
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Fail(base::Errorf("gzip: the carried module is damaged ({})", rc));
  return out;
}

}  // namespace tavmo::wasmguest
