// Streams: Reader, Writer, ReaderAt, Seeker, Closer, Copy, and in-memory
// and file implementations.
//
// Read returns the number of bytes read; 0 (for a non-empty buffer) means
// the end of the stream. Write writes everything or fails. A stream object
// is used by one thread at a time unless its type says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tavmo::base {

inline const Sentinel kErrUnexpectedEOF{"unexpected EOF"};
inline const Sentinel kErrClosed{"use of closed stream"};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to n bytes at off; fewer than n only at the end of the data.
  virtual Result<size_t> ReadAt(char* buf, size_t n, int64_t off) = 0;
};

enum class Whence { kStart, kCurrent, kEnd };

class Seeker {
 public:
  virtual ~Seeker() = default;
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

// Where a seek of offset from whence lands in a stream at pos of size
// bytes. A position before the start, or one past what int64_t holds, is
// an error ("seek: negative position -1", "seek: position out of range"); a
// position past the end is the caller's to judge.
Result<int64_t> SeekTarget(int64_t offset, Whence whence, int64_t pos, int64_t size);

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};
class ReadSeeker : public Reader, public Seeker {};
class ReadSeekCloser : public Reader, public Seeker, public Closer {};

inline constexpr size_t kCopyBufferSize = 256 * 1024;

// Copies src to dst until the end of src, checking ctx between chunks.
// Returns the number of bytes copied.
Result<int64_t> Copy(const Context& ctx, Writer& dst, Reader& src);
// Copies exactly n bytes; fewer is kErrUnexpectedEOF.
Result<int64_t> CopyN(const Context& ctx, Writer& dst, Reader& src, int64_t n);
// Reads all of src into a string; more than max_bytes is an error.
Result<std::string> ReadAll(Reader& src, size_t max_bytes = SIZE_MAX);
// Reads exactly n bytes; fewer is kErrUnexpectedEOF.
Status ReadFull(Reader& src, char* buf, size_t n);

// Reads from a string it owns.
class StringReader final : public ReadSeekCloser, public ReaderAt {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  Status Close() override { return Ok(); }
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Appends everything written to a string.
class StringWriter final : public WriteCloser {
 public:
  Status Write(std::string_view data) override {
    data_.append(data);
    return Ok();
  }
  Status Close() override { return Ok(); }
  const std::string& str() const { return data_; }
  std::string Take() { return std::move(data_); }

 private:
  std::string data_;
};

// Discards everything written.
class DiscardWriter final : public Writer {
 public:
  Status Write(std::string_view) override { return Ok(); }
};

// Reads at most limit bytes from src.
class LimitReader final : public Reader {
 public:
  LimitReader(Reader& src, int64_t limit) : src_(src), left_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override;
  int64_t Left() const { return left_; }

 private:
  Reader& src_;
  int64_t left_;
};

// A file on the local file system, opened by path. Not thread-safe except
// ReadAt, which may be called concurrently.
class File final : public ReadSeekCloser, public WriteCloser, public ReaderAt {
 public:
  enum Mode { kRead = 1, kWrite = 2, kCreate = 4, kTruncate = 8, kAppend = 16, kExclusive = 32 };
  static Result<std::unique_ptr<File>> Open(const std::filesystem::path& path, int mode = kRead, int perm = 0644);
  // Takes ownership of an open descriptor.
  static std::unique_ptr<File> FromFD(int fd, std::string name);
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;
  Status Write(std::string_view data) override;
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;
  // Writes all of data at off, leaving the file position alone.
  Status WriteAt(std::string_view data, int64_t off);
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  Status Close() override;
  Status Sync();
  Result<int64_t> Size() const;
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_;
  std::string name_;
};

// Whole-file helpers.
Result<std::string> ReadFile(const std::filesystem::path& path);
// Writes to a temporary file beside path, then renames it into place.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, int perm = 0644);

// errno as an error: "<op> <path>: <strerror>".
Error ErrnoError(std::string_view op, std::string_view path, int err);

// Writes all of data at off of the open descriptor fd (pwrite again after
// an interruption and after a short write); a failure is the ErrnoError
// "write <name>: ...".
Status WriteAllAt(int fd, std::string_view data, int64_t off, std::string_view name);

}  // namespace tavmo::base
