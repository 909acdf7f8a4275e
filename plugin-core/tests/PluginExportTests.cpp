// The framework through a real plug-in library, loaded as a host loads it.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "kiv/testing/AllocatorTest.h"
#include "kiv/testing/PluginLibrary.h"
#include "kiv/plugin-core/IDataBlob.h"
#include "kiv/plugin-core/IOffloadableProcessor.h"
#include "kiv/plugin-core/IParameter.h"
#include "kiv/plugin-core/IUtcTimestamp.h"
#include "kiv/plugin-core/InterfaceIds.h"
#include "kiv/plugin-core/ISystemConfiguration.h"

namespace {

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;
using Kiv::PluginCore::Testing::PluginLibrary;
using Kiv::Testing::CountingAllocator;

// Gives each test its own loaded copy of the plug-in handle. The code of the created objects lives
// in that library, and as a fixture member it outlasts the local Refs of a test body, so their
// final releases still find their code.
class PluginExport : public Kiv::PluginCore::Testing::AllocatorTest {
protected:
    PluginLibrary library{KIV_TEST_PLUGIN};

    // How many blocks since Reset were asked with each alignment.
    static std::map<std::uint32_t, std::size_t> Alignments() {
        std::map<std::uint32_t, std::size_t> counts;
        // The history keeps blocks that have been freed since, so this counts requests and not
        // live blocks. An alignment that was never asked for has no entry, which lets tests
        // compare whole maps.
        for (const auto& record : CountingAllocator::History()) ++counts[record.alignment];
        return counts;
    }
};

// A recognizable non-null value that is never dereferenced. It tells an output that was left
// untouched from one that was set to null.
void* Sentinel() { return reinterpret_cast<void*>(0x5EED); }

// Stands for a host that is out of memory.
void* AllocateNothing(std::size_t, std::uint32_t) { return nullptr; }

TEST_F(PluginExport, RefusesNullCallbacksAndAFailedAllocation) {
    auto exported = library.Export();
    ASSERT_NE(exported, nullptr);
    EXPECT_EQ(exported(nullptr, &CountingAllocator::Free), nullptr);
    EXPECT_EQ(exported(&CountingAllocator::Allocate, nullptr), nullptr);
    EXPECT_EQ(exported(nullptr, nullptr), nullptr);
    // An empty history shows that both callbacks are checked before the first allocation, so no
    // block is made that could not be freed.
    EXPECT_TRUE(CountingAllocator::History().empty()) << "allocated with a null callback";
    // Both callbacks are present here, so the call gets as far as allocating; the failure must
    // come back as null.
    EXPECT_EQ(exported(&AllocateNothing, &CountingAllocator::Free), nullptr);
}

TEST_F(PluginExport, FactoryIsAnAlignedObjectWithOneReference) {
    IFactory* factory = library.Export()(&CountingAllocator::Allocate, &CountingAllocator::Free);
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(CountingAllocator::AlignmentOf(factory), 16u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(factory) % 16, 0u);
    void* out = Sentinel();
    // The query raises the count from 1 to 2, which is why the Release below returns 1.
    EXPECT_EQ(factory->QueryInterface(IID_IFactory, &out), 0);
    EXPECT_EQ(out, static_cast<void*>(factory));
    EXPECT_EQ(factory->Release(), 1u);
    // A refused query adds no reference, so the last Release still reaches 0.
    EXPECT_EQ(factory->QueryInterface(IID_IDataBlob, &out), -1);
    // A null output is reported as -6, distinct from the -1 for an id that is not answered.
    EXPECT_EQ(factory->QueryInterface(IID_IBase, nullptr), -6);
    EXPECT_EQ(factory->Release(), 0u);
}

TEST_F(PluginExport, CreateInstanceResults) {
    Ref<IFactory> factory = library.Factory();
    ASSERT_TRUE(factory);
    struct Case {
        const char* name;
        bool outer;
        const InterfaceId& id;
        bool nullOut;
        std::int32_t result;
    };
    // The rows fix the order of the checks. An outer object gives -2 even when the output is null
    // too; a null output comes next with -6; an id that cannot be created gives -1. Swapping the
    // first two checks would break the second row.
    const Case cases[] = {
        {"outer object", true, IID_IDataBlob, false, -2},
        {"outer object and null out", true, IID_IDataBlob, true, -2},
        {"null out", false, IID_IDataBlob, true, -6},
        {"blob", false, IID_IDataBlob, false, 0},
        {"string", false, IID_IString, false, 0},
        {"timestamp", false, IID_IUtcTimestamp, false, 0},
        {"endpoint descriptor", false, IID_IEndpointDescriptor, false, 0},
        {"processor (not this library)", false, IID_IProcessor, false, -1},
        {"definition2 (never created)", false, IID_IDefinition2, false, -1},
        {"comparable (no creation id)", false, IID_IComparable, false, -1},
    };
    for (const Case& c : cases) {
        // Starts non-null, so the null expected after a -1 must have been written by
        // CreateInstance.
        void* out = Sentinel();
        const std::int32_t result =
            factory->CreateInstance(c.outer ? factory.Get() : nullptr, c.id, c.nullOut ? nullptr : &out);
        EXPECT_EQ(result, c.result) << c.name;
        // The factory was not given this variable, so there is nothing to inspect.
        if (c.nullOut) continue;
        if (result == 0) {
            ASSERT_NE(out, nullptr) << c.name;
            auto* object = static_cast<IBase*>(out);
            // AddRef returning 2 means the object arrived with a count of 1. The two releases then
            // take it back to 0.
            EXPECT_EQ(object->AddRef(), 2u) << c.name << ": the caller holds the only reference";
            object->Release();
            EXPECT_EQ(object->Release(), 0u) << c.name;
        } else if (c.result == -1) {
            // Just the -1 rows require null here; for an outer object the output is not checked.
            EXPECT_EQ(out, nullptr) << c.name;
        }
    }
}

TEST_F(PluginExport, ValueObjectsAreCreatedAndFreedThroughTheHost) {
    Ref<IFactory> factory = library.Factory();
    ASSERT_TRUE(factory);
    // Drops the factory allocated above from the history, so the counts at the end begin with the
    // first Create.
    CountingAllocator::Reset();
    {
        Ref<IDataBlob> blob = library.Create<IDataBlob>(IID_IDataBlob);
        ASSERT_TRUE(blob);
        EXPECT_EQ(blob->GetData(), nullptr);
        EXPECT_EQ(blob->GetSize(), 0u);
        // Without an alignment argument the buffer is requested with alignment 1.
        blob->Assign("payload", 7);
        EXPECT_EQ(CountingAllocator::AlignmentOf(blob->GetData()), 1u);
        // A null source with a size gives a 64-byte buffer without contents to copy. It replaces
        // the earlier buffer, yet both stay in the history, which explains the entries for 1 and
        // 32 below.
        blob->Assign(nullptr, 64, 32);
        EXPECT_EQ(CountingAllocator::AlignmentOf(blob->GetData()), 32u);

        Ref<IString> text = library.Create<IString>(IID_IString);
        ASSERT_TRUE(text);
        EXPECT_STREQ(text->GetText(), "");
        Ref<IString> other = library.Create<IString>(IID_IString);
        // Two separate objects compare equal, so the comparison is by text.
        EXPECT_TRUE(text->Equals(other.Get()));
        // The new text causes no further request: the total of 11 blocks at alignment 16 has no
        // room for one.
        text->SetText("abc");
        EXPECT_FALSE(text->Equals(other.Get()));

        Ref<IUtcTimestamp> time = library.Create<IUtcTimestamp>(IID_IUtcTimestamp);
        ASSERT_TRUE(time);
        EXPECT_EQ(time->GetValue(), 0u);
        void* out = Sentinel();
        EXPECT_EQ(time->QueryInterface(IID_IComparable, &out), -1);
        // A refused query leaves the output alone, unlike CreateInstance, which writes null when
        // it refuses an id.
        EXPECT_EQ(out, Sentinel());

        Ref<IEndpointDescriptor> endpoint = library.Create<IEndpointDescriptor>(IID_IEndpointDescriptor);
        ASSERT_TRUE(endpoint);
        Ref<IString> id(endpoint->GetEndpointId());
        EXPECT_STREQ(id->GetText(), "");
    }
    // Objects (factories, one per Create; blob, two strings, timestamp,
    // descriptor and its string) at 16; blob buffers as asked.
    EXPECT_EQ(Alignments(), (std::map<std::uint32_t, std::size_t>{{1, 1}, {16, 5 + 6}, {32, 1}}));
}

TEST_F(PluginExport, ReleasingTheFactoryLeavesItsObjectsAlive) {
    void* out = nullptr;
    {
        Ref<IFactory> factory = library.Factory();
        // The factory is released at the end of this block, before the string is used.
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IString, &out), 0);
    }
    auto* text = static_cast<IString*>(out);
    text->SetText("still here");
    EXPECT_STREQ(text->GetText(), "still here");
    // One block remains, the string itself. The factory's block is gone, so the string does not
    // keep its factory alive.
    EXPECT_EQ(OutstandingSinceSetUp(), 1u);
    text->Release();
}

// Borrows the parameter but owns the name string it receives; the result is copied out before the
// Ref releases that string.
std::string Name(IParameter* p) {
    Ref<IString> name(p->GetName());
    return name->GetText();
}

// Walks the tree the plug-in builds and picks the checks by type id, using interfaces alone. The
// expected values are those the test plug-in sets up, so the two must change together.
TEST_F(PluginExport, ParameterTreeThroughTheInterfaces) {
    Ref<IStructureParameter> tree = library.Create<IStructureParameter>(IID_IStructureParameter);
    ASSERT_TRUE(tree);
    std::vector<std::string> names;
    tree->Reset();
    // Next returns a reference, which the Ref takes over at once; null ends the walk.
    while (IParameter* raw = tree->Next()) {
        Ref<IParameter> member(raw);
        names.push_back(Name(member.Get()));
        const InterfaceId& type = *member->GetTypeId();
        if (IsSameId(type, IID_IIntegerParameter)) {
            auto p = QueryAs<IIntegerParameter>(member.Get(), type);
            // 21 lies above the maximum and leaves the initial 3, while 20, the maximum itself, is
            // taken.
            p->SetValue(21);
            EXPECT_EQ(p->GetValue(), 3);
            p->SetValue(20);
            EXPECT_EQ(p->GetValue(), 20);
        } else if (IsSameId(type, IID_IFloatParameter)) {
            auto p = QueryAs<IFloatParameter>(member.Get(), type);
            // NaN is refused and the initial 0 stays; the lower limit of -60 is accepted.
            p->SetValue(std::numeric_limits<float>::quiet_NaN());
            EXPECT_EQ(p->GetValue(), 0.0f);
            p->SetValue(-60.0f);
            EXPECT_EQ(p->GetValue(), -60.0f);
        } else if (IsSameId(type, IID_IEnumParameter)) {
            auto p = QueryAs<IEnumParameter>(member.Get(), type);
            Ref<IEnumOption> value(p->GetValue());
            EXPECT_EQ(value->GetValue(), 1);
            Ref<IEnumOptionEnumerable> options(p->GetOptions());
            EXPECT_EQ(options->GetCount(), 3u);
            options->Reset();
            Ref<IEnumOption> first(options->Next());
            // The option comes from the parameter's own list, so it is accepted and the value goes
            // from 1 to 0.
            p->SetValue(first.Get());
            Ref<IEnumOption> now(p->GetValue());
            EXPECT_EQ(now->GetValue(), 0);
        } else if (IsSameId(type, IID_IArrayParameter)) {
            auto p = QueryAs<IArrayParameter>(member.Get(), type);
            EXPECT_EQ(p->GetCount(), 3u);
            EXPECT_TRUE(IsSameId(*p->GetElementTypeId(), IID_IStructureParameter));
            Ref<IParameter> band(p->Next());
            EXPECT_TRUE(IsSameId(*band->GetTypeId(), IID_IStructureParameter));
        }
    }
    // Checks the order as well as the names. The member "active" matches no branch above, so its
    // name is all that is tested.
    EXPECT_EQ(names, (std::vector<std::string>{"count", "level", "active", "mode", "bands"}));
    // A result of 0 shows that the walk left no reference behind on the tree.
    EXPECT_EQ(tree->Release(), 0u);
    // The tree was destroyed by the explicit Release, so the Ref must forget its pointer or it
    // would release it a second time.
    tree.Detach();
    // One map entry, the one for 16, means that no block of the tree was asked with another
    // alignment.
    EXPECT_EQ(Alignments().size(), 1u);
    EXPECT_GT(Alignments()[16], 0u);
}

TEST_F(PluginExport, SystemConfigurationsThroughTheInterfaces) {
    struct Case {
        const char* name;
        const InterfaceId& id;
        bool hasWriteTo;
    };
    const Case cases[] = {
        {"with WriteTo", IID_ISystemConfiguration2, true},
        {"without WriteTo", IID_ISystemConfiguration, false},
    };
    for (const Case& c : cases) {
        Ref<ISystemConfiguration> configuration = library.Create<ISystemConfiguration>(c.id);
        ASSERT_TRUE(configuration) << c.name;
        // Comes back empty when the object does not answer the id, which is what tells the two
        // configurations apart.
        auto writer = QueryAs<ISystemConfiguration2>(configuration.Get(), IID_ISystemConfiguration2);
        EXPECT_EQ(static_cast<bool>(writer), c.hasWriteTo) << c.name;
        Ref<IDataBlob> image(configuration->ToDataBlob());
        ASSERT_TRUE(image) << c.name;
        ASSERT_EQ(image->GetSize(), 24u);
        std::uint32_t words[6];
        // Copying the bytes avoids reading the blob's buffer as 32-bit words, for which it need
        // not be aligned.
        std::memcpy(words, image->GetData(), 24);
        EXPECT_EQ(std::vector<std::uint32_t>(words, words + 6),
                  (std::vector<std::uint32_t>{48000, 256, 2, 48000, 256, 2})) << c.name;
        if (writer) {
            Ref<IDataBlob> target = library.Create<IDataBlob>(IID_IDataBlob);
            target->Assign(nullptr, 16);
            // The image needs 24 bytes and the target has 16. Without the resize flag this fails
            // with -5; with it the target grows to 24.
            EXPECT_EQ(writer->WriteTo(target.Get(), false), -5);
            EXPECT_EQ(writer->WriteTo(target.Get(), true), 0);
            EXPECT_EQ(target->GetSize(), 24u);
        }
    }
}

}  // namespace
