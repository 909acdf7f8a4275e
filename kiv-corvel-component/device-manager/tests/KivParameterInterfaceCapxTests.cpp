/*
 * Drives one parameter interface through selecting, writing, reading and removing, then looks at
 * the bus store underneath. SDK, version, index and content mode form the selection; the table
 * maps it to a pid, and the image is stored under that pid. SelectSdk reads the table, so a
 * damaged table is reported there, and Write adds an entry when the selection has none. Injected
 * failures check that an entry keeps its pid even when its image never arrived.
 */
#include "kiv/device-manager/KivEndpointCapx.h"

#include <gtest/gtest.h>

#include "StoreFixture.h"
#include "kiv/device-manager/EndpointSettingsTableOfContents.h"
#include "kiv/hub-core/KivAppException.h"

using namespace StoreFixture;
using Kiv::Platform::StoreOperation;

namespace {

using Toc = EndpointSettingsTableOfContents;

class KivParameterInterfaceCapxTests : public EndpointStoreTest {
protected:
    void SetUp() override {
        EndpointStoreTest::SetUp();
        controller = CreateProductController(kProduct);
        endpoint = controller->CreateEndpoint(kEndpointId);
        bus = &endpoint->GetParameterInterface(kBus);
    }
    // Selecting the SDK reads the table again, so tests can put a table straight into the store
    // and have it picked up here.
    void Select(const KivUuid& mode, std::uint32_t version = 3, std::uint32_t index = 0) {
        bus->SelectSdk(kSdk, version, index);
        bus->SelectContentMode(mode);
    }
    void Write(std::size_t size, std::uint8_t fill = 1) {
        const std::vector<std::uint8_t> image(size, fill);
        bus->Write(image.data(), static_cast<std::uint32_t>(size));
    }
    // Goes past the interface to what is really stored. A table that does not decode also gives no
    // entries, so an empty result does not prove that there is no table.
    std::vector<TocEntry> StoredToc() {
        const auto bytes = DirectStore(kBus).Bytes(TocKey(kSdk));
        return Toc::Decode(bytes.data(), bytes.size()).entries;
    }
    // Catches just the expected type. An exception of another type passes through and fails the
    // test, so the checks cover the type as well as the text.
    template <typename Exception>
    std::string MessageOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const Exception& e) {
            return e.what();
        }
        return "no exception";
    }

    std::unique_ptr<IKivProductController> controller;
    std::unique_ptr<IKivEndpoint> endpoint;
    // Borrowed from the endpoint, which keeps the object; do not use it once the endpoint is gone.
    IKivParameterInterface* bus = nullptr;
};

TEST_F(KivParameterInterfaceCapxTests, ArgumentsAreCheckedBeforeAnythingIsBracketed) {
    std::uint8_t byte = 0;
    // The size is looked at first, ahead of both the SDK and the pointer check.
    bus->Write(nullptr, 0);  // size 0: nothing, even without an SDK
    // A valid address leaves the missing SDK as the sole reason to throw.
    EXPECT_EQ(MessageOf<KivIllegalStateException>([&] { bus->Write(&byte, 1); }),
              "KivParameterInterfaceCapx::Write Invalid SDK Selected");
    EXPECT_EQ(MessageOf<KivIllegalStateException>([&] { bus->Read(); }),
              "KivParameterInterfaceCapx::Read Invalid SDK Selected");
    EXPECT_EQ(MessageOf<KivIllegalStateException>([&] { bus->Read(&byte, 1); }),
              "KivParameterInterfaceCapx::Read Invalid SDK Selected");
    EXPECT_EQ(MessageOf<KivIllegalStateException>([&] { bus->Remove(); }),
              "KivParameterInterfaceCapx::Remove Invalid SDK Selected");
    Select(kMovie);
    EXPECT_EQ(MessageOf<KivNullPointerException>([&] { bus->Write(nullptr, 4); }),
              "KivParameterInterfaceCapx::Write pData is nullptr");
    EXPECT_EQ(MessageOf<KivNullPointerException>([&] { bus->Read(nullptr, 4); }),
              "KivParameterInterfaceCapx::Read pData is nullptr");
    // Not even a not-ready mark was written. A check placed after that mark would leave the store
    // not ready because of a bad argument.
    EXPECT_TRUE(TakeJournal().empty());
    EXPECT_EQ(DirectStore(kProduct).Descriptor(), (StateDescriptor{0, false}));
}

TEST_F(KivParameterInterfaceCapxTests, ReadsOfMissingShortAndForeignValues) {
    Select(kMovie);
    // The two forms of Read differ for a missing image: this one returns an empty optional, while
    // the one that fills a buffer throws.
    EXPECT_FALSE(bus->Read().has_value());
    std::vector<std::uint8_t> buffer(100);
    EXPECT_EQ(MessageOf<KivPersistentStorageException>([&] { bus->Read(buffer.data(), 100); }),
              "KivParameterInterfaceCapx::Read Missing tuning");

    Write(96, 0x33);
    EXPECT_EQ(bus->Read(), std::vector<std::uint8_t>(96, 0x33));
    // The sizes have to match exactly. A buffer that is larger than the image is refused too, not
    // partly filled.
    EXPECT_EQ(MessageOf<KivPersistentStorageException>([&] { bus->Read(buffer.data(), 100); }),
              "KivParameterInterfaceCapx::ThrowIfReadPropertyInvalid size of value in persistent storage does not "
              "match expected size. Wanted: 100 bytes got: 96 bytes");
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(100, 0));  // nothing copied
    bus->Read(buffer.data(), 96);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 96), std::vector<std::uint8_t>(96, 0x33));

    // The entry names a value of another kind.
    DirectStore(kBus).SetUInt(SdkSettingKey(kSdk, 3), 1);
    EXPECT_EQ(MessageOf<KivPersistentStorageException>([&] { bus->Read(); }),
              "KivParameterInterfaceCapx::Read Invalid tuning");
    EXPECT_EQ(MessageOf<KivNullPointerException>([&] { bus->Read(buffer.data(), 4); }),
              "KivParameterInterfaceCapx::ThrowIfReadPropertyInvalid nullptr exception");

    // The result of the store is passed on in the message: 0x80004005 as a signed number is
    // -2147467259.
    Fail(StoreOperation::GetValue, kBus, SdkSettingKey(kSdk, 3), MakeHResult(0x80004005u));
    EXPECT_EQ(MessageOf<KivPersistentStorageException>([&] { bus->Read(); }),
              "KivParameterInterfaceCapx::GetValue pPropertyStore->GetValue failed: -2147467259");
}

TEST_F(KivParameterInterfaceCapxTests, TableReadsFollowTheVersionAndSizeRules) {
    DirectStore store(kBus);
    auto table = [](std::uint32_t v4, std::uint32_t count, std::size_t size) {
        auto bytes = Toc::Encode({});
        bytes[12] = static_cast<std::uint8_t>(v4);
        for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<std::uint8_t>(count >> (8 * i));
        bytes.resize(size, 0);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string error;  // empty: reads as an empty table
    } cases[] = {
        {"empty table", table(0, 0, 20), ""},
        {"other version", table(1, 1, 48), ""},
        {"shorter than a header", table(0, 0, 12), ""},
        {"count 2 in 48 bytes", table(0, 2, 48),
         "KivParameterInterfaceCapx::ThrowIfReadPropertyInvalid size of value in persistent storage does not match "
         "expected size. Wanted: 76 bytes got: 48 bytes"},
        {"count wrapping 32 bits", table(0, 0x40000001u, 48),
         "KivParameterInterfaceCapx::ThrowIfReadPropertyInvalid size of value in persistent storage does not match "
         "expected size. Wanted: 30064771120 bytes got: 48 bytes"},
    };
    for (const auto& c : cases) {
        // Goes around the interface, which notices the new table at the next Select.
        store.SetBytes(TocKey(kSdk), c.bytes);
        const std::string message = MessageOf<KivPersistentStorageException>([&] { Select(kMovie); });
        // A short header or another version counts as no table at all, while a known version with
        // a wrong size is an error. Count 2 needs 20 + 2 * 28 = 76 bytes, so 48 is refused.
        EXPECT_EQ(message, c.error.empty() ? "no exception" : c.error) << c.name;
        if (c.error.empty()) {
            EXPECT_TRUE(bus->GetContentModes().empty()) << c.name;
        }
    }
    // A table of another version is replaced by one of this version holding the new entry.
    store.SetBytes(TocKey(kSdk), table(1, 1, 48));
    Select(kMovie);
    Write(4);
    EXPECT_EQ(StoredToc(), (std::vector<TocEntry>{{3, kMovie, 0, 3}}));
    // One header and one entry, 20 + 28 bytes: nothing of the foreign table was carried over.
    EXPECT_EQ(store.Bytes(TocKey(kSdk)).size(), 48u);
}

TEST_F(KivParameterInterfaceCapxTests, RemovedEntriesFreeTheirValuesAndPids) {
    Select(kMovie);
    Write(8, 1);  // pid 3
    Select(kMusic);
    Write(8, 2);  // pid 4
    Select(kMovie);
    bus->Remove();
    EXPECT_EQ(StoredToc(), (std::vector<TocEntry>{{3, kMusic, 0, 4}}));
    // The value has to go together with its entry, or images without an entry would pile up in the
    // store.
    EXPECT_TRUE(DirectStore(kBus).Bytes(SdkSettingKey(kSdk, 3)).empty());  // value deleted
    EXPECT_EQ(DirectStore(kBus).Bytes(SdkSettingKey(kSdk, 4)), std::vector<std::uint8_t>(8, 2));
    EXPECT_FALSE(bus->Read().has_value());
    // With 4 in use the new entry takes the gap at 3, not the next number up. It is added at the
    // end, so the table is not in pid order.
    Write(8, 3);  // pid 3 is free again
    EXPECT_EQ(StoredToc(), (std::vector<TocEntry>{{3, kMusic, 0, 4}, {3, kMovie, 0, 3}}));
    EXPECT_EQ(bus->Read(), std::vector<std::uint8_t>(8, 3));

    // Removing a selection without entries still writes the table back.
    Select(kNil, 9, 9);
    TakeJournal();
    bus->Remove();
    // Two writes, a removal and a third write came before, so this bracket is number 5. The count
    // of 2 shows that both entries were kept.
    EXPECT_EQ(Describe(TakeJournal()),
              (std::vector<std::string>{"descriptor 5 not ready", "toc 2", "descriptor 5 ready"}));

    // Rewriting the same set again and again keeps the store the same size.
    const auto size = DirectStore(kBus).Count();
    // A removal frees one pid and the following write takes it again, so the store keeps its table
    // and two images however often this runs.
    for (int i = 0; i < 3; ++i) {
        for (const KivUuid& mode : {kMovie, kMusic}) {
            Select(mode);
            bus->Remove();
            Write(8, static_cast<std::uint8_t>(i));
        }
    }
    EXPECT_EQ(DirectStore(kBus).Count(), size);
}

TEST_F(KivParameterInterfaceCapxTests, SelectionKeysByVersionIndexAndContentMode) {
    // The three movie rows differ in version or index, the three rows with 3 and 0 in content
    // mode. A key that ignored one of these parts would make two rows share an image.
    const std::tuple<KivUuid, std::uint32_t, std::uint32_t, std::uint8_t> writes[] = {
        {kMusic, 3, 0, 1}, {kMovie, 3, 0, 2}, {kNil, 3, 0, 3}, {kMovie, 4, 0, 4}, {kMovie, 3, 1, 5}};
    for (const auto& [mode, version, index, fill] : writes) {
        Select(mode, version, index);
        Write(2, fill);
    }
    // Reads start after the last write, so an image overwritten by a later row would show the
    // wrong fill byte.
    for (const auto& [mode, version, index, fill] : writes) {
        Select(mode, version, index);
        EXPECT_EQ(bus->Read(), std::vector<std::uint8_t>(2, fill));
    }
    Select(kMovie, 3, 0);
    const auto modes = bus->GetContentModes();
    // The modes come back in uuid order, not in the order written, and are limited to version 3
    // and index 0.
    EXPECT_EQ(std::vector<KivUuid>(modes.begin(), modes.end()), (std::vector<KivUuid>{kNil, kMovie, kMusic}));
    Select(kMovie, 4, 0);
    EXPECT_EQ(bus->GetContentModes().size(), 1u);

    // The selected content mode survives SelectSdk.
    bus->SelectContentMode(kMusic);
    bus->SelectSdk(kSdk, 3, 0);
    EXPECT_EQ(bus->Read(), std::vector<std::uint8_t>(2, 1));
}

TEST_F(KivParameterInterfaceCapxTests, FailedImageWriteLeavesTheEntryForTheNextWrite) {
    Select(kMovie);
    Fail(StoreOperation::SetValue, kBus, SdkSettingKey(kSdk, 3), MakeHResult(0x80004005u));
    EXPECT_THROW(Write(4), KivPersistentStorageException);
    // The table is written before the image, so the entry is already stored when the image write
    // fails.
    EXPECT_EQ(StoredToc(), (std::vector<TocEntry>{{3, kMovie, 0, 3}}));
    ClearFailures();
    // Finds the entry left behind and fills its pid. Adding a second entry for the same selection
    // would leave two pids for one key.
    Write(4, 7);
    EXPECT_EQ(StoredToc(), (std::vector<TocEntry>{{3, kMovie, 0, 3}}));
    EXPECT_EQ(bus->Read(), std::vector<std::uint8_t>(4, 7));
}

// The movie entry's image write failed, so its pid holds no value yet; the
// music entry added next must not share that pid.
TEST_F(KivParameterInterfaceCapxTests, EntryWithoutItsImageKeepsItsPidFromOtherSelections) {
    Select(kMovie);
    Fail(StoreOperation::SetValue, kBus, SdkSettingKey(kSdk, 3), MakeHResult(0x80004005u));
    EXPECT_THROW(Write(4, 1), KivPersistentStorageException);
    ClearFailures();
    Select(kMusic);
    // The pid has to be chosen by the table. A search for the first key without a value would pick
    // 3 again, and the movie image written next would replace this one.
    Write(4, 2);
    Select(kMovie);
    Write(4, 1);
    // The movie keeps pid 3 from its failed write, and the music has moved on to 4. The different
    // fill bytes below prove that the images are separate.
    EXPECT_EQ(StoredToc(), (std::vector<TocEntry>{{3, kMovie, 0, 3}, {3, kMusic, 0, 4}}));
    EXPECT_EQ(bus->Read(), std::vector<std::uint8_t>(4, 1));
    Select(kMusic);
    EXPECT_EQ(bus->Read(), std::vector<std::uint8_t>(4, 2));
}

TEST_F(KivParameterInterfaceCapxTests, StoreFailuresCarryTheResult) {
    Select(kMovie);
    Fail(StoreOperation::GetValue, kBus, SdkSettingKey(kSdk, 3), MakeHResult(0x80004005u));
    // Write reads the value under the pid meant for a new entry before it stores anything there,
    // so a failing read ends it with the message of GetValue.
    EXPECT_EQ(MessageOf<KivPersistentStorageException>([&] { Write(4); }),
              "KivParameterInterfaceCapx::GetValue pPropertyStore->GetValue failed: -2147467259");
    ClearFailures();
    Fail(StoreOperation::SetValue, kBus, TocKey(kSdk), MakeHResult(0x80004005u));
    // The failed attempt before this one left no entry, so the table still has to be written, and
    // this time that step fails.
    EXPECT_EQ(MessageOf<KivPersistentStorageException>([&] { Write(4); }),
              "KivParameterInterfaceCapx::Write pPropertyStore->SetValue failed: -2147467259");
    ClearFailures();
    Fail(StoreOperation::GetValue, kBus, TocKey(kSdk), MakeHResult(0x80004005u));
    EXPECT_EQ(MessageOf<KivPersistentStorageException>([&] { bus->SelectSdk(kSdk, 3, 0); }),
              "KivParameterInterfaceCapx::GetValue pPropertyStore->GetValue failed: -2147467259");
    // A null store is a wrong argument and not a storage error, hence the other exception type.
    // The static call needs no interface object.
    EXPECT_EQ(MessageOf<KivNullPointerException>([] { KivParameterInterfaceCapx::ReadToc(nullptr, TocKey(kSdk)); }),
              "ReadToc pPropertyStore is nullptr");
}

}  // namespace
