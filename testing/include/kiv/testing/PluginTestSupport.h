// Helpers of the effect plug-in tests: blobs, system images and walking a
// parameter tree by name, all through the plug-in interfaces only.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kiv/testing/ImagelessSystemConfiguration.h"
#include "kiv/testing/PluginLibrary.h"
#include "kiv/plugin-core/DataBlob.h"
#include "kiv/plugin-core/ICompiler.h"
#include "kiv/plugin-core/IDataBlob.h"
#include "kiv/plugin-core/IDefinition.h"
#include "kiv/plugin-core/IFeatureConfiguration.h"
#include "kiv/plugin-core/IParameter.h"
#include "kiv/plugin-core/IParameterGroup.h"
#include "kiv/plugin-core/IProcessor.h"
#include "kiv/plugin-core/ISystemConfiguration.h"
#include "kiv/plugin-core/InterfaceIds.h"

namespace PluginTest {

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;
using Kiv::PluginCore::Testing::PluginLibrary;

// Comes back null when the library cannot create the blob, so callers have to check it. Without
// `data` the blob stays as created, and Assign is not called.
inline Ref<IDataBlob> NewBlob(const PluginLibrary& library, const void* data = nullptr, std::size_t size = 0)
{
    Ref<IDataBlob> blob = library.Create<IDataBlob>(IID_IDataBlob);
    if (blob && data != nullptr) blob->Assign(data, size);
    return blob;
}

inline Ref<IDataBlob> SystemImage(const PluginLibrary& library, std::uint32_t rate = 48000, std::uint32_t frames = 256,
                                  std::uint32_t channels = 2)
{
    // The rate, frames and channels are written twice in a row: the defaults give the words 48000,
    // 256, 2, 48000, 256, 2, 24 bytes in all.
    const std::uint32_t words[6] = {rate, frames, channels, rate, frames, channels};
    return NewBlob(library, words, sizeof(words));
}

// Copies the contents, so the result stays valid once the blob is released. A null blob and a blob
// without data both give an empty vector.
inline std::vector<std::uint8_t> Bytes(IDataBlob* blob)
{
    if (blob == nullptr || blob->GetData() == nullptr) return {};
    const auto* p = static_cast<const std::uint8_t*>(blob->GetData());
    return {p, p + blob->GetSize()};
}

// Takes over the caller's reference and releases it on return, so a getter's result can be passed
// straight in but not used afterwards. A null string reads as "<null>", which fails a text
// comparison instead of crashing it.
inline std::string Text(IString* s)
{
    Ref<IString> owned(s);
    return owned ? owned->GetText() : "<null>";
}

// The parameters of an enumerable or enumerable parameter, in order, each with a reference.
template <class Enumerable>
std::vector<Ref<IParameter>> Items(Enumerable* enumerable)
{
    std::vector<Ref<IParameter>> items;
    if (enumerable == nullptr) return items;
    // Rewound first, so that a second walk over the same object starts at the first item again.
    enumerable->Reset();
    while (IParameter* p = enumerable->Next()) items.emplace_back(p);
    return items;
}

inline Ref<IParameter> Find(const std::vector<Ref<IParameter>>& items, const std::string& name)
{
    for (const auto& p : items) {
        // Ref adopts a raw pointer without counting it, so a reference is added first. Without it,
        // the result and the entry in `items` would both release the same one.
        if (Text(p->GetName()) == name) return Ref<IParameter>(AddReference(p.Get()));
    }
    // Records a failure without ending the test: the caller goes on with a null reference.
    ADD_FAILURE() << "no parameter " << name;
    return Ref<IParameter>();
}

// A parameter that is not a structure gives a null interface, and Items turns that into an empty
// vector.
inline std::vector<Ref<IParameter>> Members(IParameter* structure)
{
    auto s = QueryAs<IStructureParameter>(structure, IID_IStructureParameter);
    return Items(s.Get());
}

inline std::vector<Ref<IParameter>> Elements(IParameter* array)
{
    auto a = QueryAs<IArrayParameter>(array, IID_IArrayParameter);
    return Items(a.Get());
}

// -999 stands for a parameter of another type, so a real value of -999 cannot be told from that
// case.
inline std::int32_t IntegerValue(IParameter* p)
{
    auto i = QueryAs<IIntegerParameter>(p, IID_IIntegerParameter);
    return i ? i->GetValue() : -999;
}
inline float FloatValue(IParameter* p)
{
    auto f = QueryAs<IFloatParameter>(p, IID_IFloatParameter);
    return f ? f->GetValue() : -999.0f;
}
// Reads the number of the selected option, not its position in the list. -999 covers both a
// parameter of another type and one with no option selected.
inline std::int32_t EnumValue(IParameter* p)
{
    auto e = QueryAs<IEnumParameter>(p, IID_IEnumParameter);
    if (!e) return -999;
    Ref<IEnumOption> option(e->GetValue());
    return option ? option->GetValue() : -999;
}
// Leaves a parameter of another type as it is and reports no failure, so a test has to read the
// value back to know that it was set.
inline void SetInteger(IParameter* p, std::int32_t v)
{
    if (auto i = QueryAs<IIntegerParameter>(p, IID_IIntegerParameter)) i->SetValue(v);
}
inline void SetFloat(IParameter* p, float v)
{
    if (auto f = QueryAs<IFloatParameter>(p, IID_IFloatParameter)) f->SetValue(v);
}
// The parameter is set by option object, so the option with the number `value` is searched for
// first. When none has it, the parameter keeps its old selection.
inline void SetEnum(IParameter* p, std::int32_t value)
{
    auto e = QueryAs<IEnumParameter>(p, IID_IEnumParameter);
    if (!e) return;
    Ref<IEnumOptionEnumerable> options(e->GetOptions());
    options->Reset();
    while (IEnumOption* o = options->Next()) {
        // Next hands out a reference with each option; this releases it at the end of the pass,
        // whether the option matched or not.
        Ref<IEnumOption> option(o);
        if (option->GetValue() == value) e->SetValue(option.Get());
    }
}

// What a member of a structure parameter reads: its texts and, for a float
// or integer member, its range.
struct ExpectedMember {
    const char* name;
    const char* displayName;
    const char* description;
    // Doubles hold float and 32-bit integer limits alike without loss. They go unread for a member
    // that is neither a float nor an integer.
    double minimum, maximum;  // of the numbers
};

// The members of `structure`, numbered from 1 in order, against `expected`.
template <std::size_t N>
void ExpectMembers(IParameter* structure, const ExpectedMember (&expected)[N])
{
    const auto members = Members(structure);
    // Leaves this function on a mismatch, so the loop cannot index past `expected`. The calling
    // test itself carries on.
    ASSERT_EQ(members.size(), N);
    for (std::size_t i = 0; i < members.size(); ++i) {
        const ExpectedMember& e = expected[i];
        IParameter* m = members[i].Get();
        EXPECT_EQ(m->GetId(), i + 1) << e.name;
        EXPECT_EQ(Text(m->GetName()), e.name);
        EXPECT_EQ(Text(m->GetDisplayName()), e.displayName) << e.name;
        EXPECT_EQ(Text(m->GetDescription()), e.description) << e.name;
        if (auto f = QueryAs<IFloatParameter>(m, IID_IFloatParameter)) {
            // The cast makes the exact comparison fair: a limit written as 0.1 in the table is
            // rounded to the float 0.1f before it is compared.
            EXPECT_EQ(f->GetMinimum(), static_cast<float>(e.minimum)) << e.name;
            EXPECT_EQ(f->GetMaximum(), static_cast<float>(e.maximum)) << e.name;
        } else if (auto n = QueryAs<IIntegerParameter>(m, IID_IIntegerParameter)) {
            EXPECT_EQ(n->GetMinimum(), static_cast<std::int32_t>(e.minimum)) << e.name;
            EXPECT_EQ(n->GetMaximum(), static_cast<std::int32_t>(e.maximum)) << e.name;
        }
    }
}

// The names `nm -D --defined-only` lists for a library.
inline std::set<std::string> DynamicSymbols(const std::string& path)
{
    std::set<std::string> symbols;
    // The quotes keep a path with spaces together as one shell argument.
    FILE* pipe = ::popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
    if (pipe == nullptr) return symbols;
    char line[1024];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // The name is the last field: "0000000000001139 T Create" gives "Create". A line without a
        // space is taken whole.
        const auto space = text.find_last_of(' ');
        symbols.insert(space == std::string::npos ? text : text.substr(space + 1));
    }
    EXPECT_EQ(::pclose(pipe), 0) << "nm failed on " << path;
    return symbols;
}

// The initialise codes of a processor built without image caches: a system
// image without data answers the module's -1003000, a system configuration
// that cannot become an image -6 (where a build with caches answers -6 and
// -8); the definition's own objects initialise it.
inline void ExpectProcessorWithoutImageCaches(IProcessor2* processor, IDefinition* definition, IDataBlob* featureImage,
                                              IDataBlob* compiled)
{
    using Kiv::Testing::CountingAllocator;
    Ref<IDataBlob> noData(NewObject<DataBlob>(&CountingAllocator::Allocate, &CountingAllocator::Free));
    // Has to precede the calls below, which dereference both pointers.
    ASSERT_TRUE(processor != nullptr && definition != nullptr && noData);
    EXPECT_EQ(processor->InstanceInitialise2(noData.Get(), featureImage, compiled, true), -1003000);
    Ref<Kiv::Testing::ImagelessSystemConfiguration> imageless(
        NewObject<Kiv::Testing::ImagelessSystemConfiguration>(&CountingAllocator::Allocate, &CountingAllocator::Free));
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    Ref<ISystemConfiguration> system(definition->CreateSystemConfiguration());
    EXPECT_EQ(processor->InstanceInitialise2(imageless.Get(), feature.Get(), compiled, true), -6);
    // Checked after both refusals, so neither may leave the processor half set up; the next call
    // then succeeds on this same processor.
    EXPECT_FALSE(processor->IsInitialised());
    EXPECT_EQ(processor->InstanceInitialise2(system.Get(), feature.Get(), compiled, true), 0);
    EXPECT_TRUE(processor->IsInitialised());
}

// Planar 32-byte aligned audio for a processor.
struct AudioBlock {
    // Points into `storage`, so the pointers hold only while that vector keeps its buffer.
    std::vector<float*> channels;
    std::vector<float> storage;
    // The 8 extra floats are 32 bytes, enough for the shift of at most 31 bytes that the alignment
    // takes.
    AudioBlock(std::uint32_t channelCount, std::uint32_t frames) : storage(channelCount * frames + 8)
    {
        auto base = reinterpret_cast<std::uintptr_t>(storage.data());
        // Rounds up to a multiple of 32: a base of 0x1010 becomes 0x1020, which uses 4 of the 8
        // spare floats.
        auto* aligned = reinterpret_cast<float*>((base + 31) & ~std::uintptr_t{31});
        // The channels lie back to back, so those after the first are aligned as well only when
        // `frames` is a multiple of 8: 256 frames are 1024 bytes.
        for (std::uint32_t c = 0; c < channelCount; ++c) channels.push_back(aligned + c * frames);
    }
};

}  // namespace PluginTest
