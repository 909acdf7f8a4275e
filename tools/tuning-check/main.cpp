// kiv-tuning-check <product-configuration.xml> <tuning-package.xml>
//
// Reads a pair of tuning-model documents the way the hub does (from memory,
// without validation) and prints what they hold, or the error that the hub
// would stop with. The signature block is read but never verified.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "kiv/tuning-model/MemoryInputStream.h"
#include "kiv/tuning-model/TuningModel.h"

namespace {

using namespace Kiv::Audio;
using namespace Kiv::Audio::ProductTuningModel;

// Returns the file's exact bytes. A path that cannot be opened throws, and main turns that into an
// error line and exit status 1.
std::string ReadFile(const char* path) {
    // Binary mode keeps the bytes as stored; on Windows, text mode would translate line endings
    // before the parser saw them.
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error(std::string("cannot open ") + path);
    std::ostringstream bytes;
    // Inserting the stream buffer copies everything up to end of file. An empty file inserts
    // nothing, which sets failbit on the string stream, but str() still returns an empty string.
    bytes << file.rdbuf();
    return bytes.str();
}

std::string VersionText(const Version& version) {
    const VersionNumbers v = version.GetVersionNumbers();
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch) + "." +
           std::to_string(v.build);
}

// The registered type name of a requirement.
const char* KindOf(const Requirement& r) {
    // A dynamic_cast to a base class also succeeds for objects of its derived classes, and the
    // first match returns. A derived type must therefore be tested before its bases, or it would
    // be reported under the base's name. Put a new type above every type it derives from.
    if (dynamic_cast<const MultiBandCompressorRequirement*>(&r)) return "MultiBandCompressorRequirement";
    if (dynamic_cast<const BandLimitedCompressorRequirement*>(&r)) return "BandLimitedCompressorRequirement";
    if (dynamic_cast<const CompressorRequirement*>(&r)) return "CompressorRequirement";
    if (dynamic_cast<const CompositeRequirement*>(&r)) return "CompositeRequirement";
    if (dynamic_cast<const BooleanRequirement*>(&r)) return "BooleanRequirement";
    if (dynamic_cast<const IntegerRequirement*>(&r)) return "IntegerRequirement";
    if (dynamic_cast<const GainRequirement*>(&r)) return "GainRequirement";
    if (dynamic_cast<const FloatRequirement*>(&r)) return "FloatRequirement";
    if (dynamic_cast<const GenericValueRequirement*>(&r)) return "GenericValueRequirement";
    if (dynamic_cast<const AbstractValueRequirement*>(&r)) return "AbstractValueRequirement";
    // Reached when no cast matches, so a requirement of an unlisted type still gets a name.
    return "Requirement";
}

// The result carries its own leading " = ", so the caller can append it unconditionally: a
// requirement that matches none of the four casts, such as a plain composite, yields an empty
// string.
std::string ValueOf(const Requirement& r) {
    std::ostringstream out;
    if (auto* b = dynamic_cast<const BooleanRequirement*>(&r)) out << " = " << (b->requiredValue() ? "true" : "false");
    if (auto* i = dynamic_cast<const IntegerRequirement*>(&r)) out << " = " << i->requiredValue();
    if (auto* f = dynamic_cast<const FloatRequirement*>(&r)) out << " = " << f->requiredValue();
    if (auto* g = dynamic_cast<const GenericValueRequirement*>(&r)) out << " = \"" << g->requiredValue().text_content() << '"';
    return out.str();
}

// Takes the requirement by reference so that its dynamic type survives for the casts here, in
// KindOf and in ValueOf; a copy into the base type would lose it.
void PrintRequirement(const Requirement& r, int depth) {
    // Two spaces per level: depth 3 indents by six, its members by eight. The depth must not be
    // negative, since it becomes an unsigned string length.
    std::cout << std::string(2 * depth, ' ') << "- " << r.name() << " (" << KindOf(r)
              << (r.isMandatory() ? "" : ", optional") << ")" << ValueOf(r) << "\n";
    if (auto* c = dynamic_cast<const CompositeRequirement*>(&r)) {
        // Members come out grouped by kind, in the order of these loops, which need not be their
        // order in the document.
        for (const auto& m : c->booleanRequirements()) PrintRequirement(m, depth + 1);
        for (const auto& m : c->floatRequirements()) PrintRequirement(m, depth + 1);
        for (const auto& m : c->integerRequirements()) PrintRequirement(m, depth + 1);
        for (const auto& m : c->genericValueRequirements()) PrintRequirement(m, depth + 1);
        for (const auto& m : c->childRequirements()) PrintRequirement(m, depth + 1);
        // The next requirement is optional, hence the test before dereferencing. It prints one
        // level below this one, so a chain of composites steps further right at each link.
        if (c->nextRequirement()) PrintRequirement(*c->nextRequirement(), depth + 1);
    }
}

// The caller supplies the label, while the content mode key is added only when the object's
// dynamic type has one.
void PrintTuning(const Tuning& tuning, const char* kind) {
    const Endpoint& e = tuning.endpoint();
    std::cout << "  " << kind << ": " << e.name() << " (" << e.deviceType() << "), bus " << tuning.busType();
    if (auto* cm = dynamic_cast<const ContentModeTuning*>(&tuning)) std::cout << ", content mode " << cm->contentModeKey();
    std::cout << "\n";
    for (const auto& group : tuning.requirementsGroup().sdkRequirementsGroup()) {
        std::cout << "    " << group.generatedBy().name() << " " << VersionText(group.generatedBy().version()) << "\n";
        for (const auto& r : group.requirements()) PrintRequirement(r, 3);
    }
}

void Print(const ProductConfiguration& pc, const TuningPackage& tp) {
    // The converted value is dropped; the call is made for its check alone, ahead of the first
    // output.
    pc.uuid().ToKivUuid();  // the hub stops on a malformed product identifier
    std::cout << "product: " << pc.name() << " " << VersionText(pc.version()) << "\n"
              << "product uuid: " << pc.uuid() << "\n";
    for (const auto& config : pc.endpointConfigurations()) {
        const Endpoint& e = config.endpoint();
        std::cout << "endpoint: " << e.name() << " (" << e.deviceType() << ", " << e.nature() << ")\n";
        for (const auto& busConfig : config.busConfigurations()) {
            // Same check for the bus, made before its line is printed. If it throws, the lines
            // already written stay on standard output.
            busConfig.bus().uuid().ToKivUuid();
            std::cout << "  bus: " << busConfig.bus().uuid() << " (" << busConfig.bus().busType() << ")\n";
            for (const auto& sdkConfig : busConfig.sdkConfigurations()) {
                const Sdk& sdk = sdkConfig.sdk();
                sdk.uuid().ToKivUuid();
                std::cout << "    effect: " << sdk.name() << " " << VersionText(sdk.version()) << " " << sdk.uuid()
                          << " scope " << sdkConfig.scope();
                if (sdk.parametersVersion()) std::cout << " parameters v" << *sdk.parametersVersion();
                std::cout << "\n";
            }
        }
    }
    for (const auto& mode : pc.contentModes()) {
        mode.uuid().ToKivUuid();
        std::cout << "content mode: " << mode.name() << " " << mode.uuid() << "\n";
    }
    if (pc.autoSelectionMode()) std::cout << "auto selection: " << *pc.autoSelectionMode() << "\n";
    std::cout << "signature: present (the hub reads and keeps it but checks no signature value: the document is trusted as installed)\n";

    std::cout << "tuning package: " << tp.name() << " " << VersionText(tp.version()) << "\n";
    for (const auto& t : tp.commonTunings()) PrintTuning(t, "common tuning");
    for (const auto& t : tp.contentModeTunings()) PrintTuning(t, "content-mode tuning");
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "usage: kiv-tuning-check <product-configuration.xml> <tuning-package.xml>\n";
    // Tested before the argument count, which would otherwise reject a lone help option as a usage
    // error. The argc test comes first so that argv[1] is read only when it was given.
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout << usage;
        return 0;
    }
    if (argc != 3) {
        std::cerr << usage;
        // Status 2 means wrong usage, 1 a failure while reading, parsing or printing, and 0
        // success.
        return 2;
    }
    try {
        const std::string pcBytes = ReadFile(argv[1]);
        const std::string tpBytes = ReadFile(argv[2]);
        // The strings are declared before the streams that point into them, so they are destroyed
        // after them.
        MemoryInputStream pcStream(pcBytes.data(), pcBytes.size());
        MemoryInputStream tpStream(tpBytes.data(), tpBytes.size());
        const TuningModelDocuments documents = ParseTuningModelDocuments(pcStream, tpStream);
        // The documents object stays alive for the whole call, as Print only receives references
        // to what it holds.
        Print(*documents.productConfiguration, *documents.tuningPackage);
        return 0;
    } catch (const xml_schema::exception& e) {
        // The XSD exception derives from std::exception, so this handler must stay ahead of the
        // general one. Streaming the exception adds the details that what() leaves out, such as
        // the parser's diagnostics.
        std::cerr << "error: " << e.what() << ": " << e << "\n";
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
    }
    // Reached only through one of the handlers, possibly after part of the listing was printed.
    return 1;
}
