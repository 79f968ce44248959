// A small Redis client over hiredis: a pool of blocking connections, one
// command at a time per connection, pipelines and MULTI/EXEC transactions.
//
// Client is a cheap handle (copies share one pool) and safe for concurrent
// use: each call borrows a connection, so a blocking command (BLPOP) holds
// only its own. A call whose context ends while it waits in a blocking
// command is cut off (the connection is dropped) and reports the context's
// end. Connection URLs: "redis://[:password@]host[:port][/db]" (the
// default port 6379); "rediss://" is refused, as this build has no TLS.
// hiredis stays inside redis.cpp.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tavmo::redis {

// One reply. Error replies from the server are kError values inside a
// successful call (so a pipeline keeps the other replies); Cmd turns a
// top-level error reply into a failed call.
struct Reply {
  enum class Type { kNil, kString, kStatus, kInteger, kArray, kError };
  Type type = Type::kNil;
  std::string str;  // string, status or error text
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool IsNil() const { return type == Type::kNil; }
  bool IsError() const { return type == Type::kError; }
};

using Args = std::vector<std::string>;

struct Options {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string password;
  std::string username;
  int db = 0;
  base::Duration dial_timeout = base::seconds(5);
  base::Duration io_timeout = base::seconds(30);
  int max_idle = 16;
};

// Parses a connection URL into options.
base::Result<Options> ParseURL(std::string_view url);

class Client {
 public:
  Client() = default;
  static Client New(Options opts);

  explicit operator bool() const { return s_ != nullptr; }

  // One command; an error reply fails the call with its text.
  base::Result<Reply> Do(const base::Context& ctx, const Args& args) const;
  base::Result<Reply> Do(const base::Context& ctx, std::initializer_list<std::string_view> args) const;
  // Several commands sent together on one connection; replies in order.
  base::Result<std::vector<Reply>> Pipeline(const base::Context& ctx, const std::vector<Args>& cmds) const;
  // MULTI, the commands, EXEC: the replies of the commands. A command the
  // server refuses fails the call.
  base::Result<std::vector<Reply>> Tx(const base::Context& ctx, const std::vector<Args>& cmds) const;
  // Runs a script by digest, sending its text once when the server lacks it.
  base::Result<Reply> Eval(const base::Context& ctx, std::string_view script, const Args& keys,
                           const Args& argv) const;
  // Closes idle connections; later calls open new ones.
  void Close() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace tavmo::redis
