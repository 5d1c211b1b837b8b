#include "host/web/web_host.h"

#include <fcntl.h>
#include <httplib.h>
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

namespace keldrin::host {

namespace {

constexpr std::string_view bridge_path = "/__keldrin/bridge.js";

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

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string cookie_value(const httplib::Request& req, std::string_view name) {
  for (std::size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
    std::string header = req.get_header_value("Cookie", i);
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
  return {};
}

void answer_json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// Signals end the event loop through a pipe, so that no signal mask is left for child programs.
int signal_pipe[2] = {-1, -1};
void on_signal(int sig) {
  unsigned char s = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &s, 1);
}

class WebHost;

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
  Status set_always_on_top(bool on) override { return record("set_always_on_top", {{"on", on}}), Status{}; }
  Status set_inner_size(int w, int h) override {
    return record("set_inner_size", {{"width", w}, {"height", h}}), Status{};
  }
  void set_float_over_fullscreen(bool on) override { record("set_float_over_fullscreen", {{"on", on}}); }

 private:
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
  explicit WebHost(WebOptions o) : opt_(std::move(o)), token_(random_token()) {
    WindowSpec main;
    main.label = "main";
    windows_["main"] = std::make_shared<WebWindow>(*this, main);
  }

  Result<int> run(const Hooks& hooks) override;

  void emit(std::string_view event, const Json& payload) override { push({}, event, payload); }
  void emit_to(std::string_view window, std::string_view event, const Json& payload) override {
    push(std::string(window), event, payload);
  }
  const std::filesystem::path& data_dir() const override { return opt_.data_dir; }
  void post_main(std::function<void()> fn) override { loop_.post(std::move(fn)); }
  bool on_main_thread() const override { return loop_.on_loop_thread(); }

  std::shared_ptr<Window> window(std::string_view label) override {
    std::lock_guard l(mu_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) override {
    auto w = std::make_shared<WebWindow>(*this, spec);
    {
      std::lock_guard l(mu_);
      windows_[spec.label] = w;
    }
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

  Result<std::vector<std::string>> pick(const DialogSpec& spec) override {
    OJson filters = OJson::array();
    for (auto& f : spec.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
    record(OJson{{"call", "dialog"},
                 {"pick", spec.pick == DialogSpec::Pick::folder ? "folder" : "file"},
                 {"multiple", spec.multiple},
                 {"title", spec.title},
                 {"filters", filters},
                 {"startDir", spec.start_dir.string()}});
    if (!opt_.test_dialogs) return fail("Native file and folder dialogs are not available in keldrin-web.");
    std::lock_guard l(mu_);
    if (dialog_answers_.empty())
      return fail("No dialog answer is queued: POST the paths to /test/dialog first.");
    auto a = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
    return a;
  }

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
  void exit(int code) override { loop_.quit(code); }

  void record(OJson call) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(call));
  }

 private:
  struct Subscriber {
    std::string window;
    std::deque<std::string> frames;
    bool greeted = false;
  };

  void push(std::optional<std::string> window, std::string_view event, const Json& payload) {
    std::string frame = fmt::format("event: {}\ndata: {}\n\n", event, dump(payload));
    {
      std::lock_guard l(mu_);
      for (auto& s : subscribers_)
        if (!window || s->window == *window) s->frames.push_back(frame);
    }
    cv_.notify_all();
  }

  // Whether the request carries this run's token, and how.
  enum class Auth { none, header, query, cookie };
  Auth auth(const httplib::Request& req) const {
    if (req.has_header("X-Keldrin-Token") && same_secret(req.get_header_value("X-Keldrin-Token"), token_))
      return Auth::header;
    if (req.has_param("token") && same_secret(req.get_param_value("token"), token_)) return Auth::query;
    if (same_secret(cookie_value(req, cookie_name()), token_)) return Auth::cookie;
    return Auth::none;
  }
  // Cookies are kept per host, not per port: the port in the name keeps two runs apart.
  std::string cookie_name() const { return fmt::format("keldrin_token_{}", port_); }
  bool own_origin(std::string_view origin) const {
    return origin == fmt::format("http://127.0.0.1:{}", port_) ||
           origin == fmt::format("http://localhost:{}", port_);
  }

  void routes();
  void serve_page(const httplib::Request& req, httplib::Response& res);
  void serve_ipc(const httplib::Request& req, httplib::Response& res);
  void serve_events(const httplib::Request& req, httplib::Response& res);

  WebOptions opt_;
  std::string token_;
  int port_ = 0;
  const Hooks* hooks_ = nullptr;
  MainLoop loop_;
  httplib::Server server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  std::map<std::string, std::shared_ptr<WebWindow>> windows_;
  std::deque<std::vector<std::string>> dialog_answers_;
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

void WebHost::routes() {
  // Every request names this host on this port (no DNS rebinding) and carries the token.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    auto host = req.get_header_value("Host");
    if (host != fmt::format("127.0.0.1:{}", port_) && host != fmt::format("localhost:{}", port_)) {
      res.status = 403;
      res.set_content("Forbidden host\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    Auth a = auth(req);
    // A cookie rides along on requests that other local pages make; for changes it counts only
    // from our own pages.
    bool refused =
        a == Auth::none || (a == Auth::cookie && req.method != "GET" && req.method != "HEAD" &&
                            req.has_header("Origin") && !own_origin(req.get_header_value("Origin")));
    if (refused) {
      res.status = 403;
      res.set_content("Forbidden\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server_.Post(R"(/ipc/(.+))",
               [this](const httplib::Request& req, httplib::Response& res) { serve_ipc(req, res); });
  server_.Get("/ipc", [this](const httplib::Request&, httplib::Response& res) {
    OJson list = OJson::array();
    for (const auto& c : hooks_->dispatcher->table())
      list.push_back({{"name", c.name}, {"kind", shell::kind_name(c.kind)}});
    answer_json(res, 200, dump(list));
  });
  server_.Get("/events",
              [this](const httplib::Request& req, httplib::Response& res) { serve_events(req, res); });
  if (opt_.test_dialogs) {
    server_.Post("/test/dialog", [this](const httplib::Request& req, httplib::Response& res) {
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
      if (!ok)
        return answer_json(res, 400, dump(Json("the body must be an array of paths, or null to cancel")));
      {
        std::lock_guard l(mu_);
        dialog_answers_.push_back(std::move(paths));
      }
      answer_json(res, 200, "null");
    });
    server_.Get("/test/calls", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(mu_);
      answer_json(res, 200, dump(calls_));
    });
  }
  server_.Get(R"(/.*)",
              [this](const httplib::Request& req, httplib::Response& res) { serve_page(req, res); });
}

void WebHost::serve_page(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  // The first address carries the token: no page may pass it on to another site.
  res.set_header("Referrer-Policy", "no-referrer");
  if (auth(req) == Auth::query)
    res.set_header("Set-Cookie",
                   fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name(), token_));
  if (req.path == bridge_path)
    return res.set_content(std::string(web::bridge_js), std::string(mime_type(".js")));
  std::string path = req.path == "/" ? "/index.html" : req.path;
  const auto* page = find_page(path);
  if (!page) {
    res.status = 404;
    return res.set_content("Not found\n", "text/plain");
  }
  auto type = std::string(mime_type(path));
  if (type.starts_with("text/html")) {
    res.set_header("Content-Security-Policy", std::string(content_security_policy));
    res.set_content(insert_first(page->bytes, fmt::format("<script src=\"{}\"></script>", bridge_path)),
                    type);
  } else {
    res.set_content(page->bytes.data(), page->bytes.size(), type);
  }
}

void WebHost::serve_ipc(const httplib::Request& req, httplib::Response& res) {
  shell::Call call;
  call.name = req.matches[1];
  if (req.has_header("X-Keldrin-Window")) call.window = req.get_header_value("X-Keldrin-Window");
  if (req.get_header_value("Content-Type").starts_with("application/octet-stream")) {
    call.bytes = true;
    call.args = nullptr;
  } else if (!req.body.empty()) {
    auto args = shell::read_body(req.body);
    if (!args) return answer_json(res, 400, dump(Json(args.error())));
    call.args = std::move(*args);
  }
  auto done = std::make_shared<std::promise<shell::Answer>>();
  auto answer = done->get_future();
  std::string name = call.name;
  if (!hooks_->dispatcher->dispatch(std::move(call),
                                    [done](shell::Answer a) { done->set_value(std::move(a)); }))
    return answer_json(res, 404, dump(Json(shell::not_found(name))));
  while (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    std::lock_guard l(mu_);
    if (stopping_) return answer_json(res, 503, dump(Json("the program is quitting")));
  }
  auto a = answer.get();
  if (a)
    answer_json(res, 200, std::move(*a).text());
  else
    answer_json(res, 400, dump(Json(a.error())));
}

void WebHost::serve_events(const httplib::Request& req, httplib::Response& res) {
  auto sub = std::make_shared<Subscriber>();
  sub->window = req.has_param("window") ? req.get_param_value("window") : "main";
  {
    std::lock_guard l(mu_);
    subscribers_.push_back(sub);
  }
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, sub](std::size_t, httplib::DataSink& sink) {
        std::string out;
        {
          std::unique_lock l(mu_);
          if (!sub->greeted) {
            sub->greeted = true;
            out = ": connected\n\n";
          } else {
            cv_.wait_for(l, std::chrono::seconds(15), [&] { return stopping_ || !sub->frames.empty(); });
            if (stopping_) return false;
            for (; !sub->frames.empty(); sub->frames.pop_front()) out += sub->frames.front();
            // A comment now and then finds the connections whose page is gone.
            if (out.empty()) out = ": ping\n\n";
          }
        }
        return sink.write(out.data(), out.size());
      },
      [this, sub](bool) {
        std::lock_guard l(mu_);
        std::erase(subscribers_, sub);
      });
}

Result<int> WebHost::run(const Hooks& hooks) {
  hooks_ = &hooks;
  auto lock = InstanceLock::acquire(opt_.data_dir);
  if (!lock) return fail(lock.error().text);

  server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  routes();
  port_ = opt_.port > 0 ? (server_.bind_to_port("127.0.0.1", opt_.port) ? opt_.port : -1)
                        : server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return fail(fmt::format("could not listen on 127.0.0.1:{}", opt_.port));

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
  loop_.post([&] {
    if (!hooks.setup()) return loop_.quit(1);
    listener = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("keldrin-web listening on http://127.0.0.1:%d/?token=%s\n", port_, token_.c_str());
    std::fflush(stdout);
  });
  int code = loop_.run();

  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.stop();
  if (listener.joinable()) listener.join();
  unsigned char end = 0;
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &end, 1);
  signals.join();
  return code;
}

}  // namespace

std::unique_ptr<Host> make_web_host(WebOptions options) {
  return std::make_unique<WebHost>(std::move(options));
}

}  // namespace keldrin::host
