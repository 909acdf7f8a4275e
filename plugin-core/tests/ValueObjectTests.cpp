/*
 * Exercises the small reference-counted value objects (blobs, strings, timestamps and
 * configuration lists) by creating them directly with NewObject on the fixture's Allocate and
 * Free. The counting allocator behind those functions lets a test check how many allocations are
 * outstanding, read back the alignment that was asked for, or make a chosen allocation fail. A Ref
 * takes over the reference NewObject returns and gives it back at scope end, so expected reference
 * counts include that one. Table-driven tests print the name or the texts of the failing row.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kiv/testing/AllocatorTest.h"
#include "kiv/plugin-core/DataBlob.h"
#include "kiv/plugin-core/String.h"
#include "kiv/plugin-core/SystemConfiguration.h"
#include "kiv/plugin-core/UtcTimestamp.h"

namespace {

using Kiv::Testing::CountingAllocator;

using namespace Kiv::PluginCore;
using Kiv::GenericSdk::InputOutputConfiguration;
using Kiv::GenericSdk::InputOutputConfigurationEnumerable;
using ValueObjects = Kiv::PluginCore::Testing::AllocatorTest;

// Builds the string from pointer and size, not up to a terminator, so zero bytes count in the
// comparisons.
std::string BlobBytes(const IDataBlob* blob) {
    return std::string(static_cast<const char*>(blob->GetData()), blob->GetSize());
}

TEST_F(ValueObjects, BlobReusesItsBufferWhileLargeEnoughAndAligned) {
    Ref<DataBlob> blob(NewObject<DataBlob>(Allocate, Free));
    EXPECT_EQ(blob->GetData(), nullptr);
    EXPECT_EQ(blob->GetSize(), 0u);

    // The 23 letters and their terminating zero fill all 24 bytes, which sets the capacity that
    // the later calls must stay within.
    const char data[24] = "abcdefghijklmnopqrstuvw";
    blob->Assign(data, 24);
    const void* buffer = blob->GetData();
    EXPECT_EQ(BlobBytes(blob.Get()), std::string(data, 24));

    blob->Assign(nullptr, 0);  // empties, keeps the buffer
    EXPECT_EQ(blob->GetSize(), 0u);
    EXPECT_EQ(blob->GetData(), buffer);

    blob->Assign("0123456789ABCDEF", 16);
    EXPECT_EQ(blob->GetData(), buffer);
    EXPECT_EQ(BlobBytes(blob.Get()), "0123456789ABCDEF");

    // The first 8 bytes still hold "01234567" from the call before, so a reused buffer has to be
    // cleared explicitly.
    blob->Assign(nullptr, 8);  // zero-filled
    EXPECT_EQ(BlobBytes(blob.Get()), std::string(8, '\0'));
    EXPECT_EQ(blob->GetData(), buffer);

    // One byte more than the 24 the buffer holds, the smallest size that forces a replacement.
    const char larger[25] = {};
    blob->Assign(larger, sizeof(larger));  // beyond the capacity: a new buffer
    EXPECT_EQ(blob->GetCapacity(), 25u);
    // A count of 3 would mean that the replaced 24-byte buffer was not freed.
    EXPECT_EQ(OutstandingSinceSetUp(), 2u);  // the blob and one buffer
}

TEST_F(ValueObjects, BlobReallocatesForAStricterAlignment) {
    Ref<DataBlob> blob(NewObject<DataBlob>(Allocate, Free));
    const char data[10] = "ten bytes";
    blob->Assign(data, 10, 1);
    // The counting allocator gives exactly the alignment asked for, so a
    // 1-aligned buffer is never 32-aligned.
    ASSERT_NE(reinterpret_cast<std::uintptr_t>(blob->GetData()) % 32, 0u);
    // The size is unchanged, so the alignment alone has to force the new buffer.
    blob->Assign(data, 10, 32);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blob->GetData()) % 32, 0u);
    // The remainder would also be 0 for a stricter request such as 64; the allocator's record
    // shows that exactly 32 was asked for.
    EXPECT_EQ(CountingAllocator::AlignmentOf(blob->GetData()), 32u);
    EXPECT_EQ(BlobBytes(blob.Get()), std::string(data, 10));
}

// The source lies inside the blob's own buffer, so Assign may neither overwrite bytes it has yet
// to read nor free the old buffer before copying from it.
TEST_F(ValueObjects, BlobAssignFromItsOwnBuffer) {
    struct Case {
        const char* name;
        std::size_t offset;
        std::size_t size;
        std::uint32_t alignment;  // above 1 forces a new buffer
    };
    // In the first row bytes 4 to 11 move onto 0 to 7, overlapping in 4 to 7; the blob must then
    // hold "456789ab".
    const Case cases[] = {
        {"overlapping, buffer kept", 4, 8, 1},
        {"whole buffer, buffer kept", 0, 16, 1},
        {"new buffer for alignment 32", 2, 8, 32},
        {"new buffer for alignment 64", 0, 16, 64},
    };
    const std::string source = "0123456789abcdef";
    for (const Case& c : cases) {
        Ref<DataBlob> blob(NewObject<DataBlob>(Allocate, Free));
        blob->Assign(source.data(), source.size());
        // This pointer may dangle once Assign has replaced the buffer, so the expected bytes come
        // from the separate source string.
        const auto* own = static_cast<const char*>(blob->GetData());
        blob->Assign(own + c.offset, c.size, c.alignment);
        EXPECT_EQ(BlobBytes(blob.Get()), source.substr(c.offset, c.size)) << c.name;
    }
}

TEST_F(ValueObjects, BlobStaysEmptyWhenTheAllocationFails) {
    Ref<DataBlob> blob(NewObject<DataBlob>(Allocate, Free));
    blob->Assign("abc", 3);
    // Counts from here: the next allocation, the buffer for the 13 bytes that do not fit into 3,
    // is the one that fails.
    CountingAllocator::FailAllocation(1);
    blob->Assign("a larger text", 13);
    EXPECT_EQ(blob->GetData(), nullptr);
    EXPECT_EQ(blob->GetSize(), 0u);
    // A capacity left at 3 beside a null pointer would make a later short Assign believe it has a
    // buffer.
    EXPECT_EQ(blob->GetCapacity(), 0u);
}

TEST_F(ValueObjects, BlobConstructorCopies) {
    Ref<DataBlob> blob(NewObject<DataBlob>(Allocate, Free, "xyz", 3));
    EXPECT_EQ(BlobBytes(blob.Get()), "xyz");
    EXPECT_EQ(CountingAllocator::AlignmentOf(blob->GetData()), 1u);
}

TEST_F(ValueObjects, StringEquality) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // The prefix pair stands in both orders to catch a comparison that stops at the end of either
    // text. The last row has bytes above 0x7F, which are negative where char is signed.
    const Case cases[] = {
        {"ab", "abc", false}, {"abc", "ab", false}, {"", "", true},
        {"abc", "abc", true}, {"abc", "abd", false}, {"\xC3\xA9", "\xC3\xA9", true},
    };
    for (const Case& c : cases) {
        Ref<String> a(NewObject<String>(Allocate, Free, c.a));
        Ref<String> b(NewObject<String>(Allocate, Free, c.b));
        EXPECT_EQ(a->Equals(b.Get()), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
    }
}

TEST_F(ValueObjects, StringKeepsItsOwnCopy) {
    char text[] = "preGain";
    Ref<String> s(NewObject<String>(Allocate, Free, text));
    text[0] = 'X';
    EXPECT_STREQ(s->GetText(), "preGain");
    std::string replacement = "postGain";
    s->SetText(replacement.c_str());
    replacement[0] = 'X';
    EXPECT_STREQ(s->GetText(), "postGain");
    // The text lives in the library heap: only the object came from the host.
    EXPECT_EQ(OutstandingSinceSetUp(), 1u);
}

TEST_F(ValueObjects, IdsAnswered) {
    Ref<DataBlob> blob(NewObject<DataBlob>(Allocate, Free));
    Ref<String> text(NewObject<String>(Allocate, Free, ""));
    Ref<UtcTimestamp> time(NewObject<UtcTimestamp>(Allocate, Free, 7));
    struct Case {
        const char* name;
        IBase* object;
        const InterfaceId& iid;
        std::int32_t result;
    };
    const Case cases[] = {
        {"blob base", blob.Get(), IID_IBase, 0},
        {"blob", blob.Get(), IID_IDataBlob, 0},
        {"blob string", blob.Get(), IID_IString, -1},
        {"string base", text.Get(), IID_IBase, 0},
        {"string comparable", text.Get(), IID_IComparable, 0},
        {"string", text.Get(), IID_IString, 0},
        {"timestamp", time.Get(), IID_IUtcTimestamp, 0},
        {"timestamp comparable", time.Get(), IID_IComparable, -1},
    };
    for (const Case& c : cases) {
        // A recognisable non-null value, so that a refused query which writes to the pointer is
        // noticed.
        void* out = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(c.object->QueryInterface(c.iid, &out), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(out, static_cast<void*>(c.object)) << c.name;  // one chain, one pointer
            // A successful query adds a reference; without this call the object would outlive its
            // Ref.
            static_cast<IBase*>(out)->Release();
        } else {
            EXPECT_EQ(out, reinterpret_cast<void*>(0x1234)) << c.name;  // untouched
        }
    }
}

TEST_F(ValueObjects, TimestampStoresAndComparesItsValue) {
    Ref<UtcTimestamp> a(NewObject<UtcTimestamp>(Allocate, Free, 0));
    // The two objects start at opposite ends of the unsigned 64-bit range.
    Ref<UtcTimestamp> b(NewObject<UtcTimestamp>(Allocate, Free, 0xFFFFFFFFFFFFFFFFull));
    EXPECT_EQ(a->GetValue(), 0u);
    EXPECT_FALSE(a->Equals(b.Get()));
    a->SetValue(0xFFFFFFFFFFFFFFFFull);
    EXPECT_TRUE(a->Equals(b.Get()));
}

// Each item carries the same number in its three arguments, so the sample rate read through the
// list tells which one came: 1 for a, 2 for b.
TEST_F(ValueObjects, ListKeepsOrderReferencesAndCursor) {
    Ref<InputOutputConfigurationEnumerable> list(NewObject<InputOutputConfigurationEnumerable>(Allocate, Free));
    Ref<InputOutputConfiguration> a(NewObject<InputOutputConfiguration>(Allocate, Free, 1u, 1u, 1u));
    Ref<InputOutputConfiguration> b(NewObject<InputOutputConfiguration>(Allocate, Free, 2u, 2u, 2u));
    list->Add(a.Get());
    list->Add(b.Get());
    list->Add(a.Get());  // already listed
    EXPECT_EQ(list->GetCount(), 2u);
    // One reference is held by the Ref and one by the list; the repeated Add must not take a
    // third.
    EXPECT_EQ(a->GetReferenceCount(), 2u);

    // Next hands over a reference, which is released here so that the counts below stay exact. 0
    // stands for the end, so listed items need a rate other than 0.
    auto next = [&]() -> std::uint32_t {
        Kiv::GenericSdk::IInputOutputConfiguration* item = list->Next();
        if (item == nullptr) return 0;
        const std::uint32_t rate = item->GetSampleRate();
        item->Release();
        return rate;
    };
    EXPECT_EQ(next(), 1u);
    EXPECT_EQ(next(), 2u);
    EXPECT_EQ(next(), 0u);
    EXPECT_EQ(next(), 0u);  // stays at the end until Reset
    list->Reset();
    EXPECT_EQ(next(), 1u);

    list->RemoveAt(2);            // beyond the list
    list->RemoveAt(0xFFFFFFFFu);  // negative as int32
    EXPECT_EQ(list->GetCount(), 2u);
    Ref<InputOutputConfiguration> absent(NewObject<InputOutputConfiguration>(Allocate, Free, 3u, 3u, 3u));
    list->Remove(absent.Get());
    EXPECT_EQ(list->GetCount(), 2u);

    // The last call left the cursor at index 1. Removing a shifts b from index 1 to index 0,
    // behind the cursor.
    list->Remove(a.Get());
    EXPECT_EQ(a->GetReferenceCount(), 1u);
    EXPECT_EQ(list->GetCount(), 1u);
    // The cursor did not move: it stands past the only item left.
    EXPECT_EQ(next(), 0u);
    list->Reset();
    EXPECT_EQ(next(), 2u);
    list->RemoveAt(0);
    EXPECT_EQ(b->GetReferenceCount(), 1u);
}

TEST_F(ValueObjects, ListReleasesItsItemsWithItself) {
    // Declared outside the inner scope so that a outlives the list and its count can still be read
    // afterwards.
    Ref<InputOutputConfiguration> a(NewObject<InputOutputConfiguration>(Allocate, Free, 1u, 1u, 1u));
    {
        Ref<InputOutputConfigurationEnumerable> list(NewObject<InputOutputConfigurationEnumerable>(Allocate, Free));
        list->Add(a.Get());
        EXPECT_EQ(a->GetReferenceCount(), 2u);
    }
    EXPECT_EQ(a->GetReferenceCount(), 1u);
}

}  // namespace
