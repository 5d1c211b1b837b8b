/*
 * Looks a call up by name, refuses arguments nested too deep, then runs the handler inline,
 * through the host's main-thread queue or on one of two worker pools. The outcome travels back
 * through the reply callback; the boolean result only says whether the name was known. Exceptions
 * from worker handlers become error answers, while those on the main thread are not caught. The
 * text builders word the refusals, several of them for the argument slots filled before a handler
 * runs.
 */
#include "host/dispatch.h"

#include <cstdio>
#include <exception>
#include <limits>

#include "core/pool.h"

namespace keldrin::shell {

namespace {

std::string fault_text(std::string_view name, std::string_view what) {
  return fmt::format("command {} stopped on an unexpected fault: {}", name, what);
}

// Runs a call off the main thread; a fault in its body becomes its answer.
void run_guarded(const Command& c, host::App& app, const Call& call, const Reply& reply) {
  Answer a;
  try {
    a = c.run(app, call);
  } catch (const std::exception& e) {
    a = fail(fault_text(c.name, e.what()));
  } catch (...) {
    a = fail(fault_text(c.name, "unknown exception"));
  }
  // Outside the try block, so an exception thrown by the reply itself can't lead to a second
  // answer.
  reply(std::move(a));
}

// A fault in a main-thread handler is a programming error: it ends the program.
void run_main(const Command& c, host::App& app, const Call& call, const Reply& reply) noexcept {
  reply(c.run(app, call));
}

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::main:
      return "main";
    case Kind::async:
      return "async";
    case Kind::blocking:
      return "blocking";
  }
  return "main";
}

std::string not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

Result<Json> read_body(std::string_view text) {
  auto j = read_json(text);
  // The reader's own text must stay in the message: the GTK host searches it for "nested" to tell
  // excessive depth from malformed input.
  if (!j) return fail(fmt::format("the request body is {}", j.error()));
  return j;
}

namespace detail {

// For a missing key k of command c this gives "invalid args `k` for command `c`: command c missing
// required key k".
std::string wrap(std::string_view key, std::string_view command, std::string_view text) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, text);
}
std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}
std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                     key);
}
std::string not_managed(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
      field, command);
}
std::string no_window(std::string_view label) { return fmt::format("window `{}` not found", label); }

}  // namespace detail

Dispatcher::Dispatcher(host::App& app, std::vector<Command> table)
    : app_(app),
      table_(std::move(table)),
      // Asynchronous commands mostly wait for a dialog; blocking bodies wait for files and the network.
      async_(std::make_unique<ThreadPool>(4)),
      blocking_(std::make_unique<ThreadPool>(16)) {
  for (std::size_t i = 0; i < table_.size(); ++i) {
    // emplace keeps the first entry for a name, so with names a, b, a the third insert reports
    // false and startup aborts.
    bool fresh = index_.emplace(table_[i].name, i).second;
    if (!fresh) {
      std::fprintf(stderr, "command %.*s is in the table twice\n", static_cast<int>(table_[i].name.size()),
                   table_[i].name.data());
      std::abort();
    }
  }
}

// The pools finish what is queued before the table and the handle go away.
Dispatcher::~Dispatcher() {
  blocking_.reset();
  async_.reset();
}

const Command* Dispatcher::find(std::string_view name) const {
  auto it = index_.find(name);
  // The pointer stays valid in queued closures because the table is not changed after
  // construction.
  return it == index_.end() ? nullptr : &table_[it->second];
}

bool Dispatcher::dispatch(Call call, Reply reply) {
  const Command* c = find(call.name);
  if (!c) return false;
  if (auto deep = check_json_depth(call.args); !deep) {
    reply(fail(fmt::format("the request body is {}", deep.error())));
    // True although refused: the call has been answered, and on false the GTK host would send a
    // second reply.
    return true;
  }
  switch (c->kind) {
    case Kind::main:
      // Already on the main thread, the handler runs inside this call, so its reply can arrive
      // before dispatch returns.
      if (app_.on_main_thread()) {
        run_main(*c, app_, call, reply);
      } else {
        app_.post_main(
            [this, c, call = std::move(call), reply = std::move(reply)] { run_main(*c, app_, call, reply); });
      }
      break;
    case Kind::async:
      async_->submit([this, c, call = std::move(call), reply = std::move(reply)] {
        run_guarded(*c, app_, call, reply);
      });
      break;
    case Kind::blocking:
      blocking_->submit([this, c, call = std::move(call), reply = std::move(reply)] {
        run_guarded(*c, app_, call, reply);
      });
      break;
  }
  return true;
}

}  // namespace keldrin::shell
