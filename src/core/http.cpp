#include "core/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "core/config.h"

namespace keldrin::http {

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// Handles of finished requests that may reuse connections, each with its own kept connections.
// A handle serves one request at a time; the pool is what lets one thread's connection serve
// another thread's next request. It is never freed: requests may still run while the process ends.
class HandlePool {
 public:
  static HandlePool& get() {
    static auto* pool = new HandlePool;
    return *pool;
  }
  std::unique_ptr<CURL, EasyDeleter> take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    return std::unique_ptr<CURL, EasyDeleter>(curl_easy_init());
  }
  // Options are cleared; the connections, and the DNS cache, stay.
  void give_back(std::unique_ptr<CURL, EasyDeleter> c) {
    curl_easy_reset(c.get());
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
  }

 private:
  static constexpr std::size_t kMaxIdle = 4;
  std::mutex mu_;
  std::vector<std::unique_ptr<CURL, EasyDeleter>> idle_;
};

// Kept connections outlive the request that opened them; the programs the back end starts in the
// meantime must not hold them open.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct BodySink {
  std::string* body;
  std::size_t max;  // 0: no limit
  CURL* curl;
  bool over = false;
  bool no_memory = false;
};

struct HeaderSink {
  Fields* headers;
  bool no_memory = false;
};

// The callbacks run inside curl's C code, which an exception must never cross: a failure to hold
// the answer ends the transfer instead.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (sink->max && sink->body->size() + size * n > sink->max) {
    sink->over = true;
    return 0;  // ends the transfer
  }
  try {
    std::string& body = *sink->body;
    const std::size_t need = body.size() + size * n;
    if (body.empty()) {
      // An announced length is held once, without the copies of growing towards it; the few bytes
      // more let a reader that needs padding past the end take the body in place.
      curl_off_t announced = -1;
      if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
          announced > 0 && (!sink->max || static_cast<std::size_t>(announced) <= sink->max))
        body.reserve(static_cast<std::size_t>(announced) + kBodySpare);
    }
    if (sink->max && need > body.capacity()) {
      // Grows through halves of the cap, so that the last growth copies at most half of it: an
      // answer stopped at the cap never holds more than one and a half caps, old and new buffers
      // together, where doubling could reach three.
      // A fresh string takes the size asked for; reserve() on a full one may double past it.
      std::size_t cap = sink->max;
      while (cap / 2 >= need) cap /= 2;
      std::string grown;
      grown.reserve(cap);
      grown.append(body);
      body.swap(grown);
    }
    body.append(data, size * n);
  } catch (...) {
    sink->no_memory = true;
    return 0;
  }
  return size * n;
}

size_t header_line(char* data, size_t size, size_t n, Fields* headers);

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<HeaderSink*>(user);
  try {
    return header_line(data, size, n, sink->headers);
  } catch (...) {
    sink->no_memory = true;
    return 0;
  }
}

size_t header_line(char* data, size_t size, size_t n, Fields* headers) {
  std::string_view line(data, size * n);
  // Each response of a redirect chain starts with its status line; keep only the last one's headers.
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  headers->emplace_back(std::move(name), std::string(value));
  return size * n;
}

size_t read_stream(char* buf, size_t size, size_t n, void* arg) {
  auto* f = static_cast<std::FILE*>(arg);
  size_t got = std::fread(buf, 1, size * n, f);
  // A read error ends the transfer instead of sending a short body.
  if (got == 0 && std::ferror(f)) return CURL_READFUNC_ABORT;
  return got;
}

int seek_stream(void* arg, curl_off_t offset, int origin) {
  return ::fseeko(static_cast<std::FILE*>(arg), offset, origin) == 0 ? CURL_SEEKFUNC_OK
                                                                     : CURL_SEEKFUNC_CANTSEEK;
}

bool is_absolute(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

std::string full_url(const std::string& base, const Request& req) {
  std::string url;
  if (is_absolute(req.path) || base.empty()) {
    url = req.path;
  } else if (base.ends_with('/') && req.path.starts_with('/')) {
    url = base + req.path.substr(1);
  } else {
    url = base + req.path;
  }
  if (!req.query.empty()) url += (url.find('?') == std::string::npos ? '?' : '&') + encode_fields(req.query);
  return url;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  return std::nullopt;
}

Result<Json> Response::json() const {
  auto j = parse_json(body);
  if (!j) return fail(fmt::format("invalid JSON in the answer of {}", url));
  return std::move(*j);
}

std::string url_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string encode_fields(const Fields& fields) {
  std::string out;
  for (auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += url_encode(k) + '=' + url_encode(v);
  }
  return out;
}

Result<Response> Client::send(const Request& req) const {
  global_init();
  const bool pooled = req.reuse_connection && (req.method == "GET" || req.method == "HEAD") &&
                      std::holds_alternative<std::monostate>(req.body);
  std::unique_ptr<CURL, EasyDeleter> curl =
      pooled ? HandlePool::get().take() : std::unique_ptr<CURL, EasyDeleter>(curl_easy_init());
  if (!curl) return fail("could not start an HTTP request");
  CURL* c = curl.get();
  // Back to the pool however the request ends.
  auto give_back = [&] {
    if (pooled && curl) HandlePool::get().give_back(std::move(curl));
  };
  struct OnExit {
    decltype(give_back)& fn;
    ~OnExit() { fn(); }
  } on_exit{give_back};

  Response res;
  res.url = full_url(base_url_, req);
  std::string payload;
  // A raw body is sent from where it lies: it may be tens of megabytes.
  std::string_view sent;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  auto add_header = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  char error[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, res.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  // Large answers arrive in fewer, larger reads, as the curl program takes them.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 100L * 1024);
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(config::product_name).c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // No file:, ftp: or other schemes, neither asked for nor reached through a redirect.
  const char* protocols = req.https_only ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (req.decode) {
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  } else {
    curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(c, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  }
  BodySink sink{&res.body, req.max_body, c};
  if (req.max_body) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  HeaderSink header_sink{&res.headers};
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &header_sink);

  bool has_body = !std::holds_alternative<std::monostate>(req.body);
  if (auto* j = std::get_if<Json>(&req.body)) {
    sent = payload = dump(*j);
    add_header("Content-Type: application/json");
  } else if (auto* f = std::get_if<Form>(&req.body)) {
    sent = payload = encode_fields(f->fields);
    add_header("Content-Type: application/x-www-form-urlencoded");
  } else if (auto* r = std::get_if<Raw>(&req.body)) {
    sent = r->data;
    if (!r->content_type.empty()) add_header("Content-Type: " + r->content_type);
  } else if (auto* m = std::get_if<Multipart>(&req.body)) {
    mime.reset(curl_mime_init(c));
    for (auto& p : *m) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      if (p.stream) {
        // Read from the stream's start during the transfer; curl rewinds it itself when it resends.
        curl_mime_data_cb(part, static_cast<curl_off_t>(p.stream_size), read_stream, seek_stream, nullptr,
                          p.stream);
      } else {
        curl_mime_data(part, p.data.data(), p.data.size());
      }
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  }
  // A method that carries a body sends one even when it is empty, so servers see a length.
  bool sends_body = has_body || (req.method != "GET" && req.method != "HEAD" && req.method != "DELETE");
  if (sends_body && !mime) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, sent.empty() ? "" : sent.data());
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && !has_body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method != "POST") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // Large bodies would otherwise wait for a "100 Continue" that many servers never send.
  add_header("Expect:");
  for (auto& [k, v] : req.headers) add_header(k + ": " + v);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  if (req.keep_status && !header_sink.no_memory && (rc != CURLE_OK || sink.over || sink.no_memory)) {
    // The status line came before the break: the answer is that status without its body.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status > 0) {
      res.status = status;
      res.incomplete = true;
      res.body.clear();
      res.body.shrink_to_fit();
      return res;
    }
  }
  if (sink.no_memory || header_sink.no_memory)
    return fail(fmt::format("the answer of {} is too large to hold in memory", res.url));
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
    return fail(fmt::format("the answer of {} is larger than {} bytes", res.url, req.max_body));
  if (rc != CURLE_OK) {
    std::string why = error[0] ? error : curl_easy_strerror(rc);
    return fail(fmt::format("error sending request for url ({}): {}", res.url, why));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  char* final_url = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url) res.url = final_url;
  return res;
}

Result<Response> Client::get(std::string path, Fields query, Fields headers) const {
  return send(Request{.method = "GET",
                      .path = std::move(path),
                      .query = std::move(query),
                      .headers = std::move(headers),
                      .body = {}});
}

Result<Response> Client::post(std::string path, Body body, Fields headers) const {
  return send(Request{.method = "POST",
                      .path = std::move(path),
                      .query = {},
                      .headers = std::move(headers),
                      .body = std::move(body)});
}

}  // namespace keldrin::http
