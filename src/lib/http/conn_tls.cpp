// TLS connections (one instantiation of Conn per translation unit).
#include "lib/http/conn_answer_impl.h"
#include "lib/http/conn_body_impl.h"
#include "lib/http/conn_close_impl.h"
#include "lib/http/conn_header_impl.h"
#include "lib/http/conn_impl.h"
#include "lib/http/conn_serve_impl.h"

namespace tavmo::http {

std::shared_ptr<ConnBase> StartTLSConn(const std::shared_ptr<Server::Impl>& srv, PlainSocket sock,
                                       std::string remote, size_t loop) {
  return StartConn(srv, std::make_unique<TLSStream>(beast::tcp_stream(tcp::socket(std::move(sock))), *srv->ssl), std::move(remote), loop);
}

}  // namespace tavmo::http
