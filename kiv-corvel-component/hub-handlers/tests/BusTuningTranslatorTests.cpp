// Translation of tuning requirements into bus images through the real
// general-purpose translator and effect definitions.
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "EffectPlugins.h"
#include "kiv/hub-core/KivAppException.h"
#include "kiv/hub-handlers/BusTuningTranslator.h"
#include "kiv/hub-handlers/TuningManager.h"

namespace {

namespace ptm = Kiv::Audio::ProductTuningModel;

// In upper case because the expected topic below is put together from this very text.
constexpr const char* kPeqText = "AB941249-1569-48D2-B111-4DF3DFBAB75B";
// Listed in a product as an SDK for which the tests expect no translator.
constexpr const char* kUnknown = "01234567-89AB-CDEF-0123-456789ABCDEF";

// Only the UUID varies. The parameters version 3 is the one the image is checked against later,
// and the common scope is why the expected topic has no content mode part.
std::string Sdk(const char* uuid) {
    return std::string("<ptm:sdkConfigurations><ptm:sdk><ptm:uuid>") + uuid +
           "</ptm:uuid><ptm:name>Eq</ptm:name><ptm:version><kiv:major>1</kiv:major><kiv:minor>0</kiv:minor>"
           "<kiv:patch>0</kiv:patch><kiv:build>0</kiv:build></ptm:version><ptm:parametersVersion>3"
           "</ptm:parametersVersion></ptm:sdk><ptm:scope>common</ptm:scope></ptm:sdkConfigurations>";
}

// The smallest signature the document needs; it is never verified.
constexpr const char* kSignature =
    "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
    "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
    "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
    "<ds:Reference URI=\"\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
    "<ds:DigestValue>AA==</ds:DigestValue></ds:Reference></ds:SignedInfo>"
    "<ds:SignatureValue>AA==</ds:SignatureValue></ds:Signature>";

// Starts in the middle of a tag: it supplies the attributes, closes the tag with '>' and adds the
// schema version. It must therefore follow an element name and a space, as in Product and Package.
constexpr const char* kHead =
    "xmlns:ptm=\"http://schemas.kiv-audio.example/Kiv/Audio/ProductTuningModel\" "
    "xmlns:kiv=\"http://schemas.kiv-audio.example/Kiv/Audio\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><ptm:schemaVersion><kiv:major>1</kiv:major>"
    "<kiv:minor>2</kiv:minor><kiv:patch>0</kiv:patch><kiv:build>14</kiv:build></ptm:schemaVersion>";

// Builds a product with one endpoint and one bus, which Run relies on when it takes element 0 of
// both. The SDKs keep the order given, and that order decides which one a group meets first.
std::string Product(const std::vector<const char*>& sdks) {
    std::string text = std::string("<ptm:ProductConfiguration ") + kHead +
                       "<ptm:uuid>12fb5b40-aef8-44cf-b007-6988e058ac12</ptm:uuid><ptm:name>P</ptm:name>"
                       "<ptm:version><kiv:major>1</kiv:major><kiv:minor>0</kiv:minor><kiv:patch>0</kiv:patch>"
                       "<kiv:build>0</kiv:build></ptm:version><ptm:endpointConfigurations><ptm:endpoint>"
                       "<ptm:name>Speakers</ptm:name><ptm:deviceType>internalSpeaker</ptm:deviceType>"
                       "<ptm:nature>render</ptm:nature></ptm:endpoint><ptm:busConfigurations><ptm:bus>"
                       "<ptm:uuid>A1B2C3D4-0001-4000-8000-00000000A001</ptm:uuid><ptm:busType>mixer</ptm:busType>"
                       "</ptm:bus>";
    for (const char* sdk : sdks) text += Sdk(sdk);
    return text + "</ptm:busConfigurations></ptm:endpointConfigurations>" + kSignature + "</ptm:ProductConfiguration>";
}

// One group with a single float requirement, generated by the SDK kPeqText. std::to_string writes
// six decimals, so 75.0f becomes "75.000000".
std::string Group(float smoothing, bool mandatory) {
    return std::string("<ptm:sdkRequirementsGroup><ptm:requirements xsi:type=\"ptm:FloatRequirement\" isMandatory=\"") +
           (mandatory ? "true" : "false") +
           "\"><ptm:name>crossFadeSmoothing</ptm:name><ptm:friendlyName>S</ptm:friendlyName>"
           "<ptm:description>D</ptm:description><ptm:index>0</ptm:index><ptm:requiredValue>" +
           std::to_string(smoothing) +
           "</ptm:requiredValue></ptm:requirements><ptm:generatedBy><ptm:uuid>" + kPeqText +
           "</ptm:uuid><ptm:name>Eq</ptm:name><ptm:version><kiv:major>1</kiv:major><kiv:minor>0</kiv:minor>"
           "<kiv:patch>0</kiv:patch><kiv:build>0</kiv:build></ptm:version></ptm:generatedBy>"
           "</ptm:sdkRequirementsGroup>";
}

// Names the same device type and bus type as Product. Groups joined into one string end up in one
// common tuning, in that order.
std::string Package(const std::string& groups) {
    return std::string("<ptm:TuningPackage ") + kHead +
           "<ptm:name>T</ptm:name><ptm:version><kiv:major>1</kiv:major><kiv:minor>0</kiv:minor>"
           "<kiv:patch>0</kiv:patch><kiv:build>0</kiv:build></ptm:version>"
           "<ptm:commonTunings xsi:type=\"ptm:CommonTuning\"><ptm:endpoint><ptm:name>Speakers</ptm:name>"
           "<ptm:deviceType>internalSpeaker</ptm:deviceType><ptm:nature>render</ptm:nature></ptm:endpoint>"
           "<ptm:busType>mixer</ptm:busType><ptm:requirementsGroup>" +
           groups + "</ptm:requirementsGroup></ptm:commonTunings></ptm:TuningPackage>";
}

// Takes the place of the handler chain that receives the translator's SetState requests. It keeps
// topics and unpacked values in order of arrival and passes nothing on.
struct Recorder : RequestHandler {
    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone&) override {
        for (const auto& [topic, value] : dynamic_cast<const CorvelRequestSetState&>(request).stateMap) {
            TuningValue tuning;
            tuning.msgpack_unpack(value);
            written.emplace_back(topic, tuning);
        }
        // The refusal comes after recording, so written also counts images that were turned down.
        if (refuse) return CorvelReplyError(1, 2, "refused");
        return CorvelReplySuccess();
    }
    std::vector<std::pair<std::string, TuningValue>> written;
    bool refuse = false;
};

// Parameter interface without a store: reads find nothing and writes are dropped, since the tests
// look at images in Recorder. What it does keep is which SDK was selected when something was
// removed.
struct Bus : IKivParameterInterface {
    std::optional<std::vector<std::uint8_t>> Read() override { return std::nullopt; }
    void Read(void*, std::uint32_t) override {}
    void Write(const void*, std::uint32_t) override {}
    void SelectContentMode(const KivUuid&) override {}
    void Remove() override { removed.push_back(selected); }
    void RemoveTable() override { removed.push_back(selected); }
    std::set<KivUuid, KivUuidLess> GetContentModes() override { return {}; }
    // Version and index are ignored, so two instances of one SDK look the same in removed.
    void SelectSdk(const KivUuid& sdk, std::uint32_t, std::uint32_t) override { selected = sdk; }
    const KivUuid& GetBusUuid() const override { return selected; }
    KivUuid selected;
    std::vector<KivUuid> removed;
};

class BusTuning : public ::testing::Test {
protected:
    // GoogleTest runs this once before the first test of the suite, so the effects are loaded
    // before any translation.
    static void SetUpTestSuite() { EffectPlugins::Load(); }

    // Parses both texts and translates the package for the single bus. The vectors hold pointers
    // into m_documents, so it must not be reassigned before the translation is done. The result is
    // what TranslateBusTuning returned; its exceptions reach the test.
    bool Run(const std::vector<const char*>& sdks, const std::string& groups) {
        std::istringstream product(Product(sdks)), package(Package(groups));
        m_documents = ptm::ParseTuningModelDocuments(product, package);
        std::vector<const ptm::SdkConfiguration*> configurations;
        for (const auto& c : m_documents.productConfiguration->endpointConfigurations()[0]
                                 .busConfigurations()[0]
                                 .sdkConfigurations())
            configurations.push_back(&c);
        std::vector<const ptm::Tuning*> tunings;
        for (const auto& t : m_documents.tuningPackage->commonTunings()) tunings.push_back(&t);
        return BusTuningTranslator(*m_documents.productConfiguration, m_chain)
            .TranslateBusTuning(tunings, configurations, m_bus, KivUuid{});
    }

    // Each test gets a fresh fixture, but a second Run within one test replaces the documents
    // while written and removed keep growing.
    ptm::TuningModelDocuments m_documents;
    Recorder m_chain;
    Bus m_bus;
};

// The group meets kUnknown first and is carried on to kPeqText, so one image is written, for the
// second SDK. The first ends up in removed. The product UUID is lower case in the document and
// upper case in the topic, and the index is 0 because kPeqText occurs once.
TEST_F(BusTuning, GroupMovesPastAnSdkWithoutTranslatorAndItsImageIsIntact) {
    EXPECT_TRUE(Run({kUnknown, kPeqText}, Group(75.0f, true)));
    ASSERT_EQ(m_chain.written.size(), 1u);
    EXPECT_EQ(m_chain.written[0].first,
              "v0/tuning/stateMap/12FB5B40-AEF8-44CF-B007-6988E058AC12/1/2/" + std::string(kPeqText) + "/0/");
    const KivUuid peq = Kiv::Audio::Uuid(kPeqText).ToKivUuid();
    EXPECT_TRUE(IsIntactParameterImage(m_chain.written[0].second.sdkParameters.payload, peq, 3));
    EXPECT_TRUE(m_chain.written[0].second.sdkEnabled);
    ASSERT_EQ(m_bus.removed.size(), 1u);
    EXPECT_TRUE(m_bus.removed[0] == Kiv::Audio::Uuid(kUnknown).ToKivUuid());
}

// One SDK faces two groups. The 75 group takes it, so the 50 group finds none left: as optional it
// is dropped and one image is written, as mandatory it makes the same call throw.
TEST_F(BusTuning, MandatoryGroupWithoutSdkLeftThrowsAndOptionalIsSkipped) {
    EXPECT_NO_THROW(Run({kPeqText}, Group(75.0f, true) + Group(50.0f, false)));
    EXPECT_EQ(m_chain.written.size(), 1u);
    try {
        Run({kPeqText}, Group(75.0f, true) + Group(50.0f, true));
        // Reached only if Run returned normally. An exception of another type isn't caught here
        // and fails the test as well.
        FAIL() << "no exception";
    } catch (const KivIllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Insufficient modules to satisfy tuning requirements.");
    }
}

// A refused image is reported: the bus is incomplete and must not be marked ready.
TEST_F(BusTuning, RefusedImageIsReported) {
    m_chain.refuse = true;
    EXPECT_FALSE(Run({kPeqText}, Group(75.0f, true)));
    // One entry shows that the image did reach the chain, so the false result comes from the
    // refusal and not from a group that was skipped.
    EXPECT_EQ(m_chain.written.size(), 1u);
}

}  // namespace
