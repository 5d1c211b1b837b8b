/*
 * Runs the program with web pages in place of native windows: a loopback HTTP server takes
 * commands as POST requests, pushes events over open streams and serves the pages. `run` takes the
 * instance lock, binds the port, runs setup on the main loop and then starts a listener thread,
 * where a request passes `gate` before `route` picks its handler. Window, tray and menu calls are
 * appended to a log that test requests can read. That log, the streams, the windows and the queued
 * dialog answers are shared between threads under the host's mutex. Once the loop quits, `run`
 * stops the server and joins its threads.
 */
#include "host/web/web_host.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/error.h"
#include "host/instance.h"
#include "host/main_loop.h"
#include "host/pages.h"
#include "host/web/bridge.h"
#include "host/web/folder_browser.h"
#include "host/web/http_server.h"

namespace keldrin::host {

namespace {

// Used twice in `serve_page`: as the address it answers and as the source of the script tag it
// puts into HTML pages, so the two cannot drift apart.
constexpr std::string_view bridge_path = "/__keldrin/bridge.js";

// Turns 16 random bytes into 32 hex digits; the zero padding keeps the length fixed, so byte 10
// gives "0a". Hex needs no escaping in the printed address or in the cookie. Without random bytes
// the program aborts, since a guessable token would open every command to other local programs.
std::string random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fprintf(stderr, "no secure random source\n");
    std::abort();
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// The size test must come first: CRYPTO_memcmp reads `a.size()` bytes from both sides. Its running
// time does not depend on where the bytes differ, so response times do not reveal how much of a
// guess was right.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Walks each Cookie header part by part and returns the first match. With "a=1; b=2" and the name
// "b", the first part "a=1" is passed over, the space before "b" is trimmed and "2" comes back.
// Only the first '=' splits a part, so a value may contain more of them.
std::string cookie_value(const web::Request& req, std::string_view name) {
  for (auto& [key, header] : req.headers) {
    if (key != "cookie") continue;
    std::string_view all = header;
    while (!all.empty()) {
      auto semi = all.find(';');
      auto part = all.substr(0, semi);
      all = semi == std::string_view::npos ? std::string_view() : all.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      auto eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    }
  }
  // A missing cookie gives an empty string, which `same_secret` turns down by size against the
  // 32-digit token.
  return {};
}

web::Response json_answer(int status, std::string body) {
  web::Response r;
  r.status = status;
  r.type = "application/json";
  r.body = std::move(body);
  return r;
}

web::Response text_answer(int status, std::string body) {
  web::Response r;
  r.status = status;
  r.type = "text/plain";
  r.body = std::move(body);
  return r;
}

// Signals end the event loop through a pipe, so that no signal mask is left for child programs.
int signal_pipe[2] = {-1, -1};
// Does nothing but `write`, one of the few calls allowed inside a signal handler. The byte is the
// signal's number, which is never 0, so `run` can use 0 to end the reading thread.
void on_signal(int sig) {
  unsigned char s = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &s, 1);
}

// Windows, menu items and trays call back into the host, so the methods that do so are defined
// further down, where WebHost is complete.
class WebHost;

// A window that exists as a visibility flag and a trail of recorded calls. It keeps a plain
// reference to its host, so the host must outlive each pointer handed out by `window` or
// `create_window`.
class WebWindow final : public Window {
 public:
  WebWindow(WebHost& host, WindowSpec spec) : host_(host), spec_(std::move(spec)) {}
  const std::string& label() const override { return spec_.label; }
  void show() override { set_visible("show", true); }
  void hide() override { set_visible("hide", false); }
  void unminimize() override { record("unminimize"); }
  void focus() override { record("focus"); }
  void close() override;
  Result<bool> is_visible() override {
    std::lock_guard l(mu_);
    return visible_;
  }
  // The comma runs `record` first and then yields an empty Status, so the call reports success
  // once it is logged.
  Status set_always_on_top(bool on) override { return record("set_always_on_top", {{"on", on}}), Status{}; }
  Status set_inner_size(int w, int h) override {
    return record("set_inner_size", {{"width", w}, {"height", h}}), Status{};
  }
  void set_float_over_fullscreen(bool on) override { record("set_float_over_fullscreen", {{"on", on}}); }

 private:
  // The window's lock is released before `record` takes the host's lock. The two are never held
  // together, which leaves no lock order to get wrong.
  void set_visible(const char* what, bool on) {
    {
      std::lock_guard l(mu_);
      visible_ = on;
    }
    record(what);
  }
  void record(const char* what, OJson args = OJson::object());
  WebHost& host_;
  WindowSpec spec_;
  std::mutex mu_;
  // A new window counts as visible before any `show`.
  bool visible_ = true;
};

class WebMenuItem final : public MenuItem {
 public:
  WebMenuItem(WebHost& host, std::string id) : host_(host), id_(std::move(id)) {}
  void set_text(std::string_view text) override;
  void set_enabled(bool on) override;

 private:
  WebHost& host_;
  std::string id_;
};

// Menu entries without an id get no item, so `item` cannot find them; if two share an id, the
// later one replaces the earlier. The map is filled in the constructor and not changed afterwards,
// so lookups need no lock.
class WebTray final : public Tray {
 public:
  WebTray(WebHost& host, const TraySpec& spec) : host_(host) {
    for (auto& e : spec.menu)
      if (!e.id.empty()) items_[e.id] = std::make_shared<WebMenuItem>(host, e.id);
  }
  void set_title(std::string_view title) override;
  std::shared_ptr<MenuItem> item(std::string_view id) override {
    auto it = items_.find(std::string(id));
    return it == items_.end() ? nullptr : it->second;
  }

 private:
  WebHost& host_;
  std::map<std::string, std::shared_ptr<WebMenuItem>> items_;
};

class WebHost final : public Host {
 public:
  // The main window is put in the map directly, so it is there before `run` and leaves no
  // create_window entry in the log. Its constructor only stores the reference to this host, which
  // is not fully built yet.
  explicit WebHost(WebOptions o)
      : opt_(std::move(o)), token_(random_token()), chooser_(std::getenv("HOME") ? std::getenv("HOME") : "") {
    WindowSpec main;
    main.label = "main";
    windows_["main"] = std::make_shared<WebWindow>(*this, main);
  }

  Result<int> run(const Hooks& hooks) override;

  void emit_text(std::optional<std::string_view> window, std::string_view event, std::string payload) override {
    push(window, event, payload);
  }
  const std::filesystem::path& data_dir() const override { return opt_.data_dir; }
  void post_main(std::function<void()> fn) override { loop_.post(std::move(fn)); }
  bool on_main_thread() const override { return loop_.on_loop_thread(); }

  // Hands out shared ownership: a caller's window stays valid after `forget_window` has taken it
  // off the map. An unknown or closed label gives null.
  std::shared_ptr<Window> window(std::string_view label) override {
    std::lock_guard l(mu_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  // A label already in use is taken over by the new window, while holders of the old one keep
  // their object.
  Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) override {
    auto w = std::make_shared<WebWindow>(*this, spec);
    {
      std::lock_guard l(mu_);
      windows_[spec.label] = w;
    }
    // Must stay outside the locked block above: `record` takes `mu_` itself, and locking a
    // std::mutex twice on one thread would hang.
    record(OJson{{"call", "create_window"},
                 {"window", spec.label},
                 {"page", spec.page},
                 {"title", spec.title},
                 {"width", spec.width},
                 {"height", spec.height},
                 {"alwaysOnTop", spec.always_on_top}});
    return std::shared_ptr<Window>(w);
  }
  void forget_window(const std::string& label) {
    std::lock_guard l(mu_);
    windows_.erase(label);
  }

  // The request is logged in either mode, before any answer is known. With test dialogs on, it
  // takes the oldest queued answer and never waits; an empty queue is an error, unlike an empty
  // list of paths, which stands for a cancelled dialog.
  Result<std::vector<std::string>> pick(const DialogSpec& spec) override {
    OJson filters = OJson::array();
    for (auto& f : spec.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
    record(OJson{{"call", "dialog"},
                 {"pick", spec.pick == DialogSpec::Pick::folder ? "folder" : "file"},
                 {"multiple", spec.multiple},
                 {"title", spec.title},
                 {"filters", filters},
                 {"startDir", spec.start_dir.string()}});
    // Leaves before `mu_` is taken: the page's chooser blocks, and its callbacks lock `mu_`
    // themselves.
    if (!opt_.test_dialogs) return pick_in_page(spec);
    std::lock_guard l(mu_);
    if (dialog_answers_.empty())
      return fail("No dialog answer is queued: POST the paths to /test/dialog first.");
    auto a = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
    return a;
  }

  // The callback is left unnamed because nothing here can click a tray: the menu is only logged,
  // and later changes to its title or items are logged too.
  Result<std::shared_ptr<Tray>> create_tray(const TraySpec& spec,
                                            std::function<void(const std::string&)>) override {
    OJson menu = OJson::array();
    for (auto& e : spec.menu) menu.push_back({{"id", e.id}, {"text", e.text}, {"enabled", e.enabled}});
    record(OJson{{"call", "create_tray"},
                 {"id", spec.id},
                 {"title", spec.title},
                 {"tooltip", spec.tooltip},
                 {"menu", menu}});
    return std::shared_ptr<Tray>(std::make_shared<WebTray>(*this, spec));
  }
  Status register_shortcut(std::string_view accelerator, std::function<void()>) override {
    record(OJson{{"call", "register_shortcut"}, {"accelerator", accelerator}});
    return {};
  }
  // Only asks the loop to quit; `run` then does the orderly shutdown and returns this code.
  void exit(int code) override { loop_.quit(code); }

  // Takes `mu_`, so no caller may already hold it.
  void record(OJson call) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(call));
  }

  // No native dialog here: the main page shows the host's own chooser and answers through
  // /host/browse and /host/choose. Blocks the calling worker until then.
  Result<std::vector<std::string>> pick_in_page(const DialogSpec& spec) {
    // The streams that accepted the request, kept so that `watched` probes those and not pages
    // that connect later. Both lambdas borrow this list and `spec` lives with the caller, so they
    // must not be used after this method returns.
    std::vector<std::shared_ptr<web::Exchange>> pages;
    auto show = [&](const OJson& request) {
      const std::string frame = fmt::format("event: host-pick\ndata: {}\n\n", dump(request));
      std::lock_guard l(mu_);
      for (const auto& s : subscribers_)
        if (s.window == "main" && !s.stream->closed() && s.stream->send(frame)) pages.push_back(s.stream);
      return !pages.empty();
    };
    // A comment line is the only way to learn that a page's stream has gone.
    auto watched = [&] {
      std::lock_guard l(mu_);
      bool any = false;
      // `send` stands left of `||` so that each page is probed even after one has answered; the
      // other way round, the first live page would stop the rest from getting the comment.
      // Browsers ignore event-stream lines that start with a colon.
      for (const auto& p : pages) any = p->send(": chooser\n\n") || any;
      return any;
    };
    return chooser_.pick(spec, show, watched);
  }

 private:
  struct Subscriber {
    std::string window;
    std::shared_ptr<web::Exchange> stream;
  };

  // Sends to one window's streams, or to all when `window` is empty, and weeds out dead ones in
  // the same pass. For an event to "main", a "main" stream is removed if `send` fails, while a
  // stream of another window is only checked for being closed. Holding `mu_` throughout gives all
  // streams the same order of events. The payload must be free of line breaks, since one would end
  // the data line early.
  void push(std::optional<std::string_view> window, std::string_view event, std::string_view payload) {
    std::string frame = fmt::format("event: {}\ndata: {}\n\n", event, payload);
    std::lock_guard l(mu_);
    std::erase_if(subscribers_, [&](const Subscriber& s) {
      if (!window || s.window == *window) return !s.stream->send(frame);
      return s.stream->closed();
    });
  }

  // Whether the request carries this run's token, and how.
  enum class Auth { none, header, query, cookie };
  // The order matters when a request carries the token more than once. A header wins over a
  // cookie, so the origin test in `gate` does not apply; a query wins over a cookie, so opening
  // the printed address again sets the cookie again.
  Auth auth(const web::Request& req) const {
    if (auto* t = req.header("x-keldrin-token"); t && same_secret(*t, token_)) return Auth::header;
    if (auto* t = req.param("token"); t && same_secret(*t, token_)) return Auth::query;
    if (same_secret(cookie_value(req, cookie_name()), token_)) return Auth::cookie;
    return Auth::none;
  }
  // Cookies are kept per host, not per port: the port in the name keeps two runs apart.
  std::string cookie_name() const { return fmt::format("keldrin_token_{}", port_); }
  bool own_origin(std::string_view origin) const {
    return origin == fmt::format("http://127.0.0.1:{}", port_) ||
           origin == fmt::format("http://localhost:{}", port_);
  }

  std::optional<web::Response> gate(const web::Request& req) const;
  void route(std::shared_ptr<web::Exchange> ex);
  web::Response serve_page(const web::Request& req);
  void serve_ipc(std::shared_ptr<web::Exchange> ex);
  void serve_events(std::shared_ptr<web::Exchange> ex);
  web::Response test_dialog(const web::Request& req);

  WebOptions opt_;
  std::string token_;
  // 0 until `run` has bound the server. The host, origin and cookie checks read it without a lock,
  // so it must be set before the listener starts and stay unchanged.
  int port_ = 0;
  // Borrowed from the caller of `run`; set before any request can arrive.
  const Hooks* hooks_ = nullptr;
  MainLoop loop_;
  web::Server server_;
  // Guards `subscribers_`, `windows_`, `dialog_answers_` and `calls_`. It is not recursive, so
  // methods that lock it must not call each other while holding it.
  mutable std::mutex mu_;
  std::vector<Subscriber> subscribers_;
  std::map<std::string, std::shared_ptr<WebWindow>> windows_;
  std::deque<std::vector<std::string>> dialog_answers_;
  web::FolderBrowser chooser_;
  OJson calls_ = OJson::array();
};

void WebWindow::record(const char* what, OJson args) {
  OJson call{{"call", what}, {"window", spec_.label}};
  for (auto& [k, v] : args.items()) call[k] = v;
  host_.record(std::move(call));
}
void WebWindow::close() {
  {
    std::lock_guard l(mu_);
    visible_ = false;
  }
  record("close");
  host_.forget_window(spec_.label);
}
void WebMenuItem::set_text(std::string_view text) {
  host_.record(OJson{{"call", "set_menu_text"}, {"id", id_}, {"text", text}});
}
void WebMenuItem::set_enabled(bool on) {
  host_.record(OJson{{"call", "set_menu_enabled"}, {"id", id_}, {"on", on}});
}
void WebTray::set_title(std::string_view title) {
  host_.record(OJson{{"call", "set_tray_title"}, {"title", title}});
}

// Every request names this host on this port (no DNS rebinding) and carries the token; checked
// before its body is read.
std::optional<web::Response> WebHost::gate(const web::Request& req) const {
  auto* host = req.header("host");
  if (!host || (*host != fmt::format("127.0.0.1:{}", port_) && *host != fmt::format("localhost:{}", port_)))
    return text_answer(403, "Forbidden host\n");
  Auth a = auth(req);
  // A cookie rides along on requests that other local pages make; for changes it counts only
  // from our own pages.
  auto* origin = req.header("origin");
  bool refused = a == Auth::none || (a == Auth::cookie && req.method != "GET" && req.method != "HEAD" &&
                                     origin && !own_origin(*origin));
  if (refused)
    return text_answer(403, req.path.starts_with("/ipc") || req.path.starts_with("/events")
                                ? "Forbidden\n"
                                : "This address needs its key. Open the whole address keldrin-web printed when it "
                                  "started (it ends in ?token=...).\n");
  return std::nullopt;
}

// Runs on the serving thread, so slow work has to move elsewhere. The order of the tests counts:
// the last GET branch treats any path as a page, so special paths must be matched before it. `req`
// stays valid when `ex` is moved on, because only the pointer moves, not the exchange.
void WebHost::route(std::shared_ptr<web::Exchange> ex) {
  const auto& req = ex->request();
  bool get = req.method == "GET" || req.method == "HEAD";
  // "/ipc/" is 5 characters long, so a path with no command name falls through to the 404, and
  // `serve_ipc` can cut off 5 characters without a check.
  if (req.method == "POST" && req.path.starts_with("/ipc/") && req.path.size() > 5) return serve_ipc(std::move(ex));
  if (get && req.path == "/ipc") {
    OJson list = OJson::array();
    for (const auto& c : hooks_->dispatcher->table())
      list.push_back({{"name", c.name}, {"kind", shell::kind_name(c.kind)}});
    return ex->respond(json_answer(200, dump(list)));
  }
  if (get && req.path == "/events") return serve_events(std::move(ex));
  if (req.method == "POST" && (req.path == "/host/browse" || req.path == "/host/choose")) {
    // Both read the disk: off the serving thread.
    std::thread([this, ex = std::move(ex)] {
      const auto& r = ex->request();
      auto a = r.path == "/host/browse" ? chooser_.browse(r.body) : chooser_.choose(r.body);
      ex->respond(json_answer(a.status, std::move(a.body)));
    }).detach();
    return;
  }
  if (opt_.test_dialogs && req.method == "POST" && req.path == "/test/dialog")
    return ex->respond(test_dialog(req));
  if (opt_.test_dialogs && get && req.path == "/test/calls") {
    std::lock_guard l(mu_);
    return ex->respond(json_answer(200, dump(calls_)));
  }
  if (get) return ex->respond(serve_page(req));
  ex->respond(text_answer(404, "Not found\n"));
}

// Queues one dialog answer per request, served in order of arrival. The body ["/a", "/b"] is a
// single answer with two paths; an empty body, null and [] each queue an empty list. In ["/a", 1]
// the number makes the whole body invalid, and nothing is queued.
web::Response WebHost::test_dialog(const web::Request& req) {
  auto body = parse_json(req.body.empty() ? std::string_view("null") : std::string_view(req.body));
  std::vector<std::string> paths;
  bool ok = body && (body->is_null() || body->is_array());
  if (ok && body->is_array())
    for (auto& p : *body) {
      if (!p.is_string()) {
        ok = false;
        break;
      }
      paths.push_back(p.get<std::string>());
    }
  if (!ok) return json_answer(400, dump(Json("the body must be an array of paths, or null to cancel")));
  std::lock_guard l(mu_);
  dialog_answers_.push_back(std::move(paths));
  return json_answer(200, "null");
}

web::Response WebHost::serve_page(const web::Request& req) {
  web::Response res;
  res.headers = {{"Cache-Control", "no-store"},
                 {"X-Content-Type-Options", "nosniff"},
                 // The first address carries the token: no page may pass it on to another site.
                 {"Referrer-Policy", "no-referrer"}};
  // Only the address with the token sets the cookie. The browser's later requests for scripts,
  // styles and images cannot add a header, so the cookie is what gets them past `gate`.
  if (auth(req) == Auth::query)
    res.headers.emplace_back("Set-Cookie",
                             fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name(), token_));
  if (req.path == bridge_path) {
    res.type = mime_type(".js");
    // The mark in the script is replaced together with its quotes, so `home` must be a complete
    // string literal. It is the empty literal when HOME is unset or empty, and is cleared before
    // the real path is appended.
    std::string home = "\"\"";
    if (const char* h = std::getenv("HOME"); h && *h) home.clear(), append_json_string(home, h);
    res.body = web::bridge_js;
    const std::string_view mark = "\"__HOME__\"";
    if (auto at = res.body.find(mark); at != std::string::npos) res.body.replace(at, mark.size(), home);
    res.body += web::folder_browser_js;
    return res;
  }
  std::string path = req.path == "/" ? "/index.html" : req.path;
  const auto* page = find_page(path);
  if (!page) {
    res.status = 404;
    res.type = "text/plain";
    res.body = "Not found\n";
    return res;
  }
  res.type = mime_type(path);
  // HTML alone gets the policy and the bridge's script tag; other files go out byte for byte. The
  // tag makes the browser ask for `bridge_path` in a second request.
  if (res.type.starts_with("text/html")) {
    res.headers.emplace_back("Content-Security-Policy", page_policy());
    res.body = insert_first(page->bytes, fmt::format("<script src=\"{}\"></script>", bridge_path));
  } else {
    res.body.assign(page->bytes.data(), page->bytes.size());
  }
  return res;
}

// Turns "/ipc/name" into a call and hands it to the dispatcher.
void WebHost::serve_ipc(std::shared_ptr<web::Exchange> ex) {
  const auto& req = ex->request();
  shell::Call call;
  call.name = req.path.substr(5);
  // The name first: an unknown command is that, whatever its body holds.
  if (!hooks_->dispatcher->find(call.name))
    return ex->respond(json_answer(404, dump(Json(shell::not_found(call.name)))));
  if (auto* w = req.header("x-keldrin-window")) call.window = *w;
  auto* type = req.header("content-type");
  if (type && type->starts_with("application/octet-stream")) {
    call.bytes = true;
    call.args = nullptr;
  } else if (!req.body.empty()) {
    // An empty body is not parsed and leaves `args` at its default; a body that cannot be read is
    // answered with 400 and never reaches the dispatcher.
    auto args = shell::read_body(req.body);
    if (!args) return ex->respond(json_answer(400, dump(Json(args.error()))));
    call.args = std::move(*args);
  }
  // The callback holds its own reference to the exchange, so the answer can come after this method
  // has returned and from another thread.
  hooks_->dispatcher->dispatch(std::move(call), [ex](shell::Answer a) {
    if (a && a->is_bytes()) {
      web::Response r;
      r.type = "application/octet-stream";
      r.headers = {{"Cache-Control", "no-store"}};
      // A file goes out through `respond_file`, which reads it piece by piece, so it is never
      // loaded into `r.body`.
      if (auto& file = a->file()) return ex->respond_file(std::move(r), file);
      r.body = std::move(*a).text();
      ex->respond(std::move(r));
    } else if (a) {
      web::Response r;
      r.type = "application/json";
      r.shared = std::move(*a).shared();
      ex->respond(std::move(r));
    } else {
      ex->respond(json_answer(400, dump(Json(a.error()))));
    }
  });
}

// The stream joins the subscribers last: `push` could otherwise send an event before the response
// head. Events pushed before that moment do not reach this page.
void WebHost::serve_events(std::shared_ptr<web::Exchange> ex) {
  const auto& req = ex->request();
  auto* window = req.param("window");
  web::Response head;
  head.type = "text/event-stream";
  head.headers = {{"Cache-Control", "no-store"}};
  ex->start_stream(std::move(head));
  ex->send(": connected\n\n");
  std::lock_guard l(mu_);
  // `push` removes dead streams only when there is an event to send, so a page reloaded again and
  // again during a quiet spell would leave its old streams in the list.
  std::erase_if(subscribers_, [](const Subscriber& s) { return s.stream->closed(); });
  subscribers_.push_back({window ? *window : "main", std::move(ex)});
}

Result<int> WebHost::run(const Hooks& hooks) {
  hooks_ = &hooks;
  // Held in this local until `run` returns, so the data directory stays claimed through the whole
  // shutdown. It is taken before the port, so a second run on the same directory fails without
  // listening.
  auto lock = InstanceLock::acquire(opt_.data_dir);
  if (!lock) return fail(lock.error().text);

  auto port = server_.bind(opt_.port);
  if (!port) return fail(fmt::format("could not listen on 127.0.0.1:{}", opt_.port));
  // With port 0 requested, this is the port actually assigned.
  port_ = *port;

  // The pipe must exist before the handlers are installed, since they write to it. This is also
  // the last early return: from here on, each path reaches the joins at the end.
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return fail(errno_text(errno));
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread signals([this] {
    unsigned char s = 0;
    int seen = 0;
    while (::read(signal_pipe[0], &s, 1) == 1) {
      if (s == 0) return;  // the program is ending
      // A second signal does not wait for work that will not finish.
      if (++seen > 1) std::_Exit(1);
      loop_.quit(0);
    }
  });

  std::thread listener;
  // Setup runs as the loop's first work from here, and the listener starts only if it succeeds, so
  // no request meets a half-built program. If it fails, the loop quits with code 1 and `listener`
  // stays empty. The port has been listening since `bind`, so a browser that opens the printed
  // address at once just waits. The flush matters when stdout is a pipe, where the line would
  // otherwise sit in the buffer.
  loop_.post([&] {
    if (!hooks.setup()) return loop_.quit(1);
    listener = std::thread([this] {
      server_.run([this](const web::Request& req) { return gate(req); },
                  [this](std::shared_ptr<web::Exchange> ex) { route(std::move(ex)); });
    });
    std::printf("keldrin-web listening on http://127.0.0.1:%d/?token=%s\n", port_, token_.c_str());
    std::fflush(stdout);
  });
  // Blocks this thread, running posted work, until `exit`, a signal or a failed setup makes the
  // loop quit.
  int code = loop_.run();

  // The server must be stopped before the join, because its `run` returns only after `stop`. The
  // signal thread ends last, so a second Ctrl-C can still force an exit while the listener is
  // closing. It must be joined too: destroying a joinable std::thread terminates the program.
  server_.stop();
  if (listener.joinable()) listener.join();
  unsigned char end = 0;
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &end, 1);
  signals.join();
  return code;
}

}  // namespace

// Building the host creates the token and the main window; the lock, the port and the threads wait
// for `run`.
std::unique_ptr<Host> make_web_host(WebOptions options) {
  return std::make_unique<WebHost>(std::move(options));
}

}  // namespace keldrin::host
