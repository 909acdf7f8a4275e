/*
 * Checks how a product definition finds its configuration document, picks the chain for one
 * processing object and endpoint type, and derives its property keys. The fixture supplies a
 * temporary system root for the Windows paths and turns full logging on, because the log message
 * tells which branch was taken. A test writes its files first and then calls Create, which reads
 * the document; LoadProductImplementation afterwards selects the chain. The string builders give
 * each bus its own SDK, so a resulting chain reveals the platform and bus it came from.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "KivApoLog.h"
#include "ApoTestSupport.h"
#include "KivGuidText.h"
#include "KivProductDefinition.h"
#include "KivSystemDiagnostics.h"
#include "kiv/platform/EventLog.h"
#include "kiv/platform/Registry.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/TempDirectory.h"

namespace {
namespace ProductDefinitionTests {

constexpr const char* kProduct = "12fb5b40-aef8-44cf-b007-6988e058ac12";
constexpr const char* kOffloadPlatform = "7d3a1f52-9c04-4b8e-a6d1-2f5e8c9b0a12";

std::string Sdk(const char* id, const char* uuid) {
    return std::string("<sdk><sdk-xml-id>") + id + "</sdk-xml-id><sdk-uuid>" + uuid +
           "</sdk-uuid><uncompiled-parameter-version>1</uncompiled-parameter-version><maximum-output-channels>2"
           "</maximum-output-channels><minimum-output-channels>1</minimum-output-channels><sdk-instance-id>1"
           "</sdk-instance-id></sdk>";
}

std::string Bus(const char* name, const char* id) {
    return std::string("<") + name + "><sdk-signal-chain><sdk-chain-item><sdk-xml-id>" + id +
           "</sdk-xml-id></sdk-chain-item></sdk-signal-chain></" + name + ">";
}

// One SDK per bus, named after the bus, so a chain shows where it came from.
std::string Endpoint(const char* type, const char* prefix) {
    // An id is the prefix joined to the bus name, for example off-omfx. Sdks forms its ids from
    // the same prefixes and bus names; an id it does not declare would drop out of the chain.
    std::string buses;
    for (const char* bus : {"sfx", "mfx", "efx", "osfx", "omfx", "dsp"})
        buses += Bus(bus, (std::string(prefix) + bus).c_str());
    return std::string("<endpoint><endpoint-type>") + type + "</endpoint-type><bus-layout>" + buses +
           "</bus-layout></endpoint>";
}

// Numbers the twelve SDKs in the uuid itself: cpu-sfx to cpu-dsp take 1 to 6 and off-sfx to
// off-dsp take 7 to 12, so off-omfx is 11. SelectsTheChainOfTheObject spells these numbers out and
// depends on the order of both loops.
std::string Sdks() {
    std::string sdks = "<sdks>";
    int n = 0;
    for (const char* prefix : {"cpu-", "off-"})
        for (const char* bus : {"sfx", "mfx", "efx", "osfx", "omfx", "dsp"}) {
            char uuid[37];
            // The number is written in decimal and read as hexadecimal digits, so 12 comes back as
            // 000000000012. Counting from 1 keeps the first entry off the null uuid.
            std::snprintf(uuid, sizeof(uuid), "00000000-0000-0000-0000-%012d", ++n);
            sdks += Sdk((std::string(prefix) + bus).c_str(), uuid);
        }
    return sdks + "</sdks>";
}

// The defaults make Document({}) a good document with two cpu endpoints and no offload platform,
// so a test sets just the member it is about. offload brings its own tags, while cpuEndpoints goes
// inside a cpu element that is written in any case.
struct DocumentParts {
    const char* product = kProduct;
    std::string cpuUuid = "7d3a1f52-9c04-4b8e-a6d1-2f5e8c9b0a11";
    std::string cpuEndpoints = Endpoint("speakers", "cpu-") + Endpoint("headphones", "cpu-");
    std::string offload;  // the whole offload element, or none
};

// Each mode table gets a single row, for media and for voice, which leaves the other modes
// unmapped for KeysAndContentModes.
std::string Document(const DocumentParts& parts) {
    return std::string("<kiv-platform-configuration><product-uuid>") + parts.product +
           "</product-uuid><automatic-mode><mode processing-mode=\"media\" "
           "content-mode-uuid=\"0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d01\"/></automatic-mode><osl-automatic-mode><mode "
           "osl-mode=\"voice\" content-mode-uuid=\"0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d02\"/></osl-automatic-mode>"
           "<platforms><cpu><platform-uuid>" +
           parts.cpuUuid + "</platform-uuid>" + parts.cpuEndpoints + "</cpu>" + parts.offload + "</platforms>" + Sdks() +
           "</kiv-platform-configuration>";
}

std::string OffloadPlatform(const char* uuid, const std::string& endpoints) {
    return std::string("<offload><platform-uuid>") + uuid + "</platform-uuid>" + endpoints + "</offload>";
}

// Members are built before the constructor body and destroyed after the destructor body, so the
// temporary root is in place while both bodies change the registry and the log setup. A fixture is
// made anew for each test, but not for each row of a case table.
class ProductDefinition : public ::testing::Test {
public:
    ProductDefinition() {
        // Every level reaches the event log, so the messages can be read back.
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKivApoDebugKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        const DWORD one = 1;
        RegSetValueExW(key, u"KivApoDebugLogs", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one));
        RegCloseKey(key);
        KivApoLogInit();
    }
    // Removes the debug key before setting the log up again, so that full logging does not carry
    // over into later tests of the same process.
    ~ProductDefinition() override {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKivApoDebugKey);
        KivApoLogInit();
    }

    static void Write(const std::filesystem::path& path, std::string_view text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    std::filesystem::path Installed(const char16_t* windowsPath) { return Kiv::Platform::MapWindowsPath(windowsPath); }
    std::filesystem::path ConfigFolder() { return Installed(kKivApoConfigFolder); }
    void WritePlatformConfiguration(std::string_view xml) { Write(Installed(kKivApoPlatformConfigurationFile), xml); }
    // path goes into the file verbatim, with its quotes and backslashes; several rows rely on
    // that.
    void WriteIni(const char* name, const std::string& path) {
        Write(ConfigFolder() / name,
              "[Version]\nMajorVersion=1\nMinorVersion=0\n[PlatformConfiguration]\nPath = " + path + "\n");
    }
    // Clears the event log first, so Messages shows what was logged from this creation on. The
    // files must be in place before the call, and a definition already created does not notice a
    // document written later.
    std::unique_ptr<IKivProductDefinition> Create(const KivApoClassInfo& info = kKivApoSfxInfo,
                                                  EndpointType type = kEndpointSpeakers) {
        std::filesystem::remove(Kiv::Platform::EventLogFile());
        auto definition = CreateKivProductDefinition(info, GUID{}, type);
        EXPECT_NE(definition, nullptr);
        return definition;
    }
    std::vector<std::string> Messages() {
        std::vector<std::string> messages;
        for (const auto& event : Kiv::Platform::ReadEventLog()) {
            std::string line = Kiv::Platform::Utf16ToUtf8(event.strings.at(0));
            const auto start = line.find("] ");
            const auto end = line.find(" ThreadID = ");
            // Cuts out the message between the prefix and the thread id. With the bracket at 5 and
            // the thread text at 20, it takes 13 characters from position 7, which are 7 to 19.
            messages.push_back(line.substr(start + 2, end - start - 2));
        }
        return messages;
    }
    bool Logged(const std::string& message) {
        const auto messages = Messages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }
    // In the braced text the opening brace and the first four groups with their hyphens fill
    // positions 0 to 24, so the last twelve digits start at 25. With nothing loaded the vector
    // stays empty, and so does the result.
    static std::vector<std::string> ChainIds(IKivProductDefinition& definition) {
        std::vector<SdkChainEntry> chain;
        definition.GetSdkInstanceDescriptors(chain);
        std::vector<std::string> ids;
        for (const auto& entry : chain) ids.push_back(GuidToBracedText(entry.run.sdkUuid).substr(25, 12));
        return ids;
    }

    Kiv::Testing::TempSystemRoot m_root;
};

// The load result alone would not tell one refusal from another, so each row also names a log
// message. For a document found through an INI file that is the constructor's trace line, and the
// successful load shows that the right file was read.
TEST_F(ProductDefinition, ChoosesTheDocument) {
    const std::string good = Document({});
    const struct {
        const char* what;
        std::function<void(ProductDefinition&)> setUp;
        bool parsed;
        const char* message;
    } cases[] = {
        {"platform-configuration.xml wins over the INI files",
         [&](ProductDefinition& t) {
             // The INI file names a missing document, so the load would fail if it were preferred.
             t.WritePlatformConfiguration(good);
             t.WriteIni("a.ini", "C:\\missing.xml");
         },
         true, ":KivProductDefinition: Using platform-configuration.xml"},
        {"absolute Path", [&](ProductDefinition& t) {
             // The document lies outside the Config folder, and the forward slashes and the dot
             // segment must still lead to it.
             t.Write(t.Installed(u"C:\\Configs\\product.xml"), good);
             t.WriteIni("a.ini", "C:/Configs/./product.xml");
         },
         true, "KivProductDefinition::KivProductDefinition()"},
        {"relative Path is below the Config folder", [&](ProductDefinition& t) {
             t.Write(t.ConfigFolder() / "product.xml", good);
             t.WriteIni("a.ini", "product.xml");
         },
         true, "KivProductDefinition::KivProductDefinition()"},
        {"the first INI file by name is used", [&](ProductDefinition& t) {
             // b.ini is written first and names a missing document, so a choice by order of
             // creation would fail.
             t.Write(t.ConfigFolder() / "product.xml", good);
             t.WriteIni("b.ini", "missing.xml");
             t.WriteIni("a.ini", "product.xml");
         },
         true, "KivProductDefinition::KivProductDefinition()"},
        {"a relative Path may not leave the Config folder", [&](ProductDefinition& t) {
             // The target exists and is a good document, so the refusal comes from the path and
             // not from a missing file.
             t.Write(t.Installed(u"C:\\Configs\\product.xml"), good);
             t.WriteIni("a.ini", "..\\..\\..\\..\\..\\..\\..\\Configs\\product.xml");
         },
         false, ":KivProductDefinition: Failed to parse config ini"},
        {"no INI file", [](ProductDefinition&) {}, false,
         ":KivProductDefinition: No config ini found in expected directory"},
        {"an upper-case extension is no INI file", [&](ProductDefinition& t) {
             t.Write(t.ConfigFolder() / "product.xml", good);
             t.WriteIni("C.INI", "product.xml");
         },
         false, ":KivProductDefinition: No config ini found in expected directory"},
        {"an unusable INI file", [&](ProductDefinition& t) { t.Write(t.ConfigFolder() / "a.ini", "[Version]\n"); },
         false, ":KivProductDefinition: Failed to parse config ini"},
        {"a quoted Path is no .xml file", [&](ProductDefinition& t) {
             // The quotes stay part of the value, which therefore ends in a quote and not in .xml.
             t.Write(t.ConfigFolder() / "product.xml", good);
             t.WriteIni("a.ini", "\"product.xml\"");
         },
         false, ":KivProductDefinition: Could not parse the platform configuration"},
        {"malformed XML", [](ProductDefinition& t) { t.WritePlatformConfiguration("<kiv-platform-configuration>"); },
         false, ":KivProductDefinition: Could not parse the platform configuration"},
        {"wrong root", [](ProductDefinition& t) { t.WritePlatformConfiguration("<configuration/>"); }, false,
         ":KivProductDefinition: Could not parse the platform configuration"},
        {"empty cpu platform uuid", [](ProductDefinition& t) {
             // The factory itself accepts an empty cpu platform uuid; the refusal is made by the
             // definition.
             DocumentParts parts;
             parts.cpuUuid = "";
             t.WritePlatformConfiguration(Document(parts));
         },
         false, ":KivProductDefinition: Could not parse any cpu platform uuid from the platform configuration"},
        {"no cpu endpoint of a known type", [](ProductDefinition& t) {
             DocumentParts parts;
             parts.cpuEndpoints = Endpoint("line-out", "cpu-");
             t.WritePlatformConfiguration(Document(parts));
         },
         false, ":KivProductDefinition: No CPU product implementations found in platform configuration"},
        {"offload platform without implementations", [](ProductDefinition& t) {
             DocumentParts parts;
             parts.offload = OffloadPlatform(kOffloadPlatform, "");
             t.WritePlatformConfiguration(Document(parts));
         },
         true, ":KivProductDefinition: No offload product implementations found in platform configuration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one root. A platform-configuration.xml left by an earlier row would win
        // over the INI file of the next.
        std::filesystem::remove_all(m_root.Path() / "Windows");
        std::filesystem::remove_all(m_root.Path() / "Configs");
        c.setUp(*this);
        auto definition = Create();
        EXPECT_EQ(definition->LoadProductImplementation(), c.parsed);
        EXPECT_EQ(definition->IsLoaded(), c.parsed);
        EXPECT_TRUE(Logged(c.message)) << ::testing::PrintToString(Messages());
    }
}

// The good document is in the current directory and not in the Config folder, so a relative Path
// opened as it stands would load it.
TEST_F(ProductDefinition, NeverReadsFromTheCurrentDirectory) {
    Kiv::Testing::TempDirectory cwd;
    Write(cwd.Path() / "product.xml", Document({}));
    WriteIni("a.ini", "product.xml");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(cwd.Path());
    auto definition = Create();
    // The current directory belongs to the whole process, so it is restored before an expectation
    // can fail. Create alone has to run inside it, as that is when the document is read.
    std::filesystem::current_path(previous);
    EXPECT_FALSE(definition->LoadProductImplementation());
    EXPECT_TRUE(Logged(":KivProductDefinition: Could not parse the platform configuration"));
}

// An omfx object gets its omfx bus followed by dsp: 5 and 6 from the cpu table, 11 and 12 from an
// offload platform with a non-null uuid. Once the offload platform is chosen there is no way back
// to the cpu table, so an endpoint type it lacks loads nothing.
TEST_F(ProductDefinition, SelectsTheChainOfTheObject) {
    const std::string offloadEndpoints = Endpoint("speakers", "off-");
    const struct {
        const char* what;
        std::string offload;
        KivApoClassInfo info;
        EndpointType type;
        std::vector<std::string> chain;  // last 12 digits of each SDK uuid; empty: nothing loaded
    } cases[] = {
        {"sfx speakers", "", kKivApoSfxInfo, kEndpointSpeakers, {"000000000001"}},
        {"mfx headphones", "", kKivApoMfxInfo, kEndpointHeadphones, {"000000000002"}},
        {"efx", "", kKivApoEfxInfo, kEndpointSpeakers, {"000000000003"}},
        {"omfx without offload platform: cpu table, omfx then dsp", "", kKivApoOmfxInfo, kEndpointSpeakers,
         {"000000000005", "000000000006"}},
        {"osfx with a null offload platform uuid: cpu table",
         OffloadPlatform("00000000-0000-0000-0000-000000000000", offloadEndpoints), kKivApoOsfxInfo, kEndpointSpeakers,
         {"000000000004"}},
        {"omfx with offload platform", OffloadPlatform(kOffloadPlatform, offloadEndpoints), kKivApoOmfxInfo,
         kEndpointSpeakers, {"000000000011", "000000000012"}},
        {"sfx ignores the offload platform", OffloadPlatform(kOffloadPlatform, offloadEndpoints), kKivApoSfxInfo,
         kEndpointSpeakers, {"000000000001"}},
        {"offload object whose type the offload platform lacks gets none",
         OffloadPlatform(kOffloadPlatform, offloadEndpoints), kKivApoOsfxInfo, kEndpointHeadphones, {}},
        {"unsupported endpoint type", "", kKivApoSfxInfo, kEndpointUnsupported, {}},
        {"unknown processing-object type", "", KivApoClassInfo{CLSID_KivApoSFXCOM, 9, 0}, kEndpointSpeakers, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DocumentParts parts;
        parts.offload = c.offload;
        WritePlatformConfiguration(Document(parts));
        auto definition = Create(c.info, c.type);
        // An unknown object type still loads the implementation but gets an empty chain, so the
        // chain alone cannot tell whether loading should succeed.
        const bool expectLoaded = !c.chain.empty() || std::string(c.what) == "unknown processing-object type";
        EXPECT_EQ(definition->LoadProductImplementation(), expectLoaded);
        EXPECT_EQ(definition->GetProductImplementation() != nullptr, expectLoaded);
        std::vector<SdkChainEntry> untouched(1);
        // Without an implementation the caller's vector must be left as it is, not cleared.
        if (!expectLoaded) {
            definition->GetSdkInstanceDescriptors(untouched);
            EXPECT_EQ(untouched.size(), 1u);
        }
        EXPECT_EQ(ChainIds(*definition), c.chain);
        EXPECT_EQ(ChainIds(*definition), c.chain);  // asking again gives the same chain
        // Starts with one element to show that the effects are appended: the omfx rows end with
        // three.
        std::vector<SdkDescriptor> effects(1);
        definition->GetSdkEffectsLists(effects);
        EXPECT_EQ(effects.size(), 1 + c.chain.size());
        definition->UnloadProductImplementation();
        EXPECT_FALSE(definition->IsLoaded());
        EXPECT_EQ(definition->GetProductImplementation(), nullptr);
    }
}

// The four keys share the product uuid and differ by the ids 2 to 5. They and the content modes
// are available straight after Create, without loading an implementation; a mode with no row gives
// the null uuid.
TEST_F(ProductDefinition, KeysAndContentModes) {
    DocumentParts parts;
    parts.offload = OffloadPlatform(kOffloadPlatform, Endpoint("speakers", "off-"));
    WritePlatformConfiguration(Document(parts));
    auto definition = Create();
    const GUID product = TestUuid(kProduct);
    EXPECT_EQ(definition->GetProductUuid(), product);
    EXPECT_EQ(definition->GetActiveContentModeKey(), (PROPERTYKEY{product, 2}));
    EXPECT_EQ(definition->GetStateDescriptorKey(), (PROPERTYKEY{product, 3}));
    EXPECT_EQ(definition->GetBasicAutoModeKey(), (PROPERTYKEY{product, 4}));
    EXPECT_EQ(definition->GetAutoModeEnabledKey(), (PROPERTYKEY{product, 5}));
    EXPECT_EQ(definition->GetOffloadPlatformUuid(), TestUuid(kOffloadPlatform));
    EXPECT_EQ(definition->GetContentModeForProcessingMode(kModeMedia), TestUuid("0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d01"));
    EXPECT_EQ(definition->GetContentModeForProcessingMode(kModeDefault), GUID{});
    EXPECT_EQ(definition->GetContentModeForProcessingMode(kModeNone), GUID{});
    EXPECT_EQ(definition->GetContentModeForOslMode(2), TestUuid("0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d02"));
    EXPECT_EQ(definition->GetContentModeForOslMode(0), GUID{});
    EXPECT_EQ(definition->GetContentModeForOslMode(999), GUID{});
    // These three values do not come from the document, which contains none of them.
    EXPECT_EQ(definition->GetPluginFolder(), kKivApoPluginFolder);
    EXPECT_EQ(definition->GetOslApoClsid(), TestUuid("12325C6D-6D93-4AB3-BFF6-D04968D361DD"));
    EXPECT_EQ(definition->GetOslAutoModeValueKey(), (PROPERTYKEY{TestUuid("C4F6B0FA-FD32-4C99-8050-8F8A193A7E48"), 0}));

    // A document read without product uuid: keys on the null uuid, no offload platform.
    WritePlatformConfiguration("<kiv-platform-configuration/>");
    // A new definition is needed, because the first one keeps what it read at its creation.
    definition = Create();
    EXPECT_EQ(definition->GetActiveContentModeKey(), (PROPERTYKEY{GUID{}, 2}));
    EXPECT_FALSE(definition->GetOffloadPlatformUuid().has_value());
    EXPECT_EQ(definition->GetContentModeForProcessingMode(kModeMedia), GUID{});
    EXPECT_FALSE(definition->LoadProductImplementation());
}

TEST_F(ProductDefinition, LoadsTheSampleThroughTheSampleIni) {
    const std::filesystem::path samples = KIV_SOURCE_DIR "/samples/platform-configuration";
    // copy_file does not create the target folder, so this has to come first.
    std::filesystem::create_directories(ConfigFolder());
    std::filesystem::copy_file(samples / "kiv-apo.ini", ConfigFolder() / "kiv-apo.ini");
    std::filesystem::copy_file(samples / "platform-configuration.xml", ConfigFolder() / "platform-configuration.xml");
    auto definition = Create(kKivApoMfxInfo, kEndpointHeadphones);
    ASSERT_TRUE(definition->LoadProductImplementation());
    std::vector<SdkDescriptor> effects;
    definition->GetSdkEffectsLists(effects);
    // The vector starts empty, so an index here is the position in the headphones mfx chain, with
    // the content equalizer at 1.
    ASSERT_EQ(effects.size(), 4u);  // downmix, content equalizer, virtualiser, limiter
    EXPECT_EQ(effects[1].sdkUuid, TestUuid("A2BD02E5-B497-4EDC-B3CD-8CEBFB19E377"));
    EXPECT_EQ(effects[1].uncompiledParameterVersion, 1);
}

}  // namespace ProductDefinitionTests
}  // namespace
