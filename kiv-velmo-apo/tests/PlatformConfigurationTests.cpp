/*
 * Checks how KivProductImplementationFactory turns a platform configuration document into SDK
 * chains per endpoint and bus. String builders nest XML pieces into a document, and their defaults
 * give a good one, so a case passes just the part it changes. Load feeds the text to a factory and
 * fetches its CPU and offload tables; Chain renders one bus as uuid texts that can be compared.
 * The extension test and the sample test load through a file path instead.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ApoTestSupport.h"
#include "KivGuidText.h"
#include "KivPlatformConfiguration.h"
#include "kiv/testing/TempDirectory.h"

namespace {
namespace PlatformConfigurationTests {

// kProduct is compared through TestUuid, so the case of its digits is free. kPeq and kContentEq
// end up in strings compared with GuidToBracedText output and must keep their upper-case digits.
constexpr const char* kProduct = "12fb5b40-aef8-44cf-b007-6988e058ac12";
constexpr const char* kPeq = "AB941249-1569-48D2-B111-4DF3DFBAB75B";
constexpr const char* kContentEq = "A2BD02E5-B497-4EDC-B3CD-8CEBFB19E377";

// Writes one sdk element with its required children. extra goes in last, for optional children
// such as effects-list or proxy-uuid, and version is text so that a malformed number can be
// passed. IntegerTexts erases children by their literal text, so the default 3 and the other
// numbers must match its list.
std::string Sdk(const char* id, const char* uuid, const char* extra = "", const char* version = "3") {
    return std::string("<sdk><sdk-xml-id>") + id + "</sdk-xml-id><sdk-uuid>" + uuid +
           "</sdk-uuid><uncompiled-parameter-version>" + version +
           "</uncompiled-parameter-version><maximum-output-channels>2</maximum-output-channels>"
           "<minimum-output-channels>1</minimum-output-channels><sdk-instance-id>1</sdk-instance-id>" +
           extra + "</sdk>";
}

std::string Item(const char* id, const char* bypass = "") {
    return std::string("<sdk-chain-item><sdk-xml-id>") + id + "</sdk-xml-id>" + bypass + "</sdk-chain-item>";
}

std::string Endpoint(const char* type, const std::string& buses) {
    return std::string("<endpoint><endpoint-type>") + type + "</endpoint-type><bus-layout>" + buses +
           "</bus-layout></endpoint>";
}

std::string Bus(const char* name, const std::string& items) {
    return std::string("<") + name + "><sdk-signal-chain>" + items + "</sdk-signal-chain></" + name + ">";
}

const std::string kSdks = "<sdks>" + Sdk("peq", kPeq) + Sdk("ceq", kContentEq, "", "1") + "</sdks>";
const std::string kCpu = "<cpu><platform-uuid>7d3a1f52-9c04-4b8e-a6d1-2f5e8c9b0a11</platform-uuid>" +
                         Endpoint("speakers", Bus("sfx", Item("peq"))) + "</cpu>";

// platforms is put inside a platforms element written here, but sdks brings its own sdks tags, so
// an empty string leaves that element out altogether. rest lands between the product uuid and the
// platforms, where AutomaticModeTables puts its tables.
std::string Document(const std::string& platforms, const std::string& sdks = kSdks, const char* product = kProduct,
                     const std::string& rest = "") {
    return std::string("<?xml version=\"1.0\"?><kiv-platform-configuration><product-uuid>") + product +
           "</product-uuid>" + rest + "<platforms>" + platforms + "</platforms>" + sdks + "</kiv-platform-configuration>";
}

// Keeps the load result beside the factory and the two tables read from it. Load hands the
// document over as text, so the path given to the factory names no file a test writes.
struct Loaded {
    bool ok = false;
    KivProductImplementationFactory factory{"doc.xml"};
    std::map<EndpointType, KivProductImplementation> cpu;
    std::map<EndpointType, KivProductImplementation> offload;
};

// Fetches both tables whatever the load returned: RefusesMalformedDocuments needs the CPU table
// after a refusal, and PlatformUuids needs a dropped offload platform to show as an empty map.
std::unique_ptr<Loaded> Load(const std::string& xml) {
    auto loaded = std::make_unique<Loaded>();
    loaded->ok = loaded->factory.LoadPlatformConfigurationText(xml);
    loaded->factory.GetCpuProductImplementations(loaded->cpu);
    loaded->factory.GetOffloadProductImplementations(loaded->offload);
    return loaded;
}

// Lists one bus in chain order, repeats included. The +proxy suffix is what tells peq from prx in
// EndpointsAndChains, as those two entries share an SDK uuid.
std::vector<std::string> Chain(const KivProductImplementation& implementation, std::uint32_t bus) {
    std::vector<std::string> ids;
    for (const SdkChainEntry& entry : implementation.buses[bus]) {
        std::string id = GuidToBracedText(entry.run.sdkUuid);
        if (entry.run.proxyUuid) id += "+proxy";
        ids.push_back(id);
    }
    return ids;
}

const std::string kPeqText = "{" + std::string(kPeq) + "}";
const std::string kCeqText = "{" + std::string(kContentEq) + "}";
const std::string kDownmixText = "{9F76D64F-280A-4D53-BCCA-E7F2359D48A0}";

// Each row must be refused as a whole, for broken XML or for a required part that is missing or
// malformed. A uuid has to be 36 characters of bare hexadecimal digits and hyphens; the braced
// form is refused too.
TEST(PlatformConfiguration, RefusesMalformedDocuments) {
    // The cut at 120 characters falls inside the platforms start tag: the XML declaration takes
    // 21, the root tag 28 and the product uuid with its tags 65, together 114, which leaves six
    // characters of the tag. The row without platforms removes the 23 characters of the empty
    // element.
    const struct {
        const char* what;
        std::string xml;
    } cases[] = {
        {"empty", ""},
        {"not XML", "platform"},
        {"unclosed element", Document(kCpu).substr(0, 120)},
        {"mismatched tags", "<kiv-platform-configuration><a></b></kiv-platform-configuration>"},
        {"wrong root", "<platform-configuration><product-uuid>" + std::string(kProduct) +
                           "</product-uuid></platform-configuration>"},
        {"no product uuid", "<kiv-platform-configuration><platforms>" + kCpu + "</platforms></kiv-platform-configuration>"},
        {"empty product uuid", Document(kCpu, kSdks, "")},
        {"braced product uuid", Document(kCpu, kSdks, "{12fb5b40-aef8-44cf-b007-6988e058ac12}")},
        {"35 characters", Document(kCpu, kSdks, "12fb5b40-aef8-44cf-b007-6988e058ac1")},
        {"37 characters", Document(kCpu, kSdks, "12fb5b40-aef8-44cf-b007-6988e058ac120")},
        {"non-hex digit", Document(kCpu, kSdks, "12fb5b40-aef8-44cf-b007-6988e058ac1g")},
        {"no platforms", Document("", kSdks).replace(Document("", kSdks).find("<platforms></platforms>"), 23, "")},
        {"no cpu platform", Document("<offload><platform-uuid/></offload>")},
        {"cpu without platform-uuid", Document("<cpu>" + Endpoint("speakers", Bus("sfx", Item("peq"))) + "</cpu>")},
        {"malformed cpu platform-uuid", Document("<cpu><platform-uuid>7d3a1f52</platform-uuid></cpu>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto loaded = Load(c.xml);
        EXPECT_FALSE(loaded->ok);
        EXPECT_TRUE(loaded->cpu.empty());
    }
}

// Two spellings of the extension pass, and mixed case fails. The files hold the same good
// document, so a refusal in the loop can come from the name alone.
TEST(PlatformConfiguration, TakesOnlyExactXmlExtensions) {
    Kiv::Testing::TempDirectory dir;
    const std::string xml = Document(kCpu);
    const struct {
        const char* name;
        bool ok;
    } cases[] = {{"a.xml", true}, {"a.XML", true}, {"a.Xml", false}, {"a.xmL", false},
                 {"a.txt", false}, {"a", false},   {"a.xml.bak", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.Path() / c.name;
        // The temporary stream closes at the end of this statement, so the text is written out
        // before the factory opens the file.
        std::ofstream(path) << xml;
        KivProductImplementationFactory factory(path.string());
        EXPECT_EQ(factory.LoadPlatformConfiguration(), c.ok);
    }
    // The dot of a folder is not the file's extension; a folder named .xml is no document.
    std::filesystem::create_directories(dir.Path() / "d.xml");
    // A search for the last dot over the whole path would end in the folder name here.
    std::ofstream(dir.Path() / "d.xml" / "doc") << xml;
    EXPECT_FALSE(KivProductImplementationFactory((dir.Path() / "d.xml" / "doc").string()).LoadPlatformConfiguration());
    EXPECT_FALSE(KivProductImplementationFactory((dir.Path() / "d.xml").string()).LoadPlatformConfiguration());
    EXPECT_FALSE(KivProductImplementationFactory((dir.Path() / "missing.xml").string()).LoadPlatformConfiguration());
}

// The two platforms are held to different rules. An empty cpu platform-uuid reads as the null
// uuid, while a malformed one refuses the whole document, as tested above. A malformed or missing
// offload platform-uuid drops just the offload platform and the load still succeeds; an empty one
// keeps it.
TEST(PlatformConfiguration, PlatformUuids) {
    const struct {
        const char* what;
        std::string platforms;
        bool ok;
        bool cpuNull;
        bool hasOffload;
    } cases[] = {
        {"empty cpu uuid is accepted here", "<cpu><platform-uuid/>" + Endpoint("speakers", Bus("sfx", Item("peq"))) + "</cpu>",
         true, true, false},
        {"offload with uuid", kCpu + "<offload><platform-uuid>7d3a1f52-9c04-4b8e-a6d1-2f5e8c9b0a12</platform-uuid>" +
                                  Endpoint("speakers", Bus("omfx", Item("peq"))) + "</offload>",
         true, false, true},
        {"offload with empty uuid", kCpu + "<offload><platform-uuid/>" + Endpoint("speakers", Bus("omfx", Item("peq"))) +
                                        "</offload>",
         true, false, true},
        {"offload uuid that is not a uuid drops the offload platform",
         kCpu + "<offload><platform-uuid>{7d3a1f52-9c04-4b8e-a6d1-2f5e8c9b0a12}</platform-uuid>" +
             Endpoint("speakers", Bus("omfx", Item("peq"))) + "</offload>",
         true, false, false},
        {"offload without platform-uuid is skipped", kCpu + "<offload>" + Endpoint("speakers", Bus("omfx", Item("peq"))) +
                                                         "</offload>",
         true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto loaded = Load(Document(c.platforms));
        ASSERT_EQ(loaded->ok, c.ok);
        EXPECT_EQ(loaded->factory.GetCpuPlatformUuid() == GUID{}, c.cpuNull);
        EXPECT_EQ(loaded->factory.HasOffloadPlatform(), c.hasOffload);
        EXPECT_EQ(loaded->cpu.size(), 1u);
        EXPECT_EQ(loaded->offload.size(), c.hasOffload ? 1u : 0u);
    }
}

TEST(PlatformConfiguration, EndpointsAndChains) {
    // communications and speech give 2 and 6, and the unlisted spelling Raw gives 7. The mode
    // without an attribute adds no further number, though the set would hide a second 7.
    const std::string bypass = "<bypass-modes><mode processing-mode=\"communications\"/><mode processing-mode=\"Raw\"/>"
                               "<mode/><mode processing-mode=\"speech\"/></bypass-modes>";
    // Seven endpoint elements go in and four are taken: line-out, both speakers and the last
    // headphones. The first speakers endpoint has ceq on mfx, which must be gone afterwards, as
    // the later endpoint replaces it whole and no buses are merged.
    const std::string cpu =
        "<cpu><platform-uuid>7d3a1f52-9c04-4b8e-a6d1-2f5e8c9b0a11</platform-uuid>" +
        // Read, but of no endpoint type.
        Endpoint("line-out", Bus("sfx", Item("peq"))) +
        // Not endpoints: no bus-layout, no known bus, no endpoint type.
        "<endpoint><endpoint-type>headphones</endpoint-type></endpoint>" +
        Endpoint("headphones", "<bus><sdk-signal-chain>" + Item("peq") + "</sdk-signal-chain></bus>") +
        "<endpoint><bus-layout>" + Bus("sfx", Item("peq")) + "</bus-layout></endpoint>" +
        // The earlier of two speakers endpoints is replaced by the later.
        Endpoint("speakers", Bus("mfx", Item("ceq"))) +
        Endpoint("speakers",
                 Bus("dsp", Item("prx")) + Bus("sfx", Item("ceq", bypass.c_str()) + Item("undeclared") + Item("prx") +
                                                      "<other><sdk-xml-id>peq</sdk-xml-id></other>" +
                                                      "<sdk-chain-item/>") +
                     Bus("mfx", Item("prx")) + Bus("efx", Item("prx")) + Bus("osfx", Item("prx")) +
                     Bus("omfx", Item("prx")) + "<sfx><sdk-signal-chain>" + Item("peq") + "</sdk-signal-chain></sfx>") +
        // A bus without signal chain gives an empty chain; the endpoint is still taken.
        Endpoint("headphones", "<efx/>") + "</cpu>";
    // Four entries give three descriptors, since the second peq is dropped. prx shares the uuid of
    // peq and adds a proxy. The effects of ceq trace as equalizer 8, Equalizer and the empty
    // element nothing, bass-boost 2 in spite of its element's name, and equalizer 8 again, so
    // order and repeats are kept.
    const std::string sdks = "<sdks>" + Sdk("peq", kPeq) +
                             Sdk("ceq", kContentEq,
                                 "<effects-list><effect-type>equalizer</effect-type><effect-type>Equalizer</effect-type>"
                                 "<effect-type/><other>bass-boost</other><effect-type>equalizer</effect-type>"
                                 "</effects-list>",
                                 "1") +
                             Sdk("prx", kPeq, "<proxy-uuid>11111111-2222-3333-4444-555555555555</proxy-uuid>", "0x10") +
                             Sdk("peq", kContentEq) + "</sdks>";
    const auto loaded = Load(Document(cpu, sdks));
    ASSERT_TRUE(loaded->ok);
    // Holds the type texts in document order with repeats, so it is longer than the table:
    // line-out has no entry there, and the two speakers share one key.
    EXPECT_EQ(loaded->factory.GetCpuEndpointTypes(),
              (std::vector<std::string>{"line-out", "speakers", "speakers", "headphones"}));
    ASSERT_EQ(loaded->cpu.size(), 2u);

    // The first sfx list has five siblings: ceq, an undeclared id, prx, peq in an element named
    // other, and an item without id. The second and fifth drop out, which leaves ceq, prx stripped
    // of its proxy, and peq at index 2.
    const KivProductImplementation& speakers = loaded->cpu.at(kEndpointSpeakers);
    // The first sfx element is used; undeclared ids and items without id are left out,
    // the item list goes on over siblings of any name.
    EXPECT_EQ(Chain(speakers, kBusSfx), (std::vector<std::string>{kCeqText, kPeqText, kPeqText}));
    // The proxy stays only on the dsp, mfx and efx buses.
    EXPECT_EQ(Chain(speakers, kBusMfx), (std::vector<std::string>{kPeqText + "+proxy"}));
    EXPECT_EQ(Chain(speakers, kBusEfx), (std::vector<std::string>{kPeqText + "+proxy"}));
    EXPECT_EQ(Chain(speakers, kBusDsp), (std::vector<std::string>{kPeqText + "+proxy"}));
    EXPECT_EQ(Chain(speakers, kBusOsfx), (std::vector<std::string>{kPeqText}));
    EXPECT_EQ(Chain(speakers, kBusOmfx), (std::vector<std::string>{kPeqText}));

    const SdkChainEntry& ceq = speakers.buses[kBusSfx][0];
    EXPECT_EQ(ceq.compile.bypassProcessingModes, (std::set<std::int32_t>{2, 6, 7}));  // "Raw" is not listed: 7
    EXPECT_EQ(ceq.run.bypassProcessingModes, ceq.compile.bypassProcessingModes);
    // From the first effect-type on, siblings of any name count; unknown names and empty elements do not.
    EXPECT_EQ(ceq.run.effectTypes, (std::vector<std::int32_t>{8, 2, 8}));
    EXPECT_EQ(ceq.run.uncompiledParameterVersion, 1);
    EXPECT_EQ(ceq.run.sdkIndex, 0);
    // The first "peq" entry wins over the later one with another uuid.
    EXPECT_EQ(speakers.buses[kBusSfx][2].run.sdkUuid, TestUuid(kPeq));
    EXPECT_EQ(speakers.buses[kBusMfx][0].run.uncompiledParameterVersion, 16);  // hexadecimal text

    // This is the endpoint with the empty efx. The rejected headphones endpoint holds a peq item,
    // which would show up in the loop if it had been merged in.
    const KivProductImplementation& headphones = loaded->cpu.at(kEndpointHeadphones);
    for (std::uint32_t bus = 0; bus < kBusCount; ++bus) EXPECT_TRUE(headphones.buses[bus].empty());
    // Every entry read, repeats included; the first of an id kept.
    EXPECT_EQ(loaded->factory.GetSdkDescriptors().size(), 3u);
}

// A number is read as far as it goes: leading spaces, a sign and a 0x prefix count, 12abc stops at
// 12, and text without digits gives 0. None of these texts drops the SDK, whereas a missing child
// element does.
TEST(PlatformConfiguration, IntegerTexts) {
    const struct {
        const char* text;
        std::int32_t value;
    } cases[] = {{"3", 3}, {"  7", 7}, {"-2", -2}, {"0x1F", 31}, {"0X10", 16}, {"12abc", 12}, {"abc", 0}, {"", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto loaded = Load(Document(kCpu, "<sdks>" + Sdk("peq", kPeq, "", c.text) + "</sdks>"));
        ASSERT_TRUE(loaded->ok);
        ASSERT_EQ(loaded->cpu.at(kEndpointSpeakers).buses[kBusSfx].size(), 1u);
        EXPECT_EQ(loaded->cpu.at(kEndpointSpeakers).buses[kBusSfx][0].run.uncompiledParameterVersion, c.value);
    }
    // Entries missing a required child, or whose uuid is not one, are not SDKs of the product.
    for (const char* child : {"<sdk-xml-id>peq</sdk-xml-id>", "<uncompiled-parameter-version>3</uncompiled-parameter-version>",
                              "<maximum-output-channels>2</maximum-output-channels>",
                              "<minimum-output-channels>1</minimum-output-channels>",
                              "<sdk-instance-id>1</sdk-instance-id>"}) {
        SCOPED_TRACE(child);
        std::string sdk = Sdk("peq", kPeq);
        // The child must occur literally in what Sdk writes. Otherwise find returns npos and erase
        // throws std::out_of_range, so a changed builder fails the test instead of passing an
        // unshortened entry.
        sdk.erase(sdk.find(child), std::string(child).size());
        const auto loaded = Load(Document(kCpu, "<sdks>" + sdk + "</sdks>"));
        ASSERT_TRUE(loaded->ok);
        // What counts is that peq is in no chain; whether the endpoint stays with an empty one is
        // left open. The left side is evaluated first and keeps at from throwing on an empty map.
        EXPECT_TRUE(loaded->cpu.empty() || loaded->cpu.at(kEndpointSpeakers).buses[kBusSfx].empty());
    }
    const auto braced = Load(Document(kCpu, "<sdks>" + Sdk("peq", "{AB941249-1569-48D2-B111-4DF3DFBAB75B}") + "</sdks>"));
    EXPECT_TRUE(braced->cpu.at(kEndpointSpeakers).buses[kBusSfx].empty());
    // Without any SDK the document still reads, with empty chains.
    const auto none = Load(Document(kCpu, ""));
    ASSERT_TRUE(none->ok);
    EXPECT_TRUE(none->cpu.at(kEndpointSpeakers).buses[kBusSfx].empty());
}

// A row counts if it has the attribute of its own table, a listed name in exact case and a
// well-formed uuid; other rows are skipped and the load still succeeds. Of two rows for one mode
// the later wins, the opposite of repeated SDK ids.
TEST(PlatformConfiguration, AutomaticModeTables) {
    // In the first table default is set to the uuid ending in 01 and then to the one ending in 03,
    // and movie gives key 5. Media, the malformed uuid, the row without a mode and the osl-mode
    // row add nothing, so keys 0 and 5 remain.
    const std::string modes =
        "<automatic-mode>"
        "<mode processing-mode=\"default\" content-mode-uuid=\"0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d01\"/>"
        "<mode processing-mode=\"movie\" content-mode-uuid=\"0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d02\"/>"
        "<mode processing-mode=\"default\" content-mode-uuid=\"0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d03\"/>"
        "<mode processing-mode=\"Media\" content-mode-uuid=\"0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d04\"/>"
        "<mode processing-mode=\"raw\" content-mode-uuid=\"not-a-uuid\"/>"
        "<mode content-mode-uuid=\"0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d05\"/>"
        "<mode osl-mode=\"music\" content-mode-uuid=\"0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d06\"/>"
        "</automatic-mode>"
        "<osl-automatic-mode>"
        "<mode osl-mode=\"only-playback-voice\" content-mode-uuid=\"0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d07\"/>"
        "<mode processing-mode=\"default\" content-mode-uuid=\"0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d08\"/>"
        "</osl-automatic-mode>";
    const auto loaded = Load(Document(kCpu, kSdks, kProduct, modes));
    ASSERT_TRUE(loaded->ok);
    EXPECT_EQ(loaded->factory.GetAutomaticModeTable(),
              (std::map<std::int32_t, GUID>{{0, TestUuid("0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d03")},
                                            {5, TestUuid("0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d02")}}));
    EXPECT_EQ(loaded->factory.GetOslAutomaticModeTable(),
              (std::map<std::int32_t, GUID>{{3, TestUuid("0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d07")}}));
}

// Pins the sample document in the source tree, chain by chain. An edit to the sample that adds,
// removes or reorders an effect in these chains needs the same change here.
TEST(PlatformConfiguration, TheSampleDocument) {
    KivProductImplementationFactory factory(KIV_SOURCE_DIR "/samples/platform-configuration/platform-configuration.xml");
    ASSERT_TRUE(factory.LoadPlatformConfiguration());
    EXPECT_EQ(factory.GetProductUuid(), TestUuid(kProduct));
    EXPECT_EQ(factory.GetCpuPlatformUuid(), TestUuid("7d3a1f52-9c04-4b8e-a6d1-2f5e8c9b0a11"));
    EXPECT_EQ(factory.GetOffloadPlatformUuid(), TestUuid("7d3a1f52-9c04-4b8e-a6d1-2f5e8c9b0a12"));
    std::map<EndpointType, KivProductImplementation> cpu, offload;
    factory.GetCpuProductImplementations(cpu);
    factory.GetOffloadProductImplementations(offload);
    // Stopping on a wrong count keeps the at calls below from throwing on a missing endpoint.
    ASSERT_EQ(cpu.size(), 2u);
    ASSERT_EQ(offload.size(), 2u);
    // Clear dialogue, dialog enhancement, the downmix, the equalizers, then the virtualiser.
    EXPECT_EQ(Chain(cpu.at(kEndpointSpeakers), kBusSfx),
              (std::vector<std::string>{"{5FD174BA-222F-48F8-9E7D-114E0720E478}",
                                        "{23E45462-42A5-42E1-965B-8499592DFC10}", kDownmixText, kCeqText, kPeqText,
                                        "{324C8FF9-5D7B-4CE4-9C97-E7C91C0A75B8}"}));
    // The group bus of each endpoint: the graphic EQ, bass, treble and dialog enhancement.
    for (const EndpointType type : {kEndpointSpeakers, kEndpointHeadphones})
        EXPECT_EQ(Chain(cpu.at(type), kBusEfx),
                  (std::vector<std::string>{"{7859129E-2137-45F5-A8E1-CCB305C8CB26}",
                                            "{762F6D93-0A57-4EFE-9941-81CC7B8103D2}",
                                            "{C26F1452-E475-4015-B0B0-24FA6A90D2AD}",
                                            "{23E45462-42A5-42E1-965B-8499592DFC10}"}));
    // The stereo widener, crosstalk cancellation, both compressors, loudness control and the
    // limiter after the equalizer.
    EXPECT_EQ(Chain(cpu.at(kEndpointSpeakers), kBusMfx),
              (std::vector<std::string>{kPeqText, "{94BD17FA-F212-4A3D-879B-53B9A2D56195}",
                                        "{47F19391-0E42-4FA4-8FBC-690489C0B8EA}",
                                        "{A88BB058-30B1-40F1-B65F-BE050C8E8B82}",
                                        "{240146C2-25B6-4055-A12D-42B226EDE8F8}",
                                        "{B892F0FF-AF3D-4695-BF54-D3DBDD7EB742}",
                                        "{81290D4D-DFE4-41B1-96F3-6FBCE7BBE39F}"}));
    // Downmix, content equalizer, virtualiser, limiter.
    EXPECT_EQ(Chain(cpu.at(kEndpointHeadphones), kBusMfx),
              (std::vector<std::string>{kDownmixText, kCeqText, "{324C8FF9-5D7B-4CE4-9C97-E7C91C0A75B8}",
                                        "{81290D4D-DFE4-41B1-96F3-6FBCE7BBE39F}"}));
    // The effects that keep the channel count take 5.1 and 7.1; the downmix and the virtualiser put out stereo.
    for (const auto& entry : cpu.at(kEndpointSpeakers).buses[kBusSfx]) {
        const std::string sdk = GuidToBracedText(entry.run.sdkUuid);
        EXPECT_EQ(entry.run.maximumOutputChannels,
                  sdk == kDownmixText || sdk == "{324C8FF9-5D7B-4CE4-9C97-E7C91C0A75B8}" ? 2 : 8);
    }
    // Each offload object: the content equalizer on the host, the parametric one through its proxy.
    for (const EndpointType type : {kEndpointSpeakers, kEndpointHeadphones}) {
        EXPECT_EQ(Chain(offload.at(type), kBusOmfx), (std::vector<std::string>{kCeqText}));
        EXPECT_EQ(Chain(offload.at(type), kBusDsp), (std::vector<std::string>{kPeqText + "+proxy"}));
    }
    // The indexes follow the sfx chain checked above: clear dialogue, dialog enhancement, downmix,
    // content equalizer. An effect inserted before one of them shifts these expectations.
    EXPECT_EQ(cpu.at(kEndpointSpeakers).buses[kBusSfx][0].run.bypassProcessingModes, (std::set<std::int32_t>{2}));
    EXPECT_EQ(cpu.at(kEndpointSpeakers).buses[kBusSfx][1].run.bypassProcessingModes, (std::set<std::int32_t>{2, 6}));
    EXPECT_TRUE(cpu.at(kEndpointSpeakers).buses[kBusSfx][2].run.bypassProcessingModes.empty());
    EXPECT_EQ(cpu.at(kEndpointSpeakers).buses[kBusSfx][3].run.bypassProcessingModes, (std::set<std::int32_t>{2, 6}));
    EXPECT_EQ(factory.GetAutomaticModeTable().size(), 3u);
    EXPECT_EQ(factory.GetOslAutomaticModeTable().size(), 2u);
}

}  // namespace PlatformConfigurationTests
}  // namespace
