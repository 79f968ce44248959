// Reads and writes of a WebSocket over TLS.
#include "lib/ws/conn_impl.h"

namespace tavmo::ws::internal {

template std::unique_ptr<Conn> NewConn<http::TLSStream>(std::shared_ptr<State<http::TLSStream>> s);
template std::unique_ptr<Conn> NewServerConn<http::TLSStream>(std::shared_ptr<State<http::TLSStream>> s,
                                                              const base::Context& server_ctx,
                                                              std::shared_ptr<void> lease);

}  // namespace tavmo::ws::internal
