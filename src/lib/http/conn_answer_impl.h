// Writing the answer: straight from the worker what the socket takes, the
// rest on the strand; file bytes by sendfile; inline answers' tails.
// Internal to lib/http; see conn_impl.h.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>

#include "base/sigpipe.h"
#include "lib/http/conn_impl.h"

namespace tavmo::http {

// Writes what the socket takes at once, straight from the worker (or the
// strand serving inline); drops the written bytes from bufs. On TLS, the
// bytes left must be the next ones written (the session retries its last
// record from them).
template <class Stream>
error_code Conn<Stream>::DirectWrite(std::vector<asio::const_buffer>& bufs) {
  if constexpr (!kPlain) {
    auto want = TLSConnStream::Want::kNothing;
    error_code ec;
    size_t left = stream_->WriteNow(bufs, want, ec);
    if (ec) return ec;
    size_t first = 0;
    while (first < bufs.size() && left >= bufs[first].size()) left -= bufs[first++].size();
    if (first < bufs.size()) bufs[first] += left;
    bufs.erase(bufs.begin(), bufs.begin() + static_cast<ptrdiff_t>(first));
  } else {
    int fd = fd_;
    size_t first = 0;
    while (first < bufs.size()) {
      iovec iov[16];
      size_t n = 0;
      for (size_t i = first; i < bufs.size() && n < 16; i++) {
        if (bufs[i].size() == 0) continue;
        iov[n].iov_base = const_cast<void*>(bufs[i].data());
        iov[n].iov_len = bufs[i].size();
        n++;
      }
      if (n == 0) {
        first = bufs.size();
        break;
      }
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = n;
      ssize_t k = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return error_code(errno, boost::system::system_category());
      }
      auto left = static_cast<size_t>(k);
      while (first < bufs.size() && left >= bufs[first].size()) left -= bufs[first++].size();
      if (first < bufs.size()) bufs[first] += left;
    }
    bufs.erase(bufs.begin(), bufs.begin() + static_cast<ptrdiff_t>(first));
  }
  return {};
}

// An answer write: what the socket takes at once, the rest on the strand
// with a progress deadline per write.
template <class Stream>
bool Conn<Stream>::Send(std::initializer_list<std::string_view> parts) {
  if (broken_ || cut_) return false;
  if (inline_) {
    if (QueueInline(parts)) return true;
    Broke();
    return false;
  }
  AssertWorker();
  std::vector<asio::const_buffer> bufs;
  for (auto p : parts)
    if (!p.empty()) bufs.push_back(asio::buffer(p.data(), p.size()));
  if (DirectWrite(bufs)) {
    Broke();
    return false;
  }
  if (bufs.empty()) return true;
  auto [ec, n] = Wait(
      [this, &bufs](auto done) {
        asio::async_write(*stream_, bufs, [done](error_code ec, size_t n) { done(ec, n); });
      },
      srv_->opt.write_timeout);
  if (ec) {
    Broke();
    return false;
  }
  return true;
}

// File bytes straight from the page cache to the socket, from the worker;
// waits for room with the write deadline, woken by a cut.
template <class Stream>
bool Conn<Stream>::SendFile(int fd, int64_t off, int64_t len) {
  AssertWorker();
  if constexpr (!kPlain) {
    return false;
  } else {
    int sock = fd_;
    // sendfile takes no MSG_NOSIGNAL: a peer that closed its end raises
    // SIGPIPE on this thread, which must fail this answer, not the process.
    base::PipeSignalBlock pipeSignal;
    int fl = ::fcntl(sock, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(sock, F_SETFL, fl | O_NONBLOCK);
    auto pos = static_cast<off_t>(off);
    int64_t progress_ns = SteadyNanos();
    int64_t timeout_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(srv_->opt.write_timeout).count();
    while (len > 0) {
      if (broken_ || cut_ || srv_->stopped) break;
      ssize_t n = ::sendfile(sock, fd, &pos, static_cast<size_t>(std::min<int64_t>(len, 1 << 20)));
      if (n > 0) {
        len -= n;
        progress_ns = SteadyNanos();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;  // file ended early, or the socket failed
      if (timeout_ns > 0 && SteadyNanos() - progress_ns > timeout_ns) break;
      {
        std::lock_guard lock(wait_mu_);
        if (aborted_) break;
      }
      pollfd p{sock, POLLOUT, 0};
      ::poll(&p, 1, 200);
    }
    if (len == 0) return true;
    Broke();
    return false;
  }
}

// Writes what the socket takes now, behind bytes already pending; keeps
// the rest for FinishInline. False when broken or over the cap.
template <class Stream>
bool Conn<Stream>::QueueInline(std::initializer_list<std::string_view> parts) {
  if (pending_.empty()) {
    std::vector<asio::const_buffer> bufs;
    for (auto p : parts)
      if (!p.empty()) bufs.push_back(asio::buffer(p.data(), p.size()));
    if (DirectWrite(bufs)) return false;
    for (const auto& b : bufs) pending_.append(static_cast<const char*>(b.data()), b.size());
  } else {
    for (auto p : parts) pending_ += p;
  }
  return pending_.size() <= kInlinePendingCap;
}

// After an inline answer: what the socket did not take goes out on the
// strand with the write deadline, then the next request is read.
template <class Stream>
void Conn<Stream>::FinishInline(std::string tail, bool close, bool broken) {
  inline_ = false;
  gen_++;
  if (broken) return Close();
  if (!QueueInline({tail})) return Close();
  if (pending_.empty()) {
    if (close) return LingerClose();
    // The next request is read right here when it is not there yet
    // (the usual case); requests already buffered or arriving as fast
    // as they are answered go through the loop (bounded stack, fair to
    // other connections).
    if (buf_.size() > 0 || depth_ >= 4) {
      asio::post(ex_, [self = this->shared_from_this()] {
        if (self->state_ != State::kClosed) self->ReadNext();
      });
      return;
    }
    depth_++;
    ReadNext();
    depth_--;
    return;
  }
  out_ = std::move(pending_);
  pending_.clear();
  Expire(srv_->opt.write_timeout);
  asio::async_write(*stream_, asio::buffer(out_), [self = this->shared_from_this(), close](error_code ec, size_t) {
    self->out_.clear();
    self->AfterAnswer(ec, close);
  });
}

template <class Stream>
void Conn<Stream>::AfterAnswer(error_code ec, bool close) {
  if (state_ == State::kClosed) return;
  if (ec) return Close();
  if (close) return LingerClose();
  ReadNext();
}

template <class Stream>
void Conn<Stream>::Reject(int status) {
  AssertStrand();
  state_ = State::kActive;
  out_.clear();
  if (srv_->opt.refusal_body && hp_) {
    const RequestHead& head = hp_->head();
    std::string host = head.header.Get("Host");
    // A content type or body that would break the answer's head is not sent.
    if (auto custom = srv_->opt.refusal_body(status, head.method, head.target, host);
        custom && custom->content_type.find_first_of("\r\n") == std::string::npos) {
      out_ = ServerAnswer(status, custom->content_type, custom->body);
    }
  }
  if (out_.empty()) out_ = ServerAnswer(status);
  Expire(std::chrono::seconds(5));
  asio::async_write(*stream_, asio::buffer(out_), [self = this->shared_from_this()](error_code ec, size_t) {
    if (ec) return self->Close();
    self->LingerClose();
  });
}

}  // namespace tavmo::http
