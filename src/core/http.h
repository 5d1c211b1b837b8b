#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"

// The HTTPS client every service client of the back end goes through.
namespace keldrin::http {

// Query parameters, form fields and headers, in the order given.
using Fields = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded
struct Form {
  Fields fields;
};

// One part of a multipart/form-data body; a part with a file name is sent as a file. A part with
// an open `stream` sends that many bytes read from it during the transfer instead of `data`, so
// a large file is never held in memory; the caller keeps the stream open until the send returns.
struct Part {
  std::string name;
  std::string data;
  std::string filename;
  std::string content_type;
  std::FILE* stream = nullptr;
  std::int64_t stream_size = 0;
};
using Multipart = std::vector<Part>;

// Bytes sent as they are.
struct Raw {
  std::string content_type;
  std::string data;
};

using Body = std::variant<std::monostate, Json, Form, Multipart, Raw>;

// Bytes kept free past a body of announced length, so that a reader needing padding after the
// text (simdjson's) reads it where it lies.
inline constexpr std::size_t kBodySpare = 64;

struct Request {
  std::string method = "GET";
  // Appended to the client's base URL; an absolute http(s) URL is used as it stands.
  std::string path;
  Fields query;
  Fields headers;
  Body body;
  // Limits for downloads that must not be trusted before they are checked: a body larger than
  // this, after any decoding, fails the request (0: no limit); no transfer decoding of the body
  // (it arrives as sent, so a small compressed answer cannot grow in memory); https only,
  // redirects included.
  std::size_t max_body = 0;
  bool decode = true;
  bool https_only = false;
  // Off for requests whose body must reach only the address asked (credentials): a redirect
  // then comes back as the answer.
  bool follow_redirects = true;
  // On for answers whose body may be dropped: a transfer that breaks (or passes `max_body`) after
  // the status arrived answers that status with `incomplete` set instead of failing.
  bool keep_status = false;
  // On for a GET or HEAD whose connection may be kept for the next such request. libcurl sends a
  // request again when a kept connection turns out to be closed, which only a request that changes
  // nothing may risk: other methods, and requests with a body, ignore it.
  bool reuse_connection = false;
};

struct Response {
  long status = 0;
  std::string body;
  Fields headers;   // of the final response after redirects; names in lower case
  std::string url;  // the final address after redirects
  bool incomplete = false;  // the body did not arrive whole (only with `keep_status`)
  bool ok() const { return status >= 200 && status < 300; }
  std::optional<std::string> header(std::string_view name) const;
  Result<Json> json() const;
};

class Client {
 public:
  // The base URL is a compiled-in default of each service; tests point it at a loopback fake.
  explicit Client(std::string base_url = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30))
      : base_url_(std::move(base_url)), timeout_(timeout) {}

  // Fails only when no HTTP answer arrives (address, connection, TLS, time-out); any status is an answer.
  Result<Response> send(const Request& req) const;
  Result<Response> get(std::string path, Fields query = {}, Fields headers = {}) const;
  Result<Response> post(std::string path, Body body, Fields headers = {}) const;

  const std::string& base_url() const { return base_url_; }
  void set_base_url(std::string url) { base_url_ = std::move(url); }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::string base_url_;
  std::chrono::milliseconds timeout_;
};

// Percent-encodes everything but unreserved characters (RFC 3986).
std::string url_encode(std::string_view text);
// "a=1&b=x%20y"
std::string encode_fields(const Fields& fields);

// The reason phrase of a status code, for messages and status lines; empty when unknown.
std::string_view reason_phrase(int status);

}  // namespace keldrin::http
