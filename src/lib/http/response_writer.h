// The answer side of a handler.
//
// A ResponseWriter collects the answer's header fields, sends the status
// line with WriteHeader and the body with Write. Writers that wrap another
// writer (middleware that records the status, decides headers late, ...)
// return it from Unwrap, so Flush, Hijack and AbortConnection can walk the
// chain down to the server's own writer. A writer is used by the thread
// running the handler only.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "lib/http/headers.h"

namespace tavmo::http {

inline const base::Sentinel kErrNotSupported{"http: feature not supported by the response writer"};
inline const base::Sentinel kErrHijacked{"http: connection has been hijacked"};
inline const base::Sentinel kErrClientGone{"http: client went away"};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer's header fields; changes after WriteHeader have no effect.
  virtual Headers& Header() = 0;
  // Sends the status line and header fields. 1xx statuses may be sent
  // before the final one; a second final status is ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first when none was sent.
  virtual base::Status Write(std::string_view data) = 0;
  // Writes len bytes of the open file fd from offset off as Write would
  // (fd's own offset is left alone). The server's writer sends them from
  // the file to the socket without copying (sendfile) where nothing
  // transforms the bytes; this default reads them and calls Write.
  // Writers that pass the body through unchanged forward the call.
  virtual base::Status WriteFile(int fd, int64_t off, int64_t len);
  // The wrapped writer, or nullptr.
  virtual ResponseWriter* Unwrap() { return nullptr; }
};

// Implemented by writers that can push buffered bytes to the client.
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual base::Status Flush() = 0;
};

// Implemented by the server's writer: ends the connection without
// finishing the answer (the client sees a broken answer, never a second
// status line).
class Aborter {
 public:
  virtual ~Aborter() = default;
  virtual void Abort() = 0;
};

// Flushes through the first writer along the chain that can.
base::Status Flush(ResponseWriter& w);
// Aborts the connection under w (no-op for writers without a connection).
void AbortConnection(ResponseWriter& w);

// The first writer of type T along the chain, or nullptr.
template <class T>
T* FindWriter(ResponseWriter& w) {
  for (ResponseWriter* cur = &w; cur != nullptr; cur = cur->Unwrap()) {
    if (auto* t = dynamic_cast<T*>(cur)) return t;
  }
  return nullptr;
}

// A connection taken over from the server after the answer's header was
// sent (101 Switching Protocols). The server no longer manages it.
class HijackedConn;
class Hijacker {
 public:
  virtual ~Hijacker() = default;
  virtual base::Result<std::unique_ptr<HijackedConn>> Hijack() = 0;
};
base::Result<std::unique_ptr<HijackedConn>> Hijack(ResponseWriter& w);

// "Not Found" for 404, "" for unknown codes.
std::string_view StatusText(int code);

}  // namespace tavmo::http
