// A body on its way into a storage folder: written under a hidden
// temporary name beside its final one (".tavmo-upload-<tag>.part"), then
// renamed into place, so that a reader never sees half a file under its
// name and a failed write leaves nothing behind. Drivers that cannot
// rename get a direct write. Whatever was not landed is removed when the
// object goes (RemoveTemporary: at once, or later when the storage will
// let it go). Every door that lands a whole body this way (the file
// manager's uploads and new documents, a staged upload's transfer) uses
// this one; one Landing is used by one task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace tavmo::storage {

class Landing {
 public:
  // folder is storage-relative ("" the root).
  Landing(DriverPtr driver, std::string folder);
  ~Landing();
  Landing(const Landing&) = delete;
  Landing& operator=(const Landing&) = delete;

  // Whether bodies go through a temporary (the driver writes and renames).
  bool Staged() const { return writer_ != nullptr && mover_ != nullptr; }
  // Writes size bytes of body (-1: to its end) to the temporary named by
  // tag, which the caller makes unique; ErrUnsupported when the driver
  // cannot rename. Returns the bytes written.
  base::Result<int64_t> Stage(const base::Context& ctx, base::Reader& body, int64_t size, std::string_view tag);
  // Renames the staged temporary to path; replace false refuses a taken
  // path with an error matching ErrExist (never over a file that came
  // meanwhile where the driver can rename without replacing).
  base::Status Land(const base::Context& ctx, std::string_view path, bool replace);
  // Writes body straight to path (drivers without a rename).
  base::Status WriteDirect(const base::Context& ctx, std::string_view path, base::Reader& body, int64_t size);
  // Stage then Land where the driver renames, else WriteDirect.
  base::Status Put(const base::Context& ctx, std::string_view path, base::Reader& body, int64_t size,
                   std::string_view tag, bool replace);
  // The temporary's path ("" before Stage and once landed).
  const std::string& TempPath() const { return temp_; }

 private:
  void drop();
  DriverPtr driver_;
  Writer* writer_ = nullptr;
  Mover* mover_ = nullptr;
  ExclusiveMover* exclusive_ = nullptr;
  std::string folder_;
  std::string temp_;
};

}  // namespace tavmo::storage
