/*
 * Pins the interface ids to the texts they are published under, so that an id changed by accident
 * fails a test. One table pairs each id with its text, and two tests walk it: the first parses the
 * text and compares it with the id, the second compares the ids with each other. The last test
 * checks IsSameId itself, on which both of them rely, by changing an id one byte at a time.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/platform/Guid.h"
#include "kiv/plugin-core/InterfaceIds.h"

namespace {

using Kiv::PluginCore::InterfaceId;
using Kiv::PluginCore::IsSameId;
namespace PC = Kiv::PluginCore;
namespace SDK = Kiv::GenericSdk;

// One row of the table. To cover another interface, add a row; both table tests then pick it up.
struct PublishedId {
    const char* name;
    // A reference, so the tests look at the framework's own id object and not at a copy made for
    // the table.
    const InterfaceId& id;
    // The registry form with braces, which ParseGuid has to accept.
    const char* text;
};

// The published texts of the plug-in contract.
const PublishedId PublishedIds[] = {
    {"IBase", PC::IID_IBase, "{86674B55-C80C-4D9F-8F60-1102CBEADC7B}"},
    {"IFactory", PC::IID_IFactory, "{35CF7C96-A505-4AAE-991F-C0B2431F746E}"},
    {"IDataBlob", PC::IID_IDataBlob, "{6D92ECF1-46AE-4B16-87E6-D1E56C388CC3}"},
    {"IComparable", PC::IID_IComparable, "{A4D90F4D-18E1-4FEF-A135-8DA51FA62714}"},
    {"IString", PC::IID_IString, "{62D96253-235E-43A9-BD37-8A93CF48CDB0}"},
    {"IUtcTimestamp", PC::IID_IUtcTimestamp, "{9D244128-D4B1-4FF1-A822-4C6F95E61493}"},
    {"IBinaryRepresentable", PC::IID_IBinaryRepresentable, "{8F641CC2-61CB-4A57-8E40-AE62EF1EABF7}"},
    {"IBinaryRepresentable2", PC::IID_IBinaryRepresentable2, "{9BCB993B-ECB9-4773-BE40-DAC864C70253}"},
    {"IParameterEnumerable", PC::IID_IParameterEnumerable, "{D36E930D-9ED7-4F5C-ABAC-93E18B4AA7AD}"},
    {"IEnumOptionEnumerable", PC::IID_IEnumOptionEnumerable, "{C0EA6B93-8026-47F8-B0ED-07DD4EEB7E51}"},
    {"IParameter", PC::IID_IParameter, "{B5EDDED3-D6C5-4D8A-85C1-308378C3DB98}"},
    {"IEnumerableParameter", PC::IID_IEnumerableParameter, "{940895F0-B876-4A33-A550-EFAB57B6C46C}"},
    {"IIntegerParameter", PC::IID_IIntegerParameter, "{16257C6D-9899-4D4D-9081-9280AA112C28}"},
    {"IFloatParameter", PC::IID_IFloatParameter, "{0F028D24-BB07-4491-A2E5-38D922A0DB5C}"},
    {"IBooleanParameter", PC::IID_IBooleanParameter, "{8F4A6F3A-7931-4465-B01A-29F7681DAFC4}"},
    {"IEnumParameter", PC::IID_IEnumParameter, "{555A8ED1-C81E-402E-BF77-CEF28A8AC468}"},
    {"IEnumOption", PC::IID_IEnumOption, "{B5534170-22C1-408B-A39B-3DD50A963448}"},
    {"IStructureParameter", PC::IID_IStructureParameter, "{013C21DF-FF50-4CC9-B92D-D27D6C5EDFBD}"},
    {"IHomogenousCollection", PC::IID_IHomogenousCollection, "{AC6B95A7-5A4D-4111-8BB1-87B3A775664E}"},
    {"IArrayParameter", PC::IID_IArrayParameter, "{56B9C26D-3A2E-406A-88CF-6FEC2DB20EAE}"},
    {"IProcessor", SDK::IID_IProcessor, "{152B24B0-A898-43E0-A2A7-8C626E081E7F}"},
    {"IProcessor2", SDK::IID_IProcessor2, "{7407D895-6A77-411A-A4C5-D43FE3E473CF}"},
    {"ICompiler", SDK::IID_ICompiler, "{F5826AF2-2013-44A9-8153-0D3CC77497DA}"},
    {"IDefinition", SDK::IID_IDefinition, "{F2DEDB1C-9793-4600-BC68-7015E17AC013}"},
    {"IDefinition2", SDK::IID_IDefinition2, "{13AAC62E-8EB6-4906-AE4B-5A614DF1CCC3}"},
    {"IFeatureConfiguration", SDK::IID_IFeatureConfiguration, "{CED8D185-C70E-4439-92B1-4DC900765B86}"},
    {"IFeatureConfiguration2", SDK::IID_IFeatureConfiguration2, "{0A17C13C-3548-4C88-B36A-26FE3FB9B0A7}"},
    {"IParameterGroup", SDK::IID_IParameterGroup, "{881A924C-4980-4AE5-A4A3-D7B6E486EAC6}"},
    {"IParameterGroup2", SDK::IID_IParameterGroup2, "{644AA387-C52A-45C8-9FA1-BAD8EC65B53E}"},
    {"ISystemConfiguration", SDK::IID_ISystemConfiguration, "{92203409-62B8-4578-AB2A-FCD044C37EFD}"},
    {"ISystemConfiguration2", SDK::IID_ISystemConfiguration2, "{524CCC54-7535-4A5F-B5CA-60CAFEC0BFE4}"},
    {"ISdkVersion", SDK::IID_ISdkVersion, "{A8715BC2-986F-4950-BDE2-BF6E2773D88D}"},
    {"ISdkUuid", SDK::IID_ISdkUuid, "{30E9EDD9-FE5C-45B9-972D-56BE7492AE53}"},
    {"IInputOutputConfiguration", SDK::IID_IInputOutputConfiguration, "{E30D163A-AC50-4A1A-8F3B-EDE3F627AD9A}"},
    {"IInputOutputConfigurationEnumerable", SDK::IID_IInputOutputConfigurationEnumerable,
     "{0C8AE5BF-2BB3-4DC9-8C6A-B9CD485030D3}"},
    {"IOffloadableProcessor", SDK::IID_IOffloadableProcessor, "{83C23C60-3B1F-412C-A41F-A7D4160D29C4}"},
    {"IEndpointDescriptor", SDK::IID_IEndpointDescriptor, "{0BBDD0B1-7731-7448-99E1-5EBE8F814426}"},
};

TEST(InterfaceIds, EqualThePublishedTexts) {
    // Going through the whole table reports each wrong id under its interface name.
    for (const PublishedId& entry : PublishedIds) {
        const auto parsed = Kiv::Platform::ParseGuid(std::string(entry.text));
        // ASSERT and not EXPECT, because the lines below dereference the parsed value; a text that
        // can't be parsed ends the test here.
        ASSERT_TRUE(parsed.has_value()) << entry.name;
        // Byte for byte in the GUID memory layout, and as the framework compares.
        EXPECT_EQ(0, std::memcmp(&*parsed, &entry.id, sizeof(InterfaceId))) << entry.name;
        // Checked apart from the bytes, because IsSameId is a comparison of its own and could go
        // wrong where the bytes agree.
        EXPECT_TRUE(IsSameId(*parsed, entry.id)) << entry.name;
    }
}

TEST(InterfaceIds, AreDistinct) {
    // Each pair is compared in both orders, which also shows that IsSameId is symmetric: 37 rows
    // give 37 * 36 = 1332 comparisons.
    for (const PublishedId& a : PublishedIds) {
        for (const PublishedId& b : PublishedIds) {
            // Compares row addresses, not ids. Two rows with the same id by mistake are still
            // compared with each other and reported; skipping by value would hide them.
            if (&a != &b) {
                EXPECT_FALSE(IsSameId(a.id, b.id)) << a.name << " vs " << b.name;
            }
        }
    }
}

TEST(InterfaceIds, ComparisonLooksAtBothHalves) {
    // A difference in any single byte makes two ids differ.
    for (std::size_t byte = 0; byte < sizeof(InterfaceId); ++byte) {
        // A fresh copy on each pass, so exactly one byte differs from IID_IBase at a time.
        InterfaceId changed = PC::IID_IBase;
        // Flipping one bit is the smallest change there is. Over the 16 bytes the loop reaches
        // both 8-byte halves, so a comparison that looks at one half would fail for eight of them.
        reinterpret_cast<unsigned char*>(&changed)[byte] ^= 0x01;
        EXPECT_FALSE(IsSameId(changed, PC::IID_IBase)) << "byte " << byte;
    }
    // A copy lies at another address, so equality here must come from the value.
    const InterfaceId copy = PC::IID_IBase;
    EXPECT_TRUE(IsSameId(copy, PC::IID_IBase));
}

}  // namespace
