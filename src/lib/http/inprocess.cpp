#include "lib/http/inprocess.h"

#include <memory>

#include "base/io.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace tavmo::http {

namespace {

// Records the status and up to a cap of the body; header fields are kept
// only for the handler's own reads.
class cappedRecorder final : public ResponseWriter, public Flusher {
 public:
  explicit cappedRecorder(int64_t cap) : cap_(cap) {}
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    answer.status = status;
  }
  base::Status Write(std::string_view data) override {
    if (!wrote_) WriteHeader(200);
    if (static_cast<int64_t>(answer.body.size() + data.size()) > cap_) {
      answer.too_large = true;
      return base::Fail(kErrClientGone);
    }
    answer.body.append(data);
    return base::Ok();
  }
  base::Status Flush() override { return base::Ok(); }

  InProcessAnswer answer;

 private:
  int64_t cap_;
  bool wrote_ = false;
  Headers header_;
};

}  // namespace

InProcessAnswer Serve(const base::Context& ctx, const Handler& h, const InProcessCall& call) {
  Request r = NewRequest(call.method, call.target, call.body.value_or(""));
  r.SetContext(ctx);
  for (const auto& [name, value] : call.params) r.SetPathValue(name, value);
  if (call.body) r.header.Set("Content-Type", "application/json");
  for (const auto& f : call.header) r.header.Set(f.name, f.value);
  if (!call.host.empty()) r.host = call.host;
  r.tls = call.tls;
  r.remote_addr = call.remote_addr;
  cappedRecorder w(call.max_answer);
  h(w, r);
  return std::move(w.answer);
}

}  // namespace tavmo::http
