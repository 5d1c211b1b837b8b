#include "library/als.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include "core/error.h"
#include "core/json.h"

namespace keldrin::als {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// The file's bytes through a gzip decoder, handed to the XML reader as it asks for them. Only gzip
// framing is accepted: a plain XML file is not a set.
class GzipSource {
 public:
  explicit GzipSource(int fd) : fd_(fd), in_(new unsigned char[kChunk]) {
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) error_ = "gzip: cannot start the decoder";
  }
  ~GzipSource() {
    inflateEnd(&z_);
    ::close(fd_);
  }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  static int read_cb(void* self, char* out, int len) {
    return static_cast<GzipSource*>(self)->read(out, len);
  }

  const std::string& error() const { return error_; }
  bool finished() const { return done_; }
  // Whether the text ends after a complete tag: its last '>' comes after its last '<'.
  bool ends_after_tag() const { return last_gt_ > last_lt_; }
  bool produced_nothing() const { return offset_ == 0; }

 private:
  int read(char* out, int len) {
    if (!error_.empty()) return -1;
    if (done_ || len <= 0) return 0;
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(len);
    while (z_.avail_out == static_cast<uInt>(len)) {
      if (z_.avail_in == 0 && !eof_) {
        ssize_t n;
        do n = ::read(fd_, in_.get(), kChunk);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
          error_ = errno_text(errno);
          return -1;
        }
        if (n == 0) eof_ = true;
        z_.next_in = in_.get();
        z_.avail_in = static_cast<uInt>(n);
      }
      if (z_.avail_in == 0 && eof_) {
        // A file with no bytes at all is an empty document; anything else stopped short.
        if (z_.total_in == 0) {
          done_ = true;
          break;
        }
        error_ = "gzip: unexpected end of the compressed stream";
        return -1;
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        done_ = true;
        break;
      }
      if (rc != Z_OK && !(rc == Z_BUF_ERROR && z_.avail_in == 0)) {
        error_ = fmt::format("gzip: {}", z_.msg ? z_.msg : zError(rc));
        return -1;
      }
    }
    int n = len - static_cast<int>(z_.avail_out);
    if (n > 0) {
      if (auto* lt = static_cast<const char*>(::memrchr(out, '<', n))) last_lt_ = offset_ + (lt - out);
      if (auto* gt = static_cast<const char*>(::memrchr(out, '>', n))) last_gt_ = offset_ + (gt - out);
      offset_ += n;
    }
    return n;
  }

  int fd_;
  std::unique_ptr<unsigned char[]> in_;
  z_stream z_{};
  bool eof_ = false;
  bool done_ = false;
  std::string error_;
  std::int64_t offset_ = 0, last_lt_ = -1, last_gt_ = -1;
};

// The element names the rules look at; every other name is `Other`.
enum class Tag : std::uint8_t {
  Other,
  Ableton,
  InKey,
  Root,
  Name,
  Tempo,
  Manual,
  ArrangerAutomation,
  CurrentEnd,
  AuPluginInfo,
  Vst3PluginInfo,
  PlugName,
  AudioTrack,
  MidiTrack,
  ReturnTrack,
  GroupTrack,
  Locator,
  Locators,
  Time,
  Tracks,
  ScaleInformation,
};

Tag classify(const char* n) {
  auto is = [n](const char* s) { return std::strcmp(n, s) == 0; };
  switch (n[0]) {
    case 'A':
      if (is("AudioTrack")) return Tag::AudioTrack;
      if (is("ArrangerAutomation")) return Tag::ArrangerAutomation;
      if (is("AuPluginInfo")) return Tag::AuPluginInfo;
      if (is("Ableton")) return Tag::Ableton;
      break;
    case 'C':
      if (is("CurrentEnd")) return Tag::CurrentEnd;
      break;
    case 'G':
      if (is("GroupTrack")) return Tag::GroupTrack;
      break;
    case 'I':
      if (is("InKey")) return Tag::InKey;
      break;
    case 'L':
      if (is("Locator")) return Tag::Locator;
      if (is("Locators")) return Tag::Locators;
      break;
    case 'M':
      if (is("Manual")) return Tag::Manual;
      if (is("MidiTrack")) return Tag::MidiTrack;
      break;
    case 'N':
      if (is("Name")) return Tag::Name;
      break;
    case 'P':
      if (is("PlugName")) return Tag::PlugName;
      break;
    case 'R':
      if (is("Root")) return Tag::Root;
      if (is("ReturnTrack")) return Tag::ReturnTrack;
      break;
    case 'S':
      if (is("ScaleInformation")) return Tag::ScaleInformation;
      break;
    case 'T':
      if (is("Time")) return Tag::Time;
      if (is("Tempo")) return Tag::Tempo;
      if (is("Tracks")) return Tag::Tracks;
      break;
    case 'V':
      if (is("Vst3PluginInfo")) return Tag::Vst3PluginInfo;
      break;
  }
  return Tag::Other;
}

// The value of the current element's attribute `name`, entity and character references replaced.
std::optional<std::string> attr(xmlTextReaderPtr reader, const char* name) {
  xmlChar* v = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>(name));
  if (!v) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

// A rule scope that lasts while one element is open; `depth` is the stack height inside it.
struct Context {
  bool on = false;
  std::size_t depth = 0;
};

constexpr std::array<const char*, 12> kNotes = {"C",  "C#", "D",  "D#", "E",  "F",
                                                "F#", "G",  "G#", "A",  "A#", "B"};
constexpr std::array<const char*, 21> kScales = {"Major",
                                                 "Minor",
                                                 "Dorian",
                                                 "Mixolydian",
                                                 "Lydian",
                                                 "Phrygian",
                                                 "Locrian",
                                                 "Whole Tone",
                                                 "Half-whole Dim.",
                                                 "Whole-half Dim.",
                                                 "Minor Blues",
                                                 "Minor Pentatonic",
                                                 "Major Pentatonic",
                                                 "Harmonic Minor",
                                                 "Harmonic Major",
                                                 "Dorian #4",
                                                 "Phrygian Dominant",
                                                 "Melodic Minor",
                                                 "Lydian Augmented",
                                                 "Lydian Dominant",
                                                 "Super Locrian"};

class SetReader {
 public:
  explicit SetReader(xmlTextReaderPtr r) : r_(r) { stack_.reserve(64); }

  void start(Tag tag, bool empty) {
    const std::size_t depth = stack_.size();
    const Tag parent = depth > 0 ? stack_.back() : Tag::Other;
    switch (tag) {
      case Tag::Ableton:
        if (depth == 0) version_ = attr(r_, "Creator");
        break;
      case Tag::InKey:
        if (depth == 2) in_key_ = attr(r_, "Value") == "true";
        break;
      case Tag::Root:
        if (depth == 3 && parent == Tag::ScaleInformation) read_key_part(root_, root_read_);
        break;
      case Tag::Name:
        if (plugin_.on && depth == plugin_.depth) {
          add_plugin();
        } else if (locator_ && parent == Tag::Locator) {
          locator_->name = attr(r_, "Value").value_or("");
        } else if (depth == 3 && parent == Tag::ScaleInformation) {
          read_key_part(scale_, scale_read_);
        }
        break;
      case Tag::Tempo:
        if (!empty && !tempo_taken_) tempo_ = {true, depth + 1};
        break;
      case Tag::Manual:
        if (tempo_.on && depth == tempo_.depth) {
          auto v = attr(r_, "Value");
          bpm_ = v ? read_decimal(*v) : std::nullopt;
          tempo_taken_ = true;
        }
        break;
      case Tag::ArrangerAutomation:
        if (!empty) arrangement_ = {true, depth + 1};
        break;
      case Tag::CurrentEnd:
        if (arrangement_.on) {
          auto v = attr(r_, "Value");
          auto end = v ? read_decimal(*v) : std::nullopt;
          if (end && *end > clip_end_) clip_end_ = *end;
        }
        break;
      case Tag::AuPluginInfo:
      case Tag::Vst3PluginInfo:
        if (!empty) plugin_ = {true, depth + 1};
        break;
      case Tag::PlugName:
        add_plugin();
        break;
      case Tag::AudioTrack:
        if (parent == Tag::Tracks) ++audio_;
        break;
      case Tag::MidiTrack:
        if (parent == Tag::Tracks) ++midi_;
        break;
      case Tag::ReturnTrack:
        if (parent == Tag::Tracks) ++return_;
        break;
      case Tag::GroupTrack:
        if (parent == Tag::Tracks) ++group_;
        break;
      case Tag::Locator:
        if (!empty && parent == Tag::Locators) locator_.emplace();
        break;
      case Tag::Time:
        if (locator_ && parent == Tag::Locator) {
          auto v = attr(r_, "Value");
          locator_->time = (v ? read_decimal(*v) : std::nullopt).value_or(0.0);
        }
        break;
      default:
        break;
    }
    if (!empty) stack_.push_back(tag);
  }

  void end() {
    if (stack_.empty()) return;
    const std::size_t h = stack_.size();
    const Tag tag = stack_.back();
    stack_.pop_back();
    if (tag == Tag::Locator && locator_) {
      locators_.push_back(std::move(*locator_));
      locator_.reset();
    }
    for (Context* c : {&tempo_, &arrangement_, &plugin_})
      if (c->on && c->depth == h) c->on = false;
  }

  bool open() const { return !stack_.empty(); }

  AlsInfo finish() {
    AlsInfo info;
    info.live_version = std::move(version_);
    info.bpm = bpm_;
    info.audio_tracks = audio_;
    info.midi_tracks = midi_;
    info.return_tracks = return_;
    info.group_tracks = group_;
    if (clip_end_ > 0.0) info.length_beats = clip_end_;
    info.plugins.assign(plugins_.begin(), plugins_.end());
    // The total order of doubles: flipping the magnitude bits of negatives makes the bit patterns
    // compare as signed integers (-NaN < -inf < -0 < +0 < +inf < NaN).
    auto order = [](double d) {
      std::int64_t b;
      std::memcpy(&b, &d, sizeof b);
      return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
    };
    std::stable_sort(locators_.begin(), locators_.end(),
                     [&](const Locator& a, const Locator& b) { return order(a.time) < order(b.time); });
    info.locators = std::move(locators_);
    if (root_read_ && scale_read_ && in_key_ && !(root_ == 0 && scale_ == 0)) {
      const char* note = root_ >= 0 && root_ < 12 ? kNotes[static_cast<std::size_t>(root_)] : "?";
      const char* scale = scale_ >= 0 && scale_ < 21 ? kScales[static_cast<std::size_t>(scale_)] : "Scale";
      info.key = fmt::format("{} {}", note, scale);
    }
    return info;
  }

 private:
  void add_plugin() {
    auto v = attr(r_, "Value");
    if (v && !v->empty()) plugins_.insert(std::move(*v));
  }
  void read_key_part(std::int32_t& value, bool& read) {
    auto v = attr(r_, "Value");
    auto n = v ? read_int(*v) : std::nullopt;
    read = n.has_value();
    if (n) value = *n;
  }

  xmlTextReaderPtr r_;
  std::vector<Tag> stack_;
  Context tempo_, arrangement_, plugin_;
  bool tempo_taken_ = false;
  std::optional<double> bpm_;
  double clip_end_ = 0.0;
  std::optional<Locator> locator_;
  std::vector<Locator> locators_;
  std::int32_t root_ = 0, scale_ = 0;
  bool root_read_ = false, scale_read_ = false, in_key_ = true;
  std::uint32_t audio_ = 0, midi_ = 0, return_ = 0, group_ = 0;
  std::set<std::string> plugins_;
  std::optional<std::string> version_;
};

// The first fatal error the XML reader reports (later ones are consequences of it), or else its
// first plain error.
struct XmlError {
  int code = 0;
  std::string message;
  bool fatal = false;

  static void on_error(void* self, xmlErrorPtr e) {
    auto* me = static_cast<XmlError*>(self);
    if (!e || e->level < XML_ERR_ERROR || me->fatal) return;
    if (e->level == XML_ERR_ERROR && !me->message.empty()) return;
    me->fatal = e->level == XML_ERR_FATAL;
    me->code = e->code;
    me->message = e->message ? e->message : "unknown error";
    while (!me->message.empty() && std::isspace(static_cast<unsigned char>(me->message.back())))
      me->message.pop_back();
  }
};

struct ReaderFree {
  void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The JSON form of a float: the shortest digits that read back exactly, laid out as integers with
// ".0", plain decimals, or an exponent outside 1e-5 .. 1e16.
void append_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (s.starts_with('-')) {
    out += '-';
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  std::string_view exp_text = s.substr(e + 1);
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (digits == "0") {
    out += "0.0";
    return;
  }
  const int length = static_cast<int>(digits.size());
  const int k = exp - (length - 1);  // value = digits * 10^k
  const int kk = length + k;         // 10^(kk-1) <= value < 10^kk
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += fmt::format("e{}", kk - 1);
  }
}

void append_string(std::string& out, const std::string& s) { out += dump(OJson(s)); }

template <class T>
void append_opt_string(std::string& out, const std::optional<T>& s) {
  if (s)
    append_string(out, *s);
  else
    out += "null";
}

}  // namespace

std::optional<double> read_decimal(std::string_view text) {
  bool neg = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  const double sign = neg ? -1.0 : 1.0;
  if (ieq(body, "inf") || ieq(body, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (ieq(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

  std::size_t i = 0, digits = 0, int_digits = 0, lead_frac_zeros = 0;
  bool nonzero_int = false, seen_nonzero = false;
  while (i < body.size() && is_digit(body[i])) {
    if (body[i] != '0') nonzero_int = true;
    if (nonzero_int) ++int_digits;
    ++i, ++digits;
  }
  seen_nonzero = nonzero_int;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) {
      if (body[i] != '0') seen_nonzero = true;
      if (!seen_nonzero) ++lead_frac_zeros;
      ++i, ++digits;
    }
  }
  if (digits == 0) return std::nullopt;
  long long exp = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_neg = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_neg = body[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) {
      if (exp < 1'000'000'000) exp = exp * 10 + (body[i] - '0');
      ++i, ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_neg) exp = -exp;
  }
  if (i != body.size()) return std::nullopt;

  double v = 0.0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small to hold: the magnitude's decimal exponent tells which.
    long long magnitude = nonzero_int ? static_cast<long long>(int_digits) + exp
                                      : exp - static_cast<long long>(lead_frac_zeros);
    v = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return sign * v;
}

std::optional<std::int32_t> read_int(std::string_view text) {
  bool neg = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : body) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > std::int64_t{1} << 31) return std::nullopt;
  }
  if (neg) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(v);
}

Result<AlsInfo> parse(const std::filesystem::path& path) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  GzipSource source(fd);
  if (!source.error().empty()) return fail(fmt::format("xml: {}", source.error()));

  // No network, no outside DTD, no entity expansion beyond the document's own; the reader builds
  // and frees one node at a time, so memory stays flat however large the set.
  std::unique_ptr<xmlTextReader, ReaderFree> reader(
      xmlReaderForIO(&GzipSource::read_cb, nullptr, &source, nullptr, nullptr,
                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT));
  if (!reader) {
    if (!source.error().empty()) return fail(fmt::format("xml: {}", source.error()));
    return fail("xml: cannot start the XML reader");
  }
  XmlError xml_error;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), &XmlError::on_error, &xml_error);

  SetReader set(reader.get());
  int rc;
  while ((rc = xmlTextReaderRead(reader.get())) == 1) {
    switch (xmlTextReaderNodeType(reader.get())) {
      case XML_READER_TYPE_ELEMENT: {
        const char* name = reinterpret_cast<const char*>(xmlTextReaderConstName(reader.get()));
        set.start(name ? classify(name) : Tag::Other, xmlTextReaderIsEmptyElement(reader.get()) == 1);
        break;
      }
      case XML_READER_TYPE_END_ELEMENT:
        set.end();
        break;
      default:
        break;
    }
  }
  if (rc != 0) {
    if (!source.error().empty()) return fail(fmt::format("xml: {}", source.error()));
    // A document that simply stops after a complete tag, with elements still open, ends here
    // with what was gathered.
    bool cut_short =
        xml_error.code == XML_ERR_DOCUMENT_END && source.finished() && set.open() && source.ends_after_tag();
    if (!cut_short) {
      if (source.produced_nothing()) return fail("xml: Document is empty");
      return fail(
          fmt::format("xml: {}", xml_error.message.empty() ? "unreadable document" : xml_error.message));
    }
  }
  return set.finish();
}

std::string to_json(const AlsInfo& info) {
  std::string out;
  out.reserve(256);
  out += "{\"live_version\":";
  append_opt_string(out, info.live_version);
  out += ",\"bpm\":";
  if (info.bpm)
    append_float(out, *info.bpm);
  else
    out += "null";
  out += fmt::format(",\"audio_tracks\":{},\"midi_tracks\":{},\"return_tracks\":{},\"group_tracks\":{}",
                     info.audio_tracks, info.midi_tracks, info.return_tracks, info.group_tracks);
  out += ",\"length_beats\":";
  if (info.length_beats)
    append_float(out, *info.length_beats);
  else
    out += "null";
  out += ",\"locators\":[";
  for (std::size_t i = 0; i < info.locators.size(); ++i) {
    if (i) out += ',';
    out += "{\"time\":";
    append_float(out, info.locators[i].time);
    out += ",\"name\":";
    append_string(out, info.locators[i].name);
    out += '}';
  }
  out += "],\"plugins\":[";
  for (std::size_t i = 0; i < info.plugins.size(); ++i) {
    if (i) out += ',';
    append_string(out, info.plugins[i]);
  }
  out += "],\"key\":";
  append_opt_string(out, info.key);
  out += '}';
  return out;
}

Result<AlsInfo> from_json(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail("set info: not JSON");
  const Json& j = *parsed;
  if (!j.is_object()) return fail("set info: not an object");

  AlsInfo info;
  auto opt_string = [&](const char* key, std::optional<std::string>& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return fail(fmt::format("set info: {} is not text", key));
    out = it->get<std::string>();
    return {};
  };
  auto opt_float = [&](const char* key, std::optional<double>& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_number()) return fail(fmt::format("set info: {} is not a number", key));
    out = it->get<double>();
    return {};
  };
  auto count = [&](const char* key, std::uint32_t& out) -> Status {
    auto it = j.find(key);
    if (it == j.end()) return fail(fmt::format("set info: {} is missing", key));
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return fail(fmt::format("set info: {} is not a count", key));
    out = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    return {};
  };
  for (Status s : {opt_string("live_version", info.live_version), opt_float("bpm", info.bpm),
                   count("audio_tracks", info.audio_tracks), count("midi_tracks", info.midi_tracks),
                   count("return_tracks", info.return_tracks), count("group_tracks", info.group_tracks),
                   opt_float("length_beats", info.length_beats), opt_string("key", info.key)})
    if (!s) return fail(s.error());

  auto locators = j.find("locators");
  if (locators == j.end() || !locators->is_array()) return fail("set info: locators is missing");
  for (const auto& l : *locators) {
    if (!l.is_object()) return fail("set info: a locator is not an object");
    auto time = l.find("time");
    auto name = l.find("name");
    if (time == l.end() || name == l.end() || !name->is_string())
      return fail("set info: a locator lacks its time or name");
    Locator loc;
    // A time that was not finite was written as null; it reads back as not a number rather than
    // making the whole record unreadable.
    if (time->is_null())
      loc.time = std::numeric_limits<double>::quiet_NaN();
    else if (time->is_number())
      loc.time = time->get<double>();
    else
      return fail("set info: a locator time is not a number");
    loc.name = name->get<std::string>();
    info.locators.push_back(std::move(loc));
  }
  auto plugins = j.find("plugins");
  if (plugins == j.end() || !plugins->is_array()) return fail("set info: plugins is missing");
  for (const auto& p : *plugins) {
    if (!p.is_string()) return fail("set info: a plug-in name is not text");
    info.plugins.push_back(p.get<std::string>());
  }
  return info;
}

}  // namespace keldrin::als
