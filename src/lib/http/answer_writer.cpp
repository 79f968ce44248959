#include "lib/http/answer_writer.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include "lib/http/date.h"
#include "lib/http/hijack.h"
#include "lib/http/parser.h"
#include "lib/http/sniff.h"

namespace tavmo::http {

namespace {

constexpr size_t kFirstBufferBytes = 4096;   // answer bytes held before choosing the framing
constexpr size_t kPendingBytes = 16 * 1024;  // small writes gathered after that

std::string Hex(size_t n) { return fmt::format("{:x}\r\n", n); }

}  // namespace

std::string DateNow() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    text = HTTPDate(base::FromUnixSeconds(now));
    last = now;
  }
  return text;
}

bool BodyAllowed(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

std::string ServerAnswer(int status) {
  return ServerAnswer(status, "text/plain; charset=utf-8", fmt::format("{} {}", status, StatusText(status)));
}

std::string ServerAnswer(int status, std::string_view content_type, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nDate: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, StatusText(status), content_type, body.size(), DateNow(), body);
}

AnswerWriter::AnswerWriter(ConnIO& c, const Request& r, bool conn_close, bool conn_keep_alive) : c_(c) {
  head_ = r.method == "HEAD";
  if (r.proto_major == 1 && r.proto_minor == 0) {
    http10_ = true;
    close_ = !conn_keep_alive || conn_close;
  } else {
    close_ = conn_close;
  }
}

void AnswerWriter::WriteHeader(int status) {
  if (hijacked_ || aborted_) return;
  if (status_ != 0) return;  // one final status only
  if (status < 100 || status > 999) status = 500;
  if (status >= 100 && status <= 199 && status != 101) {
    // Informational answers go out at once with the headers set so far.
    std::string h = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
    for (const auto& f : header_) {
      if (f.value.find_first_of("\r\n") != std::string::npos) continue;  // never split the block
      h += f.name + ": " + f.value + "\r\n";
    }
    h += "\r\n";
    c_.response_started_ = true;
    (void)c_.Send({h});
    return;
  }
  status_ = status;
  // The server owns the framing: a handler's Content-Length is kept only
  // when it is a plain number, and never beside chunked framing.
  header_.Del("Transfer-Encoding");
  if (header_.Has("Content-Length")) {
    auto values = header_.Values("Content-Length");
    declared_ = values.size() == 1 ? ParseContentLength(values[0]) : -1;
    if (declared_ < 0) header_.Del("Content-Length");
  }
  if (status == 101) {
    BuildHeader(header_block_, false, {});
    (void)SendAfterCommit({});
  }
}

base::Status AnswerWriter::Write(std::string_view data) {
  if (hijacked_) return base::Fail(kErrHijacked);
  if (aborted_ || c_.broken_) return base::Fail(kErrClientGone);
  if (status_ == 0) WriteHeader(200);
  if (data.empty()) return base::Ok();
  if (!BodyAllowed(status_)) return base::Fail("http: request method or response status code does not allow body");
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_)
    return base::Fail("http: wrote more than the declared Content-Length");
  written_ += static_cast<int64_t>(data.size());
  if (!committed_) {
    if (first_.size() + data.size() <= kFirstBufferBytes) {
      first_.append(data);
      return base::Ok();
    }
    BuildHeader(header_block_, false, first_.empty() ? data : std::string_view(first_));
    return SendAfterCommit(data);
  }
  if (head_) return base::Ok();
  if (pending_.size() + data.size() <= kPendingBytes) {
    pending_.append(data);
    return base::Ok();
  }
  return SendBody(data);
}

base::Status AnswerWriter::WriteFile(int fd, int64_t off, int64_t len) {
  if (hijacked_) return base::Fail(kErrHijacked);
  if (aborted_ || c_.broken_) return base::Fail(kErrClientGone);
  if (status_ == 0) WriteHeader(200);
  if (len <= 0) return base::Ok();
  if (head_ || !BodyAllowed(status_) || !c_.CanSendFile()) return ResponseWriter::WriteFile(fd, off, len);
  if (declared_ >= 0 && written_ + len > declared_)
    return base::Fail("http: wrote more than the declared Content-Length");
  if (!committed_) {
    std::string sniff = first_;
    if (sniff.empty() && !header_.Has("Content-Type")) {
      sniff.resize(static_cast<size_t>(std::min<int64_t>(len, 512)));
      ssize_t n = ::pread(fd, sniff.data(), sniff.size(), off);
      sniff.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    BuildHeader(header_block_, false, sniff);
    TRY(SendAfterCommit({}));
  } else {
    TRY(SendBody({}));
  }
  written_ += len;
  bool ok = true;
  if (chunked_) ok = c_.Send({Hex(static_cast<size_t>(len))});
  ok = ok && c_.SendFile(fd, off, len);
  if (chunked_) ok = ok && c_.Send({"\r\n"});
  if (!ok) return base::Fail(kErrClientGone);
  return base::Ok();
}

base::Status AnswerWriter::Flush() {
  if (hijacked_ || aborted_) return base::Fail(kErrClientGone);
  if (status_ == 0) WriteHeader(200);
  if (!committed_) {
    BuildHeader(header_block_, false, first_);
    return SendAfterCommit({});
  }
  return SendBody({});
}

void AnswerWriter::Abort() {
  aborted_ = true;
  close_ = true;
}

base::Result<std::unique_ptr<HijackedConn>> HijackOnLoop(ResponseWriter& w) {
  for (ResponseWriter* at = &w; at != nullptr; at = at->Unwrap())
    if (auto* a = dynamic_cast<AnswerWriter*>(at)) return a->Take(true);
  return base::Fail(kErrNotSupported);
}

base::Result<std::unique_ptr<HijackedConn>> AnswerWriter::Hijack() { return Take(false); }

base::Result<std::unique_ptr<HijackedConn>> AnswerWriter::Take(bool keep_thread) {
  if (committed_ && status_ != 101) return base::Fail("http: hijack after the answer began");
  if (hijacked_) return base::Fail(kErrHijacked);
  hijacked_ = true;
  auto taken = c_.TakeOver(keep_thread);
  if (!taken) hijacked_ = false;  // the server still owns the connection and finishes the answer
  return taken;
}

void AnswerWriter::Finish(std::string& tail, bool& close) {
  close = true;
  if (hijacked_) return;
  if (aborted_ || c_.broken_) return;
  if (status_ == 0) WriteHeader(200);
  if (c_.body_failed_) close_ = true;
  if (!c_.body_done_) {
    if (c_.expect_continue_ && !c_.continue_sent_) close_ = true;  // the client may never send it
    else if (!c_.DrainBuffered()) close_ = true;
  }
  if (c_.body_bad_) {
    // The body's framing was broken: nothing more can be read on this
    // connection. Answer 400 unless the answer already began.
    if (!committed_) tail = ServerAnswer(400);
    return;
  }
  if (!committed_) {
    if (BodyAllowed(status_) && !header_.Has("Content-Length") && !(head_ && first_.empty())) {
      declared_ = head_ ? written_ : static_cast<int64_t>(first_.size());
      header_.Set("Content-Length", std::to_string(declared_));
    }
    bool body = !head_ && BodyAllowed(status_);
    BuildHeader(tail, true, first_, body ? first_.size() : 0);
    if (body) tail += first_;
    if (declared_ >= 0 && !head_ && BodyAllowed(status_) && written_ < declared_) return;  // short: close
  } else {
    if (!head_) {
      if (chunked_) {
        if (!pending_.empty()) tail += Hex(pending_.size()) + pending_ + "\r\n";
        tail += "0\r\n\r\n";
      } else {
        tail += pending_;
      }
    }
    if (declared_ >= 0 && written_ < declared_ && !head_) return;
  }
  close = close_ || c_.ShuttingDown();
}

void AnswerWriter::BuildHeader(std::string& h, bool final, std::string_view sniff, size_t room) {
  if (BodyAllowed(status_) && !header_.Has("Content-Type") && !sniff.empty())
    header_.Set("Content-Type", DetectContentType(sniff));
  if (!header_.Has("Date")) header_.Set("Date", DateNow());
  if (!final && BodyAllowed(status_) && declared_ < 0 && !head_ && status_ != 101) {
    if (http10_) {
      close_ = true;
    } else {
      chunked_ = true;
      header_.Set("Transfer-Encoding", "chunked");
    }
  }
  if (status_ == 101) close_ = false;
  if (c_.ShuttingDown()) close_ = true;
  if (c_.expect_continue_ && !c_.continue_sent_ && !c_.body_done_) close_ = true;
  if (close_ && status_ != 101) header_.Set("Connection", "close");
  else if (http10_) header_.Set("Connection", "keep-alive");
  h.clear();
  h.reserve(256 + room);
  h += "HTTP/1.1 ";
  h += std::to_string(status_);
  h += ' ';
  h += StatusText(status_);
  h += "\r\n";
  for (const auto& f : header_) {
    if (f.value.find_first_of("\r\n") != std::string::npos) continue;  // never let a value split the block
    h += f.name;
    h += ": ";
    h += f.value;
    h += "\r\n";
  }
  h += "\r\n";
  committed_ = true;
  c_.response_started_ = true;
}

base::Status AnswerWriter::SendAfterCommit(std::string_view data) {
  std::string first = std::move(first_);
  first_.clear();
  bool ok;
  if (head_ || !BodyAllowed(status_)) {
    ok = c_.Send({header_block_});
  } else {
    size_t total = first.size() + data.size();
    if (chunked_ && total > 0) ok = c_.Send({header_block_, Hex(total), first, data, "\r\n"});
    else ok = c_.Send({header_block_, first, data});
  }
  header_block_.clear();
  if (!ok) return base::Fail(kErrClientGone);
  return base::Ok();
}

base::Status AnswerWriter::SendBody(std::string_view data) {
  size_t total = pending_.size() + data.size();
  if (total == 0) return base::Ok();
  bool ok = chunked_ ? c_.Send({Hex(total), pending_, data, "\r\n"}) : c_.Send({pending_, data});
  pending_.clear();
  if (!ok) return base::Fail(kErrClientGone);
  return base::Ok();
}

}  // namespace tavmo::http
