/*
 * Checks how the tuning model reads identifiers and version numbers: UUID text into a binary
 * KivUuid record, equality of such records, the number children of a version element, and a
 * qualified type name. Some tests build a Uuid or Version directly; the others splice altered
 * markup into a sample document, parse it and inspect the typed tree. A Uuid keeps its text as
 * read and checks the form only in ToKivUuid, so bad identifiers pass the parse, whereas missing
 * children and unknown prefixes stop it. Expected failures are compared through diagnostics or
 * through the string that Outcome returns.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

#include "TestDocuments.h"
#include "kiv/tuning-model/Uuid.h"
#include "kiv/tuning-model/Version.h"

namespace Kiv::Audio {
namespace {

using namespace ProductTuningModel::Testing;

// The expected record is spelled out field by field, so a swapped byte order in one field can't
// cancel out.
struct ValidUuidCase {
    const char* text;
    KivUuid expected;
};

// The first three groups fill Data1 to Data3 and the last two share Data4. In the first case 8899
// gives bytes 0 and 1, and aabbccddeeff gives bytes 2 to 7.
TEST(TuningUuidTest, ConvertsEveryGroupMostSignificantDigitFirst) {
    const ValidUuidCase cases[] = {
        {"00112233-4455-6677-8899-aabbccddeeff",
         {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}}},
        {"FEDCBA98-7654-3210-0F1E-2D3C4B5A6978",
         {0xFEDCBA98, 0x7654, 0x3210, {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78}}},
        {"00000000-0000-0000-0000-000000000000", {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}},
        {"ffffffff-FFFF-ffff-FFFF-ffffffffffff",
         {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Uuid(c.text).ToKivUuid(), c.expected);
    }
}

// Both texts hold the same hex digits, so the converted records are equal, while the stored
// strings still differ in letter case.
TEST(TuningUuidTest, CaseMattersToTheSchemaValueButNotToTheRecord) {
    const Uuid lower("12fb5b40-aef8-44cf-b007-6988e058ac12");
    const Uuid upper("12FB5B40-AEF8-44CF-B007-6988E058AC12");
    EXPECT_EQ(lower.ToKivUuid(), upper.ToKivUuid());
    // The casts pick the comparison of the schema base type, which sees the text and not the
    // converted record.
    EXPECT_NE(static_cast<const UuidBase&>(lower), static_cast<const UuidBase&>(upper));
    EXPECT_EQ(std::string(upper), "12FB5B40-AEF8-44CF-B007-6988E058AC12");
}

// Several entries would pass a looser check. Moving the group lengths to 8-4-4-8-8 keeps 36
// characters and four hyphens, and the sign and 0x entries keep a first group of eight characters
// that the strtoul family would accept.
TEST(TuningUuidTest, MalformedTextRaisesParsingWithTheStoredText) {
    const char* texts[] = {
        "{12fb5b40-aef8-44cf-b007-6988e058ac12}",   // braces
        " 12fb5b40-aef8-44cf-b007-6988e058ac12",    // leading space
        "12fb5b40-aef8-44cf-b007-6988e058ac12\n",   // trailing newline
        "12fb5b40-aef8-44cf-b0076988-e058ac12",     // group lengths moved
        "12fb5b40-aef8-44cf-b007-6988e058ac1",      // last group short
        "12fb5b40-aef8-44cf-b007-6988e058ac120",    // last group long
        "12fb5b40--aef8-44cf-b007-6988e058ac12",    // empty group
        "12fb5b40-aef8-44cf-b007-6988e058ac12-",    // sixth, empty group
        "12fb5b40-aef8-44cf-b007",                  // four groups
        "12fb5b4g-aef8-44cf-b007-6988e058ac12",     // not hex in Data1
        "+2fb5b40-aef8-44cf-b007-6988e058ac12",     // sign
        "0xfb5b40-aef8-44cf-b007-6988e058ac12",     // prefix
        "12fb5b40-aef8-44cf-b007-6988e058ac1z",     // not hex in the last byte
        "",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        try {
            (void)Uuid(text).ToKivUuid();
            // Records a failure without throwing, so the loop goes on to the remaining texts.
            ADD_FAILURE() << "converted";
        } catch (const xml_schema::parsing& e) {
            EXPECT_STREQ(e.what(), "instance document parsing failed");
            // An ASSERT leaves the test here, which keeps front() from being called on an empty
            // list.
            ASSERT_EQ(e.diagnostics().size(), 1u);
            const auto& d = e.diagnostics().front();
            EXPECT_EQ(d.severity(), xml_schema::severity::error);
            EXPECT_EQ(d.id(), "Error parsing UUID");
            // Conversion works from the stored string after any parse is over, so there is no
            // document position to report and both numbers stay 0.
            EXPECT_EQ(d.line(), 0u);
            EXPECT_EQ(d.column(), 0u);
            EXPECT_EQ(d.message(), std::string("Couldn't parse UUID: ") + text);
        }
    }
}

// The parse accepts both texts, and the second shows that line breaks and indentation around the
// identifier are kept, not trimmed. That is why the conversion then rejects it, with the
// whitespace repeated in the message.
TEST(TuningUuidTest, MalformedIdentifierReadsAndFailsOnlyOnConversion) {
    const std::string line = "<ptm:uuid>12fb5b40-aef8-44cf-b007-6988e058ac12</ptm:uuid>";
    for (const std::string text : {"{12fb5b40-aef8-44cf-b007-6988e058ac12}",
                                   "\n    12fb5b40-aef8-44cf-b007-6988e058ac12\n  "}) {
        SCOPED_TRACE(text);
        const auto pc = ParseConfiguration(Replace(ProductConfigurationSample(), line, "<ptm:uuid>" + text + "</ptm:uuid>"));
        EXPECT_EQ(std::string(pc->uuid()), text);
        try {
            (void)pc->uuid().ToKivUuid();
            ADD_FAILURE() << "converted";
        } catch (const xml_schema::parsing& e) {
            ASSERT_EQ(e.diagnostics().size(), 1u);
            EXPECT_EQ(e.diagnostics().front().message(), "Couldn't parse UUID: " + text);
        }
    }
    // A child element inside the identifier is different from bad text: it breaks the text-only
    // content and fails during the parse, before any conversion is asked for.
    EXPECT_EQ(Outcome([&] {
                  ParseConfiguration(Replace(ProductConfigurationSample(), line, "<ptm:uuid>x<kiv:b/></ptm:uuid>"));
              }),
              "expected_text_content");
}

// Eleven rounds each flip one bit in one place: rounds 0 to 2 take Data1 to Data3, and rounds 3 to
// 10 take Data4[0] to Data4[7]. Round 4, for example, turns Data4[1] from 10 into 11.
TEST(KivUuidTest, EveryByteTakesPartInEquality) {
    const KivUuid base{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    EXPECT_TRUE(base == base);
    EXPECT_FALSE(base != base);
    for (int field = 0; field < 11; ++field) {
        KivUuid other = base;
        // The flips in Data1 and Data3 lie above the low byte (0x0708 becomes 0x0608), so a
        // comparison narrowed to the low byte would be caught.
        if (field == 0) other.Data1 ^= 0x80000000u;
        if (field == 1) other.Data2 ^= 1;
        if (field == 2) other.Data3 ^= 0x100;
        if (field >= 3) other.Data4[field - 3] ^= 1;
        SCOPED_TRACE(field);
        EXPECT_FALSE(base == other);
        EXPECT_TRUE(base != other);
    }
}

// A product configuration whose schemaVersion is `version` (children in the
// common-types namespace bound to kiv:).
std::unique_ptr<ProductTuningModel::ProductConfiguration> WithSchemaVersion(const std::string& version) {
    const std::string& sample = ProductConfigurationSample();
    const auto begin = sample.find("<ptm:schemaVersion>");
    // Adding the length of the closing tag moves the end past it, so the whole element is replaced
    // and the document stays well formed.
    const auto end = sample.find("</ptm:schemaVersion>") + std::string("</ptm:schemaVersion>").size();
    std::string text = sample;
    text.replace(begin, end - begin, "<ptm:schemaVersion>" + version + "</ptm:schemaVersion>");
    return ParseConfiguration(text);
}

// The default flags don't validate, so reversed children are accepted. The two trees also compare
// equal, because equality looks at the numbers read and not at child order or at the spaces in " 2
// ".
TEST(TuningVersionTest, ChildrenInAnyOrderAndSpacesAroundNumbers) {
    const auto usual = WithSchemaVersion(
        "<kiv:major>2</kiv:major><kiv:minor>5</kiv:minor><kiv:patch>7</kiv:patch><kiv:build>11</kiv:build>");
    const auto reversed = WithSchemaVersion(
        "<kiv:build>11</kiv:build><kiv:patch>7</kiv:patch><kiv:minor>5</kiv:minor><kiv:major> 2 </kiv:major>");
    const auto a = usual->schemaVersion().GetVersionNumbers();
    const auto b = reversed->schemaVersion().GetVersionNumbers();
    EXPECT_EQ(std::tuple(a.major, a.minor, a.patch, a.build), std::tuple(2, 5, 7, 11));
    EXPECT_EQ(std::tuple(b.major, b.minor, b.patch, b.build), std::tuple(2, 5, 7, 11));
    EXPECT_EQ(usual->schemaVersion(), reversed->schemaVersion());
}

// A child whose text is not a decimal integer reads 0; the others keep their values.
TEST(TuningVersionTest, NumberChildThatIsNotANumberReadsZero) {
    struct Case {
        const char* minor;
        std::int32_t expected;
    };
    // 2147483648 is one above the 32-bit maximum and reads 0 instead of wrapping or being clamped,
    // while both limits themselves are read exactly. "5abc" gives 0, not 5, so trailing characters
    // void the whole number, and "- 1" fails because a space parts the sign from the digit.
    const Case cases[] = {
        {"", 0}, {"   ", 0}, {"abc", 0}, {"5abc", 0}, {"2147483648", 0}, {"99999999999", 0}, {"- 1", 0},
        {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}, {" +12 ", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("minor \"") + c.minor + "\"");
        const auto parsed = WithSchemaVersion(std::string("<kiv:major>3</kiv:major><kiv:minor>") + c.minor +
                                              "</kiv:minor><kiv:patch>4</kiv:patch><kiv:build>5</kiv:build>");
        const auto v = parsed->schemaVersion().GetVersionNumbers();
        // The neighbours 3, 4 and 5 are all nonzero, so a bad minor that reset another number
        // would show.
        EXPECT_EQ(std::tuple(v.major, v.minor, v.patch, v.build), std::tuple(3, c.expected, 4, 5));
    }
}

// An expected_element outcome carries the missing element's name and its namespace. When all four
// are unrecognised, as with the ptm: prefix, only major is reported, since the first missing child
// ends the parse.
TEST(TuningVersionTest, EachChildIsRequiredInTheCommonTypesNamespace) {
    struct Case {
        const char* version;
        std::string outcome;
    };
    const std::string missing = std::string("expected_element ");
    const Case cases[] = {
        {"<kiv:major>1</kiv:major><kiv:minor>0</kiv:minor><kiv:patch>0</kiv:patch>",
         missing + "build " + kCommonTypesNs},
        {"<kiv:minor>0</kiv:minor><kiv:patch>0</kiv:patch><kiv:build>0</kiv:build>",
         missing + "major " + kCommonTypesNs},
        // Right names in the parent's namespace are not recognised.
        {"<ptm:major>1</ptm:major><ptm:minor>0</ptm:minor><ptm:patch>0</ptm:patch><ptm:build>0</ptm:build>",
         missing + "major " + kCommonTypesNs},
        {"<kiv:major>1</kiv:major><kiv:minor><b/></kiv:minor><kiv:patch>0</kiv:patch><kiv:build>0</kiv:build>",
         "expected_text_content"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(Outcome([&] { WithSchemaVersion(c.version); }), c.outcome);
    }
}

// The line break comes before each name, so the output starts with one and ends without one.
TEST(TuningVersionTest, StreamOutputIsOneLinePerNumber) {
    std::ostringstream out;
    out << Version(1, 0, 0, 7);
    EXPECT_EQ(out.str(), "\nmajor: 1\nminor: 0\npatch: 0\nbuild: 7");
}

TEST(SchemaTypeTest, QualifiedNameResolvesAgainstTheDeclarationsInScope) {
    const auto package = ParsePackage(TuningPackageSample());
    const auto& group = package->contentModeTunings()[0].requirementsGroup().sdkRequirementsGroup()[0];
    // A cast to a reference throws std::bad_cast if the second requirement has another type, so a
    // changed sample fails the test instead of yielding a null pointer.
    const auto& generic = dynamic_cast<const ProductTuningModel::GenericValueRequirement&>(group.requirements()[1]);
    EXPECT_EQ(generic.type().typeQualifiedName().namespace_(), "http://www.w3.org/2001/XMLSchema");
    EXPECT_EQ(generic.type().typeQualifiedName().name(), "string");
    std::ostringstream out;
    out << generic.type();
    EXPECT_EQ(out.str(),
              "\nnamespaceUri: http://www.w3.org/2001/XMLSchema"
              "\ntypeQualifiedName: http://www.w3.org/2001/XMLSchema#string");

    // The prefix is resolved while parsing, when the declarations are at hand, so an undeclared
    // xsd fails there and the outcome names the prefix.
    const std::string undeclared = Replace(TuningPackageSample(), "<kiv:typeQualifiedName>xs:string",
                                           "<kiv:typeQualifiedName>xsd:string");
    EXPECT_EQ(Outcome([&] { ParsePackage(undeclared); }), "no_prefix_mapping xsd");
}

}  // namespace
}  // namespace Kiv::Audio
