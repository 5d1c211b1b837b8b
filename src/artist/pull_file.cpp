/*
 * Turns a pull file's text into a PullFile or a description of what is wrong. The parser reports
 * each value to Builder, which grows a tree and stops at a repeated known key or too deep a
 * nesting, both of which the finished tree could no longer show or would cost too much to reach.
 * read_pull then finds the three parts by key or position, and read_docs and read_doc check their
 * types and move the values out of the tree. The first refusal ends the read, and nothing partial
 * is returned.
 */
#include "artist/pull_file.h"

#include <fmt/format.h>

#include <array>

#include "core/rfc3339.h"

namespace keldrin::artist {
namespace {

// Where a container sits in the file decides which keys must not repeat in it.
enum class Role { root, doc_list, doc, other };

// Builds the value tree from the parser's events. Repeats of a known key in the file's own object
// or in a document are refused (a plain parse keeps the last silently); elsewhere, as in a
// record's fields, the last repeat wins as usual. Nesting is counted here, so hostile depth ends
// the read before it costs anything.
class Builder {
 public:
  using string_t = Json::string_t;

  // The parser calls these handlers by name as it meets each token; a false return stops it and
  // makes sax_parse return false.
  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(Json::number_integer_t v) { return value(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
  bool number_float(Json::number_float_t v, const string_t&) { return value(v); }
  bool string(string_t& v) { return value(std::move(v)); }
  bool binary(Json::binary_t&) { return refuse("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Only known keys are remembered, so the list searched here stays at three entries or fewer. The
  // key waits in the frame until place() stores the value that follows it.
  bool key(string_t& k) {
    Frame& f = stack_.back();
    if ((f.role == Role::root && (k == "config" || k == "snapshots" || k == "days")) ||
        (f.role == Role::doc && (k == "id" || k == "data" || k == "updatedAt"))) {
      for (const auto& seen : f.seen)
        if (seen == k) return refuse(fmt::format("duplicate key \"{}\"", k));
      f.seen.push_back(k);
    }
    f.key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." reads better without the tag.
    if (auto at = what.find("] "); what.starts_with("[json.") && at != std::string::npos) what.erase(0, at + 2);
    return refuse(what);
  }

  // The open frames point into this tree, so the builder must stay where it is during a parse.
  Json root;
  std::string error;

 private:
  // One open container. The value pointer stays good because only the innermost container receives
  // values: an array can't grow, and so move its elements, while one of them is still open.
  struct Frame {
    Json* value;
    Role role;
    std::string key;
    std::vector<std::string> seen;
  };

  // Keeps the first reason, so a later report can't hide the real cause.
  bool refuse(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  // The role of a container opened at the current place.
  Role child_role(bool is_object) const {
    if (stack_.empty()) return Role::root;
    const Frame& p = stack_.back();
    if (p.role == Role::root) {
      if (p.value->is_object()) {
        if (p.key == "config") return Role::doc;
        if (p.key == "snapshots" || p.key == "days") return is_object ? Role::other : Role::doc_list;
        return Role::other;
      }
      // In the array form the position decides: the first element is the config, the later ones
      // are lists. A null config still counts as an element, so in [null, [...]] the inner array
      // is a doc_list.
      return p.value->empty() ? Role::doc : Role::doc_list;
    }
    // Whatever opens inside a document is Role::other, so the fields of "data" may themselves be
    // called "id" without being checked for repeats.
    if (p.role == Role::doc_list) return Role::doc;
    return Role::other;
  }

  // Stores a value at the current place and returns its address in the tree, which open() needs
  // for the new frame. In an object, assigning to the slot is what lets the last repeat win.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    Json& slot = (*f.value)[f.key];
    slot = std::move(v);
    return &slot;
  }

  bool value(Json&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Json&& empty) {
    // The stack holds one frame for each open container, so level max_json_depth itself is allowed
    // and the next one is refused.
    if (stack_.size() >= max_json_depth) return refuse(fmt::format("nested deeper than {} levels", max_json_depth));
    // Must come before place(): that call appends to the parent array, and child_role() tells the
    // first element by the array still being empty.
    const Role role = child_role(empty.is_object());
    Json* at = place(std::move(empty));
    stack_.push_back({at, role, {}, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
};

const char* kind(const Json& v) { return v.type_name(); }

// Both ways of writing a record fill the same three pointers in the same order, so the type checks
// below serve both. An object may hold further keys, an array must have exactly three values. The
// text and data are moved out, which leaves v used up.
Result<RemoteDoc> read_doc(Json& v, std::string_view where) {
  std::array<Json*, 3> fields{};
  static constexpr std::array<const char*, 3> names{"id", "data", "updatedAt"};
  if (v.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = v.find(names[i]);
      if (it == v.end()) return fail(fmt::format("{}: missing \"{}\"", where, names[i]));
      fields[i] = &*it;
    }
  } else if (v.is_array()) {
    if (v.size() != 3) return fail(fmt::format("{}: a record written as an array needs 3 values, not {}", where, v.size()));
    for (std::size_t i = 0; i < 3; ++i) fields[i] = &v[i];
  } else {
    return fail(fmt::format("{}: a record must be an object, not {}", where, kind(v)));
  }
  if (!fields[0]->is_string()) return fail(fmt::format("{}: \"id\" must be text, not {}", where, kind(*fields[0])));
  if (!fields[1]->is_object())
    return fail(fmt::format("{}: \"data\" must be an object, not {}", where, kind(*fields[1])));
  if (!fields[2]->is_string())
    return fail(fmt::format("{}: \"updatedAt\" must be text, not {}", where, kind(*fields[2])));
  return RemoteDoc{std::move(fields[0]->get_ref<std::string&>()), std::move(*fields[1]),
                   std::move(fields[2]->get_ref<std::string&>())};
}

Result<std::vector<RemoteDoc>> read_docs(Json& v, std::string_view name) {
  if (!v.is_array()) return fail(fmt::format("\"{}\" must be an array, not {}", name, kind(v)));
  std::vector<RemoteDoc> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The position goes into the message, so the third day is reported as days[2].
    auto doc = read_doc(v[i], fmt::format("{}[{}]", name, i));
    if (!doc) return fail(doc.error());
    out.push_back(std::move(*doc));
  }
  return out;
}

}  // namespace

Result<PullFile> read_pull(std::string_view text) {
  Builder b;
  // The two flags demand that nothing but blanks follows the value and that comments are refused.
  if (!Json::sax_parse(text.begin(), text.end(), &b, Json::input_format_t::json, true, false))
    return fail(b.error.empty() ? std::string("not JSON") : b.error);
  PullFile out;
  std::array<Json*, 3> parts{};
  if (b.root.is_object()) {
    static constexpr std::array<const char*, 3> names{"config", "snapshots", "days"};
    for (std::size_t i = 0; i < names.size(); ++i)
      if (auto it = b.root.find(names[i]); it != b.root.end()) parts[i] = &*it;
  } else if (b.root.is_array()) {
    // A shorter array is fine: [null, []] gives no config, an empty snapshot list and no days.
    if (b.root.size() > 3) return fail(fmt::format("a pull file written as an array holds at most 3 values, not {}", b.root.size()));
    for (std::size_t i = 0; i < b.root.size(); ++i) parts[i] = &b.root[i];
  } else {
    return fail(fmt::format("a pull file must be an object, not {}", kind(b.root)));
  }
  if (parts[0] && !parts[0]->is_null()) {
    auto doc = read_doc(*parts[0], "config");
    if (!doc) return fail(doc.error());
    out.config = std::move(*doc);
  }
  // A missing list leaves the vector empty, but an explicit null is refused by read_docs; only the
  // config may be null.
  if (parts[1]) {
    auto docs = read_docs(*parts[1], "snapshots");
    if (!docs) return fail(docs.error());
    out.snapshots = std::move(*docs);
  }
  if (parts[2]) {
    auto docs = read_docs(*parts[2], "days");
    if (!docs) return fail(docs.error());
    out.days = std::move(*docs);
  }
  return out;
}

// The merge in pull.cpp takes 0 as "no time", so an unreadable time never makes a document count
// as older than the stored one.
std::int64_t remote_time(std::string_view updated_at) { return rfc3339::parse(updated_at).value_or(0); }

}  // namespace keldrin::artist
