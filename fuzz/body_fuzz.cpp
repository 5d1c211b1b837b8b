// Fuzz target for a command body as a host receives it (libFuzzer): the JSON reading with its
// depth limit, then the binding of the arguments to typed handler parameters, as the command
// table does it. Built and run by fuzz/run.sh.
//
// Whatever the bytes, reading answers a value or a text; a value that was read can be copied and
// printed; binding answers the handler's result or an error text, and never fails hard.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/dispatch.h"

using namespace keldrin;

namespace {

// A host with no windows, no dialogs and no state: the binding of arguments needs none of them.
class NullApp : public host::App {
 public:
  void emit_text(std::optional<std::string_view>, std::string_view, std::string) override {}
  const std::filesystem::path& data_dir() const override { return dir_; }
  void post_main(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  std::shared_ptr<host::Window> window(std::string_view) override { return nullptr; }
  Result<std::shared_ptr<host::Window>> create_window(const host::WindowSpec&) override {
    return fail("no windows");
  }
  Result<std::vector<std::string>> pick(const host::DialogSpec&) override { return fail("no dialogs"); }
  Result<std::shared_ptr<host::Tray>> create_tray(const host::TraySpec&,
                                                  std::function<void(const std::string&)>) override {
    return fail("no tray");
  }
  Status register_shortcut(std::string_view, std::function<void()>) override { return {}; }
  void exit(int) override {}

 private:
  std::filesystem::path dir_ = "/nonexistent";
};

// Handlers with every argument type the table knows; each answers what it was given.
OJson scalars(const std::string& text, std::int64_t n, double x, bool on) {
  return OJson{{"text", text}, {"n", n}, {"x", x}, {"on", on}};
}
OJson lists(const std::vector<std::string>& paths, std::optional<std::vector<std::int64_t>> ids,
            std::optional<std::string> name) {
  return OJson{
      {"paths", paths}, {"ids", ids ? OJson(*ids) : OJson()}, {"name", name ? OJson(*name) : OJson()}};
}
Result<Json> any(Json value, JsonObject patch) {
  if (patch.value.size() > value.size()) return fail("patch larger than value");
  return value;
}
Status windowed(host::Window& w, std::int64_t id) {
  (void)w;
  (void)id;
  return {};
}

const std::vector<shell::Command>& table() {
  static const std::vector<shell::Command> t = {
      shell::command<&scalars>("scalars", shell::Kind::main, "text", "n", "x", "on"),
      shell::command<&lists>("lists", shell::Kind::main, "paths", "ids", "name"),
      shell::command<&any>("any", shell::Kind::main, "value", "patch"),
      shell::command<&windowed>("windowed", shell::Kind::main, "id"),
  };
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static NullApp app;
  auto body = shell::read_body(input);
  if (!body) {
    if (body.error().empty()) std::abort();
    return 0;
  }
  // A value that was read can be printed and read back unchanged.
  std::string text = dump(*body);
  auto again = shell::read_body(text);
  if (!again || *again != *body) {
    std::fprintf(stderr, "a value read does not read back from its own text: %s\n", text.c_str());
    std::abort();
  }
  shell::Call call;
  call.args = std::move(*body);
  for (const auto& c : table()) {
    auto a = c.run(app, call);
    if (a)
      (void)a->text();
    else if (a.error().empty())
      std::abort();
  }
  return 0;
}
