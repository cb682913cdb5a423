#include "server/host_api.h"

#include <cctype>
#include <cstdio>

#include "utils/shell_quote.h"
#include "utils/strings.h"

namespace kyr {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Renders a record for a request body. Our writer cannot fail, but a failure would be reported
// on standard output like every rendering failure.
template <typename T>
Result<std::string> Render(const T& value) {
  Result<std::string> text = ToJSONString(value);
  if (!text.ok()) std::fprintf(stdout, "%s\n", text.error().message().c_str());
  return text;
}

}  // namespace

bool IsJsonContentType(std::string_view content_type) {
  std::string type = Lower(content_type);
  std::string_view rest = type;
  if (rest.starts_with("application/")) {
    rest.remove_prefix(12);
  } else if (rest.starts_with("text/")) {
    rest.remove_prefix(5);
  } else {
    return false;
  }
  std::string_view subtype = rest.substr(0, rest.find(';'));
  return subtype.find("json") != std::string_view::npos;
}

namespace {

template <typename Response>
Status DecodeReplyInto(const HttpResponse& reply, Response* out) {
  const bool success = reply.status >= 200 && reply.status <= 299;
  if (reply.status == 204 || !success || !IsJsonContentType(reply.content_type)) return {};
  Result<Response> decoded = DecodeJsonText<Response>(reply.body);
  if (!decoded.ok()) return decoded.error();
  *out = std::move(decoded).value();
  return {};
}

}  // namespace

Status DecodeReply(const HttpResponse& reply, ActionResponse* out) {
  return DecodeReplyInto(reply, out);
}

Status DecodeReply(const HttpResponse& reply, CommandResponse* out) {
  return DecodeReplyInto(reply, out);
}

struct HostApiClient::Reply {
  long status = 0;  // NOLINT(runtime/int)
  std::string status_text;
};

HostApiClient::HostApiClient(std::string base_url, Logger* logger, std::unique_ptr<HttpClient> http)
    : base_url_(std::move(base_url)), logger_(logger), http_(std::move(http)) {}

Result<std::unique_ptr<HostApiClient>> HostApiClient::Create(const PluginInitConfig& cfg,
                                                             Logger* logger,
                                                             HttpClientOptions http) {
  http.client_certificate = cfg.HTTPS;
  http.cert_pem = cfg.HTTPS ? cfg.Cert : "";
  http.key_pem = cfg.HTTPS ? cfg.Key : "";
  Result<std::unique_ptr<HttpClient>> client = HttpClient::Create(std::move(http));
  if (!client.ok()) return client.error();
  std::string base = cfg.API;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::unique_ptr<HostApiClient>(
      new HostApiClient(std::move(base), logger, std::move(client).value()));
}

template <typename Response>
Result<HostApiClient::Reply> HostApiClient::exchange(std::string_view path, std::string body,
                                                     Response* response) const {
  Result<HttpResponse> r = http_->PostJson(base_url_ + std::string(path), body);
  if (!r.ok()) return r.error();
  if (Status s = DecodeReply(*r, response); !s.ok()) return s.error();
  return Reply{r->status, r->status_text};
}

Result<ActionResponse> HostApiClient::sendAction(uint64_t host_id, std::string_view action,
                                                 bool result, std::string_view data) const {
  HostAction request{host_id, {std::string(action), result, std::string(data)}};
  logger_->Info("sendAction", "action", request);
  Result<std::string> body = Render(request);
  if (!body.ok()) return Error("failed to send request: " + body.error().message());
  ActionResponse response;
  Result<Reply> reply = exchange("/actions", std::move(body).value(), &response);
  if (!reply.ok()) return Error("failed to send request: " + reply.error().message());
  if (reply->status != 200) return Error("received error response: " + reply->status_text);
  return response;
}

Result<CommandResult> HostApiClient::sendCommand(uint64_t host_id, std::string_view command) const {
  Result<std::string> body = Render(Command{host_id, std::string(command)});
  CommandResponse response;
  Result<Reply> reply = body.ok() ? exchange("/commands", std::move(body).value(), &response)
                                  : Result<Reply>(body.error());
  if (!reply.ok()) {
    Error err("failed to send request: " + reply.error().message());
    logger_->Error(err.message());
    return err;
  }
  if (reply->status != 200) {
    Error err("received error response: " + reply->status_text);
    logger_->Error(err.message());
    return err;
  }
  logger_->Info("cmd response: " + DefaultText(response));
  return CommandResult{response.Data.HostID, response.Data.Result};
}

Status HostApiClient::copyKeyFile(uint64_t host_id, std::string_view src,
                                  std::string_view dst) const {
  FileMove move{"copy", {std::string(src)}, DirName(dst), BaseName(dst), false};
  Result<std::string> data = Render(move);
  if (!data.ok()) return Error::Wrap("failed to marshal file move", data.error());
  Result<ActionResponse> response = sendAction(host_id, "file_move", false, *data);
  if (!response.ok()) return Error::Wrap("failed to send action", response.error());
  if (response->Data.Action.Result) return {};
  return Error("failed to init key file: " + response->Data.Action.Data);
}

Result<int64_t> HostApiClient::getRemoteFileSize(uint64_t host_id, std::string_view path) const {
  // "--" keeps a path that begins with "-" from being read as an option of du.
  Result<CommandResult> result = sendCommand(host_id, "du -sb -- " + shellQuote(path));
  if (!result.ok()) {
    logger_->Error("failed to get remote file size", "hostID", host_id, "filePath", path, "error",
                   result.error());
    return Error::Wrap("failed to get remote file size", result.error());
  }
  std::string_view output = TrimSpace(result->Result);
  std::vector<std::string_view> fields = Fields(output);
  if (fields.empty()) {
    logger_->Error("invalid du command output", "output", output);
    return Error("invalid du command output: " + std::string(output));
  }
  Result<int64_t> size = ParseInt64(fields[0]);
  if (!size.ok()) {
    logger_->Error("failed to parse file size", "sizeStr", fields[0], "error", size.error());
    return Error::Wrap("failed to parse file size", size.error());
  }
  logger_->Info("successfully got remote file size", "hostID", host_id, "filePath", path, "size",
                *size);
  return *size;
}

}  // namespace kyr
