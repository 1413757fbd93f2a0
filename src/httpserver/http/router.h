#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpserver/http/reply_writer.h"

namespace velmora::httpserver {

// The request router: "*" reply, path-cleaning redirect, longest-pattern match, 404.
class Router : public Handler {
 public:
  void Handle(std::string pattern, std::shared_ptr<Handler> handler);
  asio::awaitable<void> Serve(ReplyWriter& w, Request& r) override;

 private:
  std::vector<std::pair<std::string, std::shared_ptr<Handler>>> patterns_;
};

// Removes the prefix once from the request's path, in the request itself, then calls inner.
class StripPrefix : public Handler {
 public:
  StripPrefix(std::string prefix, std::shared_ptr<Handler> inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
  asio::awaitable<void> Serve(ReplyWriter& w, Request& r) override;

 private:
  std::string prefix_;
  std::shared_ptr<Handler> inner_;
};

// What escaped a handler: set when it threw, with the text of what it threw.
struct HandlerFault {
  bool happened = false;
  std::string text;
};

// Dispatch: "OPTIONS *" gets the options reply; every other request goes to the router.
// Both HTTP/1.x and HTTP/2 call this for every request. A fault that escapes the handler ends
// here, so that it never takes the connection's other work down: its text comes back (`unknown`
// for a throw that is no std::exception) for the protocol to log and end the reply its own way.
asio::awaitable<HandlerFault> Dispatch(ReplyWriter& w, Request& r, Handler& router,
                                       std::string_view unknown = "unknown exception");

// The path cleaning of the router: "/" in front, lexical cleaning, trailing "/" kept.
std::string CleanRequestPath(std::string_view path);

}  // namespace velmora::httpserver
