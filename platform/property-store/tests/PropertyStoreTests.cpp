/*
 * Runs property stores against real files below a temporary system root and checks what callers,
 * other store objects and other processes see. A typical test writes through one store object and
 * reads back through another, so the values have to travel through the file. Other tests damage
 * the file by hand, inject failures through the process-wide interceptor, or fork a child that
 * keeps replacing the file during reads. The fixture collects the reporter's messages, which lets
 * tests demand silence for healthy files and one message for a corrupt one.
 */
#include "kiv/platform/PropertyStore.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "StoreTestSupport.h"
#include "kiv/testing/TempDirectory.h"

using namespace StoreTest;
using Kiv::Platform::OpenPropertyStore;
using Kiv::Platform::PropertyStoreId;
using Kiv::Platform::PropertyStorePath;
using Kiv::Platform::StoreKind;
using Kiv::Platform::StoreOperation;

namespace {

// Googletest builds a new fixture for each test, so each one starts with its own root and an empty
// list of reports.
class PropertyStoreTests : public ::testing::Test {
protected:
    void SetUp() override {
        // The callback holds `this`, so it must not stay installed after the fixture is gone.
        Kiv::Platform::SetPropertyStoreReporter([this](const std::string& m) { reports.push_back(m); });
    }
    void TearDown() override {
        Kiv::Platform::SetPropertyStoreReporter({});
        // An interceptor may refer to locals of the test body. Resetting it here also covers a
        // test that a failed ASSERT left early, before its own reset.
        Kiv::Platform::SetPropertyStoreInterceptor({});
    }
    Kiv::Testing::TempSystemRoot root;
    std::vector<std::string> reports;
};

TEST_F(PropertyStoreTests, EveryKindRoundTripsThroughAnotherStoreObject) {
    Value boolean, u4, i4, clsid, text, bytes, blob;
    InitPropVariantFromBoolean(TRUE, &boolean.pv);
    // The top bit is set here and the next value is negative, so a loss of the high or sign bits
    // on the way through the file would show.
    InitPropVariantFromUInt32(0x80000003u, &u4.pv);
    InitPropVariantFromInt32(-5, &i4.pv);
    InitPropVariantFromCLSID(kClassB, &clsid.pv);
    InitPropVariantFromString(u"Speakers (\u00e9)", &text.pv);
    const std::uint8_t raw[] = {0, 1, 2, 255};
    InitPropVariantFromBuffer(raw, sizeof(raw), &bytes.pv);
    // The blob carries the same four bytes as the vector above, so the comparison of vt is what
    // shows that the store keeps the two kinds apart.
    blob.pv.vt = VT_BLOB;
    blob.pv.blob.cbSize = sizeof(raw);
    blob.pv.blob.pBlobData = static_cast<BYTE*>(std::malloc(sizeof(raw)));
    std::memcpy(blob.pv.blob.pBlobData, raw, sizeof(raw));

    const PROPVARIANT* values[] = {&boolean.pv, &u4.pv, &i4.pv, &clsid.pv, &text.pv, &bytes.pv, &blob.pv};
    Store reader(Effects(kClassA), STGM_READ);  // opened before the writes: must see them
    {
        Store writer(Effects(kClassA));
        for (DWORD i = 0; i < std::size(values); ++i) ASSERT_EQ(writer->SetValue(Key(10 + i), *values[i]), S_OK);
    }
    DWORD count = 0;
    ASSERT_EQ(reader->GetCount(&count), S_OK);
    EXPECT_EQ(count, std::size(values));

    // A kind without a case compares as unequal, so adding one to `values` without extending the
    // switch makes the test fail instead of passing unchecked.
    auto same = [](const PROPVARIANT& a, const PROPVARIANT& b) {
        if (a.vt != b.vt) return false;
        switch (a.vt) {
            case VT_BOOL: return a.boolVal == b.boolVal;
            case VT_UI4:
            // Both kinds share the same 32 bits of the union and vt is already known to match, so
            // -5 is compared as 0xFFFFFFFB on both sides.
            case VT_I4: return a.ulVal == b.ulVal;
            case VT_CLSID: return *a.puuid == *b.puuid;
            case VT_LPWSTR: return std::u16string(a.pwszVal) == std::u16string(b.pwszVal);
            case VT_VECTOR | VT_UI1:
                return a.caub.cElems == b.caub.cElems && std::memcmp(a.caub.pElems, b.caub.pElems, a.caub.cElems) == 0;
            case VT_BLOB:
                return a.blob.cbSize == b.blob.cbSize &&
                       std::memcmp(a.blob.pBlobData, b.blob.pBlobData, a.blob.cbSize) == 0;
        }
        return false;
    };
    for (DWORD i = 0; i < std::size(values); ++i) {
        Value got;
        ASSERT_EQ(reader->GetValue(Key(10 + i), &got.pv), S_OK);
        EXPECT_TRUE(same(got.pv, *values[i])) << "value " << i << " vt " << values[i]->vt;
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(PropertyStoreTests, AbsentKeysOrderAndRemoval) {
    Store store(Effects(kClassA));
    Value absent;
    // A missing key is not an error: the call succeeds and the value's type tells the caller that
    // nothing is stored.
    EXPECT_EQ(store->GetValue(Key(3), &absent.pv), S_OK);
    EXPECT_EQ(absent.pv.vt, VT_EMPTY);

    ASSERT_EQ(SetUInt(store.p, Key(5), 1), S_OK);
    ASSERT_EQ(SetUInt(store.p, Key(2), 2), S_OK);
    ASSERT_EQ(SetUInt(store.p, Key(9, kClassB), 3), S_OK);
    ASSERT_EQ(SetUInt(store.p, Key(5), 4), S_OK);  // overwriting keeps its place

    // Lists the keys in store order and, on each call, checks that the index just past the end is
    // refused: GetAt(3) with three keys, GetAt(2) after the removal.
    auto keys = [&] {
        std::vector<PROPERTYKEY> out;
        DWORD n = 0;
        EXPECT_EQ(store->GetCount(&n), S_OK);
        for (DWORD i = 0; i < n; ++i) {
            PROPERTYKEY k{};
            EXPECT_EQ(store->GetAt(i, &k), S_OK);
            out.push_back(k);
        }
        PROPERTYKEY past{};
        EXPECT_EQ(store->GetAt(n, &past), E_INVALIDARG);
        return out;
    };
    EXPECT_EQ(keys(), (std::vector<PROPERTYKEY>{Key(5), Key(2), Key(9, kClassB)}));

    Value empty;
    ASSERT_EQ(store->SetValue(Key(2), empty.pv), S_OK);  // VT_EMPTY removes the key
    EXPECT_EQ(keys(), (std::vector<PROPERTYKEY>{Key(5), Key(9, kClassB)}));

    // Stores of other classes and endpoints are separate.
    Store other(Effects(kClassB));
    Store otherEndpoint(Effects(kClassA, u"{0.0.0.00000000}.{other}"));
    // Starts at a wrong count so that the zero must come from the call.
    DWORD n = 99;
    EXPECT_EQ(other->GetCount(&n), S_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(otherEndpoint->GetCount(&n), S_OK);
    EXPECT_EQ(n, 0u);
}

TEST_F(PropertyStoreTests, AccessModesAndArguments) {
    IPropertyStore* store = nullptr;
    // Ids that would name the endpoints folder, the system root or a path below another folder.
    for (const char16_t* id : {u"", u".", u"..", u"../x", u"a/b", u"a\\b", u"\\"}) {
        EXPECT_EQ(OpenPropertyStore(Effects(kClassA, id), STGM_READWRITE, &store), E_INVALIDARG);
        EXPECT_EQ(OpenPropertyStore({id, StoreKind::Device, GUID_NULL}, STGM_READ, &store), E_INVALIDARG);
    }
    // A mode other than the read, write and read-write ones used elsewhere in these tests is
    // refused before a store is handed out.
    EXPECT_EQ(OpenPropertyStore(Effects(kClassA), 0x10, &store), E_INVALIDARG);
    // `store` began as null and was passed to each refused open above, so this covers them
    // together.
    EXPECT_EQ(store, nullptr);
    // With the id \"..\" a device store's path would be endpoints/../device.store, which is this
    // file directly in the root.
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "device.store"));
    Store readOnly(Effects(kClassA), STGM_READ);
    EXPECT_EQ(SetUInt(readOnly.p, Key(3), 1), STG_E_ACCESSDENIED);
    Value unsupported;
    unsupported.pv.vt = 8;  // VT_BSTR is not a kind these stores hold
    Store writable(Effects(kClassA));
    EXPECT_EQ(writable->SetValue(Key(3), unsupported.pv), E_INVALIDARG);
    // Type 8 was set without any data behind it; going back to VT_EMPTY leaves nothing that could
    // be taken for a string.
    unsupported.pv.vt = VT_EMPTY;
    // Neither opening for writing nor a refused write creates the file.
    EXPECT_FALSE(std::filesystem::exists(PropertyStorePath(Effects(kClassA))));

    // This write creates the file, so it has to come after the check that none exists.
    Store writeOnly(Effects(kClassA), STGM_WRITE);
    EXPECT_EQ(SetUInt(writeOnly.p, Key(4), 1), S_OK);
}

TEST_F(PropertyStoreTests, EndpointIdsMapToSafeFolderNames) {
    // Separators, the space and the percent sign become %XX, while braces and dots stay. Escaping
    // the percent sign keeps ids distinct: `a/b` gives a%2Fb, whereas an id spelled `a%2Fb` gives
    // a%252Fb.
    const auto folder = Kiv::Platform::EndpointFolder(u"{0.0.0.00000000}.{a/b\\c d%}");
    EXPECT_EQ(folder, root.Path() / "endpoints" / "{0.0.0.00000000}.{a%2Fb%5Cc%20d%25}");
    EXPECT_EQ(PropertyStorePath(Effects(kClassA, u"x")),
              root.Path() / "endpoints" / "x" / "fx" / "{0A1B2C3D-0000-4000-8000-00000000000A}.store");
    EXPECT_EQ(PropertyStorePath({u"x", StoreKind::Device, GUID_NULL}), root.Path() / "endpoints" / "x" / "device.store");
}

TEST_F(PropertyStoreTests, InjectedFailuresStopTheOperation) {
    {
        Store store(Effects(kClassA));
        ASSERT_EQ(SetUInt(store.p, Key(3), 7), S_OK);
    }
    // The tests below expect this exact code back, so a store that replaced it with a general
    // failure would not pass.
    const HRESULT injected = MakeHResult(0x80070015u);
    struct Case {
        StoreOperation operation;
    } cases[] = {{StoreOperation::Open}, {StoreOperation::GetValue}, {StoreOperation::SetValue}};
    for (const auto& c : cases) {
        // Installing a new interceptor replaces the one of the previous round, which is why the
        // Open round can `continue` without resetting it.
        Kiv::Platform::SetPropertyStoreInterceptor(
            [&](StoreOperation op, const PropertyStoreId& id, const PROPERTYKEY*, const PROPVARIANT*) {
                return op == c.operation && id == Effects(kClassA) ? injected : S_OK;
            });
        IPropertyStore* raw = nullptr;
        const HRESULT open = OpenPropertyStore(Effects(kClassA), STGM_READWRITE, &raw);
        if (c.operation == StoreOperation::Open) {
            EXPECT_EQ(open, injected);
            EXPECT_EQ(raw, nullptr);
            Store other(Effects(kClassB));  // only the chosen store fails
            continue;
        }
        ASSERT_EQ(open, S_OK);
        Value v;
        // Both calls run under the same interceptor, so each round also shows that the operation
        // not chosen still works.
        const HRESULT get = raw->GetValue(Key(3), &v.pv);
        const HRESULT set = SetUInt(raw, Key(3), 8);
        raw->Release();
        // Has to go before `check` reads the result, or in the GetValue round that read would fail
        // as well.
        Kiv::Platform::SetPropertyStoreInterceptor({});
        Store check(Effects(kClassA));
        Value after;
        ASSERT_EQ(check->GetValue(Key(3), &after.pv), S_OK);
        if (c.operation == StoreOperation::GetValue) {
            EXPECT_EQ(get, injected);
            EXPECT_EQ(v.pv.vt, VT_EMPTY);
            EXPECT_EQ(set, S_OK);
            EXPECT_EQ(after.pv.ulVal, 8u);
            // Puts back 7 for the SetValue round. Otherwise the 8 written in this round would look
            // like a write that the interceptor should have stopped.
            ASSERT_EQ(SetUInt(check.p, Key(3), 7), S_OK);
        } else {
            EXPECT_EQ(get, S_OK);
            EXPECT_EQ(set, injected);
            EXPECT_EQ(after.pv.ulVal, 7u);  // nothing was written
        }
    }
}

// Writes a valid store with one byte vector, then damages the file.
TEST_F(PropertyStoreTests, CorruptOrTruncatedFilesReadAsEmptyAndAreReported) {
    const auto path = PropertyStorePath(Effects(kClassA));
    {
        Store store(Effects(kClassA));
        ASSERT_EQ(SetBytes(store.p, Key(2), std::vector<std::uint8_t>(40, 0xAB)), S_OK);
        ASSERT_EQ(SetUInt(store.p, Key(3), 1), S_OK);
    }
    std::vector<char> good;
    {
        std::ifstream in(path, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The header, the two values, the record of the two writes.
    ASSERT_EQ(good.size(), 32u + 28 + 40 + 28 + 4 + 12 + 2 * 28);
    // Offset of the write record: 32 for the header, 28 + 40 for the byte vector and 28 + 4 for
    // the number make 132.
    const std::size_t record = 32 + 28 + 40 + 28 + 4;
    // Without the new hash these files would be rejected for the hash alone, and the checks on the
    // record's own contents would never be reached.
    auto patched = [&](std::size_t at, std::uint8_t byte) {
        // A changed byte of the write record, with the hash made right again.
        auto bytes = good;
        bytes[at] = static_cast<char>(byte);
        std::uint64_t h = 0xCBF29CE484222325ull;
        // The hash covers the bytes from 32 to the end, xor before multiply as in 64-bit FNV-1a,
        // and is stored in bytes 24 to 31, lowest byte first.
        for (std::size_t i = 32; i < bytes.size(); ++i) h = (h ^ static_cast<std::uint8_t>(bytes[i])) * 0x100000001B3ull;
        for (int i = 0; i < 8; ++i) bytes[24 + i] = static_cast<char>(h >> (8 * i));
        return bytes;
    };

    auto cut = [&](std::size_t n) { return std::vector<char>(good.begin(), good.begin() + n); };
    // Leaves the hash as it was. A flip at 65 falls in the hashed vector data, but one at 12 lies
    // in the header outside the hashed range, so it has to be noticed some other way.
    auto flip = [&](std::size_t at) {
        auto bytes = good;
        bytes[at] ^= 0x01;
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<char> bytes;
    } cases[] = {
        {"empty file", {}},
        {"inside the header", cut(20)},
        {"inside a value header", cut(40)},
        {"inside a value", cut(32 + 28 + 10)},
        {"last byte missing", cut(good.size() - 1)},
        {"garbage", std::vector<char>(200, 'x')},
        {"flipped value byte", flip(32 + 28 + 5)},
        {"flipped count", flip(12)},
        {"longer than its header says", [&] { auto b = good; b.push_back(0); return b; }()},
        {"inside the write record", cut(record + 20)},
        {"more writes kept than counted", patched(record + 8, 3)},
        {"write numbers not ending at the count", patched(record + 12, 5)},
    };
    // Each round overwrites the file in place and opens it anew. Callers get S_OK and an empty
    // store; the damage shows up in the report alone.
    for (const auto& c : cases) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
        }
        reports.clear();
        Store store(Effects(kClassA));
        DWORD count = 99;
        EXPECT_EQ(store->GetCount(&count), S_OK) << c.name;
        EXPECT_EQ(count, 0u) << c.name;
        Value v;
        EXPECT_EQ(store->GetValue(Key(2), &v.pv), S_OK) << c.name;
        EXPECT_EQ(v.pv.vt, VT_EMPTY) << c.name;
        ASSERT_EQ(reports.size(), 1u) << c.name;  // reported once per version of the file
        EXPECT_NE(reports[0].find("corrupt store file"), std::string::npos) << reports[0];
    }

    // The next write sets the damaged file aside and starts a new store.
    reports.clear();
    // The file still holds the last damaged case at this point.
    Store store(Effects(kClassA));
    ASSERT_EQ(SetUInt(store.p, Key(4), 9), S_OK);
    EXPECT_TRUE(std::filesystem::exists(path.string() + ".corrupt"));
    DWORD count = 0;
    ASSERT_EQ(store->GetCount(&count), S_OK);
    // Just key 4 is present: keys 2 and 3 of the damaged file are not carried over.
    EXPECT_EQ(count, 1u);
}

// A child process writing versions 1..writes of the store; version i: key 2
// holds i*7 % 500 + 1 bytes of value i % 256, key 3 holds i.
pid_t ForkVersionWriter(int writes) {
    // The parent returns here with the child's pid, or with -1 when fork failed, which callers
    // must check. The child never returns: it leaves through _exit, which skips destructors and
    // exit handlers, so it does not tear down its copy of the fixture and the root the parent is
    // still using.
    const pid_t child = fork();
    if (child != 0) return child;
    IPropertyStore* store = nullptr;
    if (OpenPropertyStore(Effects(kClassA), STGM_READWRITE, &store) != S_OK) _exit(2);
    for (int i = 1; i <= writes; ++i) {
        // The two keys are set by separate writes, so a reader may find key 2 of version i beside
        // key 3 of version i - 1.
        if (SetBytes(store, Key(2), std::vector<std::uint8_t>(i * 7 % 500 + 1, static_cast<std::uint8_t>(i))) != S_OK ||
            SetUInt(store, Key(3), static_cast<ULONG>(i)) != S_OK)
            _exit(3);
    }
    store->Release();
    _exit(0);
}

// One process rewrites a value of changing length while another reads it: each
// read is one whole version, never a mix and never a damaged file.
TEST_F(PropertyStoreTests, ReaderInAnotherProcessNeverSeesATornStore) {
    constexpr int kWrites = 300;
    const pid_t child = ForkVersionWriter(kWrites);
    ASSERT_GE(child, 0);
    Store store(Effects(kClassA), STGM_READ);
    int reads = 0, last = 0;
    bool done = false;
    while (!done) {
        int status = 0;
        // WNOHANG makes this a poll. The body still runs once after the child's exit is seen, and
        // that pass must find the final version, as the check on `last` after the loop requires.
        done = waitpid(child, &status, WNOHANG) == child;
        if (done) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const auto bytes = GetBytes(store.p, Key(2));
        Value n;
        ASSERT_EQ(store->GetValue(Key(3), &n.pv), S_OK);
        ++reads;
        // Nothing has been written yet, so there is no version to check.
        if (bytes.empty()) continue;
        // The value is one whole version: its length and fill agree.
        const int i = bytes[0];
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b == i; }));
        bool lengthMatches = false;
        // The fill byte repeats every 256 versions, so more than one length can fit it. Fill 44
        // belongs to version 44 with 309 bytes (308 % 500 + 1) and to version 300 with 101 (2100 %
        // 500 + 1).
        for (int v = i; v <= kWrites; v += 256) lengthMatches |= bytes.size() == static_cast<std::size_t>(v * 7 % 500 + 1);
        EXPECT_TRUE(lengthMatches) << bytes.size();
        if (n.pv.vt == VT_UI4) {
            EXPECT_GE(static_cast<int>(n.pv.ulVal), last);  // versions only move forward
            last = static_cast<int>(n.pv.ulVal);
        }
    }
    EXPECT_EQ(last, kWrites);
    EXPECT_GT(reads, 1);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector. The child has its own copy of `reports`, so these are the parent's messages.
    EXPECT_TRUE(reports.empty()) << reports.front();
}

// Two threads share one store object while another process keeps replacing
// its file: every read still sees one whole version (and ASan sees no race on
// the reloaded contents).
TEST_F(PropertyStoreTests, OneObjectReadFromTwoThreadsWhileTheFileIsReplaced) {
    constexpr int kWrites = 300;
    // Forked before the reader threads start: a child gets only the calling thread, and a lock
    // held by another one at that moment would stay locked in it.
    const pid_t child = ForkVersionWriter(kWrites);
    ASSERT_GE(child, 0);
    Store store(Effects(kClassA), STGM_READ);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    auto reader = [&] {
        while (!done.load()) {
            const auto bytes = GetBytes(store.p, Key(2));
            reads.fetch_add(1);
            // Checks the fill alone; a mix of two versions would show as differing bytes.
            if (!bytes.empty() && !std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b == bytes[0]; }))
                torn.fetch_add(1);
        }
    };
    std::thread first(reader), second(reader);
    // Blocks until the child has exited, so the readers run for as long as the file is being
    // replaced. They are joined before the status is asserted, since a return with joinable
    // threads would end the process.
    int status = 0;
    waitpid(child, &status, 0);
    done.store(true);
    first.join();
    second.join();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 2);
    // The writer is finished, so this read must give version 300: 2100 % 500 + 1 = 101 bytes.
    EXPECT_EQ(GetBytes(store.p, Key(2)).size(), static_cast<std::size_t>(kWrites * 7 % 500 + 1));
    EXPECT_TRUE(reports.empty()) << reports.front();
}

}  // namespace
