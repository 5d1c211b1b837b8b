#pragma once
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/result.h"
#include "host/app.h"

namespace keldrin {
struct Library;
class ThreadPool;
}  // namespace keldrin

// The command dispatcher: the one entry point of the pages into the back end. A page sends a
// command name and a JSON object of arguments and gets one JSON value or one error text back.
namespace keldrin::shell {

// Where a command's handler runs: on the main thread (one at a time, in arrival order), on the
// asynchronous workers, or on the pool for blocking work.
enum class Kind { main, async, blocking };
std::string_view kind_name(Kind kind);

// One command message as a host delivers it.
struct Call {
  std::string name;
  Json args = Json::object();
  bool bytes = false;  // the arguments came as raw bytes instead of an object
  std::string window = "main";
};

// What a command answers: a JSON value, the JSON text of records that write themselves (see
// write_json), which large answers use to skip building a value the host would only print, or raw
// bytes (a file for the player), which a host must hand over as they are, never as JSON. A file's
// bytes may stay on disk until the host sends them.
class Value {
 public:
  Value() = default;
  Value(OJson json) : json_(std::move(json)) {}
  static Value from_text(std::string text) {
    Value v;
    v.text_ = std::move(text);
    return v;
  }
  static Value from_bytes(std::string bytes) {
    Value v;
    v.text_ = std::move(bytes);
    v.bytes_ = true;
    return v;
  }
  static Value from_file(std::shared_ptr<const OpenFile> file) {
    Value v;
    v.file_ = std::move(file);
    v.bytes_ = true;
    return v;
  }
  bool is_bytes() const { return bytes_; }
  // Bytes still on disk, which a host sends as it reads them; null otherwise.
  const std::shared_ptr<const OpenFile>& file() const { return file_; }
  // The JSON text; for bytes, the bytes themselves (a file's read whole, empty if it can't be).
  std::string text() const& {
    if (file_) return file_->read_all().value_or(std::string());
    return text_ ? *text_ : dump(json_);
  }
  std::string text() && {
    if (file_) return file_->read_all().value_or(std::string());
    return text_ ? std::move(*text_) : dump(json_);
  }

 private:
  OJson json_;
  std::optional<std::string> text_;
  std::shared_ptr<const OpenFile> file_;
  bool bytes_ = false;
};
using keldrin::dump;
inline std::string dump(const Value& v) { return v.text(); }

// The page's answer: a value, or the error text that rejects its call.
using Answer = Result<Value>;
using Reply = std::function<void(Answer)>;

struct Command {
  std::string_view name;
  Kind kind;
  // Builds the arguments and runs the handler on the calling thread.
  std::function<Answer(host::App&, const Call&)> run;
};

namespace detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
constexpr std::string_view state_field() {
  if constexpr (requires { T::field_name; })
    return T::field_name;
  else
    return "state";
}

std::string wrap(std::string_view key, std::string_view command, std::string_view text);
std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);
std::string not_managed(std::string_view field, std::string_view command);
std::string no_window(std::string_view label);

// One parameter of a handler while its value is being built.
template <class D>
struct Slot {
  static constexpr bool injected = false;
  std::optional<D> value;
  bool fill(host::App&, const Call& call, std::string_view command, std::string_view key, std::string& err) {
    if (call.bytes) return err = wrap(key, command, bytes_payload(command, key)), false;
    const Json* v = nullptr;
    if (call.args.is_object())
      if (auto it = call.args.find(key); it != call.args.end()) v = &*it;
    if (!v) {
      if constexpr (is_optional<D>) return value.emplace(), true;
      return err = wrap(key, command, missing_key(command, key)), false;
    }
    auto r = arg::Reader<D>::read(*v);
    if (!r) return err = wrap(key, command, r.error()), false;
    value.emplace(std::move(*r));
    return true;
  }
  D&& get() { return std::move(*value); }
};

template <>
struct Slot<host::App> {
  static constexpr bool injected = true;
  host::App* app = nullptr;
  bool fill(host::App& a, const Call&, std::string_view, std::string_view, std::string&) {
    app = &a;
    return true;
  }
  host::App& get() { return *app; }
};

template <>
struct Slot<Library> {
  static constexpr bool injected = true;
  std::shared_ptr<Library> lib;
  bool fill(host::App& a, const Call&, std::string_view command, std::string_view, std::string& err) {
    lib = a.state<Library>();
    if (!lib) err = not_managed("lib", command);
    return lib != nullptr;
  }
  Library& get() { return *lib; }
};

template <>
struct Slot<std::shared_ptr<Library>> : Slot<Library> {
  std::shared_ptr<Library> get() { return lib; }
};

template <>
struct Slot<host::Window> {
  static constexpr bool injected = true;
  std::shared_ptr<host::Window> window;
  bool fill(host::App& a, const Call& call, std::string_view, std::string_view, std::string& err) {
    window = a.window(call.window);
    if (!window) err = no_window(call.window);
    return window != nullptr;
  }
  host::Window& get() { return *window; }
};

template <class T>
struct Slot<Mutex<T>> {
  static constexpr bool injected = true;
  std::shared_ptr<Mutex<T>> state;
  bool fill(host::App& a, const Call&, std::string_view command, std::string_view, std::string& err) {
    state = a.state<Mutex<T>>();
    if (!state) err = not_managed(state_field<T>(), command);
    return state != nullptr;
  }
  Mutex<T>& get() { return *state; }
};

template <class P>
using SlotOf = Slot<std::remove_cvref_t<P>>;

// Answers of handlers as JSON; records convert through their to_json(OJson&, const T&).
template <class T>
OJson to_ojson(const T& v) {
  return OJson(v);
}
inline OJson to_ojson(const Json& v) { return OJson(v); }
inline OJson to_ojson(const OJson& v) { return v; }
inline OJson to_ojson(const JsonObject& v) { return OJson(v.value); }
template <class T>
OJson to_ojson(const std::optional<T>& v);
template <class T>
OJson to_ojson(const std::vector<T>& v) {
  OJson a = OJson::array();
  for (const auto& e : v) a.push_back(to_ojson(e));
  return a;
}
template <class T>
OJson to_ojson(const std::optional<T>& v) {
  return v ? to_ojson(*v) : OJson();
}

template <class R>
inline constexpr bool is_result = false;
template <class T>
inline constexpr bool is_result<std::expected<T, std::string>> = true;

// Records with write_json(std::string&, const T&) answer as text, alone or in a list.
template <class T>
concept WritesJson = requires(std::string& out, const T& v) {
  write_json(out, v);
};

template <class T>
Value to_value(const T& v) {
  if constexpr (WritesJson<T>) {
    std::string text;
    write_json(text, v);
    return Value::from_text(std::move(text));
  } else {
    return to_ojson(v);
  }
}
inline Value to_value(Bytes b) { return b.file ? Value::from_file(std::move(b.file)) : Value::from_bytes(std::move(b.data)); }
template <WritesJson T>
Value to_value(const std::vector<T>& v) {
  std::string text = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) text += ',';
    write_json(text, v[i]);
  }
  text += ']';
  return Value::from_text(std::move(text));
}

template <class R>
Answer answer(R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (is_result<D>) {
    if (!r) return fail(std::move(r.error()));
    if constexpr (std::is_void_v<typename D::value_type>)
      return Value();
    else
      return to_value(std::move(*r));
  } else {
    return to_value(r);
  }
}

template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using Return = R;
  using Params = std::tuple<P...>;
  static constexpr std::size_t arguments = ((SlotOf<P>::injected ? 0 : 1) + ... + 0);
  // The position among the argument keys of each parameter (injected ones take none).
  static constexpr std::array<std::size_t, sizeof...(P) + 1> key_index = [] {
    std::array<std::size_t, sizeof...(P) + 1> a{};
    constexpr bool injected[] = {SlotOf<P>::injected..., false};
    for (std::size_t i = 0; i < sizeof...(P); ++i) a[i + 1] = a[i] + (injected[i] ? 0 : 1);
    return a;
  }();
};

template <auto F, std::size_t N, std::size_t... I>
Answer invoke([[maybe_unused]] host::App& app, [[maybe_unused]] const Call& call,
              [[maybe_unused]] std::string_view command,
              [[maybe_unused]] const std::array<std::string_view, N>& keys, std::index_sequence<I...>) {
  using S = Signature<decltype(F)>;
  std::tuple<SlotOf<std::tuple_element_t<I, typename S::Params>>...> slots;
  std::string err;
  // Parameter by parameter in the handler's order; the first failure ends the call.
  [[maybe_unused]] auto key = [&](std::size_t i) {
    return S::key_index[i] < N ? keys[S::key_index[i]] : std::string_view();
  };
  bool ok = (std::get<I>(slots).fill(app, call, command, key(I), err) && ...);
  if (!ok) return fail(std::move(err));
  if constexpr (std::is_void_v<typename S::Return>) {
    F(std::get<I>(slots).get()...);
    return Value();
  } else {
    return answer(F(std::get<I>(slots).get()...));
  }
}

}  // namespace detail

// A table entry: the handler F (an ordinary function with typed parameters), its name, its kind
// and the camelCase keys of its arguments in parameter order. Parameters of the types
// host::App&, Library&, std::shared_ptr<Library>, host::Window& and Mutex<T>& are injected and
// take no key.
template <auto F, class... Keys>
Command command(std::string_view name, Kind kind, Keys... keys) {
  using S = detail::Signature<decltype(F)>;
  static_assert(S::arguments == sizeof...(Keys), "one key per argument parameter of the handler");
  std::array<std::string_view, sizeof...(Keys)> ks{std::string_view(keys)...};
  return Command{name, kind, [name, ks](host::App& app, const Call& call) {
                   return detail::invoke<F>(
                       app, call, name, ks,
                       std::make_index_sequence<std::tuple_size_v<typename S::Params>>());
                 }};
}

// Finds each message's command and runs it on the thread its kind requires.
class Dispatcher {
 public:
  Dispatcher(host::App& app, std::vector<Command> table);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;

  // Takes a command message from any thread. False, with no answer, when the name is not in the
  // table; otherwise `reply` is called once, now or later, from whatever thread ran the command.
  // Arguments nested deeper than max_json_depth are refused before any handler sees them.
  bool dispatch(Call call, Reply reply);

  const std::vector<Command>& table() const { return table_; }
  const Command* find(std::string_view name) const;

 private:
  host::App& app_;
  std::vector<Command> table_;
  std::unordered_map<std::string_view, std::size_t> index_;
  std::unique_ptr<ThreadPool> async_;
  std::unique_ptr<ThreadPool> blocking_;
};

// The text of an unknown command.
std::string not_found(std::string_view name);

// A command's JSON body as a host received it, with the text of the refusal when it is not JSON
// or nests deeper than max_json_depth (which the value could not be copied or printed past).
Result<Json> read_body(std::string_view text);

}  // namespace keldrin::shell
