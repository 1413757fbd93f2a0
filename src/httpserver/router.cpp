#include "httpserver/router.h"

namespace velmora::httpserver {

void Router::Handle(std::string pattern, std::shared_ptr<Handler> handler) {
  patterns_.emplace_back(std::move(pattern), std::move(handler));
}

asio::awaitable<void> Router::Serve(ReplyWriter& w, Request&) {
  co_await ErrorReply(w, "404 page not found", 404);
}

asio::awaitable<void> StripPrefix::Serve(ReplyWriter& w, Request& r) {
  co_await inner_->Serve(w, r);
}

}  // namespace velmora::httpserver
