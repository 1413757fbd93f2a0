#pragma once
#include <string>

#include "httpserver/reply_writer.h"

namespace velmora::staticfiles {

// The static-file handler over a root directory.
class FileServer : public httpserver::Handler {
 public:
  explicit FileServer(std::string root) : root_(std::move(root)) {}
  asio::awaitable<void> Serve(httpserver::ReplyWriter& w, httpserver::Request& r) override;

 private:
  std::string root_;
};

}  // namespace velmora::staticfiles
