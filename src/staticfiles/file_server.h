#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/http/reply_writer.h"
#include "platform/file.h"

namespace velmora::staticfiles {

// The static-file handler over a root directory.
class FileServer : public httpserver::Handler {
 public:
  explicit FileServer(std::string root);
  asio::awaitable<void> Serve(httpserver::ReplyWriter& w, httpserver::Request& r) override;

 private:
  std::string root_;
};

// One entry of a directory listing: its name (without any "/") and whether it is a directory.
using ListingEntry = platform::DirectoryEntry;

// Sorts the entries by name bytes and appends the listing's HTML body to out.
void AppendListing(std::vector<ListingEntry>& entries, std::string& out);

}  // namespace velmora::staticfiles
