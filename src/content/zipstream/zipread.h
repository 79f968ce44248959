// Zip archives read from a local file: the central directory (ZIP64
// included) and each member's bytes. Declared sizes are never trusted: a
// member's data is read only up to its declared size and its CRC and size
// are checked at the end. Members can also be copied as stored into a new
// archive (Writer::Raw).
//
// An Archive owns its file; one task reads it at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "content/zipstream/zipstream.h"

namespace tavmo::zipstream {

inline const base::Sentinel ErrNotZip{"zip: not a valid zip file"};
inline const base::Sentinel ErrTooManyEntries{"zip: archive contains too many entries"};
inline const base::Sentinel ErrChecksum{"zip: checksum error"};

// One member as the central directory lists it.
struct Entry {
  std::string Name;  // the stored bytes
  uint16_t Flags = 0, Method = 0, Time = 0, Date = 0, MadeBy = 0, Needed = 0;
  uint32_t CRC = 0, External = 0;
  uint64_t Compressed = 0, Size = 0, Offset = 0;
  std::string Extra;  // the central extra fields less ZIP64
  base::Time Mtime;

  bool Encrypted() const { return (Flags & 1) != 0; }
  bool UTF8() const { return (Flags & 0x800) != 0; }
  bool IsDir() const { return !Name.empty() && Name.back() == '/'; }
  // The Unix file type of the external attributes (0 when none is given).
  uint32_t unixType() const;
  bool IsLink() const;
  // A device, pipe, socket or other entry that is neither file nor folder.
  bool Special() const;
  RawMember raw() const;
};

class Archive {
 public:
  // Opens the zip at path; more than maxEntries members is
  // ErrTooManyEntries (0: no limit).
  static base::Result<std::unique_ptr<Archive>> Open(const std::string& path, uint64_t maxEntries = 0);
  // Reads the zip from an open descriptor, which it takes over (and closes,
  // also on failure); name is used in messages. A caller that checked the
  // file's bytes through fd reads the same file, whatever the path now
  // names.
  static base::Result<std::unique_ptr<Archive>> FromFD(int fd, const std::string& name, uint64_t maxEntries = 0);
  ~Archive();
  const std::vector<Entry>& Entries() const { return entries_; }
  // The member's bytes, decompressed and checked.
  base::Result<std::unique_ptr<base::ReadCloser>> Open(size_t index) const;
  // Copies the member as stored into w.
  base::Status CopyRaw(size_t index, Writer& w) const;
  // Where the member's stored data begins (past its local header).
  base::Result<uint64_t> DataOffset(size_t index) const;
  // The member whose data begins at start, read from the zip at path
  // through a descriptor of its own (closed with the reader): inflated or
  // stored, never past its declared sizes, checked at the end.
  static base::Result<std::unique_ptr<base::ReadCloser>> OpenAt(const std::string& path, uint64_t start,
                                                                const Entry& e);

 private:
  Archive() = default;
  base::Result<uint64_t> dataStart(const Entry& e) const;
  int fd_ = -1;
  uint64_t size_ = 0, directory_ = 0;
  std::vector<Entry> entries_;
  std::vector<uint64_t> ends_;  // where each member's stored record ends
};

}  // namespace tavmo::zipstream
