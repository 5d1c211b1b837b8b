// Generated Live sets for the benchmarks, streamed through gzip so that generating one costs no
// memory whatever its size.
//
// Two shapes. `Dense` follows the structure of the sets Live writes: every track carries its mixer
// and routing blocks, clip slots, native devices whose parameters each hold a Manual value, a
// controller range and automation and modulation targets, the odd plug-in with its parameter list
// and a small state blob, arrangement clips (MIDI clips full of notes, audio clips with sample
// references and warp markers) and automation envelopes; that gives about one tag per 40 bytes of
// XML, as in real sets. `Sparse` is the older benchmark set: fewer, longer lines with large
// plug-in state blobs, about one tag per 59 bytes.
#pragma once
#include <fmt/format.h>
#include <zlib.h>

#include <charconv>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bench {

// Generates synthetic Live set documents of a chosen size and reports the XML bytes, gzip bytes,
// tags and tracks that came out. generate_set writes the head, adds numbered tracks until the
// uncompressed size is reached, then writes the tail, all through one gzip writer. The dense shape
// emits its tracks tag by tag through that writer, while the sparse shape formats a track into a
// string and hands it over raw, so its tags are counted apart. One seeded generator runs through
// all the tracks, so adding or moving a draw changes the values drawn after it. The writer must be
// finished before the file's size is read.
enum class Shape { Dense, Sparse };

inline const char* shape_name(Shape s) { return s == Shape::Dense ? "dense" : "sparse"; }

// What generate_set measured while writing: xml_bytes is the size before compression, file_bytes
// the size on disk. tags counts opening, closing and self-closing tags one by one, so an element
// with children counts two for itself; the XML declaration is left out.
struct GeneratedSet {
  std::filesystem::path path;
  std::uint64_t xml_bytes = 0;
  std::uint64_t file_bytes = 0;
  std::uint64_t tags = 0;
  std::uint32_t tracks = 0;  // audio, MIDI and group tracks
};

namespace detail {

// Indented XML into a buffer that goes to gzip a megabyte at a time.
class Out {
 public:
  // The level becomes part of zlib's mode string: 6 gives wb6, which creates the file or empties
  // an existing one. gzopen reports failure with a null handle, and the throw keeps later writes
  // from using it.
  Out(const std::filesystem::path& path, int level)
      : gz_(gzopen(path.c_str(), fmt::format("wb{}", level).c_str())) {
    if (!gz_) throw std::runtime_error("cannot write " + path.string());
    // The reserve leaves room above maybe_flush's 1 MiB limit, because the buffer is tested
    // between tracks and keeps growing until the current track is done.
    buf_.reserve(2 << 20);
  }
  // Closes the stream when an exception skipped finish(). It does not write what is still in buf_.
  ~Out() {
    if (gz_) gzclose(gz_);
  }
  // Uncompressed bytes so far, including those still waiting in buf_. A flush moves bytes from one
  // term to the other, so the sum does not change and can be tested at any moment.
  std::uint64_t written() const { return written_ + buf_.size(); }
  std::uint64_t tags() const { return tags_; }

  // attrs is appended as it stands, so it must bring its own leading space and quotes. The depth
  // rises after the line is written, which puts the children one tab deeper.
  void open(std::string_view tag, std::string_view attrs = {}) {
    line_start();
    buf_ += '<';
    buf_ += tag;
    buf_ += attrs;
    buf_ += ">\n";
    ++depth_;
  }
  // The depth drops before the line starts, so the closing tag lines up with its opening one.
  // Names are not checked against a stack: the caller must close in reverse order and with the
  // same name.
  void close(std::string_view tag) {
    --depth_;
    line_start();
    buf_ += "</";
    buf_ += tag;
    buf_ += ">\n";
  }
  // <tag attrs />
  void empty(std::string_view tag, std::string_view attrs = {}) {
    line_start();
    buf_ += '<';
    buf_ += tag;
    buf_ += attrs;
    buf_ += " />\n";
  }
  void value(std::string_view tag, std::string_view v) {
    line_start();
    buf_ += '<';
    buf_ += tag;
    buf_ += " Value=\"";
    buf_ += v;
    buf_ += "\" />\n";
  }
  // The cast picks num's integer overload; a plain int would convert equally well to both
  // overloads and not compile. A bool is integral too and would come out as 0 or 1, so the words
  // true and false have to be passed as strings.
  template <std::integral T>
  void value(std::string_view tag, T v) {
    value(tag, num(static_cast<std::int64_t>(v)));
  }
  void value(std::string_view tag, double v) { value(tag, num(v)); }
  // A line of text content (state blobs).
  void text(std::string_view t) {
    // Indented like a tag line but without line_start, because a line of content must not raise
    // the tag count.
    buf_.append(static_cast<std::size_t>(depth_), '\t');
    buf_ += t;
    buf_ += '\n';
  }
  // Neither indents, moves depth_ nor counts tags. A caller passing whole elements has to balance
  // them itself and add their tags to the total, as generate_set does for the sparse shape.
  void raw(std::string_view t) { buf_ += t; }

  static std::string num(std::int64_t v) {
    char s[24];
    return std::string(s, std::to_chars(s, s + sizeof s, v).ptr);
  }
  // Seven significant digits without trailing zeros, whatever the locale: 0.0003162277571 becomes
  // 0.0003162278 and 4.0 becomes 4.
  static std::string num(double v) {
    char s[32];
    return std::string(s, std::to_chars(s, s + sizeof s, v, std::chars_format::general, 7).ptr);
  }

  // Called between tracks, so in the track loops the buffer peaks at about 1 MiB plus one track,
  // however large the document grows.
  void maybe_flush() {
    if (buf_.size() > (1 << 20)) flush();
  }
  // Closing the stream makes zlib write the gzip trailer. Clearing gz_ stops the destructor from
  // closing it a second time; no output may follow.
  void finish() {
    flush();
    gzclose(gz_);
    gz_ = nullptr;
  }

 private:
  // open, close, empty and the string form of value each come through here once and write one tag,
  // which is what keeps tags_ right.
  void line_start() {
    buf_.append(static_cast<std::size_t>(depth_), '\t');
    ++tags_;
  }
  // An empty buffer is skipped because gzwrite returns 0 for zero bytes, which the test would take
  // for a failure. clear() keeps the string's capacity for the next megabyte.
  void flush() {
    if (!buf_.empty() && gzwrite(gz_, buf_.data(), static_cast<unsigned>(buf_.size())) <= 0)
      throw std::runtime_error("gzip write failed");
    written_ += buf_.size();
    buf_.clear();
  }

  gzFile gz_;
  std::string buf_;
  std::uint64_t written_ = 0, tags_ = 0;
  int depth_ = 0;
};

// Writes dense tracks straight into a borrowed Out, which must outlive this object. The private
// writing methods each emit a balanced block and leave the depth as they found it. They share rng_
// and next_id_, so their call order settles both the random values and the ids in the document.
class Dense {
 public:
  Dense(Out& o, unsigned seed) : o_(o), rng_(seed) {}

  // t picks the kind: of the first nine tracks, 0, 3 and 6 are audio, 8 is a group and the other
  // five are MIDI. The group test comes first because 8 % 3 is 2, which the last branch would turn
  // into a MIDI track.
  void track(std::uint32_t t) {
    const char* kind = t % 9 == 8 ? "GroupTrack" : t % 3 == 0 ? "AudioTrack" : "MidiTrack";
    o_.open(kind, fmt::format(" Id=\"{}\"", t + 12));
    track_header(t);
    o_.open("DeviceChain");
    automation_lanes();
    routing();
    mixer(false);
    // Group tracks get no sequencers and so no clips, but keep their mixer, routing and devices.
    // kind is a plain char pointer, so it is wrapped in a string_view to compare text and not
    // addresses.
    if (std::string_view(kind) != "GroupTrack") {
      main_sequencer(std::string_view(kind) == "AudioTrack");
      o_.open("FreezeSequencer");
      o_.value("LomId", 0);
      o_.open("ClipSlotList");
      o_.close("ClipSlotList");
      o_.close("FreezeSequencer");
    }
    // This second DeviceChain holds the devices, while the outer one keeps the lanes, routing,
    // mixer and sequencers; hence the two closes in a row at the end.
    o_.open("DeviceChain");
    o_.open("Devices");
    // Two to five native devices, then a plug-in in about one track of three. The native ones take
    // ids from 0 to 4 at most, below the 90 where plugin_device's ids begin.
    const int natives = 2 + static_cast<int>(rng_() % 4);
    for (int d = 0; d < natives; ++d) native_device(d);
    if (rng_() % 3 == 0) plugin_device(t);
    o_.close("Devices");
    o_.value("SignalModulations", "");
    o_.close("DeviceChain");
    o_.close("DeviceChain");
    o_.close(kind);
  }

  // Lighter than an ordinary track: one native device, and no automation lanes, sequencers or
  // plug-in. track_header may still add envelopes.
  void return_track(std::uint32_t t) {
    o_.open("ReturnTrack", fmt::format(" Id=\"{}\"", t));
    track_header(t);
    o_.open("DeviceChain");
    routing();
    mixer(false);
    o_.open("DeviceChain");
    o_.open("Devices");
    native_device(0);
    o_.close("Devices");
    o_.close("DeviceChain");
    o_.close("DeviceChain");
    o_.close("ReturnTrack");
  }

  void main_track() {
    o_.open("MainTrack");
    o_.value("LomId", 0);
    o_.open("DeviceChain");
    mixer(true);
    o_.close("DeviceChain");
    o_.close("MainTrack");
  }

 private:
  // Gives the next number as a ready attribute with its leading space. The counter moves on each
  // call, so two elements written through id() do not share a number within one document.
  std::string id() { return fmt::format(" Id=\"{}\"", next_id_++); }
  // Keeps the top 24 of the generator's 32 bits and divides by 2 to the 24th, giving a value from
  // 0 up to but not including 1. Library distributions are left out here; their algorithm may
  // differ between standard libraries.
  double unit() { return static_cast<double>(rng_() >> 8) / static_cast<double>(1u << 24); }

  // Shared by ordinary and return tracks. Names count from 1 and t from 0, so t = 4 is written as
  // 5-Track. envelopes() is called midway, so the draws and ids of a track's automation come
  // before those of its mixer and devices.
  void track_header(std::uint32_t t) {
    o_.value("LomId", 0);
    o_.value("LomIdView", 0);
    o_.value("IsContentSelectedInDocument", "false");
    o_.value("PreferredContentViewMode", 0);
    o_.open("TrackDelay");
    o_.value("Value", 0);
    o_.value("IsValueSampleBased", "false");
    o_.close("TrackDelay");
    o_.open("Name");
    o_.value("EffectiveName", fmt::format("{}-Track", t + 1));
    o_.value("UserName", "");
    o_.value("Annotation", "");
    o_.value("MemorizedFirstClipName", "");
    o_.close("Name");
    o_.value("Color", static_cast<std::int64_t>(t % 70));
    envelopes();
    o_.value("TrackGroupId", -1);
    o_.value("TrackUnfolded", "true");
    o_.empty("DevicesListWrapper", " LomId=\"0\"");
    o_.empty("ClipSlotsListWrapper", " LomId=\"0\"");
    o_.value("ViewData", "{}");
    o_.open("TakeLanes");
    o_.open("TakeLanes");
    o_.close("TakeLanes");
    o_.value("AreTakeLanesFolded", "true");
    o_.close("TakeLanes");
    o_.value("LinkedTrackGroupId", -1);
    o_.value("SavedPlayingSlot", -1);
    o_.value("SavedPlayingOffset", 0);
    o_.value("Freeze", "false");
    o_.value("VelocityDetail", 0);
    o_.value("NeedArrangerRefreeze", "true");
    o_.value("PostProcessFreezeClips", 0);
  }

  void envelopes() {
    o_.open("AutomationEnvelopes");
    o_.open("Envelopes");
    const int n = static_cast<int>(rng_() % 4);
    for (int e = 0; e < n; ++e) {
      o_.open("AutomationEnvelope", fmt::format(" Id=\"{}\"", e));
      o_.open("EnvelopeTarget");
      o_.value("PointeeId", static_cast<std::int64_t>(next_id_ - 1 - e));
      o_.close("EnvelopeTarget");
      o_.open("Automation");
      o_.open("Events");
      // 20 to 219 events in total. The loop starts at 1 because the event written before it counts
      // as the first.
      const int points = 20 + static_cast<int>(rng_() % 200);
      // The first event of an envelope sits far before the song start, as Live writes it.
      o_.empty("FloatEvent", fmt::format(" Id=\"{}\" Time=\"-63072000\" Value=\"{}\"", next_id_++, Out::num(unit())));
      double time = 0;
      for (int p = 1; p < points; ++p) {
        o_.empty("FloatEvent", fmt::format(" Id=\"{}\" Time=\"{}\" Value=\"{}\"", next_id_++, Out::num(time),
                                           Out::num(unit())));
        // Steps run from 0.25 to 4, so times rise strictly after the second event, which lands on
        // 0.
        time += 0.25 * static_cast<double>(1 + rng_() % 16);
      }
      o_.close("Events");
      o_.open("AutomationTransformViewState");
      o_.value("IsTransformPending", "false");
      o_.open("TimeAndValueTransforms");
      o_.close("TimeAndValueTransforms");
      o_.close("AutomationTransformViewState");
      o_.close("Automation");
      o_.close("AutomationEnvelope");
    }
    o_.close("Envelopes");
    o_.close("AutomationEnvelopes");
  }

  void automation_lanes() {
    o_.open("AutomationLanes");
    o_.open("AutomationLanes");
    o_.open("AutomationLane", " Id=\"0\"");
    o_.value("SelectedDevice", 0);
    o_.value("SelectedEnvelope", 0);
    o_.value("IsContentSelectedInDocument", "false");
    o_.value("LaneHeight", 68);
    o_.close("AutomationLane");
    o_.close("AutomationLanes");
    o_.value("AreAdditionalAutomationLanesFolded", "false");
    o_.close("AutomationLanes");
    o_.open("ClipEnvelopeChooserViewState");
    o_.value("SelectedDevice", 0);
    o_.value("SelectedEnvelope", 0);
    o_.value("PreferModulationVisible", "false");
    o_.close("ClipEnvelopeChooserViewState");
  }

  // Fixed text for ordinary and return tracks alike, with no draws or ids. Changing it does not
  // shift the values drawn later, though its size affects how many tracks fit in a document.
  void routing() {
    for (const char* r : {"AudioInputRouting", "MidiInputRouting", "AudioOutputRouting", "MidiOutputRouting"}) {
      o_.open(r);
      o_.value("Target", "AudioIn/External/S0");
      o_.value("UpperDisplayString", "Ext. In");
      o_.value("LowerDisplayString", "1/2");
      o_.open("MpeSettings");
      o_.value("ZoneType", 0);
      o_.value("FirstNoteChannel", 1);
      o_.value("LastNoteChannel", 15);
      o_.close("MpeSettings");
      o_.close(r);
    }
  }

  // A continuous parameter as Live writes it.
  void param(std::string_view name, double lo, double hi) {
    // One block costs one draw, two ids and 14 tags.
    o_.open(name);
    o_.value("LomId", 0);
    // From lo up to but not including hi: with -1 and 1, a draw of 0.75 gives 0.5.
    o_.value("Manual", lo + (hi - lo) * unit());
    o_.open("MidiControllerRange");
    o_.value("Min", lo);
    o_.value("Max", hi);
    o_.close("MidiControllerRange");
    o_.open("AutomationTarget", id());
    o_.value("LockEnvelope", 0);
    o_.close("AutomationTarget");
    o_.open("ModulationTarget", id());
    o_.value("LockEnvelope", 0);
    o_.close("ModulationTarget");
    o_.close(name);
  }
  // The two-state counterpart of param: one draw for true or false, one id, and on/off thresholds
  // in place of a range. Without a modulation target it comes to 11 tags.
  void switch_param(std::string_view name) {
    o_.open(name);
    o_.value("LomId", 0);
    o_.value("Manual", rng_() % 2 ? "true" : "false");
    o_.open("AutomationTarget", id());
    o_.value("LockEnvelope", 0);
    o_.close("AutomationTarget");
    o_.open("MidiCCOnOffThresholds");
    o_.value("Min", 64);
    o_.value("Max", 127);
    o_.close("MidiCCOnOffThresholds");
    o_.close(name);
  }

  // Common opening of mixers, main sequencers, native devices and plug-ins, written right after
  // their element is opened. It takes one draw, for the On switch, and two ids, for that switch
  // and the Pointee.
  void device_header() {
    o_.value("LomId", 0);
    o_.value("LomIdView", 0);
    o_.value("IsExpanded", "true");
    switch_param("On");
    o_.value("ModulationSourceCount", 0);
    o_.empty("ParametersListWrapper", " LomId=\"0\"");
    o_.empty("Pointee", id());
    o_.value("LastSelectedTimeableIndex", 0);
    o_.value("LastSelectedClipEnvelopeIndex", 0);
    o_.open("LastPresetRef");
    o_.empty("Value");
    o_.close("LastPresetRef");
    o_.empty("LockedScripts");
    o_.value("IsFolded", "false");
    o_.value("ShouldShowPresetName", "false");
    o_.value("UserName", "");
    o_.value("Annotation", "");
    o_.open("SourceContext");
    o_.empty("Value");
    o_.close("SourceContext");
  }

  // Used by ordinary, return and main tracks; main adds the song-wide parameters at the end. The
  // two sends match the two return tracks that generate_set writes.
  void mixer(bool main) {
    o_.open("Mixer");
    device_header();
    o_.open("Sends");
    for (int s = 0; s < 2; ++s) {
      o_.open("TrackSendHolder", fmt::format(" Id=\"{}\"", s));
      param("Send", 0.0003162277571, 1.0);
      o_.value("Active", "true");
      o_.close("TrackSendHolder");
    }
    o_.close("Sends");
    switch_param("Speaker");
    o_.value("SoloSink", "false");
    o_.value("PanMode", 0);
    param("Pan", -1, 1);
    param("SplitStereoPanL", -1, 1);
    param("SplitStereoPanR", -1, 1);
    param("Volume", 0.0003162277571, 1.99526238);
    o_.value("ViewStateSesstionTrackWidth", 93);
    param("CrossFadeState", 0, 2);
    o_.empty("SendsListWrapper", " LomId=\"0\"");
    if (main) {
      // Written out by hand because param would draw a random Manual. The fixed 126 gives every
      // dense set the same known tempo.
      o_.open("Tempo");
      o_.value("LomId", 0);
      o_.value("Manual", 126);
      o_.open("MidiControllerRange");
      o_.value("Min", 60);
      o_.value("Max", 200);
      o_.close("MidiControllerRange");
      o_.open("AutomationTarget", id());
      o_.value("LockEnvelope", 0);
      o_.close("AutomationTarget");
      o_.close("Tempo");
      param("TimeSignature", 0, 494);
      param("GlobalGrooveAmount", 0, 131.25);
      param("CrossFade", -1, 1);
    }
    o_.close("Mixer");
  }

  void main_sequencer(bool audio) {
    o_.open("MainSequencer");
    device_header();
    o_.open("ClipSlotList");
    for (int s = 0; s < 8; ++s) {
      o_.open("ClipSlot", fmt::format(" Id=\"{}\"", s));
      o_.value("LomId", 0);
      o_.open("ClipSlot");
      o_.empty("Value");
      o_.close("ClipSlot");
      o_.value("HasStop", "true");
      o_.value("NeedRefreeze", "true");
      o_.close("ClipSlot");
    }
    o_.close("ClipSlotList");
    o_.value("MonitoringEnum", 1);
    // Audio clips sit under Sample, MIDI clips under ClipTimeable. The close further down repeats
    // this condition and must stay in step with it.
    o_.open(audio ? "Sample" : "ClipTimeable");
    o_.open("ArrangerAutomation");
    o_.open("Events");
    // Two to eleven clips, 4 to 32 long, followed by a gap of 0, 4 or 8. A clip of length 16 at 0
    // with a gap of 4 puts the next one at 20, so clips do not overlap.
    const int clips = 2 + static_cast<int>(rng_() % 10);
    double time = 0;
    for (int c = 0; c < clips; ++c) {
      const double len = 4.0 * static_cast<double>(1 + rng_() % 8);
      if (audio)
        audio_clip(c, time, len);
      else
        midi_clip(c, time, len);
      time += len + 4.0 * static_cast<double>(rng_() % 3);
    }
    o_.close("Events");
    o_.open("AutomationTransformViewState");
    o_.value("IsTransformPending", "false");
    o_.open("TimeAndValueTransforms");
    o_.close("TimeAndValueTransforms");
    o_.close("AutomationTransformViewState");
    o_.close("ArrangerAutomation");
    o_.close(audio ? "Sample" : "ClipTimeable");
    o_.value("VolumeModulationTarget", "");
    o_.close("MainSequencer");
  }

  // CurrentStart and CurrentEnd are positions in the arrangement, while the loop values count from
  // the clip's own start: a clip at 20 of length 16 ends at 36 and has a LoopEnd of 16. It takes
  // one draw, for the colour, and no ids.
  void clip_header(int c, double time, double len) {
    o_.value("LomId", 0);
    o_.value("LomIdView", 0);
    o_.value("CurrentStart", time);
    o_.value("CurrentEnd", time + len);
    o_.open("Loop");
    o_.value("LoopStart", 0);
    o_.value("LoopEnd", len);
    o_.value("StartRelative", 0);
    o_.value("LoopOn", "false");
    o_.value("OutMarker", len);
    o_.value("HiddenLoopStart", 0);
    o_.value("HiddenLoopEnd", len);
    o_.close("Loop");
    o_.value("Name", fmt::format("Clip {}", c));
    o_.value("Annotation", "");
    o_.value("Color", static_cast<std::int64_t>(rng_() % 70));
    o_.value("LaunchMode", 0);
    o_.value("LaunchQuantisation", 0);
    o_.open("TimeSignature");
    o_.open("TimeSignatures");
    o_.open("RemoteableTimeSignature", " Id=\"0\"");
    o_.value("Numerator", 4);
    o_.value("Denominator", 4);
    o_.value("Time", 0);
    o_.close("RemoteableTimeSignature");
    o_.close("TimeSignatures");
    o_.close("TimeSignature");
    o_.open("Envelopes");
    o_.open("Envelopes");
    o_.close("Envelopes");
    o_.close("Envelopes");
    o_.open("ScrollerTimePreserver");
    o_.value("LeftTime", 0);
    o_.value("RightTime", len);
    o_.close("ScrollerTimePreserver");
    o_.open("TimeSelection");
    o_.value("AnchorTime", 0);
    o_.value("OtherTime", 0);
    o_.close("TimeSelection");
    o_.value("Legato", "false");
    o_.value("Ram", "false");
    o_.open("GrooveSettings");
    o_.value("GrooveId", -1);
    o_.close("GrooveSettings");
    o_.value("Disabled", "false");
    o_.value("VelocityAmount", 0);
    o_.open("FollowAction");
    o_.value("FollowTime", 4);
    o_.value("IsLinked", "true");
    o_.value("LoopIterations", 1);
    o_.value("FollowActionA", 4);
    o_.value("FollowActionB", 0);
    o_.value("FollowChanceA", 100);
    o_.value("FollowChanceB", 0);
    o_.value("JumpIndexA", 1);
    o_.value("JumpIndexB", 1);
    o_.value("FollowActionEnabled", "false");
    o_.close("FollowAction");
    o_.open("Grid");
    o_.value("FixedNumerator", 1);
    o_.value("FixedDenominator", 16);
    o_.value("GridIntervalPixel", 20);
    o_.value("Ntoles", 2);
    o_.value("SnapToGrid", "true");
    o_.value("Fixed", "false");
    o_.close("Grid");
    o_.value("FreezeStart", 0);
    o_.value("FreezeEnd", 0);
    o_.value("IsWarped", "true");
    o_.value("TakeId", 1);
  }

  // Notes are grouped by pitch: one to six key tracks of 2 to 15 notes. Positions are multiples of
  // 0.25 from 0 to 15.75, durations 0.25 to 1.
  void midi_clip(int c, double time, double len) {
    o_.open("MidiClip", fmt::format(" Id=\"{}\" Time=\"{}\"", c, Out::num(time)));
    clip_header(c, time, len);
    o_.open("Notes");
    o_.open("KeyTracks");
    const int keys = 1 + static_cast<int>(rng_() % 6);
    for (int k = 0; k < keys; ++k) {
      o_.open("KeyTrack", fmt::format(" Id=\"{}\"", k));
      o_.open("Notes");
      const int notes = 2 + static_cast<int>(rng_() % 14);
      for (int n = 0; n < notes; ++n)
        o_.empty("MidiNoteEvent",
                 fmt::format(" Time=\"{}\" Duration=\"{}\" Velocity=\"{}\" VelocityDeviation=\"0\" "
                             "OffVelocity=\"64\" Probability=\"1\" IsEnabled=\"true\" NoteId=\"{}\"",
                             Out::num(0.25 * static_cast<double>(rng_() % 64)), Out::num(0.25 * (1 + rng_() % 4)),
                             40 + rng_() % 87, n + 1));
      o_.close("Notes");
      // The pitch, 36 to 83, follows the notes it belongs to, so a streaming reader learns it when
      // they have already gone by.
      o_.value("MidiKey", static_cast<std::int64_t>(36 + rng_() % 48));
      o_.close("KeyTrack");
    }
    o_.close("KeyTracks");
    o_.open("PerNoteEventStore");
    o_.open("EventLists");
    o_.close("EventLists");
    o_.close("PerNoteEventStore");
    o_.empty("NoteProbabilityGroups");
    o_.open("ProbabilityGroupIdGenerator");
    o_.value("NextId", 1);
    o_.close("ProbabilityGroupIdGenerator");
    o_.open("NoteIdGenerator");
    // Stays above the NoteIds written here, which restart at 1 in each key track and reach 15 at
    // most.
    o_.value("NextId", 64);
    o_.close("NoteIdGenerator");
    o_.close("Notes");
    o_.value("BankSelectCoarse", -1);
    o_.value("BankSelectFine", -1);
    o_.value("ProgramChange", -1);
    o_.value("NoteEditorFoldInZoom", -1);
    o_.value("NoteEditorFoldInScroll", 0);
    o_.value("NoteEditorFoldOutZoom", 906);
    o_.value("NoteEditorFoldOutScroll", -539);
    o_.value("NoteEditorFoldScaleZoom", -1);
    o_.value("NoteEditorFoldScaleScroll", 0);
    o_.close("MidiClip");
  }

  void audio_clip(int c, double time, double len) {
    o_.open("AudioClip", fmt::format(" Id=\"{}\" Time=\"{}\"", c, Out::num(time)));
    clip_header(c, time, len);
    o_.open("SampleRef");
    o_.open("FileRef");
    o_.value("RelativePathType", 3);
    // next_id_ is read but not advanced, so both paths name the same take. Audio clips use up no
    // ids, so the clips of one track share that number too.
    o_.value("RelativePath", fmt::format("Samples/Recorded/Take {}.wav", next_id_));
    o_.value("Path", fmt::format("/home/producer/Music/Project/Samples/Recorded/Take {}.wav", next_id_));
    o_.value("Type", 1);
    o_.value("LivePackName", "");
    o_.value("LivePackId", "");
    o_.value("OriginalFileSize", static_cast<std::int64_t>(rng_() % 90000000));
    o_.value("OriginalCrc", static_cast<std::int64_t>(rng_() % 65536));
    o_.close("FileRef");
    o_.value("LastModDate", 1700000000 + static_cast<std::int64_t>(rng_() % 9999999));
    o_.open("SourceContext");
    o_.close("SourceContext");
    o_.value("SampleUsageHint", 0);
    o_.value("DefaultDuration", 1411200);
    o_.value("DefaultSampleRate", 44100);
    o_.close("SampleRef");
    o_.open("Onsets");
    o_.open("UserOnsets");
    o_.close("UserOnsets");
    o_.value("HasUserOnsets", "false");
    o_.close("Onsets");
    o_.value("WarpMode", 0);
    o_.value("GranularityTones", 30);
    o_.value("GranularityTexture", 65);
    o_.value("FluctuationTexture", 25);
    o_.value("TransientResolution", 6);
    o_.value("TransientLoopMode", 2);
    o_.value("TransientEnvelope", 100);
    o_.value("ComplexProFormants", 100);
    o_.value("ComplexProEnvelope", 128);
    o_.value("Sync", "true");
    o_.value("HiQ", "true");
    o_.value("Fade", "true");
    o_.open("Fades");
    for (const char* f : {"FadeInLength", "FadeOutLength", "ClipFadesAreInitialized", "CrossfadeInState",
                          "FadeInCurveSkew", "FadeInCurveSlope", "FadeOutCurveSkew", "FadeOutCurveSlope",
                          "IsDefaultFadeIn", "IsDefaultFadeOut"})
      o_.value(f, 0);
    o_.close("Fades");
    o_.value("PitchCoarse", 0);
    o_.value("PitchFine", 0);
    o_.value("SampleVolume", 1);
    o_.open("WarpMarkers");
    // Two to nine markers, two beats apart. 0.476190476 is 60 / 126, the seconds a beat lasts at
    // the tempo set in mixer(), so marker 3 pairs 2.857143 seconds with beat 6. A new tempo there
    // needs a new factor here.
    const int markers = 2 + static_cast<int>(rng_() % 8);
    for (int m = 0; m < markers; ++m)
      o_.empty("WarpMarker", fmt::format(" Id=\"{}\" SecTime=\"{}\" BeatTime=\"{}\"", m,
                                         Out::num(0.476190476 * m * 2), Out::num(m * 2.0)));
    o_.close("WarpMarkers");
    o_.empty("SavedWarpMarkersForStretched");
    o_.value("MarkersGenerated", "false");
    o_.value("IsSongTempoLeader", "false");
    o_.close("AudioClip");
  }

  // d is the device's place in the chain and becomes its Id. The chosen name is also the tag name,
  // and the 6 must equal the length of kDevices.
  void native_device(int d) {
    static constexpr const char* kDevices[] = {"Eq8", "Compressor2", "AutoFilter", "Reverb", "Delay", "Saturator"};
    const char* name = kDevices[rng_() % 6];
    o_.open(name, fmt::format(" Id=\"{}\"", d));
    device_header();
    // 8 to 31 parameters, of which 0, 5, 10 and so on are switches. Parameter 7 ranges from 0 to
    // 70; number 0, whose range would be empty, is a switch.
    const int params = 8 + static_cast<int>(rng_() % 24);
    for (int p = 0; p < params; ++p) {
      if (p % 5 == 0)
        switch_param(fmt::format("Switch{}", p));
      else
        param(fmt::format("Parameter{}", p), 0, p * 10.0);
    }
    o_.close(name);
  }

  void plugin_device(std::uint32_t t) {
    o_.open("PluginDevice", fmt::format(" Id=\"{}\"", 90 + t % 7));
    device_header();
    o_.open("PluginDesc");
    o_.open("Vst3PluginInfo", " Id=\"0\"");
    o_.value("WinPosX", 85);
    o_.value("WinPosY", 120);
    o_.value("NumAudioInputs", 1);
    o_.value("NumAudioOutputs", 1);
    o_.value("IsPlaceholderDevice", "false");
    o_.value("Name", fmt::format("Plugin {}", rng_() % 40));
    o_.open("Preset");
    o_.open("Vst3Preset", " Id=\"0\"");
    o_.value("Name", "");
    o_.open("ProcessorState");
    // Two to seven lines of 80 hex digits, or 40 bytes a line. The one string is overwritten in
    // full for each line.
    const int lines = 2 + static_cast<int>(rng_() % 6);
    std::string hex(80, '0');
    for (int l = 0; l < lines; ++l) {
      for (auto& ch : hex) ch = "0123456789ABCDEF"[rng_() & 15];
      o_.text(hex);
    }
    o_.close("ProcessorState");
    o_.open("ControllerState");
    o_.close("ControllerState");
    o_.close("Vst3Preset");
    o_.close("Preset");
    o_.close("Vst3PluginInfo");
    o_.close("PluginDesc");
    o_.open("ParameterList");
    // Each parameter wraps a whole param block of 14 tags in 6 of its own, so the largest list, 31
    // parameters, adds 620 tags.
    const int params = 8 + static_cast<int>(rng_() % 24);
    for (int p = 0; p < params; ++p) {
      o_.open("PluginFloatParameter", fmt::format(" Id=\"{}\"", p));
      o_.value("LomId", 0);
      o_.value("ParameterName", fmt::format("Param {}", p));
      o_.value("ParameterId", p);
      o_.value("VisualIndex", p);
      param("ParameterValue", 0, 1);
      o_.close("PluginFloatParameter");
    }
    o_.close("ParameterList");
    o_.close("PluginDevice");
  }

  Out& o_;
  std::mt19937 rng_;
  std::int64_t next_id_ = 1000;
};

// The older, sparser benchmark track.
inline void sparse_track(std::string& o, std::uint32_t t, std::mt19937& rng) {
  // The indentation is typed into the strings: three leading tabs fit the depth generate_set has
  // reached inside Tracks. rng comes by reference, since a copy would repeat the same values in
  // every track.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> note(36, 96);
  // Audio is tested first, so tracks 0 and 77, which 11 also divides, are audio; track 11 is a
  // group.
  const char* kind = t % 7 == 0 ? "AudioTrack" : t % 11 == 0 ? "GroupTrack" : "MidiTrack";
  o += fmt::format("\t\t\t<{} Id=\"{}\">\n\t\t\t\t<LomId Value=\"0\" />\n", kind, t);
  o += fmt::format(
      "\t\t\t\t<Name>\n\t\t\t\t\t<EffectiveName Value=\"Track {}\" />\n\t\t\t\t\t<UserName Value=\"\" />\n"
      "\t\t\t\t</Name>\n\t\t\t\t<Color Value=\"{}\" />\n",
      t, t % 70);
  o += "\t\t\t\t<DeviceChain>\n\t\t\t\t\t<Mixer>\n";
  for (const char* p : {"Volume", "Pan", "Speaker", "CrossFadeState"}) {
    o += fmt::format(
        "\t\t\t\t\t\t<{0}>\n\t\t\t\t\t\t\t<LomId Value=\"0\" />\n\t\t\t\t\t\t\t<Manual Value=\"{1:.6f}\" />\n"
        "\t\t\t\t\t\t\t<AutomationTarget Id=\"{2}\">\n\t\t\t\t\t\t\t\t<LockEnvelope Value=\"0\" />\n"
        "\t\t\t\t\t\t\t</AutomationTarget>\n\t\t\t\t\t\t</{0}>\n",
        p, unit(rng), t * 100 + 7);
  }
  o += "\t\t\t\t\t</Mixer>\n\t\t\t\t\t<MainSequencer>\n\t\t\t\t\t\t<ClipTimeable>\n"
       "\t\t\t\t\t\t\t<ArrangerAutomation>\n\t\t\t\t\t\t\t\t<Events>\n";
  // Twelve clips of 32 back to back cover 0 to 384. With four key tracks of 16 notes in each, a
  // track holds 768 notes.
  for (int c = 0; c < 12; ++c) {
    double start = c * 32.0;
    o += fmt::format(
        "\t\t\t\t\t\t\t\t\t<MidiClip Id=\"{}\" Time=\"{}\">\n\t\t\t\t\t\t\t\t\t\t<LomId Value=\"0\" />\n"
        "\t\t\t\t\t\t\t\t\t\t<CurrentStart Value=\"{}\" />\n\t\t\t\t\t\t\t\t\t\t<CurrentEnd Value=\"{}\" />\n"
        "\t\t\t\t\t\t\t\t\t\t<Name Value=\"Clip {}\" />\n\t\t\t\t\t\t\t\t\t\t<Notes>\n"
        "\t\t\t\t\t\t\t\t\t\t\t<KeyTracks>\n",
        c, start, start, start + 32.0, c);
    for (int k = 0; k < 4; ++k) {
      o += fmt::format("\t\t\t\t\t\t\t\t\t\t\t\t<KeyTrack Id=\"{}\">\n\t\t\t\t\t\t\t\t\t\t\t\t\t<Notes>\n", k);
      // Notes start 2 apart with a shift below 0.1, so they stay in order and the last starts by
      // 30.1, inside the clip's 32. Velocity runs from 60 to 119: a draw of 96 gives 60 + 36 = 96.
      for (int n = 0; n < 16; ++n)
        o += fmt::format(
            "\t\t\t\t\t\t\t\t\t\t\t\t\t\t<MidiNoteEvent Time=\"{:.4f}\" Duration=\"0.25\" Velocity=\"{}\" "
            "OffVelocity=\"64\" NoteId=\"{}\" />\n",
            n * 2.0 + unit(rng) * 0.1, 60 + note(rng) % 60, n + 1);
      o += fmt::format(
          "\t\t\t\t\t\t\t\t\t\t\t\t\t</Notes>\n\t\t\t\t\t\t\t\t\t\t\t\t\t<MidiKey Value=\"{}\" />\n"
          "\t\t\t\t\t\t\t\t\t\t\t\t</KeyTrack>\n",
          note(rng));
    }
    o += "\t\t\t\t\t\t\t\t\t\t\t</KeyTracks>\n\t\t\t\t\t\t\t\t\t\t</Notes>\n\t\t\t\t\t\t\t\t\t</MidiClip>\n";
  }
  o += "\t\t\t\t\t\t\t\t</Events>\n\t\t\t\t\t\t\t</ArrangerAutomation>\n\t\t\t\t\t\t</ClipTimeable>\n"
       "\t\t\t\t\t</MainSequencer>\n\t\t\t\t\t<DeviceChain>\n\t\t\t\t\t\t<Devices>\n";
  for (int d = 0; d < 3; ++d) {
    o += fmt::format(
        "\t\t\t\t\t\t\t<PluginDevice Id=\"{}\">\n\t\t\t\t\t\t\t\t<PluginDesc>\n"
        "\t\t\t\t\t\t\t\t\t<Vst3PluginInfo Id=\"0\">\n\t\t\t\t\t\t\t\t\t\t<Name Value=\"Plugin {}\" />\n"
        "\t\t\t\t\t\t\t\t\t\t<Preset>\n\t\t\t\t\t\t\t\t\t\t\t<Vst3Preset Id=\"0\">\n"
        "\t\t\t\t\t\t\t\t\t\t\t\t<Name Value=\"\" />\n\t\t\t\t\t\t\t\t\t\t\t\t<Buffer>\n",
        d, (t * 3 + d) % 40);
    // 24 lines of 40 random bytes make 1,920 hex digits for each plug-in. The 02 in the format
    // pads small bytes to two digits, so the lines keep one length.
    for (int line = 0; line < 24; ++line) {
      o += "\t\t\t\t\t\t\t\t\t\t\t\t\t";
      for (int b = 0; b < 40; ++b) o += fmt::format("{:02X}", static_cast<unsigned>(rng() & 0xFF));
      o += '\n';
    }
    o += "\t\t\t\t\t\t\t\t\t\t\t\t</Buffer>\n\t\t\t\t\t\t\t\t\t\t\t</Vst3Preset>\n\t\t\t\t\t\t\t\t\t\t</"
         "Preset>\n\t\t\t\t\t\t\t\t\t</Vst3PluginInfo>\n\t\t\t\t\t\t\t\t</PluginDesc>\n"
         "\t\t\t\t\t\t\t\t<ParameterList>\n";
    // Target ids are 10000 + t * 200 + p. With p below 40, the step of 200 keeps these ids clear
    // of the next track's.
    for (int p = 0; p < 40; ++p)
      o += fmt::format(
          "\t\t\t\t\t\t\t\t\t<PluginFloatParameter Id=\"{0}\">\n"
          "\t\t\t\t\t\t\t\t\t\t<ParameterName Value=\"Param {0}\" />\n"
          "\t\t\t\t\t\t\t\t\t\t<ParameterId Value=\"{0}\" />\n\t\t\t\t\t\t\t\t\t\t<ParameterValue>\n"
          "\t\t\t\t\t\t\t\t\t\t\t<LomId Value=\"0\" />\n\t\t\t\t\t\t\t\t\t\t\t<Manual Value=\"{1:.6f}\" />\n"
          "\t\t\t\t\t\t\t\t\t\t\t<AutomationTarget Id=\"{2}\">\n"
          "\t\t\t\t\t\t\t\t\t\t\t\t<LockEnvelope Value=\"0\" />\n"
          "\t\t\t\t\t\t\t\t\t\t\t</AutomationTarget>\n\t\t\t\t\t\t\t\t\t\t</ParameterValue>\n"
          "\t\t\t\t\t\t\t\t\t</PluginFloatParameter>\n",
          p, unit(rng), 10000 + t * 200 + p);
    o += "\t\t\t\t\t\t\t\t</ParameterList>\n\t\t\t\t\t\t\t</PluginDevice>\n";
  }
  o += "\t\t\t\t\t\t</Devices>\n\t\t\t\t\t</DeviceChain>\n\t\t\t\t</DeviceChain>\n"
       "\t\t\t\t<AutomationEnvelopes>\n\t\t\t\t\t<Envelopes>\n";
  // PointeeId follows the same formula as the plug-in parameters' targets: in track 3, envelope 2
  // points to 10602, the target of parameter 2.
  for (int e = 0; e < 6; ++e) {
    o += fmt::format(
        "\t\t\t\t\t\t<AutomationEnvelope Id=\"{}\">\n\t\t\t\t\t\t\t<EnvelopeTarget>\n"
        "\t\t\t\t\t\t\t\t<PointeeId Value=\"{}\" />\n\t\t\t\t\t\t\t</EnvelopeTarget>\n"
        "\t\t\t\t\t\t\t<Automation>\n\t\t\t\t\t\t\t\t<Events>\n",
        e, 10000 + t * 200 + e);
    // 120 events 3.2 apart put the last at 380.8, just inside the 384 that the clips cover.
    for (int p = 0; p < 120; ++p)
      o += fmt::format("\t\t\t\t\t\t\t\t\t<FloatEvent Id=\"{}\" Time=\"{:.4f}\" Value=\"{:.6f}\" />\n", p, p * 3.2,
                       unit(rng));
    o += "\t\t\t\t\t\t\t\t</Events>\n\t\t\t\t\t\t\t</Automation>\n\t\t\t\t\t\t</AutomationEnvelope>\n";
  }
  o += fmt::format("\t\t\t\t\t</Envelopes>\n\t\t\t\t</AutomationEnvelopes>\n\t\t\t</{}>\n", kind);
}

// Counting opening angle brackets counts tags, because the names, values and blobs of a sparse
// track do not contain that character. The result agrees with Out's own count of one for each tag
// line.
inline std::uint64_t count_tags(std::string_view s) {
  std::uint64_t n = 0;
  for (char c : s) n += c == '<';
  return n;
}

}  // namespace detail

// Writes a set of `shape` with at least `xml_bytes` of XML to `path` (gzip level 6, as Live's
// files are). The same seed gives the same document.
inline GeneratedSet generate_set(const std::filesystem::path& path, Shape shape, std::uint64_t xml_bytes,
                                 unsigned seed = 42) {
  GeneratedSet set;
  set.path = path;
  detail::Out o(path, 6);
  // Passed raw because the declaration is not an element: it takes no closing tag and must not
  // raise the depth or the count.
  o.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  o.open("Ableton", " MajorVersion=\"5\" MinorVersion=\"12.0_12049\" SchemaChangeCount=\"7\" "
                    "Creator=\"Ableton Live 12.1.5\" Revision=\"5ab0a0e2f0e9b0b2c6e8c4e5d2b1a7f3e9c1d0b4\"");
  o.open("LiveSet");
  o.value("NextPointeeId", 99999);
  o.value("OverwriteProtectionNumber", 2817);
  o.value("LomId", 0);
  o.value("LomIdView", 0);
  o.open("Tracks");
  // Tags that reach the writer through raw, which does not count them; stays 0 for the dense
  // shape.
  std::uint64_t sparse_tags = 0;
  if (shape == Shape::Dense) {
    detail::Dense dense(o, seed);
    // The size is tested before each track, so the XML runs past xml_bytes by the rest of the last
    // track and the tail. With xml_bytes at 0 there are no ordinary tracks, but the returns, main
    // track and locators are still written.
    while (o.written() < xml_bytes) {
      dense.track(set.tracks++);
      o.maybe_flush();
    }
    // The returns go last inside Tracks and take the next two numbers, without being added to
    // set.tracks. The main track stands outside, so Tracks is closed first.
    dense.return_track(set.tracks);
    dense.return_track(set.tracks + 1);
    o.close("Tracks");
    dense.main_track();
  } else {
    std::mt19937 rng(seed);
    std::string chunk;
    while (o.written() < xml_bytes) {
      chunk.clear();
      detail::sparse_track(chunk, set.tracks++, rng);
      sparse_tags += detail::count_tags(chunk);
      o.raw(chunk);
      o.maybe_flush();
    }
    o.close("Tracks");
    o.raw("\t\t<MainTrack>\n\t\t\t<DeviceChain>\n\t\t\t\t<Mixer>\n\t\t\t\t\t<Tempo>\n\t\t\t\t\t\t<LomId Value=\"0\" />\n"
          "\t\t\t\t\t\t<Manual Value=\"126\" />\n\t\t\t\t\t</Tempo>\n\t\t\t\t</Mixer>\n\t\t\t</DeviceChain>\n"
          "\t\t</MainTrack>\n");
    // The ten tags of the raw main track above: four opening, two self-closing and four closing.
    // This number must change with that text.
    sparse_tags += 10;
  }
  o.open("Locators");
  o.open("Locators");
  for (int l = 0; l < 20; ++l) {
    o.open("Locator", fmt::format(" Id=\"{}\"", l));
    o.value("LomId", 0);
    // Locators are written latest first: number 0 at 320, number 19 at 16. A reader that needs
    // them in time order has to sort them.
    o.value("Time", static_cast<std::int64_t>((20 - l) * 16));
    o.value("Name", fmt::format("Marker {}", l));
    o.value("Annotation", "");
    o.value("IsSongStart", "false");
    o.close("Locator");
  }
  o.close("Locators");
  o.close("Locators");
  o.open("ScaleInformation");
  o.value("Root", 9);
  o.value("Name", 1);
  o.close("ScaleInformation");
  o.value("InKey", "true");
  o.close("LiveSet");
  o.close("Ableton");
  set.xml_bytes = o.written();
  set.tags = o.tags() + sparse_tags;
  // Must come before file_size: until the stream is closed, compressed data may still sit in
  // memory and the gzip trailer is missing.
  o.finish();
  set.file_bytes = std::filesystem::file_size(path);
  return set;
}

}  // namespace bench
