/*
 * Lets a page in the browser stand in for a native file chooser. The calling thread blocks in
 * pick, which sends the request to the page and waits; the page's script walks folders through
 * browse and ends with choose, which stores the answer and wakes pick. One request is open at a
 * time, held under a mutex together with its answer, and its id ties each call from the page to
 * it. Paths from the page pass through resolve, which limits them by their text to the home
 * folder.
 */
#include "host/web/folder_browser.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/text.h"

namespace keldrin::host::web {

namespace fs = std::filesystem;

namespace {

// A folder holding more than this shows its first entries only; the path field reaches the rest.
constexpr std::size_t kMaxEntries = 5000;

// The body is a JSON string, not an object: the page's script throws the parsed body and shows it
// as the error text, so these messages are read by the user.
BrowseAnswer refuse(std::string_view text) { return {400, dump(Json(std::string(text)))}; }

// Touches only A to Z, so the bytes of other UTF-8 characters stay whole and the result does not
// depend on the locale.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Names that are not UTF-8 cannot travel as JSON text and back unchanged: they are left out.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the length: 0xC3 starts with 110, so two bytes. A
    // stray continuation byte gives 0 and is refused, as is a sequence cut off by the end of the
    // text.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3Fu);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses characters written longer than needed, surrogates and values past the Unicode range.
    // The bytes C0 80 decode to 0, below the least value 0x80 for two bytes, while C3 A9 gives
    // 0xE9 and passes.
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

bool wanted_file(const DialogSpec& spec, const fs::path& p) {
  if (spec.filters.empty()) return true;
  std::string ext = p.extension().string();
  if (ext.empty()) return false;
  // Filters name extensions without the dot, so it is cut off, and both sides are lowered:
  // "Scan.PDF" matches the filter "pdf".
  ext = lower_ascii(ext.substr(1));
  for (const auto& f : spec.filters)
    for (const auto& e : f.extensions)
      if (lower_ascii(e) == ext || e == "*") return true;
  return false;
}

std::string extension_list(const DialogSpec& spec) {
  std::vector<std::string> all;
  for (const auto& f : spec.filters)
    for (const auto& e : f.extensions) all.push_back("." + e);
  std::string out;
  for (std::size_t i = 0; i < all.size(); ++i) out += (i ? ", " : "") + all[i];
  return out;
}

std::optional<std::int64_t> id_of(const Json& body) {
  auto it = body.find("id");
  // A missing or non-integer id gives nothing, which browse and choose answer like a chooser that
  // has closed.
  if (it == body.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

// Drops trailing slashes, since "/home/u/" and "/home/u" are different paths to the comparisons
// below. A lone "/" is kept.
FolderBrowser::FolderBrowser(fs::path home) : home_(std::move(home).lexically_normal()) {
  std::string h = home_.string();
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  home_ = h;
}

std::string FolderBrowser::shown(const fs::path& p) const {
  if (p == home_) return "~";
  // Expects a path that resolve has accepted. With the home "/home/u", "/home/u/docs" becomes
  // "~/docs", which resolve turns back into the full path when the page sends it.
  return "~/" + p.lexically_relative(home_).string();
}

Result<fs::path> FolderBrowser::resolve(std::string_view typed) const {
  std::string t = text::trim(typed);
  if (t.find('\0') != std::string::npos || !valid_utf8(t)) return fail("That path can't be read.");
  if (home_.empty() || !home_.is_absolute()) return fail("Your home folder is not known, so nothing can be chosen here.");
  fs::path p;
  if (t.empty() || t == "~") {
    p = home_;
  } else if (t.starts_with("~/")) {
    // An absolute rest replaces the home folder in this join: "~//etc" becomes "/etc", which the
    // check at the end then judges like any other path.
    p = home_ / t.substr(2);
  } else if (t.front() == '/') {
    p = t;
  } else if (t.front() == '~') {
    // A "~" followed by a name is the shell's form for another user's home, so it is refused and
    // not taken as a folder name.
    return fail("Only folders inside your home folder (~) can be chosen here.");
  } else {
    p = home_ / t;
  }
  // Dot segments must be folded before the check below. With the home "/home/u", "docs/../../x"
  // becomes "/home/x".
  p = p.lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  p = s;
  if (p != home_) {
    // Compares whole path components, not text: "/home/u2" starts with "/home/u" but is "../u2"
    // relative to it, so it is refused.
    fs::path rel = p.lexically_relative(home_);
    if (rel.empty() || *rel.begin() == "..") return fail("Only folders inside your home folder (~) can be chosen here.");
  }
  return p;
}

std::optional<DialogSpec> FolderBrowser::spec_of(std::int64_t id) const {
  std::lock_guard l(mu_);
  if (!open_ || open_->id != id || open_->answer) return std::nullopt;
  // Hands out a copy, so browse and choose can read the disk without holding the lock.
  return open_->spec;
}

Result<std::vector<std::string>> FolderBrowser::pick(const DialogSpec& spec,
                                                     const std::function<bool(const OJson&)>& show,
                                                     const std::function<bool()>& watched) {
  std::unique_lock l(mu_);
  if (open_) return fail("A chooser is already open in the page: finish it first.");
  // Each request gets a new id, so a dialog left over from an earlier one cannot answer this one.
  const std::int64_t id = ++next_id_;
  open_ = Open{id, spec, std::nullopt};
  // The request is stored before the page hears of it, because the page may call browse or choose
  // before show returns. The lock is released for show, since those calls need it.
  l.unlock();

  fs::path start = home_;
  // A start folder that is outside the home folder, missing or not a folder is dropped without an
  // error, and the chooser opens at home.
  if (!spec.start_dir.empty())
    if (auto s = resolve(spec.start_dir.string()); s) {
      std::error_code ec;
      if (fs::is_directory(*s, ec)) start = *s;
    }
  OJson filters = OJson::array();
  for (const auto& f : spec.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
  OJson request{{"id", id},
                {"pick", spec.pick == DialogSpec::Pick::folder ? "folder" : "file"},
                {"multiple", spec.multiple},
                {"title", spec.title},
                {"filters", filters},
                {"start", start.string()}};
  if (!show(request)) {
    l.lock();
    open_.reset();
    return fail("The chooser needs the app open in your browser: open it and try again.");
  }

  l.lock();
  // A page that went away (closed, reloaded) can no longer answer: after a few seconds without
  // it the request counts as cancelled.
  int away = 0;
  // The answer is tested before the first wait, as it may have come while show was running. Only
  // pick clears open_, so it stays set through this loop.
  while (!open_->answer) {
    if (cv_.wait_for(l, std::chrono::seconds(1), [&] { return open_->answer.has_value(); })) break;
    // Asked without the lock, so that choose can store its answer meanwhile.
    l.unlock();
    const bool there = watched();
    l.lock();
    away = there ? 0 : away + 1;
    // Seeing the page again sets the count to 0, so only three misses in a row, about three
    // seconds, end the wait; a quick reload does not.
    if (away >= 3) break;
  }
  // Reads the answer even after giving up, so one that arrived during the last check still counts.
  // An empty list means cancelled or page gone.
  std::vector<std::string> out = open_->answer.value_or(std::vector<std::string>{});
  open_.reset();
  return out;
}

BrowseAnswer FolderBrowser::browse(std::string_view body) const {
  // An empty body is parsed as null, so it gets the same refusal as any other body that is not an
  // object.
  auto j = parse_json(body.empty() ? std::string_view("null") : body);
  if (!j || !j->is_object()) return refuse("The request must be a JSON object.");
  auto id = id_of(*j);
  auto spec = id ? spec_of(*id) : std::nullopt;
  if (!spec) return refuse("This chooser is no longer open.");
  auto typed = j->find("path");
  // A missing path or one that is not text becomes empty, which resolve takes as the home folder.
  auto p = resolve(typed != j->end() && typed->is_string() ? typed->get<std::string>() : std::string());
  if (!p) return refuse(p.error());

  std::error_code ec;
  auto st = fs::status(*p, ec);
  if (ec || !fs::exists(st)) return refuse(fmt::format("There is no folder at {}.", shown(*p)));
  if (!fs::is_directory(st)) return refuse(fmt::format("{} is a file, not a folder.", shown(*p)));

  struct Entry {
    std::string name, key;
    bool dir;
  };
  std::vector<Entry> entries;
  bool truncated = false;
  fs::directory_iterator it(*p, fs::directory_options::skip_permission_denied, ec);
  if (ec) return refuse(fmt::format("{} can't be opened: {}.", shown(*p), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.' || !valid_utf8(name)) continue;
    std::error_code dec;
    const bool dir = it->is_directory(dec);
    // Folders stay in the list for either kind of request, since they are the way to move on;
    // files appear only when a file is wanted and the filters accept it.
    if (!dir && (spec->pick == DialogSpec::Pick::folder || !it->is_regular_file(dec) || !wanted_file(*spec, it->path())))
      continue;
    // Tested before adding, so exactly 5000 matching entries are not marked as truncated; the
    // 5001st is what sets the flag. The cut follows the order of the directory, before sorting, so
    // the entries kept need not be the first by name.
    if (entries.size() == kMaxEntries) {
      truncated = true;
      break;
    }
    entries.push_back({name, lower_ascii(name), dir});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Folders come first, then names without regard to ASCII case. The exact name breaks ties, so
    // "A" and "a" have a fixed order.
    if (a.dir != b.dir) return a.dir;
    return a.key != b.key ? a.key < b.key : a.name < b.name;
  });
  OJson list = OJson::array();
  for (const auto& e : entries)
    list.push_back({{"name", e.name}, {"path", (*p / e.name).string()}, {"dir", e.dir}});
  OJson out{{"path", p->string()},
            {"shown", shown(*p)},
            {"parent", *p == home_ ? OJson() : OJson(p->parent_path().string())},
            {"entries", std::move(list)},
            {"truncated", truncated}};
  return {200, dump(out)};
}

BrowseAnswer FolderBrowser::choose(std::string_view body) {
  auto j = parse_json(body.empty() ? std::string_view("null") : body);
  if (!j || !j->is_object()) return refuse("The request must be a JSON object.");
  auto id = id_of(*j);
  auto spec = id ? spec_of(*id) : std::nullopt;
  if (!spec) return refuse("This chooser is no longer open.");
  std::vector<std::string> chosen;
  // A cancel skips all checks and leaves the list empty. An empty `paths` is refused below, so a
  // choice without paths can't pass for a cancel.
  if (auto c = j->find("cancel"); c == j->end() || !c->is_boolean() || !c->get<bool>()) {
    auto paths = j->find("paths");
    if (paths == j->end() || !paths->is_array() || paths->empty()) return refuse("Choose a folder first.");
    const bool folder = spec->pick == DialogSpec::Pick::folder;
    if (!spec->multiple && paths->size() > 1) return refuse("Choose only one.");
    for (const auto& v : *paths) {
      if (!v.is_string()) return refuse("Every path must be text.");
      // The page sends the text of its input field, which may be "~/docs" or something typed and
      // never browsed, so each path is resolved and checked from the start.
      auto p = resolve(v.get<std::string>());
      if (!p) return refuse(p.error());
      std::error_code ec;
      auto st = fs::status(*p, ec);
      if (ec || !fs::exists(st))
        return refuse(fmt::format("There is no {} at {}.", folder ? "folder" : "file", shown(*p)));
      if (folder && !fs::is_directory(st)) return refuse(fmt::format("{} is not a folder.", shown(*p)));
      if (!folder) {
        if (!fs::is_regular_file(st)) return refuse(fmt::format("{} is not a file.", shown(*p)));
        if (!wanted_file(*spec, *p))
          return refuse(fmt::format("{} is not one of the files asked for ({}).", shown(*p), extension_list(*spec)));
      }
      chosen.push_back(p->string());
    }
  }
  {
    std::lock_guard l(mu_);
    // Looked up again because the disk checks ran without the lock: meanwhile pick may have given
    // up, or another tab may have answered. The first answer stored wins.
    if (!open_ || open_->id != *id || open_->answer) return refuse("This chooser is no longer open.");
    open_->answer = std::move(chosen);
  }
  cv_.notify_all();
  // The script parses each reply as JSON, so an empty body would look like an error to it.
  return {200, "null"};
}

}  // namespace keldrin::host::web

namespace keldrin::host::web {

// The page's half of the chooser. It needs `window.__KELDRIN__`, so it must run after the script
// that defines it, and it installs itself once, in the main window only. Each "host-pick" event
// replaces an open dialog with a new one. Enter tries the typed path as a folder first; if that
// fails and a file is wanted, the text is sent as the choice. Names are set as textContent, so
// markup in a file name shows as plain text. Cancelling removes the dialog before telling the
// host, and an error from that call is ignored.
const std::string_view folder_browser_js = R"JS((() => {
  const K = window.__KELDRIN__;
  if (!K || K.window.label !== 'main' || window.__keldrinChooser) return;
  window.__keldrinChooser = true;
  const post = async (what, body) => {
    const r = await fetch('/host/' + what, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    let b;
    try { b = await r.json(); } catch (e) { b = 'HTTP ' + r.status; }
    if (!r.ok) throw b;
    return b;
  };
  const make = (tag, props = {}, style = {}) => {
    const e = document.createElement(tag);
    Object.assign(e, props);
    Object.assign(e.style, style);
    return e;
  };
  let box = null;
  const close = () => {
    if (box) box.remove();
    box = null;
  };
  const show = (req) => {
    close();
    const folder = req.pick === 'folder';
    box = make('div', { id: 'hostChooser', className: 'modal' }, { zIndex: '100000' });
    const card = make('div', { className: 'card' });
    card.setAttribute('role', 'dialog');
    card.setAttribute('aria-modal', 'true');
    const title = make('h3', { textContent: req.title || (folder ? 'Choose a folder' : 'Choose a file') });
    const field = make('input', { id: 'hcPath', spellcheck: false, autocomplete: 'off' }, { flex: '1' });
    field.setAttribute('aria-label', folder ? 'Folder' : 'File');
    const go = make('button', { id: 'hcGo', textContent: 'Go' });
    const row = make('div', { className: 'row' }, { gap: '8px' });
    row.append(field, go);
    const error = make('div', { id: 'hcError', hidden: true }, { color: 'var(--bad, #d9534f)', marginTop: '8px' });
    error.setAttribute('role', 'alert');
    const list = make('div', { id: 'hcList' }, { maxHeight: '50vh', overflow: 'auto', marginTop: '8px', display: 'flex', flexDirection: 'column', alignItems: 'stretch', gap: '2px' });
    const cancel = make('button', { id: 'hcCancel', textContent: 'Cancel' });
    const choose = make('button', { id: 'hcChoose', className: 'primary', textContent: folder ? 'Choose this folder' : 'Choose' });
    const actions = make('div', { className: 'row actions' }, { gap: '8px' });
    actions.append(cancel, choose);
    card.append(title, row, error, list, actions);
    box.append(card);
    document.body.append(box);

    const say = (text) => {
      error.textContent = text ? String(text) : '';
      error.hidden = !text;
    };
    const entry = (label, onclick, ondbl) => {
      const b = make('button', { className: 'hc-entry', textContent: label }, { textAlign: 'left' });
      b.onclick = onclick;
      if (ondbl) b.ondblclick = ondbl;
      return b;
    };
    const load = async (path) => {
      let at;
      try {
        at = await post('browse', { id: req.id, path });
      } catch (e) {
        say(e);
        return false;
      }
      say('');
      field.value = at.shown;
      list.replaceChildren();
      if (at.parent !== null) list.append(entry('⬆ ..', () => load(at.parent)));
      for (const e of at.entries) {
        if (e.dir) list.append(entry('📁 ' + e.name, () => load(e.path)));
        else list.append(entry('📄 ' + e.name, () => { field.value = e.path; }, () => { field.value = e.path; answer(); }));
      }
      if (!at.entries.length) list.append(make('div', { className: 'muted', textContent: folder ? 'No folders here.' : 'Nothing to choose here.' }));
      if (at.truncated) list.append(make('div', { className: 'muted', textContent: 'Only the first entries are shown: type a path to go further.' }));
      return true;
    };
    const answer = async () => {
      try {
        await post('choose', { id: req.id, paths: [field.value] });
        close();
      } catch (e) {
        say(e);
      }
    };
    const dismiss = async () => {
      close();
      try { await post('choose', { id: req.id, cancel: true }); } catch (e) {}
    };
    go.onclick = () => load(field.value);
    choose.onclick = answer;
    cancel.onclick = dismiss;
    field.addEventListener('keydown', async (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      // A typed file is chosen; a typed folder is opened.
      if (!(await load(field.value)) && !folder) answer();
    });
    box.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        dismiss();
      }
    });
    load(req.start).then(() => field.focus());
  };
  K.listen('host-pick', (e) => show(e.payload));
})();
)JS";

}  // namespace keldrin::host::web
