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
  return StartConn(srv, std::make_unique<TLSConnStream>(std::move(sock), srv->ssl->native_handle()), std::move(remote), loop);
}

}  // namespace tavmo::http
