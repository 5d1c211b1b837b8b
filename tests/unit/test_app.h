/*
 * Lets tests drive the command layer without a desktop. A command goes from the test thread
 * through the dispatcher, and its answer comes back through a promise; jobs for the main thread
 * are queued on loop_, which loop_thread_ runs for the object's whole life. What the code under
 * test asks of the host is stored under mu_ and handed to tests as copies or shared pointers.
 * on_main and press wait for the main thread, so calling them from that thread would never return.
 */
#pragma once
// A test application handle: a real main thread, a temporary data folder, recorded events,
// windows, tray and shortcuts, and dialogs answered from a queue. Commands go through the real
// dispatcher exactly as a page sends them (name + JSON object).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/app.h"
#include "host/dispatch.h"
#include "host/main_loop.h"
#include "library/library.h"
#include "test_util.h"

namespace keldrin::testing {

struct Emitted {
  std::string window;  // empty: sent to every window
  std::string event;
  Json payload;
};

// Records calls instead of showing anything. Only the log is guarded by mu; the other fields are
// plain, so read them after the command that changes them has been answered.
class TestWindow : public host::Window {
 public:
  // The parameter hides the member of the same name and has been moved from by the time the sizes
  // are set, hence this->spec. It also relies on spec being declared before width and height,
  // because members are initialised in declaration order.
  explicit TestWindow(host::WindowSpec spec)
      : spec(std::move(spec)), width(this->spec.width), height(this->spec.height) {}
  const std::string& label() const override { return spec.label; }
  void show() override { record("show"), visible = true; }
  void hide() override { record("hide"), visible = false; }
  void unminimize() override { record("unminimize"); }
  void focus() override { record("focus"); }
  void close() override { record("close"), closed = true, visible = false; }
  // The comma operator runs record first and then yields the second operand, so the query is
  // logged as well as answered.
  Result<bool> is_visible() override { return record("is_visible"), visible; }
  Status set_always_on_top(bool on) override { return record("always_on_top"), on_top = on, Status{}; }
  Status set_inner_size(int w, int h) override {
    return record("inner_size"), width = w, height = h, Status{};
  }
  void set_float_over_fullscreen(bool on) override { record("float"), floating = on; }

  std::vector<std::string> calls() {
    std::lock_guard l(mu);
    return log;
  }

  host::WindowSpec spec;
  bool visible = true, closed = false, on_top = false, floating = false;
  int width, height;

 private:
  void record(std::string what) {
    std::lock_guard l(mu);
    log.push_back(std::move(what));
  }
  std::mutex mu;
  std::vector<std::string> log;
};

class TestMenuItem : public host::MenuItem {
 public:
  explicit TestMenuItem(host::MenuEntry e) : text(std::move(e.text)), enabled(e.enabled) {}
  void set_text(std::string_view t) override { text = t; }
  void set_enabled(bool on) override { enabled = on; }
  std::string text;
  bool enabled;
};

class TestTray : public host::Tray {
 public:
  void set_title(std::string_view t) override { title = t; }
  std::shared_ptr<host::MenuItem> item(std::string_view id) override {
    auto it = items.find(std::string(id));
    return it == items.end() ? nullptr : it->second;
  }
  host::TraySpec spec;
  std::string title;
  std::map<std::string, std::shared_ptr<TestMenuItem>> items;
  std::function<void(const std::string&)> on_click;
};

class TestApp : public host::App {
 public:
  // The thread starts while later members are still unbuilt. That works because loop_ is declared
  // before it and because run() has only posted jobs to execute, none of which exist yet.
  explicit TestApp(std::vector<shell::Command> table = {}) : loop_thread_([this] { loop_.run(); }) {
    // The main window exists from the start, as it does in both hosts.
    host::WindowSpec main;
    main.label = "main";
    windows_["main"] = std::make_shared<TestWindow>(main);
    dispatcher_ = std::make_unique<shell::Dispatcher>(*this, std::move(table));
  }
  ~TestApp() override {
    // The order matters. The loop must have ended before the dispatcher goes, so that no
    // main-thread job still uses it, and a std::thread that is destroyed unjoined ends the
    // process. The explicit reset destroys the dispatcher while mu_ and the records, which are
    // declared after it and would otherwise die first, still exist.
    loop_.quit(0);
    loop_thread_.join();
    dispatcher_.reset();
  }

  // Opens library.db in the data folder and registers it, as start-up does.
  std::shared_ptr<Library> open_library() {
    auto lib = Library::open(data_dir());
    if (!lib) {
      ADD_FAILURE() << lib.error();
      return nullptr;
    }
    manage(*lib);
    return *lib;
  }

  // Sends a command as a page does, without waiting; an unknown name answers "Command ... not found".
  std::future<shell::Answer> send(std::string name, Json args = Json::object(), std::string window = "main") {
    // Shared because either the reply callback or the not-found branch fulfils it, and because it
    // has to live on after this function returns. A promise takes one value, so a refused dispatch
    // must not also call back.
    auto done = std::make_shared<std::promise<shell::Answer>>();
    auto fut = done->get_future();
    // The name is copied rather than moved, since the not-found answer below still needs it.
    shell::Call call{.name = name, .args = std::move(args), .window = std::move(window)};
    if (!dispatcher_->dispatch(std::move(call), [done](shell::Answer a) { done->set_value(std::move(a)); }))
      done->set_value(fail(shell::not_found(name)));
    return fut;
  }

  // Sends a command and waits for its answer (as sorted JSON).
  Result<Json> call(std::string name, Json args = Json::object(), std::string window = "main") {
    auto fut = send(std::move(name), std::move(args), std::move(window));
    if (fut.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 120 s";
      return fail("no answer");
    }
    auto a = fut.get();
    if (!a) return fail(a.error());
    // Going through text means that tests compare the serialised answer, not the handler's own
    // object.
    return Json::parse(dump(*a));
  }

  // Runs a job on the main thread and waits for it.
  void on_main(std::function<void()> job) {
    std::promise<void> done;
    // Capturing by reference works because the wait below keeps this frame, and with it job and
    // done, in place until the job has run.
    post_main([&] {
      job();
      done.set_value();
    });
    done.get_future().wait();
  }

  std::vector<Emitted> events() {
    std::lock_guard l(mu_);
    return events_;
  }
  // Waits until an event of this name has been emitted; none after the time-out.
  std::optional<Emitted> wait_for_event(std::string_view name,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    std::optional<Emitted> found;
    // The predicate is tried before the first wait, so an event emitted before this call counts
    // too. The search starts at the oldest record: with two events of the same name, the first is
    // returned however often this is called.
    cv_.wait_for(l, timeout, [&] {
      for (auto& e : events_)
        if (e.event == name) return found = e, true;
      return false;
    });
    return found;
  }

  // The answer of the next dialog: the chosen paths (empty: cancelled), or a failure text.
  void queue_dialog(Result<std::vector<std::string>> answer) {
    // Answers are used in the order they were queued, one per dialog, and have to be queued before
    // the command that opens the dialog.
    std::lock_guard l(mu_);
    dialog_answers_.push_back(std::move(answer));
  }
  std::vector<host::DialogSpec> dialogs() {
    std::lock_guard l(mu_);
    return dialogs_;
  }

  // Finds closed windows as well, unlike window(), so a test can still look at the calls a window
  // received before it was closed.
  std::shared_ptr<TestWindow> test_window(std::string_view label) {
    std::lock_guard l(mu_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  std::shared_ptr<TestTray> tray() {
    std::lock_guard l(mu_);
    return tray_;
  }
  // Presses a registered shortcut; false when none is registered under that accelerator.
  bool press(const std::string& accelerator) {
    // The handler is copied out and the lock released before it runs: a handler that emits an
    // event or opens a window takes mu_ again, and a std::mutex locked twice by one thread
    // deadlocks.
    std::function<void()> f;
    {
      std::lock_guard l(mu_);
      auto it = shortcuts_.find(accelerator);
      if (it == shortcuts_.end()) return false;
      f = it->second;
    }
    on_main(f);
    return true;
  }
  std::vector<std::string> shortcuts() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (auto& [k, v] : shortcuts_) out.push_back(k);
    return out;
  }
  std::optional<int> exit_code() {
    std::lock_guard l(mu_);
    return exit_code_;
  }

  shell::Dispatcher& dispatcher() { return *dispatcher_; }

  // host::App
  void emit_text(std::optional<std::string_view> window, std::string_view event, std::string payload) override {
    // A missing window name is stored as an empty string, which is how Emitted marks an event for
    // all windows.
    record(window.value_or(""), event, Json::parse(payload));
  }
  const std::filesystem::path& data_dir() const override { return dir_.path(); }
  void post_main(std::function<void()> fn) override { loop_.post(std::move(fn)); }
  bool on_main_thread() const override { return loop_.on_loop_thread(); }
  std::shared_ptr<host::Window> window(std::string_view label) override {
    auto w = test_window(label);
    // A closed window stays in the map but counts as gone for the code under test.
    return w && !w->closed ? w : nullptr;
  }
  Result<std::shared_ptr<host::Window>> create_window(const host::WindowSpec& spec) override {
    auto w = std::make_shared<TestWindow>(spec);
    std::lock_guard l(mu_);
    // Creating a window under a label already in use replaces the old entry.
    windows_[spec.label] = w;
    return std::shared_ptr<host::Window>(w);
  }
  Result<std::vector<std::string>> pick(const host::DialogSpec& spec) override {
    std::lock_guard l(mu_);
    dialogs_.push_back(spec);
    // Fails at once instead of waiting, so an unexpected dialog cannot hang a test. The spec has
    // been recorded by then and shows up in dialogs().
    if (dialog_answers_.empty()) return fail("no dialog answer queued");
    auto a = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
    return a;
  }
  Result<std::shared_ptr<host::Tray>> create_tray(const host::TraySpec& spec,
                                                  std::function<void(const std::string&)> on_click) override {
    auto t = std::make_shared<TestTray>();
    t->spec = spec;
    t->title = spec.title;
    t->on_click = std::move(on_click);
    // Entries without an id get no item and cannot be looked up later.
    for (auto& e : spec.menu)
      if (!e.id.empty()) t->items[e.id] = std::make_shared<TestMenuItem>(e);
    std::lock_guard l(mu_);
    tray_ = t;
    return std::shared_ptr<host::Tray>(t);
  }
  Status register_shortcut(std::string_view accelerator, std::function<void()> on_press) override {
    std::lock_guard l(mu_);
    // emplace leaves an existing entry alone, so the first handler stays registered when a second
    // registration is refused.
    if (!shortcuts_.emplace(std::string(accelerator), std::move(on_press)).second)
      return fail(fmt::format("{} is already registered", accelerator));
    return {};
  }
  // Only notes the code; the loop and the test process keep running.
  void exit(int code) override {
    std::lock_guard l(mu_);
    exit_code_ = code;
  }

 private:
  void record(std::string_view window, std::string_view event, const Json& payload) {
    {
      std::lock_guard l(mu_);
      events_.push_back({std::string(window), std::string(event), payload});
    }
    // Notified after the lock is released, so that a woken waiter can take mu_ straight away.
    cv_.notify_all();
  }

  TempDir dir_;
  host::MainLoop loop_;
  std::thread loop_thread_;
  std::unique_ptr<shell::Dispatcher> dispatcher_;
  // Guards the records declared below. It is not recursive: a method holding it must not call
  // another one that locks it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Emitted> events_;
  std::deque<Result<std::vector<std::string>>> dialog_answers_;
  std::vector<host::DialogSpec> dialogs_;
  std::map<std::string, std::shared_ptr<TestWindow>> windows_;
  std::shared_ptr<TestTray> tray_;
  std::map<std::string, std::function<void()>> shortcuts_;
  std::optional<int> exit_code_;
};

}  // namespace keldrin::testing
