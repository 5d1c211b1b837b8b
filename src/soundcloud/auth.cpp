// The sign-in (authorization code with PKCE through a loopback listener) and the token refresh.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "core/base64.h"
#include "core/http.h"
#include "platform/opener.h"
#include "soundcloud/internal.h"
#include "soundcloud/soundcloud.h"

namespace keldrin::soundcloud {
namespace {

using Clock = std::chrono::steady_clock;

// The time the user has to finish in the browser before wait_for_redirect gives up.
constexpr auto kWait = std::chrono::seconds(300);
// The longest a single poll sleeps: without traffic the loop still comes round about five times a
// second to check the deadline and the silent connections.
constexpr auto kPoll = std::chrono::milliseconds(200);
// A connection that has not sent its request line by then is dropped, so one that connects and
// stays silent cannot hold up the browser's real redirect.
constexpr auto kReadLimit = std::chrono::seconds(10);
// A request line longer than this is not the redirect.
constexpr std::size_t kLineCap = 8192;
// Connections waiting for their request line at once; the oldest goes when another arrives.
constexpr std::size_t kMaxPending = 32;
// In milliseconds, so two minutes: access_token refreshes a token with this much or less left
// instead of starting a request with it.
constexpr std::int64_t kRefreshMargin = 120000;

// The zero length tells the client that the answer is complete without a body.
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kPageStyle =
    "font:16px -apple-system;background:#110f0e;color:#f3efec;display:grid;place-items:center;height:90vh";

std::string system_error(int err) { return std::strerror(err); }

// The URL form of base64, without padding: 16 bytes encode to 24 characters ending in "==", which
// leaves 22. The result can stand in a query without escaping.
std::string base64url(std::string_view bytes) {
  std::string s = base64::encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// A socket closed on every path out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is left at -1, so one descriptor is not closed twice.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swaps instead of closing: the old descriptor moves into the source and closes when that is
  // destroyed. Assigning a temporary Fd() therefore closes the socket at the end of that
  // statement.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

void send_all(int fd, std::string_view data) {
  // The answer goes out in blocking mode, bounded, so a browser that stops reading cannot hold us.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Five seconds bound one send call, not the whole answer.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A timeout or a lost peer ends the answer silently; callers don't learn whether it arrived.
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

Result<Fd> listen_loopback(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(fmt::format("Couldn't listen on port {}: {}", port, system_error(errno)));
  // A sign-in right after the last one must find the port free, whatever its closed connections wait for.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 16) != 0)
    return fail(fmt::format("Couldn't listen on port {}: {}", port, system_error(errno)));
  int flags = ::fcntl(fd.get(), F_GETFL);
  // Non-blocking, because wait_for_redirect accepts in a loop until the queue is empty; a blocking
  // accept would hang there and miss the deadline.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(system_error(errno));
  return fd;
}

// The value of a hex digit in either case, or -1, which form_decode uses to recognise a broken
// escape.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding: "a%20b+c" gives "a b c". A percent sign without two hex digits after it
// stays as it is, so "100%" comes through unchanged.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first field of that decoded name in a query, its value decoded.
std::optional<std::string> query_field(std::string_view query, std::string_view name) {
  // Takes one pair off the front in each round; empty pairs, as in "a=1&&b=2", are skipped.
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // A name without "=" yields an empty string, which callers can tell from nullopt for a name
    // that isn't there.
    if (form_decode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// The request target: the second word of the request line.
std::string request_target(std::string_view line) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  // For "GET /soundcloud?code=abc HTTP/1.1" the first round passes "GET" and the second returns
  // "/soundcloud?code=abc". A line with fewer than two words gives an empty target, which ends in
  // a 404.
  for (int word = 0; word < 2; ++word) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t from = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (word == 1) return std::string(line.substr(from, i - from));
    if (from == i) return {};
  }
  return {};
}

// An accepted connection whose request line is still arriving. The line is kept between polls,
// since it may come in several pieces.
struct Pending {
  Fd fd;
  std::string line;
  Clock::time_point since;
};

// Reads what has arrived of a connection's request line; true when the line is complete (its
// end, the cap, the peer's close or a read failure).
bool read_line(Pending& p) {
  char buf[1024];
  for (;;) {
    ssize_t n = ::recv(p.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Nothing more for now; what was read stays in p.line for the next round.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) return true;
    p.line.append(buf, static_cast<std::size_t>(n));
    // The headers after the first line are not needed, so what follows the newline is thrown away.
    if (auto nl = p.line.find('\n'); nl != std::string::npos) {
      p.line.resize(nl);
      if (p.line.ends_with('\r')) p.line.pop_back();
      return true;
    }
    // Checked after appending up to 1024 bytes, so the line can end somewhat above the cap.
    if (p.line.size() >= kLineCap) return true;
  }
}

// The socket stays open with the target, because connect answers the browser only after it has
// looked at the query.
struct Redirect {
  Fd fd;
  std::string target;
};

// Waits for the browser's request to "/soundcloud…"; every other request gets a 404.
Result<Redirect> wait_for_redirect(int listener, Clock::time_point deadline) {
  std::vector<Pending> pending;
  for (;;) {
    // The deadline covers the whole wait; requests that get a 404 don't extend it.
    if (Clock::now() > deadline) return fail("Timed out waiting for SoundCloud. Try Connect again.");
    // Rebuilt in each round, as connections come and go. The poll results are not looked at: the
    // sockets are non-blocking, so the code below simply tries all of them.
    std::vector<pollfd> fds;
    fds.push_back({listener, POLLIN, 0});
    for (auto& p : pending) fds.push_back({p.fd.get(), POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(kPoll.count()));
    if (n < 0 && errno != EINTR) return fail(system_error(errno));

    for (;;) {
      // The non-blocking flag is needed for read_line, which would otherwise wait on one slow
      // connection while the redirect arrives on another.
      int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // The client left before it was accepted, or a signal came; neither ends the sign-in.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return fail(system_error(errno));
      }
      if (pending.size() >= kMaxPending) pending.erase(pending.begin());
      pending.push_back({Fd(c), {}, Clock::now()});
    }

    auto now = Clock::now();
    // The index moves on only when the connection is kept; after an erase the next one has slid
    // into the same place.
    for (std::size_t i = 0; i < pending.size();) {
      auto& p = pending[i];
      if (!read_line(p)) {
        if (now - p.since > kReadLimit) {
          pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
        continue;
      }
      std::string target = request_target(p.line);
      // The prefix is compared with the query still attached. Moving the socket out keeps it open
      // when the pending list, and the other connections in it, is destroyed on return.
      if (target.size() >= 11 && target.starts_with("/soundcloud")) return Redirect{std::move(p.fd), std::move(target)};
      send_all(p.fd.get(), kNotFound);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

// The message goes into the HTML as it is, so it must already be valid there. Content-Length
// counts the bytes of the UTF-8 body.
std::string page(std::string_view message) {
  std::string body = fmt::format("<!doctype html><meta charset=utf-8><body style=\"{}\"><p>{}</p></body>",
                                 kPageStyle, message);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      body.size(), body);
}

// The moment the token runs out, in milliseconds since the epoch: an "expires_in" of 3599 adds
// 3599000 to now. If it is missing, not an integer or above the signed 64-bit range, one hour is
// assumed.
std::int64_t expiry(const Json& answer) {
  std::int64_t now = now_ms();
  std::int64_t add = 3600000;
  auto it = answer.is_object() ? answer.find("expires_in") : answer.end();
  if (answer.is_object() && it != answer.end() && it->is_number_integer()) {
    bool fits = it->is_number_unsigned() ? it->get<std::uint64_t>() <= std::uint64_t(INT64_MAX) : true;
    if (fits) {
      std::int64_t secs = it->get<std::int64_t>();
      // A lifetime too long to count in milliseconds lasts as long as we can count.
      if (__builtin_mul_overflow(secs, std::int64_t{1000}, &add))
        add = secs < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
  }
  std::int64_t at;
  // The sum is held at the nearest end of the range instead of wrapping, which would make a
  // long-lived token look expired.
  if (__builtin_add_overflow(now, add, &at))
    at = add < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return at;
}

// Gives null both for an absent key and for a value that isn't an object, so answers of unexpected
// shape need no check before the lookup.
Json member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

}  // namespace

// The argument counts random bytes, not characters: 48 bytes become 64 characters, which is within
// the 43 to 128 that PKCE allows for a verifier.
Result<std::string> random_token(std::size_t bytes) {
  std::string buf(bytes, '\0');
  std::size_t done = 0;
  while (done < bytes) {
    // getrandom may return fewer bytes than asked, above all for large requests, so it is called
    // in pieces and the count is added up.
    std::size_t ask = std::min<std::size_t>(256, bytes - done);
    ssize_t n = ::getrandom(buf.data() + done, ask, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("the system's random source failed: {}", system_error(errno)));
    done += static_cast<std::size_t>(n);
  }
  return base64url(buf);
}

// The S256 method of PKCE: the SHA-256 digest, 32 bytes, becomes 43 characters. The service
// compares it with the verifier sent later in the token request.
std::string challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Shared by the first exchange and the refresh, which differ in their fields. It takes no lock, so
// callers copy what they need from the database beforehand.
Result<Json> token_request(const std::string& oauth_host,
                           const std::vector<std::pair<std::string, std::string>>& fields) {
  http::Client client(oauth_host, kHttpTimeout);
  http::Request req{.method = "POST",
                    .path = "/oauth/token",
                    .query = {},
                    .headers = {{"Accept", std::string(kAcceptJson)}},
                    .body = http::Form{fields}};
  // The form holds the app's secret and the sign-in code: it goes to this address or nowhere.
  req.follow_redirects = false;
  auto res = client.send(guarded(req, oauth_host));
  if (!res) return fail(res.error());
  // A body that isn't JSON counts as null: after a success save_tokens then reports the missing
  // token, after a failure the status alone explains it.
  Json body = parse_json(res->body).value_or(Json(nullptr));
  if (res->ok()) return body;
  std::string why;
  if (auto d = member(body, "error_description"); d.is_string()) {
    why = d.get<std::string>();
  } else if (auto e = member(body, "error"); e.is_string()) {
    why = e.get<std::string>();
  }
  return fail(fmt::format("SoundCloud sign-in failed ({}): {}", status_text(res->status), why));
}

// The caller holds the connection lock, so the old record is read and the new one written without
// another holder of that lock in between.
Status save_tokens(db::Connection& c, const Json& answer, const std::optional<Json>& user) {
  Json current = load_auth(c).value_or(Json(nullptr));
  auto access = member(answer, "access_token");
  if (!access.is_string()) return fail("SoundCloud didn't return a token");
  Json record = Json::object();
  record["access_token"] = access;
  auto refresh = member(answer, "refresh_token");
  // A refresh answer may leave out the refresh token, which means the old one stays valid;
  // dropping it would force a new sign-in.
  if (!refresh.is_string()) refresh = member(current, "refresh_token");
  record["refresh_token"] = refresh.is_string() ? refresh : Json(nullptr);
  record["expires_at"] = expiry(answer);
  // Without a user given, the stored one is kept, so a refresh doesn't lose the name shown for the
  // account.
  record["user"] = user ? *user : member(current, "user");
  return store_auth(c, record);
}

// Returns the stored token while it has more than kRefreshMargin left, otherwise trades the
// refresh token for a new one and stores the answer. It locks the connection itself, twice on the
// refresh path, and not during the request.
Result<std::string> access_token(host::App& app) {
  auto& lib = library_of(app);
  Json record;
  std::pair<std::string, std::string> creds;
  std::string oauth;
  {
    auto conn = lib.conn.lock();
    auto r = load_auth(*conn);
    if (!r) return fail("Connect SoundCloud in Settings first.");
    record = std::move(*r);
    auto cr = app_creds(*conn);
    if (!cr) return fail(cr.error());
    creds = std::move(*cr);
    oauth = hosts(*conn).oauth;
  }
  auto at = member(record, "expires_at");
  // A missing or unusable time counts as 0, long past, and so leads to a refresh.
  std::int64_t expires_at = at.is_number_integer() && !(at.is_number_unsigned() && at.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
                                ? at.get<std::int64_t>()
                                : 0;
  std::int64_t now = now_ms();
  // Comparing first keeps the subtraction from overflowing when the stored time is far below zero.
  // With 120000 ms left exactly, the token is refreshed.
  if (expires_at > now && expires_at - now > kRefreshMargin) {
    auto access = member(record, "access_token");
    if (!access.is_string()) return fail("Connect SoundCloud again.");
    return access.get<std::string>();
  }
  auto refresh = member(record, "refresh_token");
  if (!refresh.is_string()) return fail("Connect SoundCloud again in Settings.");
  auto answer = token_request(oauth, {{"grant_type", "refresh_token"},
                                      {"client_id", creds.first},
                                      {"client_secret", creds.second},
                                      {"refresh_token", refresh.get<std::string>()}});
  if (!answer) return fail(fmt::format("{}. Connect SoundCloud again in Settings.", answer.error()));
  {
    // Stored before it is handed out, because the service may have replaced the refresh token as
    // well.
    auto conn = lib.conn.lock();
    if (auto st = save_tokens(*conn, *answer, std::nullopt); !st) return fail(st.error());
  }
  auto access = member(*answer, "access_token");
  if (!access.is_string()) return fail("No token");
  return access.get<std::string>();
}

// Runs the whole sign-in and blocks for as long as the user takes, up to kWait, so the connection
// lock is held only in short blocks around database work.
Result<Json> connect(host::App& app) {
  auto& lib = library_of(app);
  std::pair<std::string, std::string> creds;
  Hosts h;
  {
    auto conn = lib.conn.lock();
    auto cr = app_creds(*conn);
    if (!cr) return fail(cr.error());
    creds = std::move(*cr);
    h = hosts(*conn);
  }
  // The verifier stays here until the token request; the browser's address carries just its hash.
  auto verifier = random_token(48);
  if (!verifier) return fail(verifier.error());
  auto state = random_token(16);
  if (!state) return fail(state.error());

  // Listening starts before the browser opens, so a quick redirect finds the port ready, and a
  // port in use fails before the user sees a page.
  auto listener = listen_loopback(kListenPort);
  if (!listener) return fail(listener.error());

  std::string address = h.oauth + "/authorize?" +
                        http::encode_fields({{"client_id", creds.first},
                                             {"redirect_uri", std::string(kRedirectUri)},
                                             {"response_type", "code"},
                                             {"code_challenge", challenge(*verifier)},
                                             {"code_challenge_method", "S256"},
                                             {"state", *state}});
  if (auto st = opener::open_url(address); !st) return fail(st.error());

  auto redirect = wait_for_redirect(listener->get(), Clock::now() + kWait);
  if (!redirect) return fail(redirect.error());
  // No later connection is wanted; the port is free again from here on.
  *listener = Fd();

  std::string_view target = redirect->target;
  auto q = target.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // A fragment is not part of the query and would otherwise stick to the last value.
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  auto code = query_field(query, "code");

  // The browser hears first; what goes wrong after this shows only in the application.
  send_all(redirect->fd.get(), page(code ? "Connected to Varnel OS. You can close this tab."
                                         : "SoundCloud didn't connect. Go back to Varnel OS and try again."));
  redirect->fd = Fd();

  if (!code) {
    auto why = query_field(query, "error_description");
    if (!why) why = query_field(query, "error");
    return fail(fmt::format("SoundCloud said: {}", why.value_or("no code")));
  }
  auto got_state = query_field(query, "state");
  // The state must come back unchanged, which shows that the redirect answers this sign-in and not
  // an earlier or foreign one. The code is not exchanged before that.
  if (!got_state || *got_state != *state) return fail("Sign-in check failed (state mismatch). Try again.");

  auto answer = token_request(h.oauth, {{"grant_type", "authorization_code"},
                                        {"client_id", creds.first},
                                        {"client_secret", creds.second},
                                        {"redirect_uri", std::string(kRedirectUri)},
                                        {"code_verifier", *verifier},
                                        {"code", *code}});
  if (!answer) return fail(answer.error());
  {
    auto conn = lib.conn.lock();
    // Must come before the "/me" request, since api_json reads its token from the stored record.
    if (auto st = save_tokens(*conn, *answer, std::nullopt); !st) return fail(st.error());
  }

  auto me = api_json(app, "GET", "/me");
  // A failed profile request doesn't undo the sign-in; the user is stored with null fields.
  Json who = me ? *me : Json(nullptr);
  Json user = Json::object();
  user["permalink_url"] = member(who, "permalink_url");
  user["username"] = member(who, "username");

  {
    auto conn = lib.conn.lock();
    // Read again, because access_token may have rewritten the record during "/me"; only the user
    // is replaced and the current tokens stay.
    auto record = load_auth(*conn);
    Json r = record && record->is_object() ? std::move(*record) : Json::object();
    r["user"] = user;
    if (auto st = store_auth(*conn, r); !st) return fail(st.error());
  }
  return user;
}

Result<Json> sc_connect(host::App& app) { return connect(app); }

}  // namespace keldrin::soundcloud
