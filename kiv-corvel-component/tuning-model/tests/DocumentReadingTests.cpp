/*
 * Parses two sample documents and edited copies of them, then checks the values, exceptions and
 * comparisons that result. The edits are plain text replacements in the XML, so the search strings
 * here have to match the samples' wording, down to line breaks and indentation. Failures are
 * compared as one string that names the exception and its arguments. For single requirements,
 * WithRequirement swaps one into a fixed place in the package and FirstRequirement fetches it from
 * there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "TestDocuments.h"
#include "kiv/tuning-model/Uuid.h"

namespace Kiv::Audio::ProductTuningModel {
namespace {

using namespace Testing;

TEST(TuningSamplesTest, ProductConfigurationReadsWhole) {
    const auto pc = ParseConfiguration(ProductConfigurationSample());
    // The first three groups are compared as numbers, the last two as eight separate bytes in the
    // order of the text.
    EXPECT_EQ(pc->uuid().ToKivUuid(),
              (KivUuid{0x12fb5b40, 0xaef8, 0x44cf, {0xb0, 0x07, 0x69, 0x88, 0xe0, 0x58, 0xac, 0x12}}));
    EXPECT_EQ(pc->name(), "Sample Laptop 14");
    EXPECT_EQ(pc->version().GetVersionNumbers().build, 1592);
    // Sizes are asserted, not just expected, wherever elements are indexed afterwards: the test
    // has to stop before it reads past the end of a sequence.
    ASSERT_EQ(pc->endpointConfigurations().size(), 2u);
    const auto& headphones = pc->endpointConfigurations()[0];
    EXPECT_EQ(headphones.endpoint(), Endpoint("Headphones", DeviceType::headphones, EndpointNature::render));
    EXPECT_EQ(pc->endpointConfigurations()[1].endpoint().deviceType(), DeviceType::internalSpeaker);
    ASSERT_EQ(headphones.busConfigurations().size(), 2u);
    EXPECT_EQ(headphones.busConfigurations()[1].bus().busType(), BusType::mixer);
    const auto& sdks = headphones.busConfigurations()[0].sdkConfigurations();
    ASSERT_EQ(sdks.size(), 2u);
    EXPECT_EQ(sdks[0].sdk(), sdks[1].sdk());  // one SDK in both scopes
    EXPECT_EQ(sdks[0].scope(), SdkScope::contentMode);
    EXPECT_EQ(sdks[1].scope(), SdkScope::common);
    // An absent optional must not be dereferenced, so its presence is asserted first.
    ASSERT_TRUE(sdks[0].sdk().parametersVersion().present());
    EXPECT_EQ(*sdks[0].sdk().parametersVersion(), 3);
    ASSERT_EQ(pc->contentModes().size(), 2u);
    // The line break and the indentation survive in a description, whereas a name has its
    // whitespace collapsed, as TextRules shows.
    EXPECT_EQ(pc->contentModes()[1].description(), "Clear dialogue and\n      controlled dynamics for films.");
    ASSERT_TRUE(pc->autoSelectionMode().present());
    EXPECT_EQ(*pc->autoSelectionMode(), AutoSelectionMode::basic);
    const auto& signature = pc->Signature();
    EXPECT_EQ(signature.SignedInfo().Reference().size(), 1u);
    // The element holds base64 and the tree holds the decoded bytes, so the string is built from
    // pointer and size, with no terminator assumed. The bytes are ordinary text and the document
    // still reads: parsing checks the structure, not the signature.
    EXPECT_EQ(std::string(signature.SignatureValue().data(), signature.SignatureValue().size()),
              "sample signature, not verified");
    ASSERT_TRUE(signature.KeyInfo().present());
    EXPECT_EQ(signature.KeyInfo()->KeyName().front(), "Sample tuning key");
}

TEST(TuningSamplesTest, TuningPackageReadsEveryRequirementKind) {
    const auto tp = ParsePackage(TuningPackageSample());
    EXPECT_EQ(tp->name(), "Sample Laptop 14 tuning");
    ASSERT_EQ(tp->commonTunings().size(), 2u);
    ASSERT_EQ(tp->contentModeTunings().size(), 2u);
    EXPECT_EQ(tp->contentModeTunings()[1].contentModeKey(), Uuid("0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d02"));

    const auto& compressor =
        tp->commonTunings()[0].requirementsGroup().sdkRequirementsGroup()[0].requirements()[0];
    // The sequence hands out references to Requirement, and the element's xsi:type decides the
    // real class. The pointer form of the cast gives null on a mismatch, which the assertion below
    // can report.
    const auto* bands = dynamic_cast<const MultiBandCompressorRequirement*>(&compressor);
    ASSERT_NE(bands, nullptr);
    EXPECT_NE(dynamic_cast<const GainRequirement*>(&bands->floatRequirements()[0]), nullptr);
    EXPECT_NE(dynamic_cast<const BandLimitedCompressorRequirement*>(&bands->childRequirements()[0]), nullptr);
    // Two levels down: the multi-band compressor holds a band-limited one, which in turn holds a
    // plain compressor.
    const auto& inner = bands->childRequirements()[0].childRequirements()[0];
    EXPECT_NE(dynamic_cast<const CompressorRequirement*>(&inner), nullptr);
    EXPECT_FLOAT_EQ(inner.floatRequirements()[1].requiredValue(), 2.5f);
    ASSERT_TRUE(bands->nextRequirement().present());
    // A generic requirement keeps its value as text; nothing converts the duration to a number.
    EXPECT_EQ(std::string(bands->nextRequirement()->genericValueRequirements()[0].requiredValue().text_content()),
              "PT0.005S");

    const auto& limiter = tp->commonTunings()[0].requirementsGroup().sdkRequirementsGroup()[1];
    // The reference form of the cast throws on a mismatch, so a wrong type fails the test without
    // a separate assertion.
    const auto& lookAhead = dynamic_cast<const IntegerRequirement&>(limiter.requirements()[1]);
    EXPECT_EQ(lookAhead.requiredValue(), -64);
    EXPECT_FALSE(lookAhead.isMandatory());
    EXPECT_EQ(limiter.generatedBy().name(), "Hard Limiter");

    const auto& eq = tp->commonTunings()[1].requirementsGroup().sdkRequirementsGroup()[0].requirements();
    ASSERT_EQ(eq.size(), 4u);
    EXPECT_TRUE(dynamic_cast<const BooleanRequirement&>(eq[0]).requiredValue());
    // typeid asks for the exact class, where dynamic_cast would also accept one derived from it.
    // This proves that the element was read as the base type itself.
    EXPECT_EQ(typeid(eq[1]), typeid(AbstractValueRequirement));
    EXPECT_EQ(typeid(eq[2]), typeid(Requirement));
    EXPECT_TRUE(eq[2].isMandatory());
    EXPECT_EQ(typeid(eq[3]), typeid(Requirement));

    const auto& ctc = tp->contentModeTunings()[1].requirementsGroup().sdkRequirementsGroup()[0].requirements();
    const auto& centre = dynamic_cast<const GainRequirement&>(ctc[1]);
    // isinf accepts both signs, so the comparison with zero is needed to pin negative infinity.
    EXPECT_TRUE(std::isinf(centre.requiredValue()) && centre.requiredValue() < 0);
}

// Mutations of the samples, each with what the read must end in.
struct Mutation {
    const char* name;
    bool package;  // which sample
    std::string from, to;
    // Either "ok" or the exception's name followed by its arguments, separated by spaces.
    std::string outcome;
    // Applied to the result of the first edit; an empty from2 means there is none. Renaming an
    // element needs both edits, one for the opening tag and one for the closing tag.
    std::string from2 = {}, to2 = {};  // a second edit, when one is needed
};

// Stops before the end of the tag, so that an edit can rename the root and leave its attributes in
// place.
const std::string kPc = "<ptm:ProductConfiguration";
const std::string kUuidLine = "<ptm:uuid>12fb5b40-aef8-44cf-b007-6988e058ac12</ptm:uuid>";
const std::string kNameLine = "<ptm:name>Sample Laptop 14</ptm:name>";
const std::string kSignatureEnd = "</ds:Signature>";

// Expected("uuid", ptm) gives "expected_element uuid " and then the namespace.
std::string Expected(const std::string& name, const std::string& ns) { return "expected_element " + name + " " + ns; }

// Known children may come in another order, but an unknown or repeated one ends the reading of its
// parent. What follows depends on what was still to come. A second uuid right after the first
// leaves name unread and raises expected_element for it; the same uuid after Signature changes
// nothing, because every required member has been read by then. Inherited members are the
// exception to free order: contentModeKey placed before them makes the base part stop at once and
// miss endpoint.
TEST(TuningDocumentReadingTest, MutationsRaiseWhatTheReadingRulesName) {
    const std::string ptm = kTuningModelNs;
    // The xsi:type rows separate three failures. An undeclared prefix gives no_prefix_mapping. A
    // name that is not registered, or is registered under another namespace, gives no_type_info. A
    // registered type that does not fit the member gives not_derived, as with an
    // IntegerRequirement among floatRequirements. On an element whose type is not polymorphic,
    // such as sdkRequirementsGroup, the attribute is not looked at. In the root row the two spaces
    // before the slash come from an empty namespace.
    const Mutation mutations[] = {
        {"root without namespace", false, "</ptm:ProductConfiguration>", "</ProductConfiguration>",
         "unexpected_element ProductConfiguration  / ProductConfiguration " + ptm, kPc, "<ProductConfiguration"},
        {"members in another order", false, kNameLine, "", "ok", kUuidLine, kNameLine + kUuidLine},
        {"contentModes before endpointConfigurations", false, "<ptm:endpointConfigurations>",
         "<ptm:contentModes><ptm:uuid>00000000-0000-0000-0000-000000000000</ptm:uuid><ptm:name>x</ptm:name>"
         "<ptm:description/></ptm:contentModes><ptm:endpointConfigurations>",
         "ok"},
        {"unknown child before a required member", false, kUuidLine, "<ptm:colour>red</ptm:colour>" + kUuidLine,
         Expected("uuid", ptm)},
        {"unknown child after all members", false, kSignatureEnd, kSignatureEnd + "<ptm:colour>red</ptm:colour>",
         "ok"},
        {"unqualified member", false, kUuidLine, "<uuid xmlns=\"\">12fb5b40-aef8-44cf-b007-6988e058ac12</uuid>",
         Expected("uuid", ptm)},
        {"repeated member ends the reading", false, kUuidLine, kUuidLine + kUuidLine, Expected("name", ptm)},
        {"repeated member after all required ones", false, kSignatureEnd, kSignatureEnd + kUuidLine, "ok"},
        {"missing Signature", false, "<ds:Signature>", "<ds:Unsigned>", Expected("Signature", kSignatureNs),
         kSignatureEnd, "</ds:Unsigned>"},
        {"missing SignatureValue", false, "<ds:SignatureValue>c2FtcGxlIHNpZ25hdHVyZSwgbm90IHZlcmlmaWVk</ds:SignatureValue>",
         "", Expected("SignatureValue", kSignatureNs)},
        {"SignatureMethod without Algorithm", false,
         "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>",
         "<ds:SignatureMethod/>", "expected_attribute Algorithm "},
        {"missing RSA exponent", false, "<ds:Exponent>AQAB</ds:Exponent>", "", Expected("Exponent", kSignatureNs)},
        {"enumeration with a capital", false, "<ptm:deviceType>headphones<", "<ptm:deviceType>Headphones<",
         "unexpected_enumerator Headphones"},
        {"enumeration followed by a newline", false, "<ptm:deviceType>headphones<", "<ptm:deviceType>headphones\n<",
         "unexpected_enumerator headphones\n"},
        {"element in a text member", false, kNameLine, "<ptm:name>Sample <b/>Laptop</ptm:name>",
         "expected_text_content"},
        {"missing bus type", false, "<ptm:busType>mixer</ptm:busType>", "", Expected("busType", ptm)},
        {"not well-formed", false, "</ptm:ProductConfiguration>", "</ptm:ProductConfig>", "parsing"},

        {"xsi:type with an undeclared prefix", true, "xsi:type=\"ptm:BooleanRequirement\"",
         "xsi:type=\"nope:BooleanRequirement\"", "no_prefix_mapping nope"},
        {"xsi:type with an unregistered name", true, "xsi:type=\"ptm:BooleanRequirement\"",
         "xsi:type=\"ptm:SwitchRequirement\"", "no_type_info SwitchRequirement " + ptm},
        {"xsi:type bound to another namespace", true, "xsi:type=\"ptm:BooleanRequirement\"",
         "xsi:type=\"kiv:BooleanRequirement\"", std::string("no_type_info BooleanRequirement ") + kCommonTypesNs},
        {"common tuning named as a content-mode tuning", true, "<ptm:commonTunings xsi:type=\"ptm:CommonTuning\">",
         "<ptm:commonTunings xsi:type=\"ptm:ContentModeTuning\">", "not_derived", "</ptm:commonTunings>",
         "<ptm:contentModeKey>0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d01</ptm:contentModeKey></ptm:commonTunings>"},
        {"content-mode tuning named as a common tuning", true,
         "<ptm:contentModeTunings xsi:type=\"ptm:ContentModeTuning\">",
         "<ptm:contentModeTunings xsi:type=\"ptm:CommonTuning\">", "not_derived"},
        {"integer requirement among floats", true, "<ptm:floatRequirements xsi:type=\"ptm:GainRequirement\">",
         "<ptm:floatRequirements xsi:type=\"ptm:IntegerRequirement\">", "not_derived"},
        {"plain requirement as the next composite", true, "<ptm:nextRequirement>",
         "<ptm:nextRequirement xsi:type=\"ptm:Requirement\">", "not_derived"},
        {"contentModeKey before the inherited members", true,
         "<ptm:contentModeTunings xsi:type=\"ptm:ContentModeTuning\">",
         "<ptm:contentModeTunings xsi:type=\"ptm:ContentModeTuning\"><ptm:contentModeKey>"
         "0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d01</ptm:contentModeKey>",
         Expected("endpoint", ptm)},
        {"index before name", true,
         "<ptm:requirements xsi:type=\"ptm:BooleanRequirement\">\n          <ptm:name>enabled</ptm:name>",
         "<ptm:requirements xsi:type=\"ptm:BooleanRequirement\"><ptm:index>0</ptm:index><ptm:name>enabled</ptm:name>",
         Expected("name", ptm)},
        {"missing generatedBy", true, "<ptm:generatedBy>", "<ptm:writtenBy>", Expected("generatedBy", ptm),
         "</ptm:generatedBy>", "</ptm:writtenBy>"},
        {"missing requiredValue", true, "<ptm:requiredValue>-64</ptm:requiredValue>", "",
         Expected("requiredValue", ptm)},
        {"generic value without type", true, "<ptm:type>", "<ptm:kind>", Expected("type", ptm), "</ptm:type>",
         "</ptm:kind>"},
        {"base tuning among common tunings", true, "<ptm:commonTunings xsi:type=\"ptm:CommonTuning\">",
         "<ptm:commonTunings xsi:type=\"ptm:Tuning\">", "not_derived"},
        {"a type that is not polymorphic", true, "xsi:type=\"ptm:BooleanRequirement\"", "xsi:type=\"ptm:Endpoint\"",
         "no_type_info Endpoint " + ptm},
        {"xsi:type on a group is ignored", true, "<ptm:sdkRequirementsGroup>",
         "<ptm:sdkRequirementsGroup xsi:type=\"ptm:NoSuchGroup\">", "ok"},
        {"second name before a required member", true, "<ptm:name>Sample Laptop 14 tuning</ptm:name>",
         "<ptm:name>Sample Laptop 14 tuning</ptm:name><ptm:name>again</ptm:name>", Expected("version", ptm)},
    };
    for (const auto& m : mutations) {
        // Adds the row's name to a failure message, since all rows share the same expectation.
        SCOPED_TRACE(m.name);
        std::string text = Replace(m.package ? TuningPackageSample() : ProductConfigurationSample(), m.from, m.to);
        if (!m.from2.empty()) text = Replace(text, m.from2, m.to2);
        // Both branches are cast to void so that the conditional has one type although the two
        // calls return different pointers.
        EXPECT_EQ(Outcome([&] { m.package ? (void)ParsePackage(text) : (void)ParseConfiguration(text); }), m.outcome);
    }
}

TEST(TuningDocumentReadingTest, EachEntryPointChecksItsRoot) {
    const std::string ptm = kTuningModelNs;
    EXPECT_EQ(Outcome([] { ParseConfiguration(TuningPackageSample()); }),
              "unexpected_element TuningPackage " + ptm + " / ProductConfiguration " + ptm);
    EXPECT_EQ(Outcome([] { ParsePackage(ProductConfigurationSample()); }),
              "unexpected_element ProductConfiguration " + ptm + " / TuningPackage " + ptm);
    // The local name is right and only the namespace is missing. The element also lacks every
    // member, yet the root is what gets reported, because it is checked before any content is
    // read.
    const std::string bare = "<TuningPackage/>";
    EXPECT_EQ(Outcome([&] { ParsePackage(bare); }), "unexpected_element TuningPackage  / TuningPackage " + ptm);
}

TEST(TuningDocumentReadingTest, ReadingStopsAtARepeatedOrUnknownChildAndKeepsWhatCameBefore) {
    // The second name of the package ends its content: the tunings are ignored.
    const auto tp = ParsePackage(
        Replace(TuningPackageSample(), "</ptm:version>", "</ptm:version><ptm:name>again</ptm:name>"));
    EXPECT_EQ(tp->name(), "Sample Laptop 14 tuning");
    // The package reads without an error because nothing required was left after version. The same
    // repeated name placed before version raises, as the last row of the mutation table shows.
    EXPECT_TRUE(tp->commonTunings().empty());
    EXPECT_TRUE(tp->contentModeTunings().empty());

    // A second nextRequirement keeps the first and drops everything after it.
    const std::string next = "<ptm:nextRequirement>";
    std::string text = TuningPackageSample();
    const auto at = text.find(next);
    // One past the first closing tag after the opening one. This works as long as the sample's
    // nextRequirement does not contain another.
    const auto end = text.find("</ptm:nextRequirement>", at) + std::string("</ptm:nextRequirement>").size();
    const std::string block = text.substr(at, end - at);
    // The renamed copy goes directly behind the original, followed by an empty
    // booleanRequirements. That element has no name, so reading it would raise; a successful parse
    // shows that it was skipped along with the copy.
    text.insert(end, Replace(block, "sideChain", "second") + "<ptm:booleanRequirements/>");
    const auto twice = ParsePackage(text);
    const auto& bands = twice->commonTunings()[0].requirementsGroup().sdkRequirementsGroup()[0].requirements()[0];
    EXPECT_EQ(dynamic_cast<const CompositeRequirement&>(bands).nextRequirement()->name(), "sideChain");
}

TEST(TuningDocumentReadingTest, TextRules) {
    // Whitespace at both ends goes away and each inner run, whether tab, spaces or line break,
    // becomes one space.
    const auto pc = ParseConfiguration(Replace(ProductConfigurationSample(), kNameLine,
                                               "<ptm:name>\n    Sample\tLaptop   \r\n  14  </ptm:name>"));
    EXPECT_EQ(pc->name(), "Sample Laptop 14");
    const auto ostrel = ParseConfiguration(Replace(ProductConfigurationSample(), "<ptm:autoSelectionMode>basic<",
                                                   "<ptm:autoSelectionMode>ostrel<"));
    // Pins the enumerator's number as well as its text, so putting another enumerator ahead of it
    // fails here.
    EXPECT_EQ(static_cast<AutoSelectionMode::value>(*ostrel->autoSelectionMode()), 3);
    // Numbers tolerate surrounding whitespace, unlike enumerations, where a trailing newline is
    // refused.
    const auto negative = ParseConfiguration(Replace(ProductConfigurationSample(),
                                                     "<ptm:parametersVersion>3</ptm:parametersVersion>",
                                                     "<ptm:parametersVersion> -1\n</ptm:parametersVersion>"));
    EXPECT_EQ(*negative->endpointConfigurations()[0].busConfigurations()[0].sdkConfigurations()[0].sdk()
                   .parametersVersion(),
              -1);
    // Cuts everything from the first endpointConfigurations up to the signature. The remaining
    // document shows that these members are optional: sequences come back empty and the mode is
    // absent, with no exception.
    std::string bare = ProductConfigurationSample();
    const auto from = bare.find("<ptm:endpointConfigurations>");
    bare.erase(from, bare.find("<ds:Signature>") - from);
    const auto minimal = ParseConfiguration(bare);
    EXPECT_TRUE(minimal->endpointConfigurations().empty());
    EXPECT_TRUE(minimal->contentModes().empty());
    EXPECT_FALSE(minimal->autoSelectionMode().present());
}

// A package whose first common tuning's first requirement is `requirement`.
std::unique_ptr<TuningPackage> WithRequirement(const std::string& requirement) {
    std::string text = TuningPackageSample();
    // Has to match the sample's opening tag exactly, attribute included, for the position below to
    // be found.
    const std::string open = "<ptm:requirements xsi:type=\"ptm:MultiBandCompressorRequirement\">";
    const auto at = text.find(open);
    // The first closing tag after the opening one is the right one, since nested requirements sit
    // in elements of other names, such as childRequirements, whose closing tags do not match this
    // text.
    const auto end = text.find("</ptm:requirements>", at) + std::string("</ptm:requirements>").size();
    text.replace(at, end - at, requirement);
    return ParsePackage(text);
}

// Follows the same path that WithRequirement edits. The reference points into the package, so the
// package has to outlive it.
const Requirement& FirstRequirement(const TuningPackage& tp) {
    return tp.commonTunings()[0].requirementsGroup().sdkRequirementsGroup()[0].requirements()[0];
}

TEST(TuningRequirementTest, IsMandatoryAttribute) {
    struct Case {
        const char* attribute;
        bool mandatory;
    };
    // After trimming, "1" and "true" count as true, and other texts read as false without an
    // exception, even "TRUE" and "yes". A missing attribute means true. The last case has an
    // attribute of the same local name in a foreign namespace, which is not the one looked for, so
    // the default applies.
    const Case cases[] = {
        {"", true},
        {"isMandatory=\"false\"", false},
        {"isMandatory=\"0\"", false},
        {"isMandatory=\"yes\"", false},
        {"isMandatory=\"TRUE\"", false},
        {"isMandatory=\" 1 \"", true},
        {"isMandatory=\"true\"", true},
        {"xmlns:o=\"urn:other\" o:isMandatory=\"false\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute);
        // The members stay the same in each case, so the attribute is the only thing that varies.
        const auto tp = WithRequirement(std::string("<ptm:requirements ") + c.attribute +
                                        "><ptm:name>n</ptm:name><ptm:friendlyName/><ptm:description/>"
                                        "<ptm:index>0</ptm:index></ptm:requirements>");
        EXPECT_EQ(FirstRequirement(*tp).isMandatory(), c.mandatory);
    }
}

TEST(TuningRequirementTest, FloatValues) {
    struct Case {
        const char* text;
        float expected;  // NaN for not-a-number
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Covers the special names, an exponent (1.25e2 is 1.25 times 100, so 125), a sign and
    // surrounding whitespace. The finite values are exactly representable in a float, which is why
    // plain equality is enough below.
    const Case cases[] = {
        {"INF", inf}, {" -INF\n", -inf}, {"NaN", NAN}, {"1.25e2", 125.0f}, {"-0.5", -0.5f}, {" 3 ", 3.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto tp = WithRequirement(std::string("<ptm:requirements xsi:type=\"ptm:FloatRequirement\">"
                                                    "<ptm:name>n</ptm:name><ptm:friendlyName/><ptm:description/>"
                                                    "<ptm:index>0</ptm:index><ptm:requiredValue>") +
                                        c.text + "</ptm:requiredValue></ptm:requirements>");
        const float value = dynamic_cast<const FloatRequirement&>(FirstRequirement(*tp)).requiredValue();
        // NaN is unequal to itself, so an equality check could not pass for it.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(value));
        else
            EXPECT_EQ(value, c.expected);
    }
    // The special name is case-sensitive: XML Schema spells it INF. The test asks only that the
    // lower-case form does not become infinity and leaves open what it reads as.
    const auto lower = WithRequirement(
        "<ptm:requirements xsi:type=\"ptm:FloatRequirement\"><ptm:name>n</ptm:name><ptm:friendlyName/>"
        "<ptm:description/><ptm:index>0</ptm:index><ptm:requiredValue>inf</ptm:requiredValue></ptm:requirements>");
    EXPECT_FALSE(std::isinf(dynamic_cast<const FloatRequirement&>(FirstRequirement(*lower)).requiredValue()));
}

TEST(TuningRequirementTest, PlainRequirementIgnoresValueMembers) {
    // Without xsi:type the element takes the member's declared type, Requirement, which has no
    // requiredValue. To that type it is an unknown child, and as the last one it ends the reading
    // with nothing lost.
    const auto tp = WithRequirement(
        "<ptm:requirements><ptm:name>n</ptm:name><ptm:friendlyName>f</ptm:friendlyName><ptm:description>d"
        "</ptm:description><ptm:index>4</ptm:index><ptm:requiredValue>1</ptm:requiredValue></ptm:requirements>");
    EXPECT_EQ(typeid(FirstRequirement(*tp)), typeid(Requirement));
    EXPECT_EQ(FirstRequirement(*tp).friendlyName(), "f");
}

TEST(TuningRequirementTest, CompositeMembersInAnyOrder) {
    // A composite carries no index here and is still accepted, whereas the value requirements in
    // these tests have one.
    const std::string head =
        "<ptm:requirements xsi:type=\"ptm:CompositeRequirement\"><ptm:name>c</ptm:name><ptm:friendlyName/>"
        "<ptm:description/>";
    const std::string boolean =
        "<ptm:booleanRequirements><ptm:name>b</ptm:name><ptm:friendlyName/><ptm:description/><ptm:index>0"
        "</ptm:index><ptm:requiredValue>true</ptm:requiredValue></ptm:booleanRequirements>";
    const std::string child =
        "<ptm:childRequirements><ptm:name>k</ptm:name><ptm:friendlyName/><ptm:description/></ptm:childRequirements>";
    const auto usual = WithRequirement(head + boolean + child + "</ptm:requirements>");
    const auto swapped = WithRequirement(head + child + boolean + "</ptm:requirements>");
    // Differs from swapped in a single value two levels below the group, to show that the
    // comparison goes that deep.
    const auto changed = WithRequirement(head + child + Replace(boolean, ">true<", ">false<") + "</ptm:requirements>");
    // Groups compare their requirements by dynamic type, down to the members.
    const auto& group = [](const TuningPackage& tp) -> const RequirementsGroup& {
        return tp.commonTunings()[0].requirementsGroup();
    };
    // Booleans and children are held in separate sequences, so their order relative to each other
    // in the text leaves no trace in the tree.
    EXPECT_EQ(group(*usual), group(*swapped));
    EXPECT_NE(group(*usual), group(*changed));
    // Rules out an empty success: the groups would also compare equal if both reads had dropped
    // the boolean.
    EXPECT_EQ(dynamic_cast<const CompositeRequirement&>(FirstRequirement(*swapped)).booleanRequirements().size(), 1u);
}

TEST(TuningComparisonTest, PolymorphicMembersCompareByDynamicType) {
    const auto sample = ParsePackage(TuningPackageSample());
    const auto again = ParsePackage(TuningPackageSample());
    // Two parses share no objects, so this equality rests on the values alone.
    EXPECT_EQ(*sample, *again);

    // The same members under CompressorRequirement and CompositeRequirement.
    const std::string body =
        "><ptm:name>c</ptm:name><ptm:friendlyName/><ptm:description/></ptm:requirements>";
    // Both packages have the same body and differ only in the xsi:type, so the inequality can come
    // only from the dynamic type.
    const auto compressor = WithRequirement("<ptm:requirements xsi:type=\"ptm:CompressorRequirement\"" + body);
    const auto composite = WithRequirement("<ptm:requirements xsi:type=\"ptm:CompositeRequirement\"" + body);
    EXPECT_NE(compressor->commonTunings()[0].requirementsGroup(), composite->commonTunings()[0].requirementsGroup());

    // NaN never equals NaN.
    const std::string nan =
        "<ptm:requirements xsi:type=\"ptm:FloatRequirement\"><ptm:name>n</ptm:name><ptm:friendlyName/>"
        "<ptm:description/><ptm:index>0</ptm:index><ptm:requiredValue>NaN</ptm:requiredValue></ptm:requirements>";
    // The same text is parsed twice; one NaN deep inside is enough to make two whole packages
    // unequal.
    EXPECT_NE(*WithRequirement(nan), *WithRequirement(nan));

    // A clone keeps every dynamic type.
    std::unique_ptr<TuningPackage> copy(sample->_clone());
    EXPECT_EQ(*copy, *sample);
    EXPECT_NE(dynamic_cast<const MultiBandCompressorRequirement*>(&FirstRequirement(*copy)), nullptr);
}

TEST(TuningEndpointTest, ComparesAllThreeTextsAndPrintsThem) {
    const Endpoint headphones("Headphones", DeviceType::headphones, EndpointNature::render);
    // Differs from the first endpoint in deviceType only, which shows that an equal name and
    // nature are not enough.
    const Endpoint external("Headphones", DeviceType::externalSpeaker, EndpointNature::render);
    EXPECT_TRUE(headphones != external);
    EXPECT_FALSE(headphones == external);
    // Starts as a copy of the other endpoint, so the check below passes only if assignment really
    // replaces the device type.
    Endpoint assigned = external;
    assigned = headphones;
    EXPECT_EQ(assigned, headphones);
    std::ostringstream out;
    out << headphones;
    // A newline is written before each member, not after it, so the text starts with one and has
    // none at the end.
    EXPECT_EQ(out.str(), "\nname: Headphones\ndeviceType: headphones\nnature: render");
}

TEST(TuningSdkTest, PrintsItsVersionAndOptionalParametersVersion) {
    const auto pc = ParseConfiguration(ProductConfigurationSample());
    // A copy, so the reset further down does not touch the parsed tree.
    Sdk sdk = pc->endpointConfigurations()[0].busConfigurations()[1].sdkConfigurations()[1].sdk();
    std::ostringstream out;
    out << sdk;
    // The nested version prints its own members on new lines, which leaves nothing after "version:
    // " on that line. The parameters version appears at the end because it is present here.
    EXPECT_EQ(out.str(),
              "\nuuid: 9b3e6d2f-4a5c-4e7d-a1b2-c3d4e5f60d03\nname: Hard Limiter\nversion: \nmajor: 1\nminor: 0"
              "\npatch: 2\nbuild: 0\nparametersVersion: 2");
    Sdk without = sdk;
    without.parametersVersion().reset();
    // An absent optional and one holding 2 are different values.
    EXPECT_NE(sdk, without);
}

TEST(XmlSignatureTest, KeptAsReadAndCopiedIndependently) {
    const auto pc = ParseConfiguration(ProductConfigurationSample());
    ProductConfiguration copy(*pc);
    // Changes the copy deep inside; the original keeps its key name only if the copy duplicated
    // the whole signature.
    copy.Signature().KeyInfo()->KeyName().front() = "changed";
    EXPECT_EQ(pc->Signature().KeyInfo()->KeyName().front(), "Sample tuning key");
    // Walks up from KeyInfo to the signature and on to the document. A copy whose inner nodes
    // still pointed to the original's containers would fail here. The cast gives both sides of the
    // comparison the same base pointer type.
    EXPECT_EQ(copy.Signature().KeyInfo()->_container()->_container(), static_cast<xml_schema::type*>(&copy));

    // A foreign element in KeyInfo ends its reading: the key name after it is lost.
    const auto foreign = ParseConfiguration(Replace(ProductConfigurationSample(), "<ds:KeyInfo>",
                                                    "<ds:KeyInfo><x:hint xmlns:x=\"urn:other\"/>"));
    // Only the content of KeyInfo is cut short. The surrounding signature reads on, and an empty
    // list of key names is accepted without an exception.
    EXPECT_TRUE(foreign->Signature().KeyInfo()->KeyName().empty());
}

}  // namespace
}  // namespace Kiv::Audio::ProductTuningModel
