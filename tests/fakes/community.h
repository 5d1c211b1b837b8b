/*
 * Each request to the main host runs through one handler, which gives a test's own routes first
 * say, logs the request, checks the project key, looks for a scripted answer and then passes it to
 * the sign-in, storage, directory or table code. Those parts work on in-memory stores: sign-in
 * records the tokens that the later routes look up, and table requests filter and change JSON
 * rows. The test's thread and the server's threads share these stores under one mutex that is not
 * recursive, so private helpers expect their caller to hold it. The public settings are plain
 * fields, to be set before the requests that depend on them are sent.
 */
#pragma once
// A loopback stand-in for the community backend: e-mail code sign-in, refresh tokens that are good
// once, and the table interface read the way PostgREST reads it (percent-decoding first, then
// filters with eq/neq/gt/gte/lt/lte/like/ilike/in/is, `or=(…)`, `order`, `limit`, upserts with
// `on_conflict` and the Prefer header). Every request needs the project key; an access token past
// its expiry is refused as the backend does. Answers can be scripted per route (for good, or queued
// for the next calls only), and a second loopback host (`elsewhere`) logs whatever a redirect sends
// to it. The contact directory's procedures keep a store of their own.
#include <algorithm>
#include <cctype>
#include <functional>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "fakes/loopback_server.h"

namespace fakes {

class Community {
 public:
  struct Seen {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;  // decoded
    std::multimap<std::string, std::string> headers;
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) > 0; }
    // Gives an empty string for a missing header, so use `has` to tell a missing one from an empty
    // one. The map compares names exactly, so ask with the spelling the client sent: "apikey" does
    // not find "Apikey".
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  // An answer given instead of the route's own.
  struct Answer {
    // Not used when `redirect` is set, which sends 302 whatever stands here. The order of
    // precedence is `redirect`, then `filler`, then `body`; `delay` applies to all three.
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};
    std::size_t filler = 0;  // this many bytes of filler streamed out instead of `body`
    bool redirect = false;   // 302 to the same path on the other host

    static Answer with(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
      Answer a;
      a.status = status;
      a.body = std::move(body);
      a.headers = std::move(headers);
      return a;
    }
    static Answer moved() {
      Answer a;
      a.redirect = true;
      return a;
    }
    static Answer filled(std::size_t bytes) {
      Answer a;
      a.filler = bytes;
      return a;
    }
    // Returns a changed copy and leaves the original as it was, so it can be chained onto a
    // factory, as in `Answer::moved().after(50ms)`.
    Answer after(std::chrono::milliseconds d) const {
      Answer a = *this;
      a.delay = d;
      return a;
    }
  };

  // Has two uses: every request to the main host that `extra` does not answer must carry it as
  // "apikey", and as the bearer it stands for an anonymous caller.
  std::string key = "sb_publishable_standin_key_000000000000000";
  std::string good_code = "123456";
  // Lifetime of the access tokens handed out from now on; none leaves `expires_in` out.
  std::optional<long> expires_in = 3600;
  // The verify answer leaves out the access token.
  bool verify_without_token = false;
  // The member every new sign-in belongs to, whatever e-mail address was given. To get tokens for
  // a second member, change this before the next sign-in, `issue` or `know`; tokens already handed
  // out keep their member.
  std::string user_id = "8d0f5c1e-0000-4000-8000-000000000001";

  // Routes of a test's own, looked at before anything else (no key needed); true when answered.
  std::function<bool(const httplib::Request&, httplib::Response&)> extra;

  // Both hosts share one handler. The flag tells it whether to act as the backend (true) or just
  // to log and answer 200 (false).
  Community() {
    routes(api_.server, api_log_, true);
    routes(elsewhere_.server, elsewhere_log_, false);
  }

  std::string url(std::string_view path = "") const { return api_.url(path); }
  std::string elsewhere(std::string_view path = "") const { return elsewhere_.url(path); }
  httplib::Server& server() { return api_.server; }

  // Scripts a route such as "POST /rest/v1/rpc/my_feed"; it answers so until scripted again.
  void script(const std::string& route, Answer a) {
    std::lock_guard l(mu_);
    scripted_[route] = std::move(a);
  }
  // Drops the lasting answer and any still queued for the route. Rules added by `script_if` are
  // kept apart and stay in force.
  void unscript(const std::string& route) {
    std::lock_guard l(mu_);
    scripted_.erase(route);
    queued_.erase(route);
  }
  // Answers the route's next call so, before any answer scripted for good; several queue up.
  void script_next(const std::string& route, Answer a) {
    std::lock_guard l(mu_);
    queued_[route].push_back(std::move(a));
  }
  // The most requests of one route that were being answered at the same moment.
  int most_at_once(const std::string& path) {
    // Counted by path alone, without the method, so a GET and a POST on the same path that overlap
    // count as two. A path never called gives 0.
    std::lock_guard l(mu_);
    return most_busy_[path];
  }

  // --- the contact directory ---
  // Members whose "is_admin" is true and who may review.
  std::set<std::string> admins;
  // The entries as the listing shows them, with the members who shared each.
  keldrin::Json directory() {
    std::lock_guard l(mu_);
    return entries_;
  }
  // Holds back a route's own answer (not a scripted one) by `d`; zero removes the hold.
  void slow(const std::string& route, std::chrono::milliseconds d) {
    std::lock_guard l(mu_);
    if (d.count()) slow_[route] = d;
    else slow_.erase(route);
  }
  // An answer for every request that `when` picks (by method, path and decoded query), looked at
  // after the scripted routes; the latest rule that picks a request answers it.
  void script_if(std::function<bool(const Seen&)> when, Answer a) {
    // `when` is later run with the mutex held, so it must not call methods of this class that take
    // the lock, such as `rows` or `count`; that would deadlock.
    std::lock_guard l(mu_);
    rules_.emplace_back(std::move(when), std::move(a));
  }
  // The bytes and content type stored at a storage path such as "profile-images/u/avatar.jpg".
  std::optional<std::pair<std::string, std::string>> object(const std::string& path) {
    std::lock_guard l(mu_);
    auto it = objects_.find(path);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  // Replaces the entries; each needs an "id", and "sharers" is filled in when left out.
  void set_directory(keldrin::Json entries) {
    std::lock_guard l(mu_);
    // Ids given to newly shared entries count up from 1 whatever ids are set here, so choose ids
    // outside that run to keep them distinct.
    for (auto& e : entries)
      if (!e.contains("sharers")) e["sharers"] = keldrin::Json::array();
    entries_ = std::move(entries);
  }
  // A procedure's answer (a JSON value), as "rpc/{name}".
  void rpc(const std::string& name, const keldrin::Json& value) { script("POST /rest/v1/rpc/" + name, Answer::with(200, value.dump())); }

  void set_rows(const std::string& table, keldrin::Json rows) {
    std::lock_guard l(mu_);
    tables_[table] = std::move(rows);
  }
  // Looks the table up with `find`, so asking for an unknown one gives an empty array without
  // creating it.
  keldrin::Json rows(const std::string& table) {
    std::lock_guard l(mu_);
    auto it = tables_.find(table);
    return it == tables_.end() ? keldrin::Json::array() : it->second;
  }

  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return api_log_;
  }
  std::vector<Seen> seen_elsewhere() {
    std::lock_guard l(mu_);
    return elsewhere_log_;
  }
  // Counts requests as they arrived, including those refused for a wrong key or token. Requests
  // answered by `extra` are never logged and so do not count.
  int count(const std::string& method, const std::string& path) {
    std::lock_guard l(mu_);
    return static_cast<int>(std::ranges::count_if(api_log_, [&](auto& s) { return s.method == method && s.path == path; }));
  }
  // Counts attempts, so a refused or scripted refresh is included as well as one that handed out
  // new tokens.
  int refreshes() { return count("POST", "/auth/v1/token"); }
  // Empties the two logs and nothing else: scripts, tokens, tables and the figures behind
  // `most_at_once` stay.
  void clear() {
    std::lock_guard l(mu_);
    api_log_.clear();
    elsewhere_log_.clear();
  }

  // Hands out a session as the verify route does and answers it (the backend's sign-in answer).
  keldrin::Json issue(const std::string& email) {
    std::lock_guard l(mu_);
    return issue_locked(user_id, email);
  }
  // Makes tokens known, as if an earlier sign-in had handed them out; `expires_at` in seconds.
  void know(const std::string& access, const std::string& refresh, long long expires_at) {
    // Either token may be empty to leave it out. An `expires_at` in the past makes an access token
    // that is refused as expired rather than as unknown.
    std::lock_guard l(mu_);
    if (!access.empty()) access_[access] = {user_id, expires_at};
    // No e-mail address is known here, so a session refreshed from this token carries an empty
    // "email".
    if (!refresh.empty()) refresh_[refresh] = {user_id, "", false};
  }

  // A percent sign without two hex digits after it is kept as it stands, so "100%" is unchanged,
  // and "+" is not turned into a space.
  static std::string decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // For "%2C" at i = 0 the size is 3, so both digits are there; they give 44, a comma, and i
      // moves on by 2 so that the loop's own step lands after the escape.
      if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

 private:
  using Req = httplib::Request;
  using Res = httplib::Response;
  using Json = keldrin::Json;

  struct Access {
    std::string user;
    long long expires_at;
  };
  // A used token is marked and kept, not erased, so that a second use can be told apart ("Already
  // Used") from a token never handed out ("Not Found").
  struct Refresh {
    std::string user, email;
    bool used;
  };

  // Uses the system clock because `expires_at` is counted in Unix seconds, which tests also pass
  // to `know`.
  static long long now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  // The caller must hold the mutex. Tokens are numbered in step, so the first session has "at-1"
  // and "rt-1", the next "at-2" and "rt-2".
  Json issue_locked(const std::string& user, const std::string& email) {
    ++serial_;
    std::string access = "at-" + std::to_string(serial_), refresh = "rt-" + std::to_string(serial_);
    // Without `expires_in` the answer names no lifetime, yet the token still lives 3600 seconds
    // here. A lifetime of 0 gives a token that is refused from the start, as the check is
    // `expires_at <= now_s()`.
    long life = expires_in.value_or(3600);
    access_[access] = {user, now_s() + life};
    refresh_[refresh] = {user, email, false};
    Json out = {{"access_token", access}, {"refresh_token", refresh}, {"token_type", "bearer"},
                {"user", {{"id", user}, {"email", email}}}};
    if (expires_in) out["expires_in"] = *expires_in;
    return out;
  }

  // Keeps order and repeated names, so "age=gte.1&age=lt.5" yields two conditions on one column,
  // which a map would lose.
  static std::vector<std::pair<std::string, std::string>> query_of(const std::string& target) {
    std::vector<std::pair<std::string, std::string>> out;
    auto q = target.find('?');
    if (q == std::string::npos) return out;
    std::string_view rest(target);
    rest.remove_prefix(q + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      auto part = rest.substr(0, amp);
      auto eq = part.find('=');
      // Splitting comes before decoding, so an encoded "%26" or "%3D" stays part of its value.
      // Without "=", as in "?a=1&b", the name gets an empty value.
      out.emplace_back(decode(part.substr(0, eq)), eq == std::string_view::npos ? "" : decode(part.substr(eq + 1)));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    return out;
  }

  static void json(Res& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  // Runs before the request is answered, so once a client has its answer the request is already in
  // the log.
  void note(const Req& req, std::vector<Seen>& log) {
    Seen s{req.method, req.target, req.path, query_of(req.target), {}, req.body};
    for (auto& [k, v] : req.headers) s.headers.emplace(k, v);
    std::lock_guard l(mu_);
    log.push_back(std::move(s));
  }

  // Returns false when the route should give its own answer. Otherwise it looks first at the
  // queue, then at the lasting script, then at the rules.
  bool scripted(const Req& req, Res& res) {
    Answer a;
    {
      // The lock covers just the choice and copy of the answer. The delay below runs without it,
      // so a slow scripted answer does not hold up other requests.
      std::lock_guard l(mu_);
      const std::string route = req.method + " " + req.path;
      if (auto q = queued_.find(route); q != queued_.end() && !q->second.empty()) {
        a = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto it = scripted_.find(route); it != scripted_.end()) {
        a = it->second;
      } else {
        // The header list is left empty, so a rule cannot pick by header; method, target, path,
        // query and body are filled in.
        Seen s{req.method, req.target, req.path, query_of(req.target), {}, req.body};
        // Searches from the back, so a later rule overrides an earlier one that picks the same
        // request.
        auto rule = std::find_if(rules_.rbegin(), rules_.rend(), [&](auto& r) { return r.first(s); });
        if (rule == rules_.rend()) return false;
        a = rule->second;
      }
    }
    if (a.delay.count()) std::this_thread::sleep_for(a.delay);
    if (a.redirect) {
      res.status = 302;
      // `target` still holds the query, so the other host logs the same path and parameters the
      // client first sent.
      res.set_header("Location", elsewhere_.url(req.target));
      return true;
    }
    res.status = a.status;
    for (auto& [k, v] : a.headers) res.set_header(k, v);
    if (a.filler) {
      // The library calls this again with what is left until the whole length is sent. For 100,000
      // bytes that is a write of 65,536 and then one of 34,464, so a huge answer never has to be
      // held in memory.
      res.set_content_provider(a.filler, "application/json", [](std::size_t, std::size_t length, httplib::DataSink& sink) {
        static const std::string chunk(64 * 1024, ' ');
        return sink.write(chunk.data(), std::min(length, chunk.size()));
      });
    } else {
      // `set_content` takes the type as an argument, so a scripted "Content-Type" has to be picked
      // out and passed on; with none the body goes out as JSON.
      std::string type = "application/json";
      for (auto& [k, v] : a.headers)
        if (k == "Content-Type") type = v;
      res.set_content(a.body, type);
    }
    return true;
  }

  // --- auth ---

  void auth(const Req& req, Res& res) {
    auto body = keldrin::parse_json(req.body).value_or(Json::object());
    // A missing field, one that is not a string and a body that is not a JSON object all read as
    // an empty string, which then fails the checks below like any wrong value.
    auto text = [&](const char* k) {
      return body.is_object() && body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : std::string();
    };
    // Held for the whole route, so checking a refresh token and marking it used are one step: of
    // two refreshes racing with the same token, exactly one succeeds.
    std::lock_guard l(mu_);
    if (req.path == "/auth/v1/otp") return json(res, 200, Json::object());
    if (req.path == "/auth/v1/verify") {
      if (text("email").find('@') == std::string::npos)
        return json(res, 400, {{"code", 400}, {"msg", "Unable to validate email address: invalid format"}});
      if (text("token") != good_code || text("type") != "email")
        return json(res, 400, {{"code", 400}, {"msg", "Token has expired or is invalid"}});
      // The session is recorded in full before the access token is taken out of the answer, so its
      // refresh token still works.
      auto answer = issue_locked(user_id, text("email"));
      if (verify_without_token) answer.erase("access_token");
      return json(res, 200, answer);
    }
    if (req.path == "/auth/v1/token" && req.get_param_value("grant_type") == "refresh_token") {
      auto it = refresh_.find(text("refresh_token"));
      if (it == refresh_.end())
        return json(res, 400, {{"error", "invalid_grant"}, {"error_description", "Invalid Refresh Token: Refresh Token Not Found"}});
      if (it->second.used)
        return json(res, 400, {{"error", "invalid_grant"}, {"error_description", "Invalid Refresh Token: Already Used"}});
      it->second.used = true;
      // Adds new entries to `refresh_` while `it` is in use, which is sound because inserting into
      // a `std::map` leaves its iterators valid.
      return json(res, 200, issue_locked(it->second.user, it->second.email));
    }
    json(res, 404, {{"msg", "Not found"}});
  }

  // --- the contact directory ---

  static std::string folded(const Json& v) { return v.is_string() ? lower(v.get<std::string>()) : std::string(); }

  // A shared contact joins the entry with the same address or link, else becomes a new entry that
  // waits for review; only administrators review, and only members' calls are taken.
  void directory_call(const Req& req, Res& res, const std::string& name, const std::string& user) {
    auto body = keldrin::parse_json(req.body).value_or(Json::object());
    if (!body.is_object()) return json(res, 400, {{"message", "Empty or invalid json"}});
    std::lock_guard l(mu_);
    // Asked before the member check, so an anonymous caller gets false here rather than a 401.
    if (name == "is_admin") return json(res, 200, !user.empty() && admins.count(user) > 0);
    if (user.empty()) return json(res, 401, {{"message", "permission denied for function " + name}});
    const bool admin = admins.count(user) > 0;
    // Points into `entries_`, so the result holds only until that array changes. Ids are compared
    // as JSON values: the string "1" does not find the entry with the number 1.
    auto entry = [&]() -> Json* {
      for (auto& e : entries_)
        if (body.contains("entry") && e["id"] == body["entry"]) return &e;
      return nullptr;
    };
    if (name == "directory_share") {
      auto items = body.value("items", Json::array());
      for (auto& item : items) {
        Json* same = nullptr;
        for (auto& e : entries_)
          if ((!folded(item["email"]).empty() && folded(e["email"]) == folded(item["email"])) ||
              (!folded(item["submit_url"]).empty() && folded(e["submit_url"]) == folded(item["submit_url"])))
            same = &e;
        if (!same) {
          // Copies the item first and sets these fields afterwards, so a caller cannot choose the
          // id, approve its own entry or preset its flags or sharers.
          Json e = item;
          e["id"] = ++entry_serial_;
          e["status"] = "pending";
          e["flags"] = 0;
          e["sharers"] = Json::array();
          entries_.push_back(e);
          // Taken after the push, as growing the array can move its elements.
          same = &entries_.back();
        }
        auto& sharers = (*same)["sharers"];
        // Sharing the same contact twice leaves the member listed once, so "members" counts people
        // and not calls.
        if (std::ranges::find(sharers, Json(user)) == sharers.end()) sharers.push_back(user);
        (*same)["members"] = sharers.size();
      }
      // The number of items sent, not of entries created: three items of which two join existing
      // entries still answer 3.
      return json(res, 200, items.size());
    }
    if (name == "directory_unshare_all") {
      Json kept = Json::array();
      for (auto& e : entries_) {
        auto& sharers = e["sharers"];
        sharers.erase(std::remove(sharers.begin(), sharers.end(), Json(user)), sharers.end());
        e["members"] = sharers.size();
        // An entry lives as long as someone shares it. This also drops entries set with no
        // sharers, so a test that needs one to outlast this call must name a sharer.
        if (!sharers.empty()) kept.push_back(e);
      }
      entries_ = kept;
      return json(res, 200, nullptr);
    }
    if (name == "directory_list") {
      Json out = Json::array();
      const std::string q = folded(body.value("q", Json(""))), k = body.value("k", Json("")).get<std::string>();
      for (auto& e : entries_) {
        // Members see live entries; administrators see pending ones too, which is how they find
        // what to review.
        if (e["status"] != "live" && !admin) continue;
        if (!k.empty() && e["kind"] != k) continue;
        if (!q.empty() && folded(e["name"]).find(q) == std::string::npos && folded(e["genres"]).find(q) == std::string::npos)
          continue;
        Json shown = e;
        // Who shared an entry is kept from the caller; the count in "members" stays.
        shown.erase("sharers");
        out.push_back(shown);
      }
      return json(res, 200, out);
    }
    // The calls from here on act on one entry. Any member may flag it; what follows the flag needs
    // an administrator.
    Json* e = entry();
    if (!e) return json(res, 404, {{"message", "No such entry"}});
    if (name == "directory_flag") {
      (*e)["flags"] = (*e)["flags"].get<int>() + 1;
      return json(res, 200, nullptr);
    }
    if (!admin) return json(res, 403, {{"message", "Only administrators can review the directory"}});
    if (name == "directory_review" && body.value("approve", false)) {
      (*e)["status"] = "live";
    } else {
      // Copied before the removal, because `remove_if` shifts elements and `e` would then point at
      // a different entry.
      const auto id = (*e)["id"];
      entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Json& x) { return x["id"] == id; }),
                     entries_.end());
    }
    json(res, 200, nullptr);
  }

  // --- tables ---

  // Splits at top-level commas, keeping quoted and bracketed parts whole.
  static std::vector<std::string> split_list(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    bool quoted = false;
    for (char c : s) {
      if (c == '"') quoted = !quoted;
      if (!quoted && c == '(') ++depth;
      if (!quoted && c == ')') --depth;
      if (!quoted && depth == 0 && c == ',') {
        out.push_back(cur);
        cur.clear();
        continue;
      }
      cur += c;
    }
    // Keeps an empty last part but makes none out of nothing: "a," gives "a" and "", while an
    // empty text gives an empty list.
    if (!cur.empty() || !out.empty()) out.push_back(cur);
    return out;
  }
  static std::string unquote(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
  }
  // Values other than strings are compared by their JSON text, so `eq.true` matches a boolean and
  // `eq.5` matches the number 5.
  static std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // "*" and "%" both stand for any run of characters, an empty one included. For "a*c" on "abc"
  // the star first tries to take nothing, then "b", after which "c" matches. The whole text must
  // match, not a part of it.
  static bool glob(std::string_view pat, std::string_view s) {
    if (pat.empty()) return s.empty();
    if (pat[0] == '*' || pat[0] == '%') {
      for (std::size_t i = 0; i <= s.size(); ++i)
        if (glob(pat.substr(1), s.substr(i))) return true;
      return false;
    }
    return !s.empty() && pat[0] == s[0] && glob(pat.substr(1), s.substr(1));
  }

  // One condition "op.value" on a row's column, with "not." in front negating it.
  static bool holds(const Json& row, const std::string& col, std::string cond) {
    bool negate = false;
    if (cond.starts_with("not.")) {
      negate = true;
      cond = cond.substr(4);
    }
    auto dot = cond.find('.');
    // Cuts at the first dot only, so "eq.a.b" compares with "a.b".
    std::string op = cond.substr(0, dot), val = dot == std::string::npos ? "" : cond.substr(dot + 1);
    // A column the row lacks is treated as null, so `is.null` holds for it and `eq` does not.
    const Json cell = row.is_object() && row.contains(col) ? row[col] : Json(nullptr);
    bool r = false;
    // Hands `pred` a number whose sign tells the order: for a cell of 7 and "gt.5" it is 7 - 5 =
    // 2. Text goes by `compare`, which suits timestamps written in one format. A value that is no
    // number never matches a numeric cell.
    auto cmp = [&](auto pred) {
      if (cell.is_null()) return false;
      if (cell.is_number()) {
        try {
          return pred(cell.get<double>() - std::stod(val));
        } catch (...) {
          return false;
        }
      }
      return pred(static_cast<double>(as_text(cell).compare(val)));
    };
    if (op == "eq") r = !cell.is_null() && as_text(cell) == val;
    else if (op == "neq") r = !cell.is_null() && as_text(cell) != val;
    else if (op == "gt") r = cmp([](double d) { return d > 0; });
    else if (op == "gte") r = cmp([](double d) { return d >= 0; });
    else if (op == "lt") r = cmp([](double d) { return d < 0; });
    else if (op == "lte") r = cmp([](double d) { return d <= 0; });
    else if (op == "like") r = !cell.is_null() && glob(val, as_text(cell));
    else if (op == "ilike") r = !cell.is_null() && glob(lower(val), lower(as_text(cell)));
    else if (op == "is") r = val == "null" ? cell.is_null() : as_text(cell) == val;
    else if (op == "in" && val.size() >= 2 && val.front() == '(' && val.back() == ')') {
      // For `in.(1,"a,b")` the brackets come off first, then the split gives 1 and "a,b" in
      // quotes, which `unquote` removes before comparing.
      for (auto& item : split_list(std::string_view(val).substr(1, val.size() - 2)))
        if (!cell.is_null() && as_text(cell) == unquote(item)) r = true;
    }
    return negate ? !r : r;
  }

  // `or=(a.eq.1,b.ilike.*x*)`: any of the conditions.
  static bool any_of(const Json& row, std::string_view list) {
    // A list without its brackets matches nothing, so the query returns no rows instead of all of
    // them.
    if (list.size() < 2 || list.front() != '(' || list.back() != ')') return false;
    for (auto& item : split_list(list.substr(1, list.size() - 2))) {
      auto dot = item.find('.');
      if (dot != std::string::npos && holds(row, item.substr(0, dot), item.substr(dot + 1))) return true;
    }
    return false;
  }

  static bool matches(const Json& row, const std::vector<std::pair<std::string, std::string>>& q) {
    // All conditions must hold, and with none every row matches. A name not passed over here is
    // taken for a column, so a misspelled one with `eq` matches no row.
    for (auto& [k, v] : q) {
      if (k == "select" || k == "order" || k == "limit" || k == "offset" || k == "on_conflict") continue;
      if (k == "or" ? !any_of(row, v) : !holds(row, k, v)) return false;
    }
    return true;
  }

  void table(const Req& req, Res& res, const std::string& name) {
    auto q = query_of(req.target);
    auto param = [&](const std::string& k) {
      for (auto& [a, b] : q)
        if (a == k) return b;
      return std::string();
    };
    const std::string prefer = req.get_header_value("Prefer");
    const bool representation = prefer.find("return=representation") != std::string::npos;
    std::lock_guard l(mu_);
    // An unknown table springs up empty instead of giving a 404. The reference stays good while
    // `embed` and `has_row` touch other tables, since a `std::map` does not move its values.
    Json& rows = tables_[name];
    if (!rows.is_array()) rows = Json::array();
    Json hit = Json::array();
    if (req.method == "GET") {
      for (auto& r : rows)
        if (matches(r, q)) hit.push_back(embed(r, param("select")));
      if (auto order = param("order"); !order.empty()) {
        auto parts = split_list(order);
        // Columns are tried in turn until two differ; rows equal in all of them keep the order
        // they were stored in.
        std::stable_sort(hit.begin(), hit.end(), [&](const Json& a, const Json& b) {
          for (auto& p : parts) {
            auto dot = p.find('.');
            std::string col = p.substr(0, dot);
            bool desc = p.find(".desc") != std::string::npos;
            Json x = a.value(col, Json(nullptr)), y = b.value(col, Json(nullptr));
            if (x == y) continue;
            // Descending swaps the two sides instead of negating the result, which keeps this a
            // strict ordering as the sort requires.
            return desc ? y < x : x < y;
          }
          return false;
        });
      }
      // Comes after the sort, so `order=n.desc&limit=2` gives the two highest. The size check
      // keeps the erase from starting past the end.
      if (auto limit = param("limit"); !limit.empty() && hit.size() > std::stoul(limit))
        hit.erase(hit.begin() + static_cast<long>(std::stoul(limit)), hit.end());
      return json(res, 200, hit);
    }
    if (req.method == "POST") {
      auto body = keldrin::parse_json(req.body);
      if (!body) return json(res, 400, {{"message", "Empty or invalid json"}});
      // A single object is wrapped in an array so that one loop serves both forms.
      Json items = body->is_array() ? *body : Json::array({*body});
      auto conflict = split_list(param("on_conflict"));
      for (auto& item : items) {
        if (name == "profiles")
          if (auto refused = handle_refused(rows, item)) return json(res, refused->first, refused->second);
        if (name == "messages" && !may_message(item.value("sender", Json()), item.value("recipient", Json())))
          return json(res, 403, {{"code", "42501"},
                                 {"message", "new row violates row-level security policy for table \"messages\""}});
        Json* same = nullptr;
        // Duplicates are looked for by the `on_conflict` columns and nothing else; without them an
        // item that passes the checks above is appended.
        if (!conflict.empty())
          for (auto& r : rows)
            if (std::ranges::all_of(conflict, [&](auto& c) { return r.value(c, Json()) == item.value(c, Json()); }))
              same = &r;
        // The skipped item is not added to `hit`, so a returned representation lists just the rows
        // that were written.
        if (same && prefer.find("resolution=ignore-duplicates") != std::string::npos) continue;
        if (same && prefer.find("resolution=merge-duplicates") != std::string::npos) {
          // Overwrites the fields sent and keeps the others: {id 1, a 1, b 2} merged with {id 1, b
          // 3} becomes {id 1, a 1, b 3}.
          same->update(item);
          hit.push_back(*same);
          continue;
        }
        if (same) return json(res, 409, {{"code", "23505"}, {"message", "duplicate key value violates unique constraint \"" + name + "_pkey\""}});
        rows.push_back(item);
        hit.push_back(item);
      }
      res.status = 201;
      if (representation) res.set_content(hit.dump(), "application/json");
      return;
    }
    if (req.method == "PATCH" || req.method == "DELETE") {
      auto patch = keldrin::parse_json(req.body).value_or(Json::object());
      // Collects what remains, in the old order. A matching row is put back by PATCH and left out
      // by DELETE, and both add it to `hit` for the representation.
      Json kept = Json::array();
      for (auto& r : rows) {
        if (!matches(r, q)) {
          kept.push_back(r);
          continue;
        }
        if (req.method == "PATCH") {
          if (name == "profiles") {
            // The handle rules need the row as it would be after the change, so they are tried on
            // a copy before `r` is touched.
            Json next = r;
            next.update(patch);
            if (auto refused = handle_refused(rows, next)) return json(res, refused->first, refused->second);
          }
          r.update(patch);
          kept.push_back(r);
        }
        hit.push_back(r);
      }
      rows = kept;
      if (representation) return json(res, 200, hit);
      res.status = 204;
      return;
    }
    json(res, 405, {{"message", "method not allowed"}});
  }

  // The backend's handle rules: its check (3 to 20 of a-z, 0-9, "_") and its unique index.
  static std::optional<std::pair<int, Json>> handle_refused(const Json& rows, const Json& item) {
    // A profile without a handle, or with null, passes, and many may be without one.
    if (!item.is_object() || !item.contains("handle") || item["handle"].is_null()) return std::nullopt;
    const std::string h = as_text(item["handle"]);
    bool ok = item["handle"].is_string() && h.size() >= 3 && h.size() <= 20;
    for (char c : h) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    if (!ok)
      return std::pair{400, Json{{"code", "23514"},
                                 {"message", "new row for relation \"profiles\" violates check constraint \"handle_check\""}}};
    // Rows with the item's own id are skipped, so a member can save a profile again with the
    // handle unchanged.
    for (auto& r : rows)
      if (r.value("handle", Json()) == item["handle"] && r.value("id", Json()) != item.value("id", Json()))
        return std::pair{409, Json{{"code", "23505"},
                                   {"message", "duplicate key value violates unique constraint \"profiles_handle_key\""}}};
    return std::nullopt;
  }
  // The caller must hold the mutex.
  bool has_row(const std::string& table, const char* a, const Json& x, const char* b, const Json& y) {
    for (auto& r : tables_[table])
      if (r.value(a, Json()) == x && r.value(b, Json()) == y) return true;
    return false;
  }
  // Members who follow each other and neither of whom blocked the other.
  bool may_message(const Json& from, const Json& to) {
    // Following and blocking are looked up in both directions, so one missing follow or one block
    // on either side is enough to refuse.
    return has_row("follows", "follower", from, "followee", to) && has_row("follows", "follower", to, "followee", from) &&
           !has_row("blocks", "blocker", from, "blocked", to) && !has_row("blocks", "blocker", to, "blocked", from);
  }
  // `alias:profiles!column(a,b)` in a select embeds the profile whose id the column holds, with
  // those columns; null when there is none or it is not public (`is_public` false).
  Json embed(const Json& row, const std::string& select) {
    // Starts from the whole row: `select` adds embedded profiles here but does not narrow the
    // columns.
    Json out = row;
    for (auto& item : split_list(select)) {
      // For "author:profiles!user_id(handle,name)" the alias is "author", the table "profiles",
      // the column "user_id" and the columns to copy "handle" and "name". Parts without this
      // shape, such as "*", are passed over.
      auto colon = item.find(':'), bang = item.find("!"), open = item.find('(');
      if (colon == std::string::npos || bang == std::string::npos || open == std::string::npos || item.back() != ')')
        continue;
      const std::string alias = item.substr(0, colon), table = item.substr(colon + 1, bang - colon - 1);
      const std::string column = item.substr(bang + 1, open - bang - 1);
      const auto cols = split_list(item.substr(open + 1, item.size() - open - 2));
      Json found = nullptr;
      const Json want = row.value(column, Json());
      for (auto& r : tables_[table]) {
        auto id = r.find("id");
        // A row without "is_public" counts as public.
        if (id == r.end() || *id != want || r.value("is_public", Json(true)) == Json(false)) continue;
        found = Json::object();
        for (auto& c : cols) found[c] = r.value(c, Json());
        break;
      }
      out[alias] = found;
    }
    return out;
  }

  // File storage: an upload needs a member's token; an existing object is replaced only with
  // "x-upsert: true".
  void storage(const Req& req, Res& res, const std::string& bearer) {
    if (req.method != "POST" || !req.path.starts_with("/storage/v1/object/") || req.path.starts_with("/storage/v1/object/public/"))
      return json(res, 400, {{"message", "unsupported storage request"}});
    // The key as bearer means an anonymous caller; an unknown or expired token was already refused
    // before this point.
    if (bearer == key) return json(res, 403, {{"statusCode", "403"}, {"message", "new row violates row-level security policy"}});
    // 19 is the length of "/storage/v1/object/", so what is left starts with the bucket, the form
    // in which `object` looks it up.
    const std::string path = decode(req.path.substr(19));
    std::lock_guard l(mu_);
    if (objects_.contains(path) && req.get_header_value("x-upsert") != "true")
      return json(res, 409, {{"statusCode", "409"}, {"message", "The resource already exists"}});
    objects_[path] = {req.body, req.get_header_value("Content-Type")};
    json(res, 200, {{"Key", path}});
  }

  // The handler keeps `this` and a reference to `log`, so the object must stay where it is for as
  // long as its servers run.
  void routes(httplib::Server& s, std::vector<Seen>& log, bool api) {
    auto any = [this, &log, api](const Req& req, Res& res) {
      if (api && extra && extra(req, res)) return;
      note(req, log);
      {
        std::lock_guard l(mu_);
        // Counted before any delay or hold, so requests kept waiting by a script or by `slow` show
        // up as overlapping.
        most_busy_[req.path] = std::max(most_busy_[req.path], ++busy_[req.path]);
      }
      // Lowers the count when the handler returns, whichever of the many returns below is taken.
      struct Done {
        Community* self;
        const std::string& path;
        ~Done() {
          std::lock_guard l(self->mu_);
          --self->busy_[path];
        }
      } done{this, req.path};
      if (!api) return json(res, 200, {{"message", "reached the other host"}});
      if (req.get_header_value("apikey") != key) return json(res, 401, {{"message", "No API key found in request"}});
      // Comes after the key check but before the bearer is looked at, so a scripted route answers
      // whatever token is sent, or none.
      if (scripted(req, res)) return;
      std::chrono::milliseconds hold{0};
      {
        std::lock_guard l(mu_);
        if (auto it = slow_.find(req.method + " " + req.path); it != slow_.end()) hold = it->second;
      }
      // Sleeps without the lock, so other routes go on being answered meanwhile.
      if (hold.count()) std::this_thread::sleep_for(hold);
      if (req.path.starts_with("/auth/v1/")) return auth(req, res);
      if (!req.path.starts_with("/rest/v1/") && !req.path.starts_with("/storage/v1/object/"))
        return json(res, 404, {{"message", "No such route"}});
      // The bearer is the key (anonymous) or an access token that has not expired.
      auto bearer = req.get_header_value("Authorization");
      if (!bearer.starts_with("Bearer ")) return json(res, 401, {{"message", "No authorization"}});
      bearer = bearer.substr(7);
      // Stays empty for an anonymous caller, which the directory's procedures use to refuse the
      // call.
      std::string member;
      if (bearer != key) {
        std::lock_guard l(mu_);
        auto it = access_.find(bearer);
        if (it == access_.end()) return json(res, 401, {{"message", "Invalid JWT"}});
        if (it->second.expires_at <= now_s()) return json(res, 401, {{"message", "JWT expired"}});
        member = it->second.user;
      }
      if (req.path.starts_with("/storage/v1/object/")) return storage(req, res, bearer);
      // 9 is the length of "/rest/v1/"; the rest is a table name or "rpc/" and a procedure name.
      std::string name = req.path.substr(9);
      if (req.method == "POST" && (name.starts_with("rpc/directory_") || name == "rpc/is_admin"))
        return directory_call(req, res, name.substr(4), member);
      // Any other procedure exists only once a test scripts it.
      if (name.starts_with("rpc/")) return json(res, 404, {{"message", "Could not find the function public." + name.substr(4)}});
      table(req, res, name);
    };
    // The library tries handlers in the order they were added, so for these methods a route added
    // afterwards through `server()` is not reached; use `extra` for that.
    s.Get(".*", any);
    s.Post(".*", any);
    s.Put(".*", any);
    s.Patch(".*", any);
    s.Delete(".*", any);
  }

  std::mutex mu_;
  // This, `queued_` and `slow_` are keyed by method and path, as in "POST /auth/v1/token", without
  // the query; `busy_` and `most_busy_` by the path alone.
  std::map<std::string, Answer> scripted_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::map<std::string, int> busy_, most_busy_;
  Json entries_ = Json::array();
  long entry_serial_ = 0;
  std::map<std::string, std::chrono::milliseconds> slow_;
  std::vector<std::pair<std::function<bool(const Seen&)>, Answer>> rules_;
  std::map<std::string, std::pair<std::string, std::string>> objects_;
  std::map<std::string, Json> tables_;
  std::map<std::string, Access> access_;
  std::map<std::string, Refresh> refresh_;
  long serial_ = 0;
  std::vector<Seen> api_log_, elsewhere_log_;
  // Declared last so that they are destroyed first, while the mutex and the stores their handlers
  // use still exist.
  LoopbackServer api_, elsewhere_;
};

}  // namespace fakes
