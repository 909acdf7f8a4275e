// The hub writes while the processing object reads in another process: a
// reader that sees the same ready descriptor before and after reading must
// have read one complete set.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "StoreFixture.h"
#include "kiv/device-manager/EndpointSettingsTableOfContents.h"
#include "kiv/device-manager/KivEndpointCapx.h"

using namespace StoreFixture;
using Toc = EndpointSettingsTableOfContents;

namespace {

constexpr int kTransactions = 1000;

// 16 bytes: the sequence number of the transaction that wrote it, a tag, filler.
std::vector<std::uint8_t> Image(std::uint64_t sequence, std::uint8_t tag) {
    std::vector<std::uint8_t> image(16, tag);
    for (int i = 0; i < 4; ++i) image[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    return image;
}

std::uint64_t SequenceOf(const std::vector<std::uint8_t>& image) {
    std::uint64_t s = 0;
    for (int i = 0; i < 4; ++i) s |= static_cast<std::uint64_t>(image[i]) << (8 * i);
    return s;
}

// Each transaction removes the movie entry, deletes its old image and writes
// a new one, which takes the freed pid: the table changes every time, and
// between its write and the image's write it names a missing image. The common
// image is rewritten in place.
int RunWriter() {
    auto controller = CreateProductController(kProduct);
    auto endpoint = controller->CreateEndpoint(kEndpointId);
    auto& bus = endpoint->GetParameterInterface(kBus);
    DirectStore store(kBus);
    for (int i = 0; i < kTransactions; ++i) {
        const std::uint64_t sequence = NextSequenceNumber(endpoint->StartTransaction().sequenceNumber);
        bus.SelectSdk(kSdk, 3, 0);
        bus.SelectContentMode(kMovie);
        const auto tocBytes = store.Bytes(TocKey(kSdk));
        const auto before = Toc::Decode(tocBytes.data(), tocBytes.size());
        bus.Remove();
        for (const auto& entry : before.entries)
            if (entry.contentMode == kMovie) store.Set(SdkSettingKey(kSdk, entry.pid), PROPVARIANT{});
        const auto movie = Image(sequence, 'M');
        bus.Write(movie.data(), static_cast<std::uint32_t>(movie.size()));
        bus.SelectContentMode(kNil);
        const auto common = Image(sequence, 'N');
        bus.Write(common.data(), static_cast<std::uint32_t>(common.size()));
        if (!endpoint->StopTransaction(true)) return 3;
    }
    return 0;
}

struct Reader {
    DirectStore common{kProduct};
    DirectStore bus{kBus};
    int complete = 0, incomplete = 0;
    std::uint64_t lastComplete = 0;

    // One pass as the processing object reads: descriptor, table, images, descriptor.
    void Pass() {
        const StateDescriptor before = common.Descriptor();
        if (!before.ready) {
            ++incomplete;
            return;
        }
        const auto tocBytes = bus.Bytes(TocKey(kSdk));
        const auto toc = Toc::Decode(tocBytes.data(), tocBytes.size());
        ASSERT_NE(toc.layout, Toc::Layout::SizeMismatch) << "torn table of " << tocBytes.size() << " bytes";
        std::vector<std::vector<std::uint8_t>> images;
        for (const auto& entry : toc.entries) images.push_back(bus.Bytes(SdkSettingKey(kSdk, entry.pid)));
        const StateDescriptor after = common.Descriptor();
        if (after != before) {
            ++incomplete;
            return;
        }
        ASSERT_EQ(toc.entries.size(), 2u) << "sequence " << before.sequenceNumber;
        for (std::size_t i = 0; i < images.size(); ++i) {
            ASSERT_EQ(images[i].size(), 16u) << "the table names a missing image, pid " << toc.entries[i].pid;
            EXPECT_EQ(SequenceOf(images[i]), before.sequenceNumber) << "image of another transaction";
        }
        EXPECT_GE(before.sequenceNumber, lastComplete);
        lastComplete = before.sequenceNumber;
        ++complete;
    }
};

TEST(ConcurrentReaderTests, ReaderOfAReadyUnchangedDescriptorGetsOneCompleteSet) {
    Kiv::Testing::TempSystemRoot root;
    ASSERT_EQ(Kiv::Platform::AddEndpoint({Kiv::Platform::Utf8ToUtf16(kEndpointId), eRender, DEVICE_STATE_ACTIVE,
                                          {KivUuidToGuid(kProduct), KivUuidToGuid(kBus)}}),
              S_OK);
    std::vector<std::string> reports;
    Kiv::Platform::SetPropertyStoreReporter([&](const std::string& m) { reports.push_back(m); });

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(RunWriter());

    Reader reader;
    for (;;) {
        int status = 0;
        const bool done = waitpid(child, &status, WNOHANG) == child;
        if (done) {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            ASSERT_EQ(WEXITSTATUS(status), 0);
        }
        reader.Pass();
        if (HasFatalFailure() || done) break;
    }
    Kiv::Platform::SetPropertyStoreReporter({});
    EXPECT_EQ(reader.lastComplete, static_cast<std::uint64_t>(kTransactions));  // the last pass saw the end
    EXPECT_GT(reader.complete, 1);
    EXPECT_TRUE(reports.empty()) << reports.front();
    RecordProperty("complete", reader.complete);
    RecordProperty("incomplete", reader.incomplete);
}

}  // namespace
