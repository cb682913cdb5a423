// Feeds arbitrary answers of the host API through their decoding: the status and content-type
// rules, the typed JSON decoding of both response records, their text forms, and the parsing of
// the size that du reports.
//
// Input: byte 0 chooses the status, the bytes up to the first line feed are the content type,
// the rest is the body.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/hostapi.h"
#include "server/host_api.h"
#include "utils/json.h"
#include "utils/strings.h"

namespace {

constexpr long kStatuses[] = {200, 201, 204, 299, 199, 300, 404, 500};  // NOLINT(runtime/int)

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Whatever decodes must encode and decode back to the same record.
template <typename Response>
void CheckDecoding(const kyr::HttpResponse& reply) {
  Response response;
  if (!kyr::DecodeReply(reply, &response).ok()) return;
  (void)DefaultText(response);
  kyr::Result<std::string> text = kyr::ToJSONString(response);
  if (!text.ok()) __builtin_trap();
  kyr::Result<Response> back = kyr::DecodeJsonText<Response>(*text);
  if (!back.ok() || !(*back == response)) __builtin_trap();
}

// ParseInt64 against the standard library: an optional "+" in front of what from_chars
// accepts whole.
void CheckParseInt64(std::string_view text) {
  kyr::Result<int64_t> got = kyr::ParseInt64(text);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t want = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), want);
  const bool syntax_ok = !digits.starts_with('-') || text.size() == digits.size();
  if (ec == std::errc() && end == digits.data() + digits.size() && syntax_ok) {
    if (!got.ok() || *got != want) __builtin_trap();
  } else if (got.ok()) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  kyr::HttpResponse reply;
  reply.status = kStatuses[data[0] % std::size(kStatuses)];
  size_t newline = rest.find('\n');
  reply.content_type = std::string(rest.substr(0, newline));
  reply.body = newline == std::string_view::npos ? "" : std::string(rest.substr(newline + 1));

  // The content-type rule ignores letter case.
  if (kyr::IsJsonContentType(reply.content_type) !=
      kyr::IsJsonContentType(Upper(reply.content_type))) {
    __builtin_trap();
  }
  CheckDecoding<kyr::ActionResponse>(reply);
  CheckDecoding<kyr::CommandResponse>(reply);

  // The size probe reads the first field of du's output.
  std::vector<std::string_view> fields = kyr::Fields(kyr::TrimSpace(reply.body));
  if (!fields.empty()) CheckParseInt64(fields[0]);
  CheckParseInt64(rest);
  return 0;
}
