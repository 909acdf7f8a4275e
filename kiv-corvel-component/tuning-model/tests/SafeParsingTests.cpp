// The documents are outside input: nothing a document names may be opened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>

#include <xercesc/util/PlatformUtils.hpp>

#include "TestDocuments.h"
#include "kiv/testing/TempDirectory.h"

namespace Kiv::Audio::ProductTuningModel {
namespace {

using namespace Testing;

// Records every open or read of one file while it lives.
class FileAccessWatch {
public:
    // Non-blocking mode lets Touched return at once when nothing has happened. Setup errors throw,
    // because a watch that was never placed would look just like a file that was never opened.
    explicit FileAccessWatch(const std::filesystem::path& file) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_ACCESS) < 0)
            throw std::runtime_error("inotify watch failed");
    }
    ~FileAccessWatch() { close(fd_); }

    // With no event queued, read returns -1 and the result is false. Reading also removes the
    // events, so a second call reports only what came later.
    bool Touched() const {
        alignas(inotify_event) char events[4096];
        return read(fd_, events, sizeof events) > 0;
    }

private:
    int fd_;
};

// The order of members matters: file is built from dir, so dir must be declared first. The
// temporary ofstream closes at the end of its statement, so the marker is on disk and the writing
// is over before a watch is placed.
struct Bait {
    Kiv::Testing::TempDirectory dir;
    std::filesystem::path file = dir.Path() / "secret.txt";
    Bait() { std::ofstream(file) << "SECRET-MARKER"; }
    std::string Url() const { return "file://" + file.string(); }
};

std::string AllDiagnostics(const xml_schema::parsing& e) {
    std::ostringstream out;
    out << e;
    return out.str();
}

// Each document carries a DOCTYPE and must be refused, even the one whose entities are all
// internal and reach no file. Four documents under two flag settings make eight rounds.
TEST(TuningSafeParsingTest, DocumentsThatReachOutsideAreRefusedUnopened) {
    Bait bait;
    const std::string prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // Cuts off the sample's own XML declaration by starting at its first comment. A declaration
    // may stand only at the very start, and the DOCTYPE has to go between it and the root element.
    const std::string body = ProductConfigurationSample().substr(ProductConfigurationSample().find("<!--"));
    struct Case {
        const char* name;
        std::string text;
    };
    // In the last case &b; would expand to four copies of an eight-character entity, 32 characters
    // in all.
    const Case cases[] = {
        {"external general entity",
         Replace(prolog + "<!DOCTYPE ptm:ProductConfiguration [<!ENTITY leak SYSTEM \"" + bait.Url() + "\">]>\n" +
                     body,
                 "<ptm:name>Sample Laptop 14</ptm:name>", "<ptm:name>&leak;</ptm:name>")},
        {"external parameter entity",
         prolog + "<!DOCTYPE ptm:ProductConfiguration [<!ENTITY % p SYSTEM \"" + bait.Url() + "\"> %p;]>\n" + body},
        {"external DTD", prolog + "<!DOCTYPE ptm:ProductConfiguration SYSTEM \"" + bait.Url() + "\">\n" + body},
        {"internal entities only",
         Replace(prolog + "<!DOCTYPE ptm:ProductConfiguration [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>\n" +
                     body,
                 "<ptm:name>Sample Laptop 14</ptm:name>", "<ptm:name>&b;</ptm:name>")},
    };
    for (const auto& c : cases) {
        // Empty flags turn validation on, so both ways of setting up the parser are covered.
        for (xml_schema::flags flags : {xml_schema::flags(xml_schema::flags::dont_validate), xml_schema::flags()}) {
            SCOPED_TRACE(std::string(c.name) + (flags ? "" : ", validating"));
            // A new watch for each round keeps events of an earlier round from counting against
            // this one.
            FileAccessWatch watch(bait.file);
            try {
                ParseConfiguration(c.text, flags);
                ADD_FAILURE() << "accepted";
            } catch (const xml_schema::parsing& e) {
                // A parser message may quote input, so the refusal itself must not carry the
                // file's contents either.
                EXPECT_EQ(AllDiagnostics(e).find("SECRET-MARKER"), std::string::npos);
            }
            // Stands after the try block so that it is checked whether the document was refused or
            // accepted.
            EXPECT_FALSE(watch.Touched());
        }
    }
}

// Unlike a DOCTYPE, location hints don't make the document unacceptable: it parses to the usual
// name in both modes, and the file that the hints point to stays unopened.
TEST(TuningSafeParsingTest, SchemaLocationHintsAreNotFollowed) {
    Bait bait;
    const std::string hinted = Replace(ProductConfigurationSample(), "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"",
                                       "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"\n"
                                       "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
                                       "    xsi:schemaLocation=\"" + std::string(kTuningModelNs) + " " + bait.Url() +
                                           "\"\n    xsi:noNamespaceSchemaLocation=\"" + bait.Url() + "\"");
    for (xml_schema::flags flags : {xml_schema::flags(xml_schema::flags::dont_validate), xml_schema::flags()}) {
        SCOPED_TRACE(flags ? "" : "validating");
        FileAccessWatch watch(bait.file);
        EXPECT_EQ(ParseConfiguration(hinted, flags)->name(), "Sample Laptop 14");
        EXPECT_FALSE(watch.Touched());
    }
}

TEST(TuningValidationTest, SamplesConformToOurSchemas) {
    EXPECT_NO_THROW(ParseConfiguration(ProductConfigurationSample(), xml_schema::flags()));
    EXPECT_NO_THROW(ParsePackage(TuningPackageSample(), xml_schema::flags()));
}

TEST(TuningValidationTest, WithoutDontValidateTheOrderOfMembersIsChecked) {
    // The inner Replace removes the name and the outer one puts a name back in front of the uuid.
    // Both elements are still present once, so only their order can upset the validator.
    const std::string swapped =
        Replace(Replace(ProductConfigurationSample(), "<ptm:name>Sample Laptop 14</ptm:name>", ""),
                "<ptm:uuid>12fb5b40-aef8-44cf-b007-6988e058ac12</ptm:uuid>",
                "<ptm:name>x</ptm:name><ptm:uuid>12fb5b40-aef8-44cf-b007-6988e058ac12</ptm:uuid>");
    EXPECT_EQ(Outcome([&] { ParseConfiguration(swapped); }), "ok");
    try {
        ParseConfiguration(swapped, xml_schema::flags());
        ADD_FAILURE() << "validated";
    } catch (const xml_schema::parsing& e) {
        ASSERT_FALSE(e.diagnostics().empty());
        // Validation errors come from the parser and so have a real line, unlike a failed UUID
        // conversion, which reports 0.
        EXPECT_GT(e.diagnostics().front().line(), 0u);
    }
}

TEST(TuningParsingTest, MalformedXmlCarriesTheParsersPosition) {
    // The closing tag of a arrives while b is still open, on the third line of the text, which is
    // the line expected below.
    const std::string text = "<?xml version=\"1.0\"?>\n<a>\n  <b></a>";
    try {
        ParseConfiguration(text);
        ADD_FAILURE() << "accepted";
    } catch (const xml_schema::parsing& e) {
        ASSERT_FALSE(e.diagnostics().empty());
        const auto& d = e.diagnostics().front();
        EXPECT_EQ(d.severity(), xml_schema::severity::error);
        // Errors from the XML parser leave the id empty; the UUID conversion fills it in.
        EXPECT_EQ(d.id(), "");
        EXPECT_EQ(d.line(), 3u);
        EXPECT_FALSE(d.message().empty());
        EXPECT_STREQ(e.what(), "instance document parsing failed");
    }
}

// Xerces counts its initialisations, and the platform goes down only when the last one is matched
// by a Terminate. Alone, a parse brings the count back to zero and the memory manager becomes
// null; inside the caller's Initialize the count stays at one.
TEST(TuningParsingTest, BothDocumentsTwiceInOneProcess) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The streams are made anew in each round because a parse uses them up and they can't be
        // rewound.
        MemoryInputStream pc(ProductConfigurationSample().data(), ProductConfigurationSample().size());
        MemoryInputStream tp(TuningPackageSample().data(), TuningPackageSample().size());
        const TuningModelDocuments documents = ParseTuningModelDocuments(pc, tp);
        EXPECT_EQ(documents.productConfiguration->name(), "Sample Laptop 14");
        EXPECT_EQ(documents.tuningPackage->contentModeTunings().size(), 2u);
        // Each parse terminated the platform it initialised.
        EXPECT_EQ(xercesc::XMLPlatformUtils::fgMemoryManager, nullptr);
    }

    // Inside a platform initialisation of the caller's, the parses leave it up.
    xercesc::XMLPlatformUtils::Initialize();
    MemoryInputStream pc(ProductConfigurationSample().data(), ProductConfigurationSample().size());
    MemoryInputStream tp(TuningPackageSample().data(), TuningPackageSample().size());
    EXPECT_NO_THROW(ParseTuningModelDocuments(pc, tp));
    EXPECT_NE(xercesc::XMLPlatformUtils::fgMemoryManager, nullptr);
    MemoryInputStream again(TuningPackageSample().data(), TuningPackageSample().size());
    // With dont_initialize the parse relies on the platform that the caller brought up and is
    // still holding.
    EXPECT_NO_THROW(ParseTuningPackage(again, xml_schema::flags::dont_validate | xml_schema::flags::dont_initialize));
    xercesc::XMLPlatformUtils::Terminate();
}

// With keep_dom the tree's nodes refer to a live Xerces DOM, whose memory comes from the platform.
// The inner block destroys the tree before Terminate; the other order would free DOM memory after
// its manager is gone.
TEST(TuningParsingTest, KeepDomHandsTheDocumentToTheTree) {
    {
        const auto tp = ParsePackage(TuningPackageSample(), xml_schema::flags::dont_validate | xml_schema::flags::keep_dom);
        ASSERT_NE(tp->_node(), nullptr);
        EXPECT_EQ(tp->commonTunings()[0].requirementsGroup()._node()->getNodeType(), xercesc::DOMNode::ELEMENT_NODE);
    }
    // keep_dom leaves the platform up for the tree; end it here.
    xercesc::XMLPlatformUtils::Terminate();
}

TEST(TuningParsingTest, AnErrorInTheSecondDocumentLeavesNoTree) {
    // Both the opening and the closing tag are renamed, so the XML stays well formed and the
    // failure is a missing element, not a syntax error.
    const std::string broken = Replace(Replace(TuningPackageSample(), "<ptm:generatedBy>", "<ptm:writtenBy>"),
                                       "</ptm:generatedBy>", "</ptm:writtenBy>");
    MemoryInputStream pc(ProductConfigurationSample().data(), ProductConfigurationSample().size());
    MemoryInputStream tp(broken.data(), broken.size());
    // The first document is good, but the exception from the second leaves the caller with no
    // half-filled result.
    EXPECT_THROW(ParseTuningModelDocuments(pc, tp), xml_schema::expected_element);
    // An empty document never gets as far as a parser, since the stream's constructor already
    // throws.
    EXPECT_EQ(Outcome([] { MemoryInputStream empty("", 0); }),
              "logic_error Incorrect memory array configuration");
}

}  // namespace
}  // namespace Kiv::Audio::ProductTuningModel
