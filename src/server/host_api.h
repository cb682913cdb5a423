// The task service's client of the host application's HTTP API: it has the host copy ssh key
// files into the plugin's key directory ("file_move" actions at /actions) and run du on a source
// host (/commands) to learn the size of a source tree.
//
// Thread-safety: after Create, every method may be called from any thread at the same time; the
// client holds no lock of its own and shares one HTTP client (connection pool, cookies).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "model/hostapi.h"
#include "server/http_client.h"
#include "shared/config.h"
#include "utils/error.h"
#include "utils/logger.h"

namespace kyr {

// True when a Content-Type names JSON: "application/" or "text/" (any letter case) followed by
// a subtype that contains "json", then ";" or the end.
bool IsJsonContentType(std::string_view content_type);

// Decodes a host API answer into *out when it carries a record: a status from 200 to 299 other
// than 204, with a JSON content type. Otherwise *out keeps its values. Fails with the JSON
// decoder's error.
Status DecodeReply(const HttpResponse& reply, ActionResponse* out);
Status DecodeReply(const HttpResponse& reply, CommandResponse* out);

class HostApiClient {
 public:
  // Sets up the HTTP client from cfg: base URL `api` without its trailing slashes; when `https`
  // is true, the client certificate from `cert`/`key` and TLS 1.3 at least. Fails with the
  // key-pair parser's error when `https` is true and `cert`/`key` are not a valid pair.
  // `logger` must outlive the client. `http` carries the time limits (tests shorten them); its
  // certificate fields are taken from cfg.
  static Result<std::unique_ptr<HostApiClient>> Create(const PluginInitConfig& cfg, Logger* logger,
                                                       HttpClientOptions http = {});

  // POSTs a HostAction to /actions. Fails with "failed to send request: %v" when the exchange
  // fails and "received error response: <status text>" for any status other than 200.
  Result<ActionResponse> sendAction(uint64_t host_id, std::string_view action, bool result,
                                    std::string_view data) const;
  // POSTs a Command to /commands and returns the host's CommandResult (failures as sendAction,
  // each also logged at error level).
  Result<CommandResult> sendCommand(uint64_t host_id, std::string_view command) const;
  // Has the host `host_id` copy src into the directory of dst under dst's last element, without
  // overwriting an existing file.
  Status copyKeyFile(uint64_t host_id, std::string_view src, std::string_view dst) const;
  // The apparent size in bytes of the tree at path on host `host_id`, from `du -sb`.
  Result<int64_t> getRemoteFileSize(uint64_t host_id, std::string_view path) const;

  const std::string& base_url() const { return base_url_; }

 private:
  struct Reply;

  HostApiClient(std::string base_url, Logger* logger, std::unique_ptr<HttpClient> http);

  // One POST of body to base_url + path; decodes the answer with DecodeReply.
  template <typename Response>
  Result<Reply> exchange(std::string_view path, std::string body, Response* response) const;

  // Constant after construction.
  const std::string base_url_;
  Logger* const logger_;
  const std::unique_ptr<HttpClient> http_;
};

}  // namespace kyr
