#include "lib/http/recorder.h"

#include "lib/http/sniff.h"

namespace tavmo::http {

void ResponseRecorder::WriteHeader(int status) {
  if (wrote_header) return;
  if (status >= 100 && status <= 199 && status != 101) return;
  code = status;
  wrote_header = true;
  sent_ = header_;
}

base::Status ResponseRecorder::Write(std::string_view data) {
  if (!wrote_header) {
    if (!header_.Has("Content-Type") && !header_.Has("Transfer-Encoding") && !data.empty())
      header_.Set("Content-Type", DetectContentType(data));
    WriteHeader(200);
  }
  body.append(data);
  return base::Ok();
}

base::Status ResponseRecorder::Flush() {
  if (!wrote_header) WriteHeader(200);
  flushed = true;
  return base::Ok();
}

ResponseRecorder Serve(const Handler& h, Request r) {
  ResponseRecorder rec;
  h(rec, r);
  if (!rec.wrote_header) rec.WriteHeader(200);
  return rec;
}

}  // namespace tavmo::http
