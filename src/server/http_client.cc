/*
 * Posts JSON bodies over HTTP or HTTPS through libcurl, and uses OpenSSL to check a client
 * certificate and key before any client exists. Create validates the key pair when a client
 * certificate is requested, runs libcurl's process-wide setup once, and reads extra trusted roots
 * from SSL_CERT_FILE. Impl holds the fixed headers and a share handle, so connections, cookies,
 * DNS results and TLS sessions carry over between calls. Each Post builds a fresh easy handle and
 * an Exchange; libcurl's callbacks fill the Exchange with the body, the reason phrase and
 * handshake timing. Concurrent Post calls meet through share_, whose data libcurl guards with
 * share_locks_.
 */
#include "server/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "utils/strings.h"
#include "utils/time.h"

namespace kyr {
namespace {

using Clock = std::chrono::steady_clock;

// Deleters for unique_ptr, so OpenSSL objects are freed on every return path of the readers below.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Used both as the idle time before the first TCP keep-alive probe and as the gap between probes.
constexpr long kKeepAliveSeconds = 30;     // NOLINT(runtime/int)
// A cached connection idle longer than this is closed rather than reused.
constexpr long kIdleCloseSeconds = 90;     // NOLINT(runtime/int)
// Cap on the connections libcurl keeps open in its connection cache.
constexpr long kMaxIdleConnections = 100;  // NOLINT(runtime/int)

// Never prompts for the pass phrase of an encrypted key: such a key simply fails to load.
int NoPassword(char*, int, int, void*) { return -1; }

// The reason of the most recent OpenSSL failure; clears the thread's error queue.
std::string TakeSslError() {
  // Peeking leaves the queue intact, so the clear below is what empties it for the next OpenSSL
  // call.
  unsigned long code = ERR_peek_last_error();  // NOLINT(runtime/int)
  std::string reason = code == 0 ? "unknown error" : ERR_reason_error_string(code);
  ERR_clear_error();
  return reason;
}

// Only the marker is looked for; text with a marker but a broken body still reaches the parser and
// fails with OpenSSL's reason.
bool HasPemBlock(std::string_view text) {
  return text.find("-----BEGIN ") != std::string_view::npos;
}

// A read-only view over the caller's text, so the text must outlive the BIO; both live only inside
// the reading functions.
BioPtr MemoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Only the first certificate in the text is read; any further certificates, such as a chain, are
// ignored.
Result<X509Ptr> ReadLeafCertificate(std::string_view pem) {
  if (!HasPemBlock(pem)) return Error("tls: failed to find any PEM data in certificate input");
  BioPtr bio = MemoryBio(pem);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr));
  if (cert) return cert;
  return Error("tls: failed to parse certificate: " + TakeSslError());
}

// Encrypted keys fail here because NoPassword refuses to supply a pass phrase.
Result<PkeyPtr> ReadPrivateKey(std::string_view pem) {
  if (!HasPemBlock(pem)) return Error("tls: failed to find any PEM data in key input");
  BioPtr bio = MemoryBio(pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
  if (key) return key;
  return Error("tls: failed to parse private key: " + TakeSslError());
}

// The certificates of the file named by SSL_CERT_FILE; none when it is unset or unreadable, in
// which case the system's roots alone are trusted.
std::vector<X509Ptr> ExtraRootsFromEnvironment() {
  std::vector<X509Ptr> roots;
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file == nullptr || *file == '\0') return roots;
  BioPtr bio(BIO_new_file(file, "r"));
  // A file that cannot be opened leaves bio null, so the loop never runs and no roots are
  // returned.
  while (bio) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr));
    // Reading stops at the first block that fails to parse, which includes reaching the end of the
    // file.
    if (!cert) break;
    roots.push_back(std::move(cert));
  }
  // The final failed read at end of file leaves an entry on the error queue, so it is cleared
  // here.
  ERR_clear_error();
  return roots;
}

// The standard reason phrase, for responses that carry none (HTTP/2 has no reason phrase).
std::string_view StandardReason(long status) {  // NOLINT(runtime/int)
  // Searched linearly; a status not among these 36 gets "".
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      // NOLINT(runtime/int)
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}};
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return reason;
  }
  return "";
}

// The reason phrase of a status line "HTTP/1.1 404 Not Found", or "" when it has none.
std::string ReasonOfStatusLine(std::string_view line) {
  // Example: "HTTP/1.1 404 Not Found" has its first space after the version and its second after
  // 404, giving "Not Found". "HTTP/2 200" has only one space, so it gives "".
  line = TrimSpace(line);
  size_t code_start = line.find(' ');
  if (code_start == std::string_view::npos) return "";
  size_t reason_start = line.find(' ', code_start + 1);
  if (reason_start == std::string_view::npos) return "";
  return std::string(TrimSpace(line.substr(reason_start + 1)));
}

// Only s is lower-cased, so prefix must already be lower-case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// libcurl reads only the lower-case http_proxy for plain HTTP; the upper-case form is honoured
// too, except inside a CGI request where a client could have set it through a header.
std::optional<std::string> UpperCaseHttpProxy(std::string_view url) {
  if (!StartsWithNoCase(url, "http://")) return std::nullopt;
  const char* lower = std::getenv("http_proxy");
  const char* upper = std::getenv("HTTP_PROXY");
  // A set lower-case variable wins, because libcurl already reads it; an empty upper-case value
  // counts as unset.
  if (lower != nullptr || upper == nullptr || *upper == '\0') return std::nullopt;
  // REQUEST_METHOD marks a CGI request.
  if (std::getenv("REQUEST_METHOD") != nullptr) return std::nullopt;
  return std::string(upper);
}

std::string UserAgent() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Produces "libcurl/" followed by the version string of the libcurl loaded at run time.
  return std::string("libcurl/") + (info != nullptr ? info->version : "unknown");
}

void GlobalInit() {
  static std::once_flag once;
  // call_once runs the global setup once per process, even when several Create calls race.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The certificate is parsed first, so its errors are reported before any key error.
// X509_check_private_key returns 1 only when the key matches the certificate's public key.
Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  Result<X509Ptr> cert = ReadLeafCertificate(cert_pem);
  if (!cert.ok()) return cert.error();
  Result<PkeyPtr> key = ReadPrivateKey(key_pem);
  if (!key.ok()) return key.error();
  if (X509_check_private_key(cert->get(), key->get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  return {};
}

// The libcurl state behind HttpClient; only Post is reachable from outside.
class HttpClient::Impl {
 public:
  Impl(HttpClientOptions options, std::vector<X509Ptr> extra_roots);
  ~Impl();

  Result<HttpResponse> Post(const std::string& url, std::string_view body) const;

 private:
  // The state of one exchange, handed to libcurl's callbacks.
  struct Exchange {
    const Impl* client = nullptr;
    CURL* easy = nullptr;
    HttpResponse response;
    // Redirects or interim responses produce several status lines; the last one wins.
    std::string reason;  // Of the last status line seen.
    // Set only when a new TLS connection is set up, so it stays empty for plain HTTP and for
    // reused connections, and OnProgress then does nothing.
    std::optional<Clock::time_point> handshake_started;
    // When set, it replaces libcurl's own message in Post's error.
    std::string abort_reason;
  };

  void SetOptions(Exchange& x, const std::string& url, std::string_view body,
                  char* error_buffer) const;

  static size_t OnBody(char* data, size_t size, size_t count, void* userp);
  static size_t OnHeader(char* data, size_t size, size_t count, void* userp);
  static CURLcode OnSslContext(CURL* easy, void* ssl_ctx, void* userp);
  static int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* userp);
  static void UnlockShare(CURL*, curl_lock_data data, void* userp);

  // Constant after construction.
  const HttpClientOptions options_;
  // Added to the trust store of each new TLS context, on top of the system roots.
  const std::vector<X509Ptr> extra_roots_;
  const std::string user_agent_;
  // Owned here and freed in the destructor; every request reads the same list.
  curl_slist* headers_ = nullptr;
  CURLSH* share_ = nullptr;

  // One lock per kind of data in share_; libcurl takes and releases them around each access.
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
};

HttpClient::Impl::Impl(HttpClientOptions options, std::vector<X509Ptr> extra_roots)
    : options_(std::move(options)), extra_roots_(std::move(extra_roots)), user_agent_(UserAgent()) {
  // Every request carries these fixed headers.
  headers_ = curl_slist_append(headers_, "Content-Type: application/json");
  headers_ = curl_slist_append(headers_, "Accept: application/json");
  // No "Expect: 100-continue" round trip before larger bodies.
  headers_ = curl_slist_append(headers_, "Expect:");
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Impl::LockShare);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Impl::UnlockShare);
  // The lock callbacks reach share_locks_ through this pointer, so Impl must outlive every handle
  // using share_; Post's handles are local, which keeps this.
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  // Connections, cookies, DNS results and TLS sessions are pooled across all Post calls.
  for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS,
                              CURL_LOCK_DATA_SSL_SESSION}) {
    curl_share_setopt(share_, CURLSHOPT_SHARE, data);
  }
}

HttpClient::Impl::~Impl() {
  // The share handle goes before the header list; no easy handle exists by then, because each one
  // ends inside Post.
  curl_share_cleanup(share_);
  curl_slist_free_all(headers_);
}

void HttpClient::Impl::LockShare(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  // The access kind is ignored, so shared and exclusive requests both take the mutex exclusively.
  static_cast<const Impl*>(userp)->share_locks_[data].lock();
}

void HttpClient::Impl::UnlockShare(CURL*, curl_lock_data data, void* userp) {
  static_cast<const Impl*>(userp)->share_locks_[data].unlock();
}

size_t HttpClient::Impl::OnBody(char* data, size_t size, size_t count, void* userp) {
  // Each chunk is appended whole and its full size returned; returning less would make libcurl
  // abort the transfer.
  static_cast<Exchange*>(userp)->response.body.append(data, size * count);
  return size * count;
}

size_t HttpClient::Impl::OnHeader(char* data, size_t size, size_t count, void* userp) {
  std::string_view line(data, size * count);
  // libcurl passes one header line per call, status lines included, so the reason is reset at
  // every new response.
  if (line.starts_with("HTTP/")) static_cast<Exchange*>(userp)->reason = ReasonOfStatusLine(line);
  return size * count;
}

// Called when a new TLS connection is being set up, right after its TCP connection stands.
CURLcode HttpClient::Impl::OnSslContext(CURL*, void* ssl_ctx, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const X509Ptr& root : x->client->extra_roots_) X509_STORE_add_cert(store, root.get());
  // The extra roots and the timer are applied to each new TLS connection.
  ERR_clear_error();  // A root already present is not a failure.
  x->handshake_started = Clock::now();
  return CURLE_OK;
}

// libcurl has a single limit for the whole connection phase; this enforces the shorter limit of
// the TLS handshake inside it.
int HttpClient::Impl::OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // libcurl calls this often, even while no data moves, so a stalled handshake is still checked. A
  // non-zero return aborts the transfer.
  auto* x = static_cast<Exchange*>(userp);
  if (!x->handshake_started) return 0;
  curl_off_t handshake_done = 0;
  curl_easy_getinfo(x->easy, CURLINFO_APPCONNECT_TIME_T, &handshake_done);
  // The handshake-done time stays 0 until the TLS handshake finishes, after which the check no
  // longer applies.
  if (handshake_done != 0) return 0;
  // Example: with a 10 s handshake_timeout and 11 s since the TLS context was set up without the
  // handshake finishing, the transfer is aborted.
  if (Clock::now() - *x->handshake_started <= x->client->options_.handshake_timeout) return 0;
  x->abort_reason =
      "TLS handshake timed out after " + FormatDuration(x->client->options_.handshake_timeout);
  return 1;
}

void HttpClient::Impl::SetOptions(Exchange& x, const std::string& url, std::string_view body,
                                  char* error_buffer) const {
  CURL* e = x.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // The body is not copied; it stays valid because Post blocks until the transfer ends.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  // An explicit size lets the body contain NUL bytes, and libcurl never measures it with strlen.
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, share_);
  curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // Cookie engine on, in memory only.
  // HTTP/2 is tried only over TLS; plain HTTP stays on 1.1.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Stops libcurl from using signals, which is required when requests run on several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Covers name resolution, TCP and TLS together; OnProgress adds the shorter handshake limit.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));  // NOLINT(runtime/int)
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleCloseSeconds);
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
  // The buffer lives in Post's stack frame, which outlasts the transfer.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
  // Every callback gets the same Exchange, which must outlive curl_easy_perform.
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::OnSslContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &x);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
  if (std::optional<std::string> proxy = UpperCaseHttpProxy(url)) {
    curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());  // libcurl copies the text.
  }
  if (options_.client_certificate) {
    // Sets TLS 1.3 as the lowest version whenever a client certificate is sent.
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    // The PEM texts are handed over in memory; they are never written to a file.
    curl_blob cert{const_cast<char*>(options_.cert_pem.data()), options_.cert_pem.size(),
                   CURL_BLOB_NOCOPY};
    curl_blob key{const_cast<char*>(options_.key_pem.data()), options_.key_pem.size(),
                  CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
}

Result<HttpResponse> HttpClient::Impl::Post(const std::string& url, std::string_view body) const {
  // The handle is cleaned up on every return, including the error paths.
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return Error(fmt::format("Post {}: cannot create a request handle", Quote(url)));
  Exchange x;
  x.client = this;
  x.easy = easy.get();
  // Zero-filled, so an empty first byte means libcurl wrote no message.
  char error_buffer[CURL_ERROR_SIZE] = {};
  SetOptions(x, url, body, error_buffer);
  CURLcode rc = curl_easy_perform(easy.get());
  if (rc != CURLE_OK) {
    // The most specific text wins: our own abort reason, then libcurl's detailed message, then the
    // generic text for the code.
    std::string reason = !x.abort_reason.empty()   ? x.abort_reason
                         : error_buffer[0] != '\0' ? std::string(error_buffer)
                                                   : std::string(curl_easy_strerror(rc));
    return Error(fmt::format("Post {}: {}", Quote(url), reason));
  }
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &x.response.status);
  const char* content_type = nullptr;
  // The returned text belongs to the handle, so it is copied before the handle is cleaned up.
  curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_TYPE, &content_type);
  if (content_type != nullptr) x.response.content_type = content_type;
  // Example: an HTTP/2 200 has no phrase, so "OK" is used and status_text becomes "200 OK"; a
  // status of 299 with no phrase gives just "299".
  std::string_view reason = x.reason.empty() ? StandardReason(x.response.status) : x.reason;
  x.response.status_text = std::to_string(x.response.status);
  if (!reason.empty()) x.response.status_text += " " + std::string(reason);
  return std::move(x.response);
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::Create(HttpClientOptions options) {
  // A mismatched or unreadable key pair fails here, before libcurl is initialised or any client is
  // built.
  if (options.client_certificate) {
    if (Status s = CheckKeyPair(options.cert_pem, options.key_pem); !s.ok()) return s.error();
  }
  GlobalInit();
  // Extra roots are read once, so later changes to SSL_CERT_FILE do not affect this client.
  auto impl = std::make_unique<Impl>(std::move(options), ExtraRootsFromEnvironment());
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<HttpResponse> HttpClient::PostJson(const std::string& url, std::string_view body) const {
  return impl_->Post(url, body);
}

}  // namespace kyr
