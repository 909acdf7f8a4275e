/*
 * Exercises an endpoint and its parameter interfaces against stores whose writes are journaled and
 * whose operations can be made to fail. The main rule under test is the bracket around bus store
 * changes: the descriptor in the common store goes to the next sequence number, not ready, before
 * the first change, and to ready with that same number after the last. StartTransaction and
 * StopTransaction stretch the bracket over several writes, while a write outside them makes its
 * own. Content mode and auto mode live in the common store too but leave the descriptor alone. The
 * final test covers COM initialisation per thread.
 */
#include "kiv/device-manager/KivEndpointCapx.h"

#include <gtest/gtest.h>

#include <thread>

#include "StoreFixture.h"
#include "kiv/hub-core/KivAppException.h"
#include "kiv/platform/Com.h"

using namespace StoreFixture;
using Kiv::Platform::StoreOperation;

namespace {

const std::vector<std::uint8_t> kImage(96, 0x5A);
const HRESULT kInjected = MakeHResult(0x8007001Fu);  // -2147024865

class KivEndpointCapxTests : public EndpointStoreTest {
protected:
    void SetUp() override {
        EndpointStoreTest::SetUp();
        controller = CreateProductController(kProduct);
        endpoint = controller->CreateEndpoint(kEndpointId);
    }
    // The endpoint hands out the same object for the same bus, so a second call changes the
    // selection of the first reference too. Use the result before calling Bus again.
    IKivParameterInterface& Bus(const KivUuid& mode = kMovie) {
        auto& bus = endpoint->GetParameterInterface(kBus);
        bus.SelectSdk(kSdk, 3, 0);
        bus.SelectContentMode(mode);
        return bus;
    }
    void Write(IKivParameterInterface& bus) { bus.Write(kImage.data(), static_cast<std::uint32_t>(kImage.size())); }

    std::unique_ptr<IKivProductController> controller;
    // Declared after the controller, so it is destroyed before it.
    std::unique_ptr<IKivEndpoint> endpoint;
};

TEST_F(KivEndpointCapxTests, DescriptorReadsZeroUnlessAUi4IsStored) {
    DirectStore common(kProduct);
    EXPECT_EQ(endpoint->ReadStateDescriptor(), (StateDescriptor{0, false}));
    PROPVARIANT boolean, text;
    InitPropVariantFromBoolean(TRUE, &boolean);
    // If text were converted to a number, this would decode to {3, ready}. Reading {0, not ready}
    // shows that the stored type is checked, not just the content.
    InitPropVariantFromString(u"7", &text);
    common.Set(StateDescriptorKey(kProduct), boolean);
    EXPECT_EQ(endpoint->ReadStateDescriptor(), (StateDescriptor{0, false}));
    common.Set(StateDescriptorKey(kProduct), text);
    EXPECT_EQ(endpoint->ReadStateDescriptor(), (StateDescriptor{0, false}));
    // The string variant owns allocated memory and has to be cleared; the boolean one owns
    // nothing.
    PropVariantClear(&text);
    common.SetUInt(StateDescriptorKey(kProduct), 7);
    EXPECT_EQ(endpoint->ReadStateDescriptor(), (StateDescriptor{3, true}));
    // A failing read gives the same zero descriptor as a missing value, and no exception, although
    // 7 is still stored.
    Fail(StoreOperation::GetValue, kProduct, StateDescriptorKey(kProduct), kInjected);
    EXPECT_EQ(endpoint->ReadStateDescriptor(), (StateDescriptor{0, false}));
    ClearFailures();

    // The number is stored as given; moving on to the next one is the job of the transaction.
    EXPECT_TRUE(endpoint->WriteStateDescriptor({9, true}));
    EXPECT_EQ(common.Descriptor(), (StateDescriptor{9, true}));
    Fail(StoreOperation::SetValue, kProduct, StateDescriptorKey(kProduct), kInjected);
    EXPECT_FALSE(endpoint->WriteStateDescriptor({10, true}));
}

TEST_F(KivEndpointCapxTests, WriteOutsideATransactionBracketsItself) {
    // The empty store reads as sequence number 0, so this write takes 1. The entry goes into the
    // table before the image is stored, because the table decides the pid.
    Write(Bus());
    EXPECT_EQ(Describe(TakeJournal()),
              (std::vector<std::string>{"descriptor 1 not ready", "toc 1", "image pid 3 size 96", "descriptor 1 ready"}));
    Write(Bus());  // same selection: the entry exists, no table write
    EXPECT_EQ(Describe(TakeJournal()),
              (std::vector<std::string>{"descriptor 2 not ready", "image pid 3 size 96", "descriptor 2 ready"}));
}

TEST_F(KivEndpointCapxTests, TuningTransactionMarksNotReadyOnceAndReadyWithTheNextSequenceNumber) {
    // A start value well away from 0 shows that the next number comes from the store and not from
    // a counter in the endpoint.
    DirectStore(kProduct).SetUInt(StateDescriptorKey(kProduct), EncodeStateDescriptor({41, true}));
    TakeJournal();
    // Returns the descriptor as found and writes nothing; the first write below puts 42 into the
    // store.
    EXPECT_EQ(endpoint->StartTransaction(), (StateDescriptor{41, true}));
    Write(Bus(kMovie));
    // Pid 3 belongs to the movie entry of this bus, so the second content mode gets pid 4.
    Write(Bus(kNil));
    // The other bus has a table of its own, so its pids start at 3 again. The descriptor is shared
    // by both buses, which is why 42 covers all three writes.
    auto& other = endpoint->GetParameterInterface(kOtherBus);
    other.SelectSdk(kSdk, 3, 1);
    other.Write(kImage.data(), 10);
    EXPECT_TRUE(endpoint->StopTransaction(true));
    EXPECT_EQ(Describe(TakeJournal()), (std::vector<std::string>{
                                           "descriptor 42 not ready",
                                           "toc 1",
                                           "image pid 3 size 96",
                                           "toc 2",
                                           "image pid 4 size 96",
                                           "toc 1",
                                           "image pid 3 size 10",
                                           "descriptor 42 ready",
                                       }));
    // The bus store holds what the table names.
    DirectStore bus(kBus);
    // Two entries take 20 + 2 * 28 = 76 bytes, and any other stored size would be a different
    // table.
    const auto toc = EndpointSettingsTableOfContents::Decode(bus.Bytes(TocKey(kSdk)).data(), 76);
    EXPECT_EQ(toc.entries, (std::vector<TocEntry>{{3, kMovie, 0, 3}, {3, kNil, 0, 4}}));
    EXPECT_EQ(bus.Bytes(SdkSettingKey(kSdk, 4)), kImage);
}

TEST_F(KivEndpointCapxTests, SequenceNumberAcrossTransactions) {
    // descriptor before -> after one writing transaction that succeeds
    struct Case {
        StateDescriptor before;
        StateDescriptor after;
    } cases[] = {
        {{0, false}, {1, true}},
        {{5, false}, {6, true}},
        {{2147483646, true}, {2147483647, true}},
        {{2147483647, true}, {1, true}},
        {{2147483647, false}, {1, true}},
    };
    DirectStore common(kProduct);
    for (const auto& c : cases) {
        // The first row leaves the descriptor unwritten to cover a store that has none. It has to
        // stay first, since the rows share one store and later ones leave a descriptor behind.
        if (c.before.sequenceNumber != 0) common.SetUInt(StateDescriptorKey(kProduct), EncodeStateDescriptor(c.before));
        TakeJournal();
        EXPECT_EQ(endpoint->StartTransaction(), c.before);
        Write(Bus());
        EXPECT_TRUE(endpoint->StopTransaction(true));
        const auto journal = TakeJournal();
        // Stops the test before front and back are used on an empty journal, and makes sure that
        // the opening and closing marks are two separate writes.
        ASSERT_GE(journal.size(), 2u);
        // The opening mark already carries the new number, and the closing one just adds the ready
        // bit. From 2147483647 both use 1, stored as 2 and then 3.
        EXPECT_EQ(DecodeStateDescriptor(journal.front().number), (StateDescriptor{c.after.sequenceNumber, false}));
        EXPECT_EQ(DecodeStateDescriptor(journal.back().number), c.after);
        EXPECT_EQ(common.Descriptor(), c.after);
    }
}

TEST_F(KivEndpointCapxTests, StopWithoutWritesFollowsTheTable) {
    DirectStore common(kProduct);
    common.SetUInt(StateDescriptorKey(kProduct), EncodeStateDescriptor({5, true}));
    TakeJournal();

    // Failure with nothing written: next sequence number, not ready.
    endpoint->StartTransaction();
    // The stop itself makes the single journaled write: {5, ready} is stored as 11 and becomes 12,
    // which is {6, not ready}. True here means that this write worked, not that the set is good.
    EXPECT_TRUE(endpoint->StopTransaction(false));
    EXPECT_EQ(common.Descriptor(), (StateDescriptor{6, false}));
    EXPECT_EQ(TakeJournal().size(), 1u);

    // Success with nothing read or written: nothing is written.
    endpoint->StartTransaction();
    EXPECT_TRUE(endpoint->StopTransaction(true));
    EXPECT_TRUE(TakeJournal().empty());

    // No transaction open.
    EXPECT_TRUE(endpoint->StopTransaction(false));
    EXPECT_TRUE(TakeJournal().empty());
}

// A writer that brackets its own writes (a tuning SetState) inside the store
// writing of a whole device joins that transaction: the set is marked ready
// once, at the outer end, and a failed inner transaction keeps it not ready.
TEST_F(KivEndpointCapxTests, TransactionStartedInsideAnotherJoinsIt) {
    DirectStore common(kProduct);
    common.SetUInt(StateDescriptorKey(kProduct), EncodeStateDescriptor({8, false}));
    // The second pass starts from the {9, ready} left by the first, so it also covers joining from
    // a ready store.
    for (const bool innerSuccess : {true, false}) {
        const StateDescriptor start = common.Descriptor();
        const StateDescriptor opened = endpoint->StartTransaction();
        // The inner start returns what the outer one found and opens no new sequence number.
        EXPECT_EQ(endpoint->StartTransaction(), opened);
        Write(Bus(kMovie));
        // Reporting a failure is not itself a failed stop, so this returns true in both passes.
        // The failure is remembered and turns up in the stops below.
        EXPECT_TRUE(endpoint->StopTransaction(innerSuccess));
        // Even a successful inner stop must leave the set not ready, because the outer writer may
        // still be changing it.
        EXPECT_EQ(common.Descriptor(), (StateDescriptor{start.sequenceNumber + 1, false})) << innerSuccess;
        endpoint->StartTransaction();
        Write(Bus(kMusic));
        // This inner part went well, but it returns false when the earlier one failed: a failure
        // sticks until the outermost stop.
        EXPECT_EQ(endpoint->StopTransaction(true), innerSuccess);
        EXPECT_EQ(common.Descriptor(), (StateDescriptor{start.sequenceNumber + 1, false})) << innerSuccess;
        EXPECT_EQ(endpoint->StopTransaction(true), innerSuccess);
        // The number has moved by one in total although two inner transactions ran: 8 to 9 in the
        // first pass, 9 to 10 in the second.
        EXPECT_EQ(common.Descriptor(), (StateDescriptor{start.sequenceNumber + 1, innerSuccess})) << innerSuccess;
    }
    // With nothing written, a failed inner transaction still ends not ready.
    common.SetUInt(StateDescriptorKey(kProduct), EncodeStateDescriptor({30, true}));
    endpoint->StartTransaction();
    endpoint->StartTransaction();
    EXPECT_TRUE(endpoint->StopTransaction(false));
    // The outer stop asks for success and is refused because of the inner failure. The number
    // still moves once, from 30 to 31.
    EXPECT_FALSE(endpoint->StopTransaction(true));
    EXPECT_EQ(common.Descriptor(), (StateDescriptor{31, false}));
}

// A reader brackets its reads to learn whether they belong together. StopTransaction(true) then
// returns true only if the descriptor was ready at the start and is the same at the end; on false
// the values read may come from different sets.
TEST_F(KivEndpointCapxTests, ReadOnlyTransactionTellsWhetherTheDescriptorHeld) {
    DirectStore common(kProduct);
    Write(Bus());  // {1, ready}
    struct Case {
        const char* name;
        StateDescriptor start;
        bool otherWriter;
        bool result;
    } cases[] = {
        {"unchanged and ready", {1, true}, false, true},
        {"another writer in between", {1, true}, true, false},
        {"not ready at the start", {7, false}, false, false},
    };
    for (const auto& c : cases) {
        common.SetUInt(StateDescriptorKey(kProduct), EncodeStateDescriptor(c.start));
        endpoint->StartTransaction();
        // Reading works even while the store is marked not ready. The verdict comes from the stop,
        // so a reader has to check its result.
        ASSERT_TRUE(Bus().Read().has_value()) << c.name;
        // The second endpoint uses the same stores and brackets its own write, so {1, ready}
        // becomes {2, ready}. The store is ready at both ends, and just the sequence number gives
        // the change away.
        if (c.otherWriter) {
            auto second = controller->CreateEndpoint(kEndpointId);
            auto& bus = second->GetParameterInterface(kBus);
            bus.SelectSdk(kSdk, 3, 0);
            bus.SelectContentMode(kMovie);
            bus.Write(kImage.data(), 4);
        }
        // Drops the writes of the setup and of the second endpoint, so the journal check below
        // sees the stop alone.
        TakeJournal();
        EXPECT_EQ(endpoint->StopTransaction(true), c.result) << c.name;
        EXPECT_TRUE(TakeJournal().empty()) << c.name;
    }
}

// A tuning transaction ends with StopTransaction(true) even when one of its
// writes failed; the set it leaves is broken and must not be marked ready.
TEST_F(KivEndpointCapxTests, FailedWriteInsideATransactionNeverEndsReady) {
    struct Case {
        const char* name;
        KivUuid store;
        PROPERTYKEY key;
    } cases[] = {
        {"table write fails", kBus, TocKey(kSdk)},
        {"image write fails", kBus, SdkSettingKey(kSdk, 4)},
    };
    DirectStore common(kProduct);
    for (const auto& c : cases) {
        common.SetUInt(StateDescriptorKey(kProduct), EncodeStateDescriptor({20, true}));
        // Gives the movie an entry and an image, so that rewriting it below needs no table write
        // and passes even when table writes fail.
        Write(Bus(kMovie));  // {21, ready}, pid 3
        TakeJournal();
        Fail(StoreOperation::SetValue, c.store, c.key, kInjected);

        endpoint->StartTransaction();
        Write(Bus(kMovie));
        // The music has no entry yet, so this write goes through the table first and then to pid
        // 4. The two rows break one of these steps each.
        EXPECT_THROW(Write(Bus(kMusic)), KivPersistentStorageException) << c.name;
        // The caller asks for success, as a tuning does, and must be told that the set was not
        // accepted.
        EXPECT_FALSE(endpoint->StopTransaction(true)) << c.name;
        EXPECT_EQ(common.Descriptor(), (StateDescriptor{22, false})) << c.name;
        // The lowest bit of a descriptor value is the ready flag. No common store write may carry
        // it, since a reader could take the broken set even during a short ready spell.
        for (const auto& w : TakeJournal())
            EXPECT_FALSE(w.common && (w.number & 1)) << c.name << ": " << Describe(w);

        // The next transaction that succeeds marks the store ready again.
        ClearFailures();
        // Runs outside a transaction and brackets itself, taking 22 to {23, ready}. It also drops
        // the music entry, so the second row again has to add it with pid 4.
        Bus(kMusic).Remove();
        EXPECT_EQ(common.Descriptor(), (StateDescriptor{23, true})) << c.name;
    }
}

TEST_F(KivEndpointCapxTests, FailedWriteOutsideATransactionLeavesTheStoreNotReady) {
    DirectStore common(kProduct);
    // The first entry of an empty table gets pid 3, so the table write passes and the image write
    // behind it fails.
    Fail(StoreOperation::SetValue, kBus, SdkSettingKey(kSdk, 3), kInjected);
    try {
        Write(Bus());
        FAIL() << "no exception";
    } catch (const KivPersistentStorageException& e) {
        // Messages show the result as a signed decimal: 0x8007001F minus 2^32 is -2147024865.
        EXPECT_STREQ(e.what(), "KivParameterInterfaceCapx::Write pPropertyStore->SetValue failed: -2147024865");
    }
    // The opening mark stays in place, since the bracket is not closed as ready after an
    // exception.
    EXPECT_EQ(common.Descriptor(), (StateDescriptor{1, false}));
}

// Without the not-ready mark a reader would take the half-written set, so the
// bus store is left alone.
TEST_F(KivEndpointCapxTests, NoBusStoreChangeWhenTheStoreCannotBeMarkedNotReady) {
    DirectStore common(kProduct);
    common.SetUInt(StateDescriptorKey(kProduct), EncodeStateDescriptor({4, true}));
    // Stays set for the whole test, so every attempt to write the descriptor fails, at the start
    // of the bracket as well as at its end.
    Fail(StoreOperation::SetValue, kProduct, StateDescriptorKey(kProduct), kInjected);
    TakeJournal();
    EXPECT_THROW(Write(Bus()), KivPersistentStorageException);
    endpoint->StartTransaction();
    // Remove has to follow the same rule as Write, and an open transaction must not let it skip
    // the mark.
    EXPECT_THROW(Bus().Remove(), KivPersistentStorageException);
    EXPECT_FALSE(endpoint->StopTransaction(true));
    for (const auto& w : TakeJournal()) EXPECT_TRUE(w.common) << Describe(w);
    // Still ready, and rightly so: neither the descriptor nor the bus store behind it has changed.
    EXPECT_EQ(common.Descriptor(), (StateDescriptor{4, true}));
}

TEST_F(KivEndpointCapxTests, ContentModeAndAutoModeRoundTrip) {
    DirectStore common(kProduct);
    endpoint->SetActiveContentMode(kMovie);
    EXPECT_EQ(endpoint->GetActiveContentMode(), kMovie);
    EXPECT_EQ(common.Kind(ActiveContentModeKey(kProduct)), VT_CLSID);
    // Nil is stored like any other content mode and reads back, unlike a mode that was never
    // written, which throws.
    endpoint->SetActiveContentMode(kNil);
    EXPECT_EQ(endpoint->GetActiveContentMode(), kNil);

    EXPECT_FALSE(endpoint->GetBasicAutoMode());  // never written
    endpoint->SetBasicAutoMode(true);
    EXPECT_TRUE(endpoint->GetBasicAutoMode());
    endpoint->SetBasicAutoMode(false);
    EXPECT_FALSE(endpoint->GetBasicAutoMode());
    const auto journal = TakeJournal();
    ASSERT_EQ(journal.size(), 4u);
    // Reads leave no trace in the journal, so after two content mode writes index 2 is the first
    // auto mode write.
    EXPECT_EQ(journal[2].vt, VT_BOOL);
    // None of these touches the state descriptor.
    for (const auto& w : journal) EXPECT_NE(w.key.pid, kStateDescriptorPid);
    EXPECT_EQ(common.Descriptor(), (StateDescriptor{0, false}));
}

TEST_F(KivEndpointCapxTests, ContentModeAndAutoModeFailuresCarryTheResult) {
    struct Case {
        StoreOperation operation;
        PROPERTYKEY key;
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {StoreOperation::SetValue, ActiveContentModeKey(kProduct), [&] { endpoint->SetActiveContentMode(kMovie); },
         "KivEndpointCapx::SetActiveContentMode m_pCommonPropertyStore->SetValue failed: -2147024865"},
        {StoreOperation::GetValue, ActiveContentModeKey(kProduct), [&] { endpoint->GetActiveContentMode(); },
         "KivEndpointCapx::GetActiveContentMode m_pCommonPropertyStore->GetValue failed: -2147024865"},
        {StoreOperation::SetValue, BasicAutoModeKey(kProduct), [&] { endpoint->SetBasicAutoMode(true); },
         "KivEndpointCapx::SetBasicAutoMode m_pCommonPropertyStore->SetValue failed: -2147024865"},
        {StoreOperation::GetValue, BasicAutoModeKey(kProduct), [&] { endpoint->GetBasicAutoMode(); },
         "KivEndpointCapx::GetBasicAutoMode m_pCommonPropertyStore->GetValue failed: -2147024865"},
    };
    // The lambdas look up the endpoint when called, so each row needs its failure set before the
    // call and removed after it.
    for (const auto& c : cases) {
        Fail(c.operation, kProduct, c.key, kInjected);
        try {
            c.call();
            ADD_FAILURE() << "no exception: " << c.message;
        } catch (const KivPersistentStorageException& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        ClearFailures();
    }
    // A content mode that was never written does not convert.
    try {
        // The failed sets above stored nothing, so the read succeeds with an empty value and the
        // conversion is what fails. Auto mode differs here: when missing it reads as false.
        endpoint->GetActiveContentMode();
        ADD_FAILURE() << "no exception";
    } catch (const KivPersistentStorageException& e) {
        EXPECT_EQ(std::string(e.what()), "KivEndpointCapx::GetActiveContentMode PropVariantToCLSID failed: " +
                                             std::to_string(TYPE_E_TYPEMISMATCH));
    }
}

TEST_F(KivEndpointCapxTests, EndpointWithoutCommonStore) {
    // Fails the opening of the common store. CreateEndpoint still succeeds, so callers meet the
    // problem later, at the first use.
    Fail(StoreOperation::Open, kProduct, {}, kInjected);
    auto orphan = controller->CreateEndpoint(kEndpointId);
    EXPECT_EQ(orphan->GetDeviceId(), kEndpointId);
    EXPECT_THROW(orphan->SetActiveContentMode(kMovie), KivPersistentStorageException);
    EXPECT_THROW(orphan->GetBasicAutoMode(), KivPersistentStorageException);
    // The descriptor calls report the missing store through their results, while the mode calls
    // above throw.
    EXPECT_EQ(orphan->ReadStateDescriptor(), (StateDescriptor{0, false}));
    EXPECT_FALSE(orphan->WriteStateDescriptor({1, true}));
    auto& bus = orphan->GetParameterInterface(kBus);
    // Selecting an SDK works because it needs the bus store alone. The write fails since it cannot
    // set the not-ready mark first.
    bus.SelectSdk(kSdk, 3, 0);
    TakeJournal();
    EXPECT_THROW(bus.Write(kImage.data(), 4), KivPersistentStorageException);
    EXPECT_TRUE(TakeJournal().empty());  // nothing reaches a bus store unbracketed
}

TEST_F(KivEndpointCapxTests, ParameterInterfacesAreCreatedOncePerBus) {
    auto& first = endpoint->GetParameterInterface(kBus);
    auto& again = endpoint->GetParameterInterface(kBus);
    auto& other = endpoint->GetParameterInterface(kOtherBus);
    EXPECT_EQ(&first, &again);
    EXPECT_NE(&first, &other);
    EXPECT_EQ(first.GetBusUuid(), kBus);
    // Both calls for this bus share one opened store, so they also share one selection and one
    // view of its table.
    EXPECT_EQ(Opens(kBus), 1);

    const KivUuid notCarried = Uuid("0B0B0B0B-0000-4000-8000-0000000000FF");
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failed construction leaves nothing behind
        try {
            endpoint->GetParameterInterface(notCarried);
            ADD_FAILURE() << "no exception";
        } catch (const KivPersistentStorageException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "KivParameterInterfaceCapx::KivParameterInterfaceCapx GetPropertyStoreForClsid failed: " +
                          std::to_string(E_NOTFOUND));
        }
    }
}

TEST(KivProductControllerCapxTests, ComInitialisationOfTheConstructingThread) {
    // COM is initialised per thread. A new thread starts with none, whatever the test runner's own
    // thread has done, so the results below depend on this code alone.
    std::thread([] {
        // Another apartment model on this thread: the controller cannot start.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        try {
            KivProductControllerCapx controller(kProduct);
            ADD_FAILURE() << "no exception";
        } catch (const KivIllegalStateException& e) {
            EXPECT_EQ(std::string(e.what()), "CoInitialize failed with error code " + std::to_string(RPC_E_CHANGED_MODE));
        }
        // Balances the apartment call at the top. The controller's failed attempt added no count
        // of its own to give back.
        CoUninitialize();

        {
            KivProductControllerCapx controller(kProduct);
            EXPECT_EQ(controller.GetProductId(), kProduct);
            // S_FALSE still counts as an initialisation and needs its own CoUninitialize, or the
            // check after the scope would fail.
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);  // already initialised
            CoUninitialize();
        }
        // S_OK is returned for the first initialisation of a thread, so a count left over by the
        // controller would show up as S_FALSE.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // the controller uninitialised
        CoUninitialize();
    }).join();
}

}  // namespace
