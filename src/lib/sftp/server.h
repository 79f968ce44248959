// The SFTP version 3 request server of one session: it takes whole
// request packets, runs them against a FileSystem and appends the replies
// to an output buffer.
//
// The server keeps the session's handle table (capped), pages folder
// listings, answers INIT with VERSION and the extensions it serves
// (posix-rename and statvfs of OpenSSH), and turns errors into status
// replies. The caller frames the packets (their length checked against
// kMaxPacket). One RequestServer per session; it is not safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/sftp/filesystem.h"

namespace tavmo::sftp {

inline const base::Sentinel ErrBadPacket{"sftp: malformed packet"};

// The most bytes one READ answers and one READDIR reply holds.
inline constexpr uint32_t kMaxReadLength = 255 * 1024;
inline constexpr size_t kMaxNameReplyBytes = 192 * 1024;
inline constexpr size_t kNamesPerReply = 100;

struct ServerOptions {
  size_t MaxHandles = 256;
};

class RequestServer {
 public:
  explicit RequestServer(FileSystem& fs, ServerOptions opts = {});
  ~RequestServer();
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

  // Runs one packet (its 4-byte length included) and appends the reply to
  // out. An error ends the session: a packet that is not a request, or a
  // request before INIT.
  base::Status Handle(std::string_view packet, std::string& out);
  // Ends the session: every handle still open gets TransferError(why) and
  // is closed.
  void Close(const base::Error& why);

  size_t OpenHandles() const { return handles_.size(); }

 private:
  struct entry {
    std::string path;
    std::unique_ptr<sftp::Handle> file;  // files
    std::vector<FileInfo> names;         // folders
    size_t next = 0;
    bool dir = false;
  };
  void status(std::string& out, uint32_t id, Code code, std::string_view text);
  void fail(std::string& out, uint32_t id, const base::Error& err);
  void ok(std::string& out, uint32_t id) { status(out, id, kOK, ""); }
  void attrs(std::string& out, uint32_t id, const FileInfo& fi);
  entry* find(std::string_view handle);
  std::string newHandle(entry e);
  // A request that is not whole answers BAD_MESSAGE.
  void badMessage(std::string& out, uint32_t id) { status(out, id, kBadMessage, ""); }
  void handleReply(std::string& out, uint32_t id, std::string_view name);
  // A NAME reply of one entry, named name twice and without attributes.
  void nameReply(std::string& out, uint32_t id, std::string_view name);
  // Runs a request: one function per request type.
  void request(uint8_t type, uint32_t id, Decoder& d, std::string& out);
  void onOpen(uint32_t id, Decoder& d, std::string& out);
  void onOpendir(uint32_t id, Decoder& d, std::string& out);
  void onClose(uint32_t id, Decoder& d, std::string& out);
  void onRead(uint32_t id, Decoder& d, std::string& out);
  void onWrite(uint32_t id, Decoder& d, std::string& out);
  void onStat(uint32_t id, Decoder& d, std::string& out, bool lstat);
  void onFstat(uint32_t id, Decoder& d, std::string& out);
  void onSetstat(uint32_t id, Decoder& d, std::string& out);
  void onFsetstat(uint32_t id, Decoder& d, std::string& out);
  void onReaddir(uint32_t id, Decoder& d, std::string& out);
  void onRemove(uint32_t id, Decoder& d, std::string& out, bool dir);
  void onMkdir(uint32_t id, Decoder& d, std::string& out);
  void onRealpath(uint32_t id, Decoder& d, std::string& out);
  void onRename(uint32_t id, Decoder& d, std::string& out);
  void onReadlink(uint32_t id, Decoder& d, std::string& out);
  void onSymlink(uint32_t id, Decoder& d, std::string& out);
  void extended(uint32_t id, Decoder& d, std::string& out);
  void readdir(uint32_t id, entry& e, std::string& out);

  FileSystem& fs_;
  ServerOptions opts_;
  bool initialised_ = false;
  uint64_t nextHandle_ = 0;
  std::map<std::string, entry, std::less<>> handles_;
  std::string scratch_;
};

// A cleaned absolute path: "/" joined with p, cleaned lexically ("/" only
// is a separator); "" and "." give "/".
std::string CleanRequestPath(std::string_view p);

}  // namespace tavmo::sftp
