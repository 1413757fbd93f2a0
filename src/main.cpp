// velmora: serves the directory that holds the program over HTTP or HTTPS.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/options.h"
#include "httpserver/http/router.h"
#include "httpserver/http1/plain_server.h"
#include "httpserver/https_server.h"
#include "httpserver/net/listener.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "staticfiles/file_server.h"

namespace {

namespace platform = velmora::platform;
namespace httpserver = velmora::httpserver;
namespace staticfiles = velmora::staticfiles;

// The option values, filled by the option parser and only read afterwards.
std::string schema;
std::string cert;
std::string key;
std::string ip;
int64_t port;  // held whole: a value that is no TCP port fails when the listener opens

const std::string Separator(40, '-');

void init() {
  auto& options = platform::CommandLine();
  options.StringVar(&schema, "schema", "http", "schema default is \"http\"");
  options.StringVar(&cert, "cert", "", "cert default is \"\"");
  options.StringVar(&key, "key", "", "key default is \"\"");
  options.StringVar(&ip, "ip", "127.0.0.1", "ip default is \"127.0.0.1\"");
  options.IntVar(&port, "port", 8889, "port default is \"8889\"");
}

void UsageHTTPServer() {
  platform::PrintLine("usage:");
  platform::PrintLine(
      "Place the file in the directory/parent directory where you wish to run web page.");
  platform::PrintLine(Separator);
  platform::PrintLine("--schema http|https, for example -schema http");
  platform::PrintLine("--cert /path/to/ssl.crt");
  platform::PrintLine("--key /path/to/ssl.key");
  platform::PrintLine("--ip {ip-address}, for example -ip 127.0.0.1");
  platform::PrintLine("--port {port-number}, for example -port 8889");
  platform::PrintLine("");
}

}  // namespace

int main(int argc, char** argv) {
  platform::InstallSignalDispositions();
  // Linux allows a start with no arguments at all (and a Windows command line may be empty);
  // the program then behaves as if started with an empty program path: the working directory
  // is the webroot and there are no options.
  std::vector<std::string> args = platform::ProcessArguments(argc, argv);
  if (args.empty()) args.emplace_back();
  platform::InitCommandLine(args[0]);
  init();

  auto webroot = platform::AbsolutePath(platform::DirectoryPart(args[0]));
  if (!webroot.ok()) platform::LogFatal(webroot.error().text);

  platform::ParseCommandLine(std::vector<std::string>(args.begin() + 1, args.end()));

  auto files = std::make_shared<staticfiles::FileServer>(*webroot);
  auto strip = std::make_shared<httpserver::StripPrefix>("/", files);
  // The router lives as long as the process; nothing ever releases it.
  static httpserver::Router router;
  router.Handle("/", strip);

  const std::string addr = ip + ":" + std::to_string(port);
  platform::LogPrint("starting the server in webroot <" + *webroot + ">");
  platform::LogPrint("starting the server at address <" + addr + ">");
  platform::PrintLine("you can call now: " + schema + "://" + ip +
                      (port == 80 ? std::string() : ":" + std::to_string(port)));

  platform::StartMemoryReturn();
  platform::Error err;
  if (schema == "http") {
    err = httpserver::ListenAndServe(addr, router);
  } else if (schema == "https") {
    err = httpserver::ListenAndServeTLS(addr, cert, key, router);
  } else {
    platform::PrintLine("the given schema <" + schema + "> is not supported now!");
    UsageHTTPServer();
    platform::Exit(2);
  }
  platform::LogFatal(err.text);
}
