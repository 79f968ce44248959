// Inside the archive service: the built-in stream layers (a buffered file,
// gzip and bzip2 decoded in process, xz decoded by 7-Zip into a pipe) and
// the tar reader over them. Every field read from the data is capped:
// gzip names, long-name records and extended headers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace tavmo::archivecli {

// One opened layer: the decompressed bytes, the name its header records
// (gzip only), and whether the decoder failed (asked after reading).
class decompressed : public base::Reader {
 public:
  std::string name;
  virtual base::Status failed() { return base::Ok(); }
};

// Opens path with the codec ("" for none, "gz", "bz2"); xz needs 7-Zip and
// is opened by the service.
base::Result<std::unique_ptr<decompressed>> openStream(const std::string& path, const std::string& codec);
// A layer over any reader (the fuzz harness and tests feed bytes).
base::Result<std::unique_ptr<decompressed>> openStreamOver(std::unique_ptr<base::Reader> r, const std::string& codec);

enum class tarKind { regular, link, folder, special };

struct tarHeader {
  std::string name;
  int64_t size = 0;
  base::Time mtime;
  char type = '0';
  tarKind kind() const;
};

// Reads a tar stream header by header. The data of the current member is
// read through Read; Next skips what is left of it.
class tarReader final : public base::Reader {
 public:
  static constexpr size_t kMaxLongName = 64 << 10;
  static constexpr int64_t kMaxPax = 1 << 20;
  explicit tarReader(base::Reader& r) : r_(r) {}
  // The next member, or none at the end of the archive.
  base::Result<std::optional<tarHeader>> Next();
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  base::Status readFull(char* buf, size_t n);
  base::Status skip(int64_t n);
  base::Result<std::string> readRecord(int64_t size, int64_t cap);
  base::Reader& r_;
  int64_t remaining_ = 0, pad_ = 0;
};

}  // namespace tavmo::archivecli
