// The server's ResponseWriter: buffers an answer's first bytes to choose
// its framing (Content-Length when the handler ends within them, chunked
// otherwise), sends through the connection it serves and finishes the
// answer after the handler returns. Used by the worker thread only.
// Internal to the HTTP server.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace tavmo::http {

// What the writer needs of its connection; per-request flags are written
// by the worker serving the request.
class ConnIO {
 public:
  virtual ~ConnIO() = default;
  // Sends the parts in order; false when the connection is broken.
  virtual bool Send(std::initializer_list<std::string_view> parts) = 0;
  // Whether SendFile can move file bytes to the socket now.
  virtual bool CanSendFile() const = 0;
  // Sends len bytes of fd from off; false when the connection is broken
  // or the file ended early.
  virtual bool SendFile(int fd, int64_t off, int64_t len) = 0;
  // Consumes the rest of the request body from what is already buffered;
  // false when it is not all there (the connection must close).
  virtual bool DrainBuffered() = 0;
  virtual base::Result<std::unique_ptr<HijackedConn>> TakeOver(bool keep_thread) = 0;
  virtual bool ShuttingDown() const = 0;

  bool body_done_ = false;
  bool body_bad_ = false;     // the request body's framing was malformed
  bool body_failed_ = false;  // a body read timed out (the connection closes after the answer)
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool response_started_ = false;
  std::atomic<bool> broken_{false};
};

class AnswerWriter final : public ResponseWriter, public Flusher, public Aborter, public Hijacker {
 public:
  AnswerWriter(ConnIO& c, const Request& r, bool conn_close, bool conn_keep_alive);

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;
  base::Status WriteFile(int fd, int64_t off, int64_t len) override;
  base::Status Flush() override;
  void Abort() override;
  base::Result<std::unique_ptr<HijackedConn>> Hijack() override;
  // keep_thread: see HijackOnLoop (hijack.h).
  base::Result<std::unique_ptr<HijackedConn>> Take(bool keep_thread);

  // After the handler returned: finishes the answer. tail gets the bytes
  // to send last; close tells whether the connection closes after them.
  void Finish(std::string& tail, bool& close);
  bool hijacked() const { return hijacked_; }

 private:
  // The status line and header block into h (replacing what it held), with
  // room for `room` more bytes after it.
  void BuildHeader(std::string& h, bool final, std::string_view sniff, size_t room = 0);
  base::Status SendAfterCommit(std::string_view data);
  base::Status SendBody(std::string_view data);

  ConnIO& c_;
  Headers header_;
  int status_ = 0;
  bool head_ = false;
  bool http10_ = false;
  bool close_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool aborted_ = false;
  bool hijacked_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string first_;
  std::string pending_;
  std::string header_block_;
};

// A complete answer the server writes itself (400, 431, ...), with Date
// and Connection: close.
std::string ServerAnswer(int status);
// The same with a body of the caller's.
std::string ServerAnswer(int status, std::string_view content_type, std::string_view body);
// The Date field's value for now (cached per second and thread).
std::string DateNow();
bool BodyAllowed(int status);

}  // namespace tavmo::http
