/*
 * Tests the reader that turns a Live set, gzipped XML, into a summary, and the JSON form in which
 * a summary is stored. Most tests write a small set into a temporary folder, parse it and compare
 * one part of the summary, such as tempo, length, locators, plug-ins or key. Others look at the
 * reader itself: attributes, skipped markup, tags that cross its buffers, cut or broken files, and
 * the bounds on size and nesting. The last tests call the number readers and the JSON functions
 * directly, without a file.
 */
#include "library/als.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <cmath>
#include <future>
#include <limits>

#include "als_fixture.h"
#include "test_util.h"

using namespace keldrin;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A set as Live 8 wrote it: the master tempo has only its automation, no "Manual" value.
const char* kLive8 = R"(<?xml version="1.0" encoding="UTF-8"?>
<Ableton MajorVersion="4" MinorVersion="8.4_307" Creator="Ableton Live 8.4.2">
	<LiveSet>
		<Tracks>
			<AudioTrack Id="0">
				<Name><EffectiveName Value="Drums"/></Name>
				<DeviceChain>
					<MainSequencer>
						<Sample>
							<ArrangerAutomation>
								<Events>
									<AudioClip Time="0"><CurrentStart Value="0"/><CurrentEnd Value="32"/></AudioClip>
									<AudioClip Time="32"><CurrentStart Value="32"/><CurrentEnd Value="63.75"/></AudioClip>
								</Events>
							</ArrangerAutomation>
						</Sample>
					</MainSequencer>
					<DeviceChain>
						<Devices>
							<PluginDevice Id="1">
								<PluginDesc>
									<VstPluginInfo Id="0"><Path Value="/Library/Audio/Plug-Ins/VST/Glasswing.vst"/><PlugName Value="Glasswing"/></VstPluginInfo>
								</PluginDesc>
							</PluginDevice>
						</Devices>
					</DeviceChain>
				</DeviceChain>
			</AudioTrack>
			<MidiTrack Id="1"/>
			<ReturnTrack Id="2"/>
		</Tracks>
		<MasterTrack>
			<DeviceChain>
				<Mixer>
					<Tempo>
						<LomId Value="0"/>
						<ArrangerAutomation><Events><FloatEvent Time="-63072000" Value="126"/></Events></ArrangerAutomation>
					</Tempo>
				</Mixer>
			</DeviceChain>
		</MasterTrack>
	</LiveSet>
</Ableton>
)";

// Live 9 to 11: "MasterTrack", plug-ins of the VST3 kind with a preset whose own names must not count,
// session clips whose ends are not part of the arrangement.
const char* kLive11 = R"(<?xml version="1.0" encoding="UTF-8"?>
<Ableton MajorVersion="5" MinorVersion="11.0_433" SchemaChangeCount="3" Creator="Ableton Live 11.3.13" Revision="">
	<LiveSet>
		<Tracks>
			<GroupTrack Id="3"><Name><EffectiveName Value="Bus"/></Name></GroupTrack>
			<MidiTrack Id="4">
				<DeviceChain>
					<MainSequencer>
						<ClipSlotList>
							<ClipSlot Id="0"><ClipSlot><Value><MidiClip Time="0"><CurrentEnd Value="512"/></MidiClip></Value></ClipSlot></ClipSlot>
						</ClipSlotList>
						<ClipTimeable>
							<ArrangerAutomation>
								<Events><MidiClip Time="16"><CurrentStart Value="16"/><CurrentEnd Value="96.5"/></MidiClip></Events>
							</ArrangerAutomation>
						</ClipTimeable>
					</MainSequencer>
					<DeviceChain>
						<Devices>
							<PluginDevice Id="5">
								<PluginDesc>
									<Vst3PluginInfo Id="0">
										<Preset>
											<Vst3Preset Id="0"><Name Value=""/><Name Value="Init"/></Vst3Preset>
										</Preset>
										<Name Value="Ember EQ"/>
										<Uid><Fields.0 Value="1"/></Uid>
									</Vst3PluginInfo>
								</PluginDesc>
							</PluginDevice>
						</Devices>
					</DeviceChain>
				</DeviceChain>
			</MidiTrack>
			<AudioTrack Id="6"/>
			<AudioTrack Id="7"/>
			<ReturnTrack Id="8"/>
		</Tracks>
		<MasterTrack>
			<DeviceChain>
				<Mixer>
					<Tempo>
						<LomId Value="0"/>
						<Manual Value="124.5"/>
						<AutomationTarget Id="8"><LockEnvelope Value="0"/></AutomationTarget>
					</Tempo>
				</Mixer>
			</DeviceChain>
		</MasterTrack>
		<Locators>
			<Locators>
				<Locator Id="0"><LomId Value="0"/><Time Value="64"/><Name Value="Drop"/><Annotation Value=""/></Locator>
				<Locator Id="1"><LomId Value="0"/><Time Value="16"/><Name Value="Verse"/></Locator>
			</Locators>
		</Locators>
	</LiveSet>
</Ableton>
)";

// Live 12: "MainTrack", an Audio Unit and a VST2 plug-in, the set's scale and a clip's own scale.
const char* kLive12 = R"(<?xml version="1.0" encoding="UTF-8"?>
<Ableton MajorVersion="5" MinorVersion="12.0_12049" SchemaChangeCount="7" Creator="Ableton Live 12.1.5" Revision="">
	<LiveSet>
		<NextPointeeId Value="22155"/>
		<Tracks>
			<AudioTrack Id="11">
				<DeviceChain>
					<MainSequencer>
						<Sample>
							<ArrangerAutomation>
								<Events>
									<AudioClip Id="0" Time="0"><CurrentEnd Value="0"/></AudioClip>
									<AudioClip Id="1" Time="8">
										<CurrentEnd Value="48"/>
										<ScaleInformation><Root Value="5"/><Name Value="3"/></ScaleInformation>
									</AudioClip>
								</Events>
							</ArrangerAutomation>
						</Sample>
					</MainSequencer>
					<DeviceChain>
						<Devices>
							<PluginDevice Id="2">
								<PluginDesc><AuPluginInfo Id="0"><Name Value="Velvet Comp"/><Manufacturer Value="Nimbus"/></AuPluginInfo></PluginDesc>
							</PluginDevice>
							<PluginDevice Id="3">
								<PluginDesc><VstPluginInfo Id="0"><PlugName Value="Glasswing"/></VstPluginInfo></PluginDesc>
							</PluginDevice>
						</Devices>
					</DeviceChain>
				</DeviceChain>
			</AudioTrack>
			<MidiTrack Id="12"/>
		</Tracks>
		<MainTrack>
			<DeviceChain>
				<Mixer>
					<Tempo><LomId Value="0"/><Manual Value="120"/></Tempo>
				</Mixer>
			</DeviceChain>
		</MainTrack>
		<Locators><Locators/></Locators>
		<ScaleInformation><Root Value="2"/><Name Value="1"/></ScaleInformation>
		<InKey Value="true"/>
	</LiveSet>
</Ableton>
)";

// Gives each test its own folder and helpers that go from XML text to a summary or an error text.
class Als : public ::testing::Test {
 protected:
  std::filesystem::path set(std::string_view xml) {
    // The counter gives each set a new file name, so several sets in one test do not overwrite
    // each other.
    return write_set(dir_ / fmt::format("s{}.als", n_++), xml);
  }
  als::AlsInfo parsed(std::string_view xml) {
    auto info = als::parse(set(xml));
    // A failure is recorded with the XML that caused it, and the test goes on with an empty
    // summary.
    EXPECT_TRUE(info) << info.error() << "\n" << xml;
    return info.value_or(als::AlsInfo{});
  }
  // A set whose LiveSet element holds `body`.
  als::AlsInfo live_set(std::string_view body) {
    return parsed(
        fmt::format(R"(<Ableton Creator="Ableton Live 12.1"><LiveSet>{}</LiveSet></Ableton>)", body));
  }
  std::string error_of(const std::filesystem::path& path) {
    auto info = als::parse(path);
    EXPECT_FALSE(info) << path;
    // An unexpected success gives an empty text, so the caller's comparison with an error fails as
    // well.
    return info ? std::string() : info.error();
  }

  TempDir dir_;
  int n_ = 0;
};

}  // namespace

// Whole summaries, compared as JSON. Live 8 has clips that end at 32 and 63.75, so the length is
// 63.75, and its tempo of 126 comes from the automation event. In Live 11 the session clip's end
// at 512 does not count, which leaves 96.5, and the locators at 64 and 16 change places. In Live
// 12 root 2 with scale 1 gives D Minor, while the clip's root 5 is ignored. In the last row
// Ableton is not the root element, so its Creator is not taken.
TEST_F(Als, SetsOfSeveralLiveVersions) {
  struct Case {
    const char* label;
    const char* xml;
    const char* json;
  } cases[] = {
      {"Live 8", kLive8,
       R"({"live_version":"Ableton Live 8.4.2","bpm":126.0,"audio_tracks":1,"midi_tracks":1,"return_tracks":1,)"
       R"("group_tracks":0,"length_beats":63.75,"locators":[],"plugins":["Glasswing"],"key":null})"},
      {"Live 11", kLive11,
       R"({"live_version":"Ableton Live 11.3.13","bpm":124.5,"audio_tracks":2,"midi_tracks":1,"return_tracks":1,)"
       R"("group_tracks":1,"length_beats":96.5,"locators":[{"time":16.0,"name":"Verse"},{"time":64.0,"name":"Drop"}],)"
       R"("plugins":["Ember EQ"],"key":null})"},
      {"Live 12", kLive12,
       R"({"live_version":"Ableton Live 12.1.5","bpm":120.0,"audio_tracks":1,"midi_tracks":1,"return_tracks":0,)"
       R"("group_tracks":0,"length_beats":48.0,"locators":[],"plugins":["Glasswing","Velvet Comp"],"key":"D Minor"})"},
      {"bare root", R"(<Ableton Creator="Ableton Live 12.1.5"/>)",
       R"({"live_version":"Ableton Live 12.1.5","bpm":null,"audio_tracks":0,"midi_tracks":0,"return_tracks":0,)"
       R"("group_tracks":0,"length_beats":null,"locators":[],"plugins":[],"key":null})"},
      {"other root", R"(<Set Creator="x"><Ableton Creator="y"/></Set>)",
       R"({"live_version":null,"bpm":null,"audio_tracks":0,"midi_tracks":0,"return_tracks":0,)"
       R"("group_tracks":0,"length_beats":null,"locators":[],"plugins":[],"key":null})"},
  };
  for (const auto& c : cases) {
    auto info = als::parse(set(c.xml));
    ASSERT_TRUE(info) << c.label << ": " << info.error();
    EXPECT_EQ(als::to_json(*info), c.json) << c.label;
  }
}

// What counts is the direct parent. The MidiTrack counts because it sits in a Tracks element, even
// one nested inside a track, but the AudioTrack next to that element has a track as its parent.
// Names are compared exactly, so "tracks" opens no track list and "ns:AudioTrack" is no track, and
// the one after the list is outside. This leaves one audio track.
TEST_F(Als, TracksCountOnlyDirectlyInsideTracks) {
  auto info = live_set(R"(
    <Tracks><AudioTrack><Tracks><MidiTrack/></Tracks><AudioTrack/></AudioTrack><tracks><AudioTrack/></tracks>
      <ns:AudioTrack xmlns:ns="urn:x"/><GroupTrack></GroupTrack><ReturnTrack/><ReturnTrack/></Tracks>
    <AudioTrack/>)");
  EXPECT_EQ(info.audio_tracks, 1u);
  EXPECT_EQ(info.midi_tracks, 1u);
  EXPECT_EQ(info.group_tracks, 1u);
  EXPECT_EQ(info.return_tracks, 2u);
}

// A Manual wins over an automation event even when it comes later: 93.5 is replaced by 120. Both
// must stand in their exact place, so a Manual inside a Mixer is passed over, and so is an event
// without its Events parent. Once the first Manual or the first event has been found, its value is
// final, readable or not.
TEST_F(Als, TempoIsTheFirstManualDirectlyInsideATempoElseItsFirstAutomationEvent) {
  struct Case {
    const char* body;
    std::optional<double> bpm;
  } cases[] = {
      {R"(<Tempo><Manual Value="120"/></Tempo>)", 120.0},
      {R"(<Tempo><LomId Value="0"/></Tempo><Tempo><Manual Value="98.25"/></Tempo>)", 98.25},
      {R"(<Tempo><Manual Value="128"/></Tempo><Tempo><Manual Value="90"/></Tempo>)", 128.0},
      // Taken even when unreadable: a later good value does not replace it.
      {R"(<Tempo><Manual Value="fast"/></Tempo><Tempo><Manual Value="90"/></Tempo>)", std::nullopt},
      {R"(<Tempo><Manual/></Tempo><Tempo><Manual Value="90"/></Tempo>)", std::nullopt},
      {R"(<Tempo><Mixer><Manual Value="77"/></Mixer></Tempo><Tempo><Manual Value="90"/></Tempo>)", 90.0},
      {R"(<Tempo/><Manual Value="77"/>)", std::nullopt},
      {R"(<Tempo></Tempo><Manual Value="77"/>)", std::nullopt},
      {R"(<tempo><Manual Value="77"/></tempo>)", std::nullopt},
      {R"(<Tempo><Manual Value=" 120"/></Tempo>)", std::nullopt},
      {R"(<Tempo><Manual Value="1.2e2"/></Tempo>)", 120.0},
      // Without any Manual (Live 8), the first event of the tempo's own automation.
      {R"(<Tempo><ArrangerAutomation><Events><FloatEvent Time="-63072000" Value="93.5"/>)"
       R"(<FloatEvent Time="16" Value="140"/></Events></ArrangerAutomation></Tempo>)",
       93.5},
      {R"(<Tempo><ArrangerAutomation><Events><FloatEvent Value="93.5"/></Events></ArrangerAutomation>)"
       R"(<Manual Value="120"/></Tempo>)",
       120.0},
      {R"(<Tempo><ArrangerAutomation><Events><FloatEvent Value="x"/><FloatEvent Value="90"/></Events>)"
       R"(</ArrangerAutomation></Tempo>)",
       std::nullopt},
      {R"(<Tempo><Mixer><ArrangerAutomation><Events><FloatEvent Value="93.5"/></Events></ArrangerAutomation>)"
       R"(</Mixer></Tempo>)",
       std::nullopt},
      {R"(<Tempo><ArrangerAutomation><FloatEvent Value="93.5"/></ArrangerAutomation></Tempo>)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(live_set(c.body).bpm, c.bpm) << c.body;
}

// A CurrentEnd counts at every depth below ArrangerAutomation, so 40.5 beats the nested 12, and
// the values of 99 around the element are left out. Unreadable and nan values are skipped without
// spoiling the 3 that follows. Zero and negative ends give no length. An ArrangerAutomation
// without content must close again at once, or the 5 after it would count.
TEST_F(Als, LengthIsTheLargestArrangementClipEnd) {
  struct Case {
    const char* body;
    std::optional<double> length;
  } cases[] = {
      {R"(<ArrangerAutomation><A><B><CurrentEnd Value="12"/></B></A><CurrentEnd Value="40.5"/></ArrangerAutomation>)",
       40.5},
      {R"(<CurrentEnd Value="99"/><ArrangerAutomation><CurrentEnd Value="8"/></ArrangerAutomation><CurrentEnd Value="99"/>)",
       8.0},
      {R"(<ArrangerAutomation><CurrentEnd Value="0"/><CurrentEnd Value="-4"/></ArrangerAutomation>)",
       std::nullopt},
      {R"(<ArrangerAutomation><CurrentEnd Value="x"/><CurrentEnd Value="nan"/><CurrentEnd Value="3"/></ArrangerAutomation>)",
       3.0},
      {R"(<ArrangerAutomation/><CurrentEnd Value="5"/>)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(live_set(c.body).length_beats, c.length) << c.body;
}

// Name counts directly inside a Vst3PluginInfo or AuPluginInfo, so "Preset A", which lies deeper,
// and "Outside" are left out. PlugName needs no such parent, as "Loose & Free" shows. Empty names
// are dropped.
TEST_F(Als, PluginNamesFromAllThreeKinds) {
  auto info = live_set(R"(
    <VstPluginInfo><PlugName Value="Glasswing"/></VstPluginInfo>
    <VstPluginInfo><PlugName Value="Glasswing"/></VstPluginInfo>
    <VstPluginInfo><PlugName Value="glasswing"/><PlugName Value=""/><PlugName/></VstPluginInfo>
    <Vst3PluginInfo><Preset><Vst3Preset><Name Value=""/><Name Value="Preset A"/></Vst3Preset></Preset>
      <Name Value="Ember EQ"/></Vst3PluginInfo>
    <AuPluginInfo><Name Value="Velvet Comp"/><Name Value=""/></AuPluginInfo>
    <AuPluginInfo/><Name Value="Outside"/>
    <PlugName Value="Loose &amp; Free"/>)");
  // Equal names appear once and the order is by bytes, so upper case comes before lower case and
  // "glasswing" is an entry of its own at the end.
  EXPECT_EQ(info.plugins,
            (std::vector<std::string>{"Ember EQ", "Glasswing", "Loose & Free", "Velvet Comp", "glasswing"}));

  // A plug-in info nested in another ends the context with itself: the outer one's later Name
  // no longer counts.
  info = live_set(
      R"(<Vst3PluginInfo><AuPluginInfo><Name Value="Inner"/></AuPluginInfo><Name Value="Outer"/></Vst3PluginInfo>)");
  EXPECT_EQ(info.plugins, (std::vector<std::string>{"Inner"}));
}

// A time that is missing or unreadable becomes 0, and the total order also places the odd values:
// -inf, then -0 before 0, and after the largest number inf and nan. Equal times keep their order
// in the document, as "Verse" and "Verse again" at 16 do. A Locator outside the inner list is not
// read.
TEST_F(Als, LocatorsSortedByTimeInTotalOrder) {
  auto info = live_set(R"(<Locators><Locators>
      <Locator><Time Value="64"/><Name Value="Drop"/></Locator>
      <Locator><Time Value="16"/><Name Value="Verse"/></Locator>
      <Locator><Time Value="16.0"/><Name Value="Verse again"/></Locator>
      <Locator><Name Value="No time"/></Locator>
      <Locator><Time Value="8"/></Locator>
      <Locator><Time Value="nan"/><Name Value="nan"/></Locator>
      <Locator><Time Value="inf"/><Name Value="inf"/></Locator>
      <Locator><Time Value="-0"/><Name Value="minus zero"/></Locator>
      <Locator><Time Value="-inf"/><Name Value="-inf"/></Locator>
      <Locator><Time Value="later"/><Name Value="bad time"/></Locator>
      <Locator/>
      <Locator></Locator>
      <Locator><Name Value="a"/><Name/></Locator>
    </Locators></Locators>
    <Locator><Time Value="1"/><Name Value="outside"/></Locator>)");
  std::vector<std::pair<double, std::string>> got;
  for (const auto& l : info.locators) got.emplace_back(l.time, l.name);
  // Thirteen Locator elements stand in the list; of the two that are empty, one gives an entry.
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got[0], std::make_pair(-kInf, std::string("-inf")));
  EXPECT_EQ(got[1].second, "minus zero");
  // -0.0 equals 0.0 in a comparison, so the sign bit has to be asked for.
  EXPECT_TRUE(std::signbit(got[1].first));
  EXPECT_EQ(got[2], std::make_pair(0.0, std::string("No time")));
  EXPECT_EQ(got[3], std::make_pair(0.0, std::string("bad time")));
  EXPECT_EQ(got[4], std::make_pair(0.0, std::string()));
  EXPECT_EQ(got[5], std::make_pair(0.0, std::string()));  // a missing Name value is an empty name
  EXPECT_EQ(got[6], std::make_pair(8.0, std::string()));
  EXPECT_EQ(got[7], std::make_pair(16.0, std::string("Verse")));
  EXPECT_EQ(got[8], std::make_pair(16.0, std::string("Verse again")));
  EXPECT_EQ(got[9], std::make_pair(64.0, std::string("Drop")));
  EXPECT_EQ(got[10], std::make_pair(kInf, std::string("inf")));
  // nan is not equal to itself, so this entry cannot be compared as a pair like the others.
  EXPECT_TRUE(std::isnan(got[11].first));
  EXPECT_EQ(got[11].second, "nan");
}

// Roots count semitones up from C, so 2 is D, 7 is G and 11 is B. A root outside 0 to 11 becomes
// "?", and a scale number without a name becomes "Scale"; either way there is still a key. Without
// an InKey element the scale counts, but with one the value must be exactly "true". Root 0 with
// scale 0 gives no key, while root 0 with scale 1 is C Minor. Both numbers go through the integer
// reader, so "+2" is fine while "1.0" and " 2" give no key.
TEST_F(Als, KeyRule) {
  struct Case {
    const char* in_key;  // nullptr: no InKey element
    const char* root;
    const char* scale;
    std::optional<std::string> key;
  } cases[] = {
      {"true", "2", "1", "D Minor"},
      {nullptr, "3", "0", "D# Major"},
      {"true", "0", "0", std::nullopt},
      {"true", "0", "1", "C Minor"},
      {"true", "7", "0", "G Major"},
      {"false", "2", "1", std::nullopt},
      {"True", "2", "1", std::nullopt},
      {"true", "12", "3", "? Mixolydian"},
      {"true", "-1", "20", "? Super Locrian"},
      {"true", "9", "25", "A Scale"},
      {"true", "11", "-3", "B Scale"},
      {"true", "1.0", "3", std::nullopt},
      {"true", " 2", "1", std::nullopt},
      {"true", "+2", "8", "D Half-whole Dim."},
      {"true", "2147483648", "1", std::nullopt},
      {"true", "", "1", std::nullopt},
      {"true", nullptr, "1", std::nullopt},
      {"true", "4", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // A nullptr leaves its element out, which is a different case from an element with an empty
    // value.
    std::string scale = "<ScaleInformation>";
    if (c.root) scale += fmt::format(R"(<Root Value="{}"/>)", c.root);
    if (c.scale) scale += fmt::format(R"(<Name Value="{}"/>)", c.scale);
    scale += "</ScaleInformation>";
    if (c.in_key) scale += fmt::format(R"(<InKey Value="{}"/>)", c.in_key);
    EXPECT_EQ(live_set(scale).key, c.key) << scale;
  }

  // Only the set's own scale two levels below the root counts; a later unreadable value unsets it.
  EXPECT_EQ(live_set(R"(<X><ScaleInformation><Root Value="2"/><Name Value="1"/></ScaleInformation></X>)").key,
            std::nullopt);
  EXPECT_EQ(
      live_set(R"(<ScaleInformation><Root Value="2"/><Name Value="1"/><Root Value="x"/></ScaleInformation>)")
          .key,
      std::nullopt);
  // The later InKey wins, and it comes after the scale. The reader therefore cannot settle the key
  // when ScaleInformation ends, but has to wait for the rest of the set.
  EXPECT_EQ(
      live_set(
          R"(<InKey Value="false"/><ScaleInformation><Root Value="2"/><Name Value="1"/></ScaleInformation>
                        <InKey Value="true"/>)")
          .key,
      "D Minor");
  // An InKey one level too deep is ignored, so this set counts as having none.
  EXPECT_EQ(
      live_set(
          R"(<X><InKey Value="false"/></X><ScaleInformation><Root Value="2"/><Name Value="1"/></ScaleInformation>)")
          .key,
      "D Minor");
}

// References are replaced for the whole value or not at all: in "&studio; &amp;" the good &amp;
// stays as written because &studio; is unknown. A number must stand for a real character, so 0,
// the surrogate D800 and 110000, one above the last code point, are refused. Of two attributes
// with one name the first counts, and names are matched with their case and prefix.
TEST_F(Als, AttributeValues) {
  struct Case {
    const char* attrs;
    std::optional<std::string> value;
  } cases[] = {
      {R"(Creator="Live &amp; &quot;co&quot; &#x263A; &#65;&lt;&gt;&apos;")",
       "Live & \"co\" \xE2\x98\xBA A<>'"},
      {R"(Creator='single "quoted"')", "single \"quoted\""},
      {R"(Creator="a>b" Other="/")", "a>b"},
      {R"(Creator = "spaced")", "spaced"},
      {"Creator=\"line\n\tbreak\"", "line\n\tbreak"},
      {R"(Creator="")", ""},
      {R"(Creator="first" Creator="second")", "first"},
      // A reference that cannot be replaced leaves the value as written.
      {R"(Creator="&studio; &amp;")", "&studio; &amp;"},
      {R"(Creator="&amp")", "&amp"},
      {R"(Creator="&#0;")", "&#0;"},
      {R"(Creator="&#xD800;")", "&#xD800;"},
      {R"(Creator="&#x110000;")", "&#x110000;"},
      {R"(Creator="&#12a;")", "&#12a;"},
      // Pieces that are not attributes are passed over and the search goes on.
      {R"(junk Creator="x")", "x"},
      {R"(=bad Creator="y")", "y"},
      {R"(Other=unquoted Creator="z")", "z"},
      {R"(Other="x"Creator="glued")", "glued"},
      {R"(creator="lower")", std::nullopt},
      {R"(x:Creator="prefixed")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parsed(fmt::format("<Ableton {}/>", c.attrs)).live_version, c.value) << c.attrs;
}

// Tags and '>' inside a comment, an instruction, a CDATA section or the document type must not be
// read as markup. The declared default for Creator is not applied, and the declared entity is not
// replaced, so the value stays "&e;". The shortest comment, <!---->, has to end at once, or it
// would swallow the MidiTrack behind it.
TEST_F(Als, DeclarationsCommentsAndDocumentTypesAreSkipped) {
  auto info = parsed(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE Ableton [
  <!ENTITY e SYSTEM "/etc/hostname">
  <!ELEMENT Ableton (LiveSet)>
  <!ATTLIST Ableton Creator CDATA "default">
]>
<!-- <Ableton Creator="in a comment"/> -->
<Ableton Creator="&e;"><LiveSet>
  <?pi <Tracks><AudioTrack/></Tracks> ?>
  <![CDATA[ <Tracks><AudioTrack/></Tracks> ]]>
  <Tracks>text &amp; more text<!----><MidiTrack/></Tracks>
</LiveSet></Ableton>
<!-- trailing comment -->)");
  EXPECT_EQ(info.live_version, "&e;");  // nothing outside the file is ever read
  // Both AudioTrack tags stand in skipped sections, so none is counted.
  EXPECT_EQ(info.audio_tracks, 0u);
  EXPECT_EQ(info.midi_tracks, 1u);
}

TEST_F(Als, LargeTagsAndSkippedSectionsAcrossBuffers) {
  // Values, comments and document types larger than the read buffer, and tags that straddle its
  // edges at every offset around 64 KiB.
  const std::string big(200'000, 'x');
  // 200,000 bytes are more than three buffers of 64 KiB, so a single value or comment must be put
  // together from several reads.
  std::string xml = "<!DOCTYPE Ableton [<!-- " + big + " -->]><Ableton Creator=\"" + big + "\"><LiveSet>";
  // Both sections end in a near miss: "- -->" has a lone dash before the real end, and "]]]>" one
  // bracket too many. A search that does not step back correctly would run past the end.
  xml += "<!-- " + big + "- -->";
  xml += "<![CDATA[" + big + "]]]>";
  xml += "<Tracks>";
  // The name lengths go from 0 to 36 and start again, so the tags meet the buffer edges at
  // changing places.
  for (int i = 0; i < 4000; ++i)
    xml += fmt::format(R"(<AudioTrack Id="{}"><Name Value="{}"/></AudioTrack>)", i,
                       std::string(static_cast<size_t>(i % 37), 'n'));
  xml += "</Tracks><PlugName Value=\"" + big + "\"/></LiveSet></Ableton>";
  auto info = parsed(xml);
  // Read whole across the buffers, then cut to the summary's bound for a name.
  EXPECT_TRUE(info.live_version == big.substr(0, 512));
  EXPECT_EQ(info.audio_tracks, 4000u);
  EXPECT_TRUE(info.plugins == std::vector<std::string>{big.substr(0, 512)});
}

TEST_F(Als, NamesAndQuotedValuesAtEveryOffsetOfASearchBlock) {
  // The reader takes names and tags in blocks of 16 or 32 bytes: every name length and every place
  // of a quoted '>' and of a quote of the other kind around those blocks must read alike.
  const std::string name_bytes = "Ab9-._:\xC3\xA9";
  // Builds a name of exactly len bytes by repeating the nine bytes above. If it would stop after
  // \xC3, the first half of a two-byte character, as at length 8, that byte becomes 'z' so that
  // the name stays valid UTF-8.
  auto name = [&](std::size_t len) {
    std::string n;
    while (n.size() < len) n += name_bytes[n.size() % name_bytes.size()];
    if ((static_cast<unsigned char>(n.back()) & 0xC0) == 0xC0) n.back() = 'z';  // no cut character
    return n;
  };
  std::string body = "<Tracks>";
  std::uint32_t tracks = 0;
  for (std::size_t len = 1; len <= 40; ++len)
    for (std::size_t k = 0; k <= 40; k += 3) {
      const std::string n = name(len), pad(k, 'x');
      // Three elements with the same name come before each AudioTrack: one with '>' in double
      // quotes, one with a double quote and '>' in single quotes, and one with k blanks before its
      // end. Should one of them be read wrongly, the AudioTrack after it would be swallowed or end
      // up inside another element and the count would fall short. Forty lengths with 14 values of
      // k make 560 tracks.
      body += fmt::format(R"(<{0} V="{1}>" /><{0} V='{1}">'></{0}><{0}{2}/><AudioTrack/>)", n, pad,
                          std::string(k, ' '));
      ++tracks;
    }
  body += "</Tracks>";
  EXPECT_EQ(live_set(body).audio_tracks, tracks);

  for (std::size_t at = 1; at <= 40; ++at) {
    // '@' is not allowed in a name. It moves from the second byte to the 41st, with two good bytes
    // after it, so a check of just the first or last byte of a block would miss it.
    std::string bad = name(at + 3);
    bad[at] = '@';
    EXPECT_THAT(error_of(set(fmt::format(R"(<Ableton><{} V="1"/></Ableton>)", bad))),
                testing::StartsWith("xml: invalid element name"))
        << bad;
  }
}

// What matters is where the text stops. Between tags the elements still open are left unfinished
// and the summary holds what was complete, here the locator at 4 but not the one at 2. Inside a
// tag, a comment or another piece of markup it is an error, since that piece cannot be understood.
TEST_F(Als, DocumentCutShortAfterACompleteTagKeepsWhatWasRead) {
  auto info = als::parse(set(R"(<Ableton Creator="Live"><LiveSet><Tracks><AudioTrack/><MidiTrack/></Tracks>
      <Locators><Locators><Locator><Time Value="4"/></Locator><Locator><Time Value="2"/> some text)"));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->live_version, "Live");
  EXPECT_EQ(info->audio_tracks, 1u);
  EXPECT_EQ(info->midi_tracks, 1u);
  ASSERT_EQ(info->locators.size(), 1u);  // the open one is not included
  EXPECT_EQ(info->locators[0].time, 4.0);

  for (const char* cut :
       {R"(<Ableton><LiveSet><Tracks><AudioTrack Value=")", "<Ableton><LiveSet><",
        "<Ableton><LiveSet></LiveS", "<Ableton><LiveSet><Tracks", "<Ableton><!-- x -",
        "<Ableton><![CDATA[ x ]]", "<Ableton><?pi x ?", "<!DOCTYPE x [ <!ENTITY a 'b'> ]", "<Ableton><!"})
    EXPECT_THAT(error_of(set(cut)), StartsWith("xml: the document ends inside")) << cut;
}

// Byte numbers in the messages count in the unpacked XML and point at the start of the offending
// tag: <Ableton><LiveSet><Tracks> takes 9 + 9 + 8 bytes, so the wrong end tag is at byte 26.
// Without a root element the number is the length of the text, 17 for "this is not a set". End
// tags are compared with their prefix, so </Ableton> does not close <a:Ableton>.
TEST_F(Als, BrokenFilesGiveAnErrorText) {
  const std::string good = gzip(kLive11);
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
  std::string bad_deflate = good;
  // These bytes lie past the 10-byte gzip header, in the deflate data. What zlib says about them
  // is not fixed, so that row checks just the start of the text.
  for (size_t i = 20; i < 60; ++i) bad_deflate[i] = static_cast<char>(0xFF);

  struct Case {
    const char* label;
    std::string bytes;
    const char* error;  // the whole text, or its start when it ends in '*'
  } cases[] = {
      {"plain XML", kLive11, "xml: gzip: incorrect header check"},
      {"truncated gzip", good.substr(0, good.size() / 2),
       "xml: gzip: unexpected end of the compressed stream"},
      {"gzip without its trailer", good.substr(0, good.size() - 8),
       "xml: gzip: unexpected end of the compressed stream"},
      {"wrong checksum", bad_crc, "xml: gzip: incorrect data check"},
      {"broken deflate data", bad_deflate, "xml: gzip: *"},
      {"random bytes", std::string("\x1f\x8b\x08\x00garbage garbage garbage", 27), "xml: gzip: *"},
      {"mismatched end tag", gzip("<Ableton><LiveSet><Tracks></LiveSet></Tracks></Ableton>"),
       "xml: end tag </LiveSet> does not match the open element <Tracks> (byte 26)"},
      {"end tag of a prefixed name", gzip("<a:Ableton></Ableton>"),
       "xml: end tag </Ableton> does not match the open element <a:Ableton> (byte 11)"},
      {"end tag with nothing open", gzip("<Ableton/></Ableton>"),
       "xml: end tag </Ableton> with no open element (byte 10)"},
      {"empty file", "", "the file is empty"},
      {"empty gzip", gzip(""), "xml: the document has no root element (byte 0)"},
      {"gzip of text", gzip("this is not a set"), "xml: the document has no root element (byte 17)"},
      {"gzip of binary", gzip(std::string("\x00\x01\x02\xff\xfe", 5)),
       "xml: the document has no root element*"},
      {"bad element name", gzip("<Ableton>< LiveSet/></Ableton>"), "xml: invalid element name (byte 9)"},
      {"name starting with a digit", gzip("<1Ableton/>"), "xml: invalid element name (byte 0)"},
      {"name with a quote", gzip("<Ableton\"x\"/>"), "xml: invalid element name (byte 0)"},
      {"unknown markup", gzip("<Ableton><!ELEMENT x ANY></Ableton>"),
       "xml: unknown markup after \"<!\" (byte 9)"},
  };
  for (const auto& c : cases) {
    // The same file is written for each case; write_bytes truncates it, so nothing is left of a
    // longer one before.
    std::string error = error_of(write_bytes(dir_ / "broken.als", c.bytes));
    std::string_view want = c.error;
    // A text that ends in '*' is compared by its start, without the star.
    if (want.ends_with('*'))
      EXPECT_THAT(error, StartsWith(std::string(want.substr(0, want.size() - 1)))) << c.label;
    else
      EXPECT_EQ(error, want) << c.label;
  }
}

TEST_F(Als, HostileFilesStayBounded) {
  // Nesting and tag sizes far beyond any real set are refused rather than held in memory.
  auto nested = [](int depth) {
    std::string xml;
    for (int i = 0; i < depth; ++i) xml += "<d>";
    for (int i = 0; i < depth; ++i) xml += "</d>";
    return xml;
  };
  // Each bound is tested at the last value that passes and at the first that fails. With three
  // bytes to a <d>, the 1025th element starts at byte 1024 * 3 = 3072, which is the place the
  // message gives.
  EXPECT_TRUE(als::parse(set(nested(1024))));
  EXPECT_EQ(error_of(set(nested(1025))), "xml: elements nested deeper than 1024 (byte 3072)");
  EXPECT_TRUE(als::parse(set("<" + std::string(4096, 'n') + "/>")));
  EXPECT_EQ(error_of(set("<" + std::string(4097, 'n') + ">")),
            "xml: an element name longer than 4096 bytes (byte 0)");
  // The value alone has 16777216 bytes, so the markup around it takes the tag over the bound.
  std::string huge = R"(<Ableton Creator=")" + std::string(16 * 1024 * 1024, 'x') + R"("/>)";
  EXPECT_EQ(error_of(set(huge)), "xml: a tag longer than 16777216 bytes (byte 0)");
}

// The system's text and number are passed on for a file that cannot be opened. A folder is refused
// with a text of its own, since it exists but is not a file that can hold a set.
TEST_F(Als, FilesThatCannotBeOpenedGiveTheSystemText) {
  EXPECT_EQ(error_of(dir_ / "missing.als"), "No such file or directory (os error 2)");
  std::filesystem::create_directories(dir_ / "Folder.als");
  EXPECT_EQ(error_of(dir_ / "Folder.als"), "not a regular file");
}

// A FIFO with no writer blocks an ordinary open for good; the parse must come back at once.
TEST_F(Als, AFifoInPlaceOfASetIsRefusedWithoutWaiting) {
  auto fifo = dir_ / "Pipe.als";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Parses in a thread of its own so that the test can give up after 20 seconds. The future of
  // std::async waits for its thread when it is destroyed, so a parse that hangs must be released
  // before the test returns.
  auto parsing = std::async(std::launch::async, [&] { return als::parse(fifo); });
  if (parsing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Release the blocked reader so the test can end.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // Opening the write end lets the blocked open of the reader return, and closing it gives the
    // reader an end of file. With no reader waiting, the non-blocking open fails and there is
    // nothing to close.
    if (fd >= 0) ::close(fd);
    FAIL() << "the parse waited on the FIFO";
  }
  auto r = parsing.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not a regular file");
}

// Each list of the summary has a bound far above a real set's, and names are cut, so a small
// file cannot expand into a summary of gigabytes.
TEST_F(Als, SummaryStaysWithinItsBounds) {
  auto locators = [](int n, const std::string& name) {
    std::string body = "<Locators><Locators>";
    for (int i = 0; i < n; ++i)
      body += fmt::format(R"(<Locator><Time Value="{}"/><Name Value="{}"/></Locator>)", i, name);
    return body + "</Locators></Locators>";
  };
  // Writes 2n elements but n different names. The bound therefore has to count distinct names:
  // plugins(2000, "p") holds 4000 elements and must still parse.
  auto plugins = [](int n, const std::string& prefix) {
    std::string body;
    for (int i = 0; i < n; ++i)
      body += fmt::format(R"(<VstPluginInfo><PlugName Value="{}{}"/></VstPluginInfo>)", prefix, i);
    // The same names again add nothing.
    for (int i = 0; i < n; ++i)
      body += fmt::format(R"(<VstPluginInfo><PlugName Value="{}{}"/></VstPluginInfo>)", prefix, i);
    return body;
  };
  auto doc = [](const std::string& body) {
    return fmt::format(R"(<Ableton Creator="Ableton Live 12.1"><LiveSet>{}</LiveSet></Ableton>)", body);
  };
  struct Case {
    const char* what;
    std::string body;
    std::string error;  // empty: parses
  } cases[] = {
      {"2000 locators", locators(2000, "x"), ""},
      {"2001 locators", locators(2001, "x"), "set: more than 2000 locators"},
      {"2000 plug-ins", plugins(2000, "p"), ""},
      {"2001 plug-ins", plugins(2001, "p"), "set: more than 2000 plug-ins"},
  };
  // 2000 entries pass and 2001 are refused with an error, so a list that is too long is not
  // silently shortened, unlike a name that is too long.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = als::parse(set(doc(c.body)));
    if (c.error.empty())
      EXPECT_TRUE(r) << r.error();
    else
      EXPECT_EQ(r ? std::string("parsed") : r.error(), c.error);
  }

  // Names are cut to 512 bytes, never inside a character.
  std::string long_name = std::string(511, 'a') + "\xC3\xA9tude";
  // With 511 letters the two bytes of the é are numbers 512 and 513. A cut after 512 would split
  // it, so the whole character goes and 511 bytes remain. The plug-in name is plain ASCII and is
  // cut at exactly 512.
  auto info = live_set(locators(1, long_name) + plugins(1, std::string(600, 'p')));
  ASSERT_EQ(info.locators.size(), 1u);
  EXPECT_EQ(info.locators[0].name, std::string(511, 'a'));
  ASSERT_EQ(info.plugins.size(), 1u);
  EXPECT_EQ(info.plugins[0], std::string(512, 'p'));
  auto creator = parsed(R"(<Ableton Creator=")" + std::string(1000, 'v') + R"("/>)");
  EXPECT_EQ(creator.live_version, std::string(512, 'v'));
}

TEST_F(Als, DeepAndWideDocumentsStream) {
  // Far deeper than the reserved stack and with many siblings: nothing is capped on the way.
  std::string xml = "<Ableton><LiveSet><Tracks>";
  for (int i = 0; i < 5000; ++i) xml += R"(<AudioTrack Id="1"><Name Value="x"/></AudioTrack>)";
  xml += "</Tracks>";
  for (int i = 0; i < 200; ++i) xml += "<D>";
  // The clip end lies below 200 nested elements and must still be found as part of the
  // arrangement.
  xml += R"(<ArrangerAutomation><CurrentEnd Value="7"/></ArrangerAutomation>)";
  for (int i = 0; i < 200; ++i) xml += "</D>";
  xml += "</LiveSet></Ableton>";
  auto info = parsed(xml);
  EXPECT_EQ(info.audio_tracks, 5000u);
  EXPECT_EQ(info.length_beats, 7.0);
}

// The whole text must be a number: blanks around it, hexadecimal and a comma are refused. A point
// may stand first or last as long as there is a digit, and an exponent needs digits of its own. A
// number too large becomes infinity and one too small becomes zero, not a failure. The words for
// infinity and nan are taken in either case, but not cut short.
TEST(AlsNumbers, DecimalReader) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"120", 120.0},
      {"+120", 120.0},
      {"-3.5", -3.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"2.5e+1", 25.0},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      {"0.0000e999", 0.0},
      {"123456789012345678901234567890e-29", 1.2345678901234568},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"INF", kInf},
      {"", std::nullopt},
      {"+", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {"infinit", std::nullopt},
      {"nan(1)", std::nullopt},
      {"--1", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(als::read_decimal(c.text), c.value) << c.text;
  // nan and -0 cannot be checked in the table, as nan equals nothing and -0.0 equals 0.0. A
  // negative number too small for a double must keep its sign as well.
  EXPECT_TRUE(std::isnan(*als::read_decimal("NaN")));
  EXPECT_TRUE(std::signbit(*als::read_decimal("-0")));
  EXPECT_TRUE(std::signbit(*als::read_decimal("-1e-400")));
}

// Decimal digits with an optional sign, and nothing else. Leading zeros are allowed. A value
// outside 32 bits gives no number and is neither wrapped nor held at the limit, so 2147483647
// reads and 2147483648 does not.
TEST(AlsNumbers, IntegerReader) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"0", 0},
      {"-7", -7},
      {"+7", 7},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.0", std::nullopt},
      {" 2", std::nullopt},
      {"2 ", std::nullopt},
      {"1e2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(als::read_int(c.text), c.value) << c.text;
}

// The rows fix where the form changes: 1e15 is written out in full and 1e16 gets an exponent,
// while 1e-5 is written out and 1e-6 is not. A whole number keeps ".0" to stay recognisable as a
// float. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the neighbour ending in 992
// is printed. JSON has no infinity or nan, so both become null.
TEST(AlsJson, FloatsInTheirShortestForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {120.0, "120.0"},
      {0.5, "0.5"},
      {124.5, "124.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {-2.5e-7, "-2.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {kInf, "null"},
      {kNaN, "null"},
  };
  for (const auto& c : cases) {
    als::AlsInfo info;
    info.bpm = c.value;
    std::string json = als::to_json(info);
    // The key in front and the comma behind make the match cover the whole number, so "1e16" would
    // not pass for a longer text that starts the same way.
    EXPECT_THAT(json, HasSubstr(fmt::format("\"bpm\":{},", c.text))) << c.text;
  }
}

TEST(AlsJson, RoundTrip) {
  als::AlsInfo info;
  info.live_version = "Ableton Live 11.3.13";
  info.bpm = 124.5;
  info.audio_tracks = 3;
  // The largest 32-bit unsigned value, which would come out negative or fail if it went through a
  // signed 32-bit type on the way.
  info.midi_tracks = 4294967295u;
  info.return_tracks = 2;
  info.group_tracks = 1;
  info.length_beats = 96.25;
  info.locators = {{-0.5, "Intro \"cold\""}, {16.0, ""}, {1e20, "line\nbreak\t\x01 \xC3\xA9"}};
  info.plugins = {"Ember EQ", "Glasswing \\ 2"};
  info.key = "D# Minor";
  std::string json = als::to_json(info);
  EXPECT_EQ(
      json,
      R"({"live_version":"Ableton Live 11.3.13","bpm":124.5,"audio_tracks":3,"midi_tracks":4294967295,)"
      R"("return_tracks":2,"group_tracks":1,"length_beats":96.25,"locators":[{"time":-0.5,"name":"Intro \"cold\""},)"
      R"({"time":16.0,"name":""},{"time":1e20,"name":"line\nbreak\t\u0001 é"}],)"
      R"("plugins":["Ember EQ","Glasswing \\ 2"],"key":"D# Minor"})");
  auto back = als::from_json(json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, info);

  // An empty summary must come back equal too, with its missing values written as null and its
  // lists as [].
  als::AlsInfo empty;
  back = als::from_json(als::to_json(empty));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, empty);
}

// Tells what may be left out from what may not. The optional values can be absent, as live_version
// is here, but all four counts and both lists are required.
TEST(AlsJson, ReadingBack) {
  const std::string counts = R"("audio_tracks":1,"midi_tracks":2,"return_tracks":3,"group_tracks":4)";
  // Optional values may be null or missing; unknown keys are ignored; integers read as floats.
  auto info = als::from_json(R"({"bpm":128,"extra":[1,2],)" + counts +
                             R"(,"locators":[{"name":"a","time":4,"colour":1}],"plugins":[],"key":null})");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->bpm, 128.0);
  EXPECT_EQ(info->live_version, std::nullopt);
  EXPECT_EQ(info->length_beats, std::nullopt);
  EXPECT_EQ(info->group_tracks, 4u);
  EXPECT_EQ(info->locators, (std::vector<als::Locator>{{4.0, "a"}}));

  // A locator at a time that was not finite was written as null and still reads back.
  als::AlsInfo odd;
  odd.locators = {{kInf, "far"}};
  info = als::from_json(als::to_json(odd));
  ASSERT_TRUE(info) << info.error();
  ASSERT_EQ(info->locators.size(), 1u);
  // null reads back as nan, so the infinite time itself is lost, but the locator and the rest of
  // the summary are kept.
  EXPECT_TRUE(std::isnan(info->locators[0].time));

  // After the first three, each text differs from a good summary in one point: a count that is
  // missing, written as 1.0, negative, or 4294967296, one above the largest 32-bit value; a
  // missing list; a locator without its name or time; or a value of the wrong type. A time that is
  // absent is refused, although a time of null is accepted above.
  const char* unreadable[] = {
      "",
      "[]",
      "not json",
      R"({"audio_tracks":1,"midi_tracks":2,"return_tracks":3,"locators":[],"plugins":[]})",
      R"({"audio_tracks":1.0,"midi_tracks":2,"return_tracks":3,"group_tracks":4,"locators":[],"plugins":[]})",
      R"({"audio_tracks":-1,"midi_tracks":2,"return_tracks":3,"group_tracks":4,"locators":[],"plugins":[]})",
      R"({"audio_tracks":4294967296,"midi_tracks":2,"return_tracks":3,"group_tracks":4,"locators":[],"plugins":[]})",
      R"({"audio_tracks":1,"midi_tracks":2,"return_tracks":3,"group_tracks":4,"plugins":[]})",
      R"({"audio_tracks":1,"midi_tracks":2,"return_tracks":3,"group_tracks":4,"locators":[]})",
      R"({"audio_tracks":1,"midi_tracks":2,"return_tracks":3,"group_tracks":4,"locators":[{"time":1}],"plugins":[]})",
      R"({"audio_tracks":1,"midi_tracks":2,"return_tracks":3,"group_tracks":4,"locators":[{"name":"a"}],"plugins":[]})",
      R"({"audio_tracks":1,"midi_tracks":2,"return_tracks":3,"group_tracks":4,"locators":[],"plugins":[1]})",
      R"({"bpm":"fast","audio_tracks":1,"midi_tracks":2,"return_tracks":3,"group_tracks":4,"locators":[],"plugins":[]})",
      R"({"key":3,"audio_tracks":1,"midi_tracks":2,"return_tracks":3,"group_tracks":4,"locators":[],"plugins":[]})",
  };
  for (const char* text : unreadable) EXPECT_FALSE(als::from_json(text)) << text;
}
