// The HTTP client the task service uses to reach the host application's API.
//
// One client lives for the whole process. It keeps one connection pool, one cookie store, one
// DNS cache and one TLS session cache, shared by every request; each request runs on its own
// libcurl handle, so requests from many threads proceed at the same time.
//
// Per exchange: one attempt, no redirects, HTTP/2 offered over TLS and HTTP/1.1 otherwise, a
// connection phase limited to `connect_timeout`, a TLS handshake limited to `handshake_timeout`
// from the moment the TCP connection stands, no limit on the whole exchange, TCP keep-alive
// every 30 s, idle connections closed after 90 s (at most 100 kept), cookies kept in memory for
// the client's life, proxies from the environment (http_proxy or HTTP_PROXY, https_proxy or
// HTTPS_PROXY, no_proxy or NO_PROXY). Server certificates are verified against the system's
// roots plus the certificates of the file named by SSL_CERT_FILE when that is set.
//
// Thread-safety: after Create, every method may be called from any thread at the same time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace kyr {

struct HttpClientOptions {
  // Present cert_pem/key_pem as the client certificate and accept TLS 1.3 only.
  bool client_certificate = false;
  std::string cert_pem;  // The certificate chain, leaf first.
  std::string key_pem;   // The leaf's private key. Secret: kept in memory only.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
};

struct HttpResponse {
  long status = 0;           // NOLINT(runtime/int): libcurl's type for the status code.
  std::string status_text;   // The status code and reason phrase, as "404 Not Found".
  std::string content_type;  // The response's Content-Type, empty when it had none.
  std::string body;
};

// Checks that cert_pem holds at least one certificate and key_pem a private key matching the
// first certificate. Fails with the parser's error, e.g. "tls: private key does not match
// public key".
Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem);

class HttpClient {
 public:
  // Fails with CheckKeyPair's error when a client certificate is asked for and the pair is not
  // valid.
  static Result<std::unique_ptr<HttpClient>> Create(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs body to url with "Content-Type" and "Accept" set to "application/json" and reads the
  // whole response. Any status is a response. Fails with `Post "<url>": <reason>` when the
  // request cannot be formed or sent, the connection or TLS fails, or the response cannot be
  // read.
  Result<HttpResponse> PostJson(const std::string& url, std::string_view body) const;

 private:
  class Impl;

  explicit HttpClient(std::unique_ptr<Impl> impl);

  const std::unique_ptr<Impl> impl_;
};

}  // namespace kyr
