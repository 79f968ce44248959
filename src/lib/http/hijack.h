// The connection a handler takes over with Hijack (response_writer.h): the
// stream the server read the request from, the bytes it had read ahead, and
// the server's shutdown context and lease. This is the seam through which a
// protocol that continues a connection (the WebSocket layer) gets its
// stream; it names the Beast stream types, so only the source files of such
// a layer include it, never a header that other packages include.
//
// A HijackedConn belongs to the one thread that took it over; moving its
// stream out leaves it empty.
#pragma once

#include <boost/beast/core.hpp>

#include <memory>
#include <variant>

#include "base/context.h"
#include "lib/http/response_writer.h"
#include "lib/http/tls_socket_impl.h"

namespace tavmo::http {

using PlainStream = boost::beast::tcp_stream;
using TLSStream = TLSSocket<boost::beast::tcp_stream>;

class HijackedConn;

// Takes the connection over as Hijack does, for a handler that returns soon
// after: the connection goes on on an event loop (an asynchronous
// WebSocket), so the handler's thread stays a worker.
base::Result<std::unique_ptr<HijackedConn>> HijackOnLoop(ResponseWriter& w);

class HijackedConn {
 public:
  std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TLSStream>> stream;
  // Bytes the server had read beyond the request's header block.
  boost::beast::flat_buffer buffer;
  // Cancelled when the server shuts down: the new owner ends the
  // connection then.
  base::Context ctx;
  // Counts the connection as open for the server's shutdown until dropped.
  std::shared_ptr<void> lease;
};

}  // namespace tavmo::http
