// Reads and writes of a WebSocket over TLS, blocking and on the loop.
#include "lib/ws/conn_impl.h"
#include "lib/ws/socket_impl.h"

namespace tavmo::ws::internal {

template std::unique_ptr<Conn> NewConn<http::TLSStream>(std::shared_ptr<State<http::TLSStream>> s);
template std::unique_ptr<Conn> NewServerConn<http::TLSStream>(std::shared_ptr<State<http::TLSStream>> s,
                                                              const base::Context& server_ctx,
                                                              std::shared_ptr<void> lease);
template std::shared_ptr<Socket> NewSocket<http::TLSStream>(std::shared_ptr<State<http::TLSStream>> s,
                                                       const base::Context& server_ctx, std::shared_ptr<void> lease,
                                                       base::Duration write_timeout);

}  // namespace tavmo::ws::internal
