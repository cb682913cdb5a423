// kyr-hostapi: the stand-in host API as a program, for the demo and manual runs.
//
//   kyr-hostapi [--listen ADDR] [--port N] [--cert F --key F --client-ca F] ID=HOST...
//
// Each ID=HOST maps a host id of the API to where its commands run: "local", or
// "user@host[:port],key=PATH", or "user@host[:port],password-file=PATH". Prints
// "listening on URL" once it accepts requests and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "host/api_server/api_server.h"
#include "utils/flags.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "kyr-hostapi: %s\n", message.c_str());
  return 2;
}

// Parses the ID=HOST arguments into options.
std::string AddHosts(const std::vector<std::string>& args, kyr::HostApiServerOptions* options) {
  for (const std::string& arg : args) {
    size_t eq = arg.find('=');
    uint64_t id = 0;
    auto [end, ec] =
        std::from_chars(arg.data(), arg.data() + (eq == std::string::npos ? 0 : eq), id);
    if (eq == std::string::npos || ec != std::errc() || end != arg.data() + eq) {
      return "want ID=HOST, got " + arg;
    }
    kyr::Result<kyr::HostEndpoint> host =
        kyr::ParseHostEndpoint(std::string_view(arg).substr(eq + 1));
    if (!host.ok()) return host.error().message();
    options->hosts[id] = *host;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  kyr::HostApiServerOptions options;
  std::string port = "0";
  kyr::FlagSet flags(argv[0]);
  flags.String("listen", &options.address, "Address to listen on");
  flags.String("port", &port, "Port to listen on (0: any free port)");
  flags.String("cert", &options.cert_file, "Server certificate chain (PEM file): serve HTTPS");
  flags.String("key", &options.key_file, "Server private key (PEM file)");
  flags.String("client-ca", &options.client_ca_file, "CA that client certificates chain to");
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case kyr::FlagSet::Outcome::kHelp:
      std::fputs(flags.Usage().c_str(), stderr);
      return 0;
    case kyr::FlagSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", flags.error().c_str(), flags.Usage().c_str());
      return 2;
    case kyr::FlagSet::Outcome::kOk:
      break;
  }
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), options.port);
  if (ec != std::errc() || end != port.data() + port.size()) return Fail("invalid --port " + port);
  if (std::string err = AddHosts(flags.rest(), &options); !err.empty()) return Fail(err);

  // Block the stop signals before any thread starts, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto server = kyr::HostApiServer::Start(options);
  if (!server.ok()) return Fail(server.error().message());
  std::printf("listening on %s\n", (*server)->url().c_str());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  (*server)->Stop();
  return 0;
}
