// Threads that must not wait: an event loop that serves a request itself
// (the HTTP server's inline routes) marks its thread for the time of the
// handler, and code about to wait for a database calls AboutToBlock first.
// On a marked thread that throws WouldBlock, which the server catches to
// serve the request again on a worker, as long as nothing of the answer
// went out. WouldBlock is not a std::exception: handlers that catch those
// let it through, and code between a mark and a wait holds its resources
// by RAII only.
#pragma once

namespace tavmo::base {

// Thrown by AboutToBlock on a thread that must not wait.
struct WouldBlock {};

namespace detail {
inline thread_local int tNoBlock = 0;
}  // namespace detail

// Whether the calling thread must not wait now.
inline bool MustNotBlock() { return detail::tNoBlock > 0; }

// Throws WouldBlock on a thread that must not wait.
inline void AboutToBlock() {
  if (detail::tNoBlock > 0) throw WouldBlock{};
}

// Marks the thread as one that must not wait (when on), for its lifetime.
class NoBlockScope {
 public:
  explicit NoBlockScope(bool on = true) : on_(on) {
    if (on_) detail::tNoBlock++;
  }
  ~NoBlockScope() {
    if (on_) detail::tNoBlock--;
  }
  NoBlockScope(const NoBlockScope&) = delete;
  NoBlockScope& operator=(const NoBlockScope&) = delete;

 private:
  bool on_;
};

// Lets the thread wait within it, on a marked thread too: for the one short
// read such a thread may make (a change counter).
class AllowBlockScope {
 public:
  AllowBlockScope() : saved_(detail::tNoBlock) { detail::tNoBlock = 0; }
  ~AllowBlockScope() { detail::tNoBlock = saved_; }
  AllowBlockScope(const AllowBlockScope&) = delete;
  AllowBlockScope& operator=(const AllowBlockScope&) = delete;

 private:
  int saved_;
};

}  // namespace tavmo::base
