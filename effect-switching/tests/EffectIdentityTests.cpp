// The downmix, dynamic crosstalk cancellation and loudness control plug-in
// libraries, loaded as a host loads them: the identity each library's
// definition reports, the default parameter tree, and the ids each factory
// creates on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kiv/testing/PluginTestSupport.h"

namespace EffectIdentityTest {

using namespace PluginTest;

// Holds one row per effect: the paths of its three plug-in libraries and the values their
// definitions must report. The fixture loads the libraries from these paths, and the test asks
// each library for a definition and compares it with the row field by field. The parameter tree is
// compared as text: Describe turns the live parameters into lines, and the row holds the lines
// expected. The rows are initialised by position, so a new field must be added at the same place
// in each of them.
struct IdentifiedEffect {
    const char* name;
    const char* definition;
    const char* compiler;
    const char* processor;
    const char* displayName;
    const char* identifier;
    const char* description;
    std::uint32_t version[4];
    GUID uuid;
    std::uint32_t parametersVersion, compiledVersion, featureImageVersion;
    // Whether the processor factory creates when asked directly for IID_IProcessor2. A false here
    // does not mean the processor lacks that interface: the test still expects it to be reachable
    // by a query.
    bool createsOnProcessor2;
    // Every parameter in tree order, as Describe writes it.
    std::vector<std::string> tree;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Without it, a failure would print the row as raw bytes.
void PrintTo(const IdentifiedEffect& e, std::ostream* os) { *os << e.name; }

// %g keeps six significant digits and drops trailing zeros, which hides the error of widening a
// float: 0.2f becomes 0.200000003 as a double and is written "0.2". It does keep the sign of a
// zero, so -0.0 is written "-0".
std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// "<path> <id> "<display name>" <kind> [range] =<default>", then the members
// of a structure under its path.
void Describe(IParameter* p, const std::string& prefix, std::vector<std::string>& out) {
    // The prefix is empty at the top level and ends in a slash below it, giving paths such as
    // HostSystemState/CameraPosition/vector3DX.
    const std::string path = prefix + Text(p->GetName());
    std::string line = path + " " + std::to_string(p->GetId()) + " \"" + Text(p->GetDisplayName()) + "\" ";
    const InterfaceId& type = *p->GetTypeId();
    // A kind is chosen when the type id names it and the query for its interface succeeds. A
    // parameter whose type id and interfaces disagree falls through to the last branch and shows
    // up as a difference in the tree, not as a null dereference.
    if (auto f = QueryAs<IFloatParameter>(p, IID_IFloatParameter); f && IsSameId(type, IID_IFloatParameter)) {
        line += "float " + Number(f->GetMinimum()) + ".." + Number(f->GetMaximum()) + " =" + Number(f->GetDefault());
    } else if (auto i = QueryAs<IIntegerParameter>(p, IID_IIntegerParameter); i && IsSameId(type, IID_IIntegerParameter)) {
        line += "integer " + std::to_string(i->GetMinimum()) + ".." + std::to_string(i->GetMaximum()) + " =" +
                std::to_string(i->GetDefault());
    } else if (auto b = QueryAs<IBooleanParameter>(p, IID_IBooleanParameter); b && IsSameId(type, IID_IBooleanParameter)) {
        line += std::string("boolean =") + (b->GetDefault() ? "true" : "false");
    } else if (auto e = QueryAs<IEnumParameter>(p, IID_IEnumParameter); e && IsSameId(type, IID_IEnumParameter)) {
        line += "enumeration";
        Ref<IEnumOptionEnumerable> options(e->GetOptions());
        options->Reset();
        // A null from Next ends the list. Each option is added as name:value, in the order the
        // enumeration yields them, so a reordered option changes the line.
        while (IEnumOption* raw = options->Next()) {
            Ref<IEnumOption> option(raw);
            line += " " + Text(option->GetName()) + ":" + std::to_string(option->GetValue());
        }
        Ref<IEnumOption> chosen(e->GetDefault());
        line += " =" + (chosen ? Text(chosen->GetName()) : std::string("<none>"));
    } else if (IsSameId(type, IID_IStructureParameter)) {
        // The structure's own line goes out before its members, which puts parents ahead of
        // children in the tree. The return keeps the push at the end from adding the line a second
        // time.
        out.push_back(line + "structure");
        for (const auto& member : Members(p)) Describe(member.Get(), path + "/", out);
        return;
    } else {
        line += "<other kind>";
    }
    out.push_back(line);
}

// Builds the three member lines only; the caller must first push the line of the structure that
// holds them. The text has to match what Describe writes character for character.
std::vector<std::string> Vector3(const std::string& path, const char* name, float x, float y, float z) {
    const std::string n = name;
    return {path + "/vector3DX 1 \"" + n + " X\" float -1..1 =" + Number(x),
            path + "/vector3DY 2 \"" + n + " Y\" float -1..1 =" + Number(y),
            path + "/vector3DZ 3 \"" + n + " Z\" float -1..1 =" + Number(z)};
}

// The lines stand in the depth-first order of Describe. There are 30: six vectors of four lines
// each (the structure and its X, Y and Z) and six other lines.
std::vector<std::string> CtcTree() {
    std::vector<std::string> tree = {"crossFadeSmoothing 1 \"CrossFade Smoothing\" float 0..100 =50",
                                     "HostSystemState 2 \"Host System State\" structure",
                                     "HostSystemState/CameraPosition 1 \"Camera Position\" structure"};
    const auto add = [&](const std::vector<std::string>& lines) { tree.insert(tree.end(), lines.begin(), lines.end()); };
    add(Vector3("HostSystemState/CameraPosition", "Camera Position", 0, 0, 0.2f));
    tree.push_back("HostSystemState/CameraLookAt 2 \"Camera Look-at\" structure");
    add(Vector3("HostSystemState/CameraLookAt", "Camera Look-at", 0, -1, 0));
    tree.push_back("HostSystemState/SpeakerPositionL 3 \"Left Speaker Position\" structure");
    // The negative zero matters, because the comparison is on text: Y of the left speaker is
    // expected as "=-0", while the right speaker's is "=0".
    add(Vector3("HostSystemState/SpeakerPositionL", "Left Speaker Position", -0.1f, -0.0f, 0.05f));
    tree.push_back("HostSystemState/SpeakerPositionR 4 \"Right Speaker Position\" structure");
    add(Vector3("HostSystemState/SpeakerPositionR", "Right Speaker Position", 0.1f, 0, 0.05f));
    tree.push_back("HostSystemState/hingeAngle 5 \"Hinge angle\" float 0..180 =110");
    tree.push_back("ListenerSystemState 3 \"Listener System State\" structure");
    tree.push_back("ListenerSystemState/HeadPosition 1 \"Head Position\" structure");
    // The head vectors have a wider range than Vector3 writes, so it is replaced in a copy of each
    // line: "float -1..1 =0.3" becomes "float -10..10 =0.3". If Vector3 stopped writing "-1..1",
    // find would return npos and replace would throw.
    for (std::string line : Vector3("ListenerSystemState/HeadPosition", "Head Position", 0, 0.3f, 0.5f)) {
        tree.push_back(line.replace(line.find("-1..1"), 5, "-10..10"));
    }
    tree.push_back("ListenerSystemState/HeadLookAt 2 \"Head Look-at\" structure");
    // Z defaults to -1 here, so its line ends in "-1..1 =-1". The search matches the range, and
    // the default after it stays as it is.
    for (std::string line : Vector3("ListenerSystemState/HeadLookAt", "Head Look-at", 0, 0, -1)) {
        tree.push_back(line.replace(line.find("-1..1"), 5, "-10..10"));
    }
    tree.push_back("gainDb 4 \"Gain dB\" float 0..10 =0");
    tree.push_back("crossoverFrequency 5 \"Crossover Frequency\" float 20..10000 =100");
    return tree;
}

// Each row is compiled in only when its processor macro is defined, so a build may cover a single
// effect. At least one must be defined, since an array sized by its initialiser cannot be empty.
const IdentifiedEffect kIdentifiedEffects[] = {
#ifdef KIV_DOWNMIX_PROCESSOR
    {"Downmix",
     KIV_DOWNMIX_DEFINITION,
     KIV_DOWNMIX_COMPILER,
     KIV_DOWNMIX_PROCESSOR,
     "KIV Downmix",
     "KivDownmix",
     "The KIV Downmix",
     {2025, 3, 0, 0},
     MakeGuid("9F76D64F-280A-4D53-BCCA-E7F2359D48A0"),
     1,
     1,
     0,
     true,
     {"crossFadeSmoothing 1 \"CrossFade Smoothing\" float 0..100 =50",
      "channelMask 2 \"Input Channel Mask\" integer 1..131072 =6"}},
#endif
#ifdef KIV_CROSSTALK_PROCESSOR
    {"DynamicCtc",
     KIV_CROSSTALK_DEFINITION,
     KIV_CROSSTALK_COMPILER,
     KIV_CROSSTALK_PROCESSOR,
     "KIV Dynamic Ctc",
     "KivDynamicCtc",
     "The KIV Dynamic Ctc",
     {2025, 3, 0, 0},
     MakeGuid("47F19391-0E42-4FA4-8FBC-690489C0B8EA"),
     2,
     3,
     0,
     false,
     CtcTree()},
#endif
#ifdef KIV_LOUDNESS_PROCESSOR
    {"LoudnessControl",
     KIV_LOUDNESS_DEFINITION,
     KIV_LOUDNESS_COMPILER,
     KIV_LOUDNESS_PROCESSOR,
     "KIV Loudness Control",
     "KivLoudnessControl",
     "The KIV Loudness Control",
     {2025, 3, 0, 0},
     MakeGuid("B892F0FF-AF3D-4695-BF54-D3DBDD7EB742"),
     1,
     1,
     0,
     true,
     {"crossFadeSmoothing 1 \"CrossFade Smoothing\" float 0..100 =50",
      "targetRatio 2 \"Target ratio\" float 0..1 =1",
      "maxGain 3 \"Max Gain\" float 0..40 =30",
      "upperLoudnessThreshold 4 \"Upper loudness threshold\" float 0..20 =0",
      "lowerLoudnessThreshold 5 \"Lower loudness threshold\" float -20..0 =0",
      "freezeWindow 6 \"Freeze window\" float 0..10 =3",
      "quietThreshold 7 \"Quiet Threshold\" float -80..-20 =-50",
      "attack 8 \"Attack\" float 30..120 =70",
      "release 9 \"Release\" float 100..6000 =1500",
      "compressorThreshold 10 \"Compressor Threshold\" float 0..16 =4",
      "compressorRatio 11 \"Compressor Ratio\" float 0..1 =0.5",
      "loudnessShaping 12 \"Loudness Shaping\" float 0..1 =0",
      "targetLoudness 13 \"Target loudness level\" float -40..0 =-24",
      "latencyMode 14 \"Latency Mode\" enumeration KivLoudnessControlLatencyModeLow:0 "
      "KivLoudnessControlLatencyModeHigh:1 =KivLoudnessControlLatencyModeLow",
      "enableLimiter 15 \"Enable limiter\" boolean =true",
      "limiterCeiling 16 \"Limiter Ceiling\" float -20..0 =-2"}},
#endif
};

// GoogleTest builds a new fixture for each row, so the libraries are loaded anew each time. The
// objects a test creates are locals of its body and are released before these library members are
// destroyed; keep that order if any object moves into the fixture.
class EffectIdentity : public ::testing::TestWithParam<IdentifiedEffect> {
protected:
    PluginLibrary definitionLibrary{GetParam().definition};
    PluginLibrary compilerLibrary{GetParam().compiler};
    PluginLibrary processorLibrary{GetParam().processor};
};

// The three libraries report one identity, and each factory creates only
// its own objects: a processor on IID_IProcessor2 too, except the crosstalk
// cancellation's.
TEST_P(EffectIdentity, EveryLibraryReportsTheIdentityAndCreatesOnItsIds) {
    const IdentifiedEffect& e = GetParam();
    Ref<IDefinition> definition = definitionLibrary.Create<IDefinition>(IID_IDefinition);
    Ref<ICompiler> compiler = compilerLibrary.Create<ICompiler>(IID_ICompiler);
    Ref<IProcessor> processor = processorLibrary.Create<IProcessor>(IID_IProcessor);
    ASSERT_TRUE(definition && compiler && processor);
    // Asks the factory directly, whereas the next check queries a processor already created on
    // IID_IProcessor. For DynamicCtc the first must fail and the second succeed.
    EXPECT_EQ(static_cast<bool>(processorLibrary.Create<IProcessor2>(IID_IProcessor2)), e.createsOnProcessor2);
    EXPECT_TRUE(QueryAs<IProcessor2>(processor.Get(), IID_IProcessor2)) << "the processor answers both interfaces";
    // Refusals: the definition library's own kind under its second interface id, then ids that
    // belong to the other libraries.
    EXPECT_FALSE(definitionLibrary.Create<IDefinition2>(IID_IDefinition2));
    EXPECT_FALSE(definitionLibrary.Create<ICompiler>(IID_ICompiler));
    EXPECT_FALSE(definitionLibrary.Create<IProcessor>(IID_IProcessor));
    EXPECT_FALSE(compilerLibrary.Create<IDefinition>(IID_IDefinition));
    EXPECT_FALSE(compilerLibrary.Create<IProcessor>(IID_IProcessor));
    EXPECT_FALSE(processorLibrary.Create<ICompiler>(IID_ICompiler));

    std::vector<Ref<IDefinition>> definitions;
    // The move leaves the local reference given up, so the definition is reached through the
    // vector from here on. The order of the three entries fixes the labels in the trace below.
    definitions.push_back(std::move(definition));
    definitions.emplace_back(compiler->GetDefinition());
    definitions.emplace_back(processor->GetDefinition());
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "definition library" : i == 1 ? "compiler library" : "processor library");
        IDefinition* d = definitions[i].Get();
        // A failed ASSERT leaves the whole test, not just this pass of the loop, so the remaining
        // libraries and the symbol check are then skipped.
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(Text(d->GetDisplayName()), e.displayName);
        EXPECT_EQ(Text(d->GetIdentifier()), e.identifier);
        EXPECT_EQ(Text(d->GetDescription()), e.description);
        Ref<ISdkVersion> version(d->GetVersion());
        ASSERT_TRUE(version);
        EXPECT_EQ(version->GetMajor(), e.version[0]);
        EXPECT_EQ(version->GetMinor(), e.version[1]);
        EXPECT_EQ(version->GetPatch(), e.version[2]);
        EXPECT_EQ(version->GetBuild(), e.version[3]);
        Ref<ISdkUuid> uuid(d->GetUuid());
        ASSERT_TRUE(uuid);
        EXPECT_TRUE(IsSameId(*uuid->GetUuid(), e.uuid));
        EXPECT_EQ(d->GetParametersVersion(), e.parametersVersion);
        // The minor version has no field in the row: zero is expected of every effect.
        EXPECT_EQ(d->GetParametersMinorVersion(), 0u);
        EXPECT_EQ(d->GetCompiledParametersVersion(), e.compiledVersion);

        Ref<IFeatureConfiguration> feature(d->CreateFeatureConfiguration());
        ASSERT_TRUE(feature);
        EXPECT_EQ(feature->GetImageVersion(), e.featureImageVersion);
        Ref<IParameterEnumerable> features(feature->GetParameters());
        EXPECT_TRUE(Items(features.Get()).empty()) << "no feature parameters";
        Ref<IParameterGroup> group(d->CreateParameters(feature.Get()));
        ASSERT_TRUE(group);
        Ref<IParameterEnumerable> top(group->GetParameters());
        std::vector<std::string> tree;
        for (const auto& p : Items(top.Get())) Describe(p.Get(), "", tree);
        // Vector equality covers length and order as well as text, so an added, missing or moved
        // parameter fails here too.
        EXPECT_EQ(tree, e.tree);
    }
    for (const char* path : {e.definition, e.compiler, e.processor}) {
        // The sets must be equal, so a library that exports one more symbol fails just as one
        // without the factory function does.
        EXPECT_EQ(DynamicSymbols(path), std::set<std::string>{"PluginCoreGetClassFactory"}) << path;
    }
}

// The row's name becomes the end of the test's name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Effects, EffectIdentity, ::testing::ValuesIn(kIdentifiedEffects),
                         [](const ::testing::TestParamInfo<IdentifiedEffect>& info) { return info.param.name; });

}  // namespace EffectIdentityTest
