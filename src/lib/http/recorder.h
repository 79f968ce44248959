// An in-memory ResponseWriter for in-process calls of handlers and tests.
//
// Records the status, the header fields as they stood when the status was
// sent, and the body. Used by one thread at a time.
#pragma once

#include <string>

#include "lib/http/handler.h"
#include "lib/http/response_writer.h"

namespace tavmo::http {

class ResponseRecorder : public ResponseWriter, public Flusher {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;
  base::Status Flush() override;

  int code = 200;
  bool wrote_header = false;
  bool flushed = false;
  // Header fields as sent with the status (or current ones before that).
  Headers& Result() { return wrote_header ? sent_ : header_; }
  std::string body;

 private:
  Headers header_;
  Headers sent_;
};

// Runs h on r into a new recorder.
ResponseRecorder Serve(const Handler& h, Request r);

}  // namespace tavmo::http
