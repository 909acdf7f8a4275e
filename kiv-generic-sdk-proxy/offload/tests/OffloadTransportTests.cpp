// Controls and communication: whole messages through each DSP family's
// driver interface to a simulated DSP process and back, and the faults a
// driver or a DSP can produce.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <deque>

#include "OffloadTestSupport.h"
#include "kiv/offload/OffloadPlatform.h"
#include "kiv/plugin-core/BinaryImage.h"

namespace Kiv::Offload {
namespace {

using namespace Kiv::Offload::Testing;

// A compiled-parameter image of `total` bytes for the module.
std::vector<std::uint8_t> CompiledImage(std::uint32_t total, const GUID& module, unsigned seed) {
    // The fill is i * 7 + seed cut to a byte, so with seed 5 it starts 5, 12, 19. Different seeds
    // give different contents, and neighbouring bytes differ, so shifted or misplaced data changes
    // the checksum the tests compare.
    std::vector<std::uint8_t> image(total);
    for (std::uint32_t i = 0; i < total; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + seed);
    // The header goes in first because it overwrites the start of the fill and yields the payload
    // pointer the trailer call needs. The trailer takes the last four bytes, so `total` must leave
    // room for both; a value below 4 would put the trailer before the buffer.
    std::uint8_t* payload = kivImageWriteHeader(image.data(), total, module, KivImageTagCompiled, 2);
    kivImageWriteTrailer(image.data() + total - 4, payload, total);
    return image;
}

// Zero-padded upper-case hex, the form in which the DSP's log gives an image's checksum: 0x2A
// becomes "0000002A".
std::string Hex8(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08X", v);
    return text;
}

// Mirrors the DSP's log line for one chunk: state, position, payload size. As ExpectedChunks uses
// them, state 0 is a whole message, 1 the first chunk, 2 the last and 3 one in between.
std::string ChunkLine(std::uint32_t state, std::uint32_t position, std::size_t size) {
    return "chunk 0 " + std::to_string(state) + " " + std::to_string(position) + " " + std::to_string(size);
}

// The chunk lines a message of `length` bytes gives at `limit`, from the arithmetic of the cut.
std::vector<std::string> ExpectedChunks(std::uint32_t length, std::uint32_t limit) {
    // A message that fits goes as one whole chunk whose position field holds the message length,
    // not an offset. A length equal to the limit still counts as fitting.
    if (length <= limit) return {ChunkLine(0, length, length)};
    std::vector<std::string> lines;
    // Rounds up, so a partial last chunk is counted. 10000 bytes at a limit of 3084 give 13083 /
    // 3084 = 4 chunks: 1/10000/3084, 3/3084/3084, 3/6168/3084 and 2/9252/748 as
    // state/position/size.
    const std::uint32_t n = (length + limit - 1) / limit;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t state = i == 0 ? 1 : i + 1 == n ? 2 : 3;
        // The first chunk's position carries the total length, which tells the receiver how much
        // to expect; the later ones carry their byte offset. The size is the limit except in the
        // last chunk, which takes what remains.
        lines.push_back(ChunkLine(state, i == 0 ? length : i * limit, std::min(limit, length - i * limit)));
    }
    return lines;
}

// Each test writes the topology and starts the DSP before it calls Attach, which then walks the
// same steps as a real caller: find the endpoint, attach a platform to it, ask that platform for
// its communication object.
class OffloadTransport : public OffloadMachine {
protected:
    // Attaches the endpoint's platform and answers its communication object.
    std::unique_ptr<IKivOffloadCommunication> Attach(std::uint32_t endpointType = 0) {
        // A failed lookup or attach comes back as null, so the tests assert on the result before
        // using it. The endpoint, the platform list and the platform are locals that end with this
        // call; the communication object has to work without them.
        auto endpoint = CreateEndpointEnumerator()->Find(kOffloadEndpoint, endpointType, 1, 1);
        if (!endpoint) return nullptr;
        auto platforms = CreatePlatformList();
        std::unique_ptr<IKivOffloadPlatform> platform;
        if (AttachFirstPlatform(endpoint.get(), {kPlatformModule}, platforms, platform) != 0) return nullptr;
        return platform->CreateCommunication();
    }
};

// Runs one scenario against each driver form: a long image, a short command and an empty send go
// out, then the module list is read back. The DSP's log proves what arrived and the list proves
// that the command took effect.
TEST_F(OffloadTransport, MessagesReachTheDspInChunksOfEachFamilysLimitAndTheListComesBack) {
    struct Case {
        const char* name;
        std::string config;
        std::uint32_t endpointType;
        std::uint32_t limit;
    };
    // The two modules differ in availability, enabled state, version and channel count, so a
    // record read from the wrong place shows. The first starts disabled because the enable command
    // has to change it.
    const std::string effects = EffectLine(kMbcModule, 10, 0) + EffectLine(kPeqModule, 11, 1, 3, 6);
    // The nvidia case has no module or node line and is looked up under endpoint type 2; the
    // others use type 0. Both intel forms share one chunk limit, so wrapping the request must not
    // change the cut.
    const Case cases[] = {
        {"intel", "family intel\n" + ModuleLine() + "node 11 1 1\n" + effects, 0, kIntelChunkLimit},
        {"intel, audio class extension", "family intel\nacx 1\n" + ModuleLine() + "node 11 1 1\n" + effects, 0,
         kIntelChunkLimit},
        {"amd, audio class extension", "family amd\nacx 1\n" + ModuleLine() + effects, 0, kAmdChunkLimit},
        {"nvidia", "family nvidia\ncomponent KIVComponentSPK0\n" + effects, 2, kNvidiaChunkLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root for each case keeps the endpoints, filters and interfaces of the previous
        // case out of this one.
        Kiv::Testing::TempSystemRoot caseRoot;
        WriteTopology({});
        // Registered in every case, so the intel and amd cases also show that its presence does
        // not divert them from their own driver.
        ASSERT_TRUE(Kiv::Platform::AddDeviceInterface(kNvidiaInterfaceClass, "\\\\?\\kiv#nvidia#0", "test-dsp"));
        ASSERT_TRUE(dsp.Start("test-dsp", c.config));
        auto communication = Attach(c.endpointType);
        ASSERT_NE(communication, nullptr);

        const auto image = CompiledImage(10000, kMbcModule, 5);
        ASSERT_TRUE(communication->Send(image.data(), image.size()));
        std::uint8_t command[kModuleEnableCommandSize];
        ASSERT_EQ(BuildModuleEnableCommand(command, &kMbcModule, 1), DspiOk);
        ASSERT_TRUE(communication->Send(command, sizeof(command)));
        // An empty message counts as sent and must leave no trace: the chunk log is compared
        // exactly below, so a stray empty chunk would fail the test.
        EXPECT_TRUE(communication->Send(nullptr, 0)) << "nothing to send";

        const auto log = dsp.Log();
        // The image is cut at the family's limit, while the 48-byte enable command fits in one
        // whole chunk. Comparing the full list checks order and number as well as content.
        auto expected = ExpectedChunks(10000, c.limit);
        expected.push_back(ChunkLine(0, 48, 48));
        EXPECT_EQ(LinesStarting(log, "chunk"), expected);
        const std::string uuid = Kiv::Platform::GuidToString(kMbcModule);
        // The checksum covers all 10000 bytes, header and trailer included, so a chunk lost,
        // repeated or put together in the wrong order gives another value. The cast is needed
        // because zlib's return type can be wider than 32 bits.
        EXPECT_EQ(LinesStarting(log, "image"),
                  std::vector<std::string>{"image " + uuid + " 10000 " +
                                           Hex8(static_cast<std::uint32_t>(crc32(0, image.data(), 10000)))});
        EXPECT_EQ(LinesStarting(log, "enable"), std::vector<std::string>{"enable " + uuid + " 1"});

        std::vector<std::uint8_t> buffer(10960);
        std::size_t received = 0;
        ASSERT_TRUE(communication->Receive(1, buffer.data(), buffer.size(), &received));
        // The length is asserted before the records are parsed, so a short reply stops the test
        // here instead of being read as two records.
        ASSERT_EQ(received, ModuleListSize(2));
        std::vector<ModuleRecord> records(2);
        ASSERT_EQ(ReadModuleRecords(records.data(), 2, buffer.data(), received), DspiOk);
        EXPECT_EQ(records[0].moduleId, kMbcModule);
        EXPECT_EQ(records[0].enabled, 1u) << "the enable command switched it on";
        EXPECT_EQ(records[0].available, 10u);
        EXPECT_EQ(records[1].moduleId, kPeqModule);
        // The second record is checked field by field: its 6 input channels must come back beside
        // 8 output channels, and 48000 Hz and 32 frames beside 44100 Hz and 64 frames, so swapped
        // formats cannot pass.
        EXPECT_EQ(records[1].compiledParametersVersion, 3u);
        EXPECT_EQ(records[1].formats.inputSampleRate, 48000u);
        EXPECT_EQ(records[1].formats.inputFrameCount, 32u);
        EXPECT_EQ(records[1].formats.inputChannelCount, 6u);
        EXPECT_EQ(records[1].formats.outputSampleRate, kOutputSampleRate);
        EXPECT_EQ(records[1].formats.outputFrameCount, kOutputFrameCount);
        EXPECT_EQ(records[1].formats.outputChannelCount, 6u + kOutputExtraChannels);
        EXPECT_EQ(records[1].index, 1u);
        // The fixture's one DSP object serves all cases, so it is stopped before the next case
        // starts it with another configuration.
        dsp.Stop();
    }
}

// Without the "acx" line the AMD driver is used in its plain form, whose 2048-byte buffer also
// holds a 4-byte length and a 12-byte chunk header: 2048 - 4 - 12 = 2032.
TEST_F(OffloadTransport, PlainAmdChunksCarryAtMost2032PayloadBytes) {
    WriteTopology({});
    ASSERT_TRUE(dsp.Start("test-dsp", "family amd\n" + ModuleLine() + EffectLine(kMbcModule, 10, 0)));
    auto communication = Attach();
    ASSERT_NE(communication, nullptr);
    const auto fits = CompiledImage(2032, kMbcModule, 1);
    EXPECT_TRUE(communication->Send(fits.data(), fits.size()));
    const auto larger = CompiledImage(2033, kMbcModule, 2);
    // One byte over the limit fails the whole send; the message is not cut in two. The log below
    // still holds just the first message, so no part of this one got through.
    EXPECT_FALSE(communication->Send(larger.data(), larger.size()));
    EXPECT_EQ(LinesStarting(dsp.Log(), "chunk"), std::vector<std::string>{ChunkLine(0, 2032, 2032)});
    std::vector<std::uint8_t> buffer(10960);
    std::size_t received = 0;
    // The refused send must not disturb the connection: a read on the same object still answers
    // with the list of one module.
    EXPECT_TRUE(communication->Receive(1, buffer.data(), buffer.size(), &received));
    EXPECT_EQ(received, ModuleListSize(1));
}

TEST_F(OffloadTransport, ADspThatDiesMidMessageFailsTheSendAndTheCallerGoesOn) {
    WriteTopology({});
    // The exit instruction is kept out of `config` so that the restart further down can use the
    // same machine without the fault.
    const std::string config = "family intel\n" + ModuleLine() + "node 11 1 1\n" + EffectLine(kMbcModule, 10, 0);
    ASSERT_TRUE(dsp.Start("test-dsp", config + "exit-after-chunks 2\n"));
    auto communication = Attach();
    ASSERT_NE(communication, nullptr);
    const auto image = CompiledImage(10000, kMbcModule, 3);
    // At 3084 bytes a chunk this image needs four chunks, but the DSP exits after two, so the send
    // has to report failure partway through.
    EXPECT_FALSE(communication->Send(image.data(), image.size()));
    // Waits for the process to be gone before the log is counted and before a new one is started
    // under the same name.
    EXPECT_TRUE(dsp.WaitUntilExited());
    EXPECT_EQ(LinesStarting(dsp.Log(), "chunk").size(), 2u) << "no chunk sent after the failed one";
    std::vector<std::uint8_t> buffer(10960);
    std::size_t received = 0;
    // With the DSP gone a read must return failure to the caller.
    EXPECT_FALSE(communication->Receive(1, buffer.data(), buffer.size(), &received));
    // The DSP comes back: the same communication object works again.
    ASSERT_TRUE(dsp.Start("test-dsp", config));
    // The image is sent again from its start through the object that failed before, without a new
    // Attach, so nothing of the broken message may linger in it.
    EXPECT_TRUE(communication->Send(image.data(), image.size()));
    EXPECT_TRUE(communication->Receive(1, buffer.data(), buffer.size(), &received));
}

TEST_F(OffloadTransport, AModuleListLongerThanTheReceiveBufferIsRefused) {
    // The two counts lie on either side of the limit: a list of 136 modules fits the 10960-byte
    // buffer, and one of 137 does not.
    for (const std::uint32_t count : {136u, 137u}) {
        SCOPED_TRACE(count);
        Kiv::Testing::TempSystemRoot caseRoot;
        WriteTopology({});
        std::string config = "family intel\n" + ModuleLine() + "node 11 1 1\n";
        for (std::uint32_t i = 0; i < count; ++i) config += EffectLine(kMbcModule, i + 1, 0);
        ASSERT_TRUE(dsp.Start("test-dsp", config));
        auto communication = Attach();
        ASSERT_NE(communication, nullptr);
        std::vector<std::uint8_t> buffer(10960, 0);
        std::size_t received = 0;
        // The longer list must fail as a whole; a list cut off at the buffer's end would look
        // complete to the caller.
        EXPECT_EQ(communication->Receive(1, buffer.data(), buffer.size(), &received), count == 136);
        dsp.Stop();
    }
}

// An IKsControl whose replies are scripted: each call takes the next one.
class ScriptedKsControl final : public IKsControl {
public:
    // The three parts are independent, so a script can claim a returned size that does not match
    // its data, or return an error together with data.
    struct Answer {
        HRESULT hr;
        std::vector<std::uint8_t> data;  // written to the property data
        std::uint32_t returned;
    };
    std::deque<Answer> answers;
    // A copy of the property block of each call, including calls that find no answer left. The
    // separate data buffer is not recorded.
    std::vector<std::vector<std::uint8_t>> requests;

    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++m_refs; }
    // Counts but does not delete, because the tests keep this object on the stack. They declare it
    // before the control that uses it, so the control is destroyed first.
    ULONG Release() override { return --m_refs; }
    HRESULT KsProperty(PKSPROPERTY property, ULONG length, void* data, ULONG dataLength, ULONG* returned) override {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(property);
        // `length` covers the whole request, not just the KSPROPERTY at its front, so fields that
        // follow it are recorded too.
        requests.emplace_back(bytes, bytes + length);
        // A script that has run out acts as a driver that stopped answering: the call fails and
        // `returned` is left untouched.
        if (answers.empty()) return E_FAIL;
        Answer a = std::move(answers.front());
        answers.pop_front();
        // The copy is bounded by the caller's buffer, yet `returned` below is passed on as
        // scripted, so a driver that claims more than it wrote can be played.
        if (data != nullptr && !a.data.empty())
            std::memcpy(data, a.data.data(), std::min<std::size_t>(a.data.size(), dataLength));
        *returned = a.returned;
        return a.hr;
    }
    HRESULT KsMethod(void*, ULONG, void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT KsEvent(void*, ULONG, void*, ULONG, ULONG*) override { return E_NOTIMPL; }

private:
    ULONG m_refs = 1;
};

// A reply of the Intel and AMD forms: u32 length, chunk header, payload.
ScriptedKsControl::Answer ChunkReply(std::uint32_t length, std::uint32_t state, std::uint32_t position,
                                     std::size_t payload, std::uint32_t returned = 0) {
    // `length` is the claim in the reply and `payload` what it really holds. They agree when
    // length is 12 + payload: ChunkReply(22, 1, 30, 10) makes 26 bytes, a 4-byte length, a 12-byte
    // header and 10 bytes of data.
    std::vector<std::uint8_t> data(16 + payload, 0xAB);
    const std::uint32_t words[4] = {length, 1, state, position};
    std::memcpy(data.data(), words, 16);
    // A `returned` of 0 stands for the true size, so this helper cannot script a reply of zero
    // bytes; the case that needs one builds its Answer by hand.
    return {S_OK, data, returned != 0 ? returned : static_cast<std::uint32_t>(data.size())};
}

// Feeds one reply at a time to a control and checks the status. The lengths sit near the bounds: 8
// and 11 are below the 12-byte chunk header, and 2045 plus the 4-byte length word comes to 2049,
// one over 2048.
TEST(OffloadControlReplies, MalformedChunkRepliesFailTheRead) {
    struct Case {
        const char* name;
        bool amd;
        ScriptedKsControl::Answer answer;
        std::uint32_t status;
    };
    const Case cases[] = {
        {"intel: a whole chunk", false, ChunkReply(12 + 20, 0, 20, 20), ControlDone},
        {"intel: length below a chunk header", false, ChunkReply(8, 0, 0, 0), ControlRequestFailed},
        {"intel: length past the reply buffer", false, ChunkReply(64001, 0, 0, 0), ControlRequestFailed},
        {"intel: nothing returned", false, {S_OK, {}, 0}, ControlRequestFailed},
        {"intel: driver failure", false, {E_FAIL, {}, 0}, ControlRequestFailed},
        {"amd: a whole chunk", true, ChunkReply(12 + 20, 0, 20, 20), ControlDone},
        {"amd: length past the reply buffer", true, ChunkReply(2045, 0, 0, 0), ControlRequestFailed},
        {"amd: length below a chunk header", true, ChunkReply(11, 0, 0, 0), ControlRequestFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedKsControl ks;
        ks.answers.push_back(c.answer);
        std::unique_ptr<IKivOffloadControl> control;
        if (c.amd)
            control = std::make_unique<KivOffloadControlAmd>(&ks, kPlatformModule);
        else
            control = std::make_unique<KivOffloadControlIntel>(&ks, 11, kPlatformModule, kModuleInstance);
        TransportChunk chunk;
        // A malformed reply and a driver error give the same status, so callers cannot tell them
        // apart by it.
        EXPECT_EQ(control->ReceiveChunk(1, chunk), c.status);
        if (c.status == ControlDone) {
            // The payload is the claimed length less the header: 32 - 12 = 20.
            EXPECT_EQ(chunk.payload.size(), 20u);
        }
    }
    // No driver interface at all.
    KivOffloadControlIntel none(nullptr, 0, kPlatformModule, 0);
    TransportChunk chunk;
    // A missing interface has a status of its own, distinct from a failed request, and all three
    // calls must return it without touching the null pointer.
    EXPECT_EQ(none.ReceiveChunk(1, chunk), ControlNoInterface);
    EXPECT_EQ(none.SendChunk(chunk), ControlNoInterface);
    std::uint8_t state = 0;
    EXPECT_EQ(none.GetState(&state), ControlNoInterface);
}

// The simulated DSP never answers a wrapped AMD read with more than its
// buffer holds: a scripted driver does, and the control must refuse it.
TEST(OffloadControlReplies, AWrappedAmdReplyLongerThanTheReadBufferFailsTheRead) {
    for (const std::uint32_t returned : {kAmdAcxReadBufferSize, kAmdAcxReadBufferSize + 1}) {
        SCOPED_TRACE(returned);
        ScriptedKsControl ks;
        std::vector<std::uint8_t> data(kAmdAcxReadBufferSize, 0xAB);
        // The wrapped reply has no length word, so its size comes from `returned`. The header's
        // position agrees with that size in both runs, which leaves the oversized count as the
        // only reason to refuse.
        const std::uint32_t header[3] = {1, ChunkWhole, returned - kChunkHeaderSize};
        std::memcpy(data.data(), header, sizeof(header));
        // The data stays at the buffer's size even when `returned` is one more; a control that
        // trusted the count would read one byte past its buffer.
        ks.answers.push_back({S_OK, data, returned});
        KivOffloadControlAmdAcx control(&ks, kPlatformModule, {kAmdAcxTarget, 7});
        TransportChunk chunk;
        const bool fits = returned <= kAmdAcxReadBufferSize;
        EXPECT_EQ(control.ReceiveChunk(1, chunk), fits ? ControlDone : ControlRequestFailed);
        if (fits) {
            EXPECT_EQ(chunk.payload.size(), returned - kChunkHeaderSize);
        }
    }
}

// In the good case the first chunk announces 30 bytes and the next two continue at offsets 10 and
// 20. Each other case breaks one rule: a position must equal the bytes received so far, a middle
// chunk must carry data, and the message must end with a last chunk within the buffer.
TEST(OffloadControlReplies, ChunksThatDoNotFormOneMessageFailTheReceive) {
    struct Case {
        const char* name;
        std::vector<ScriptedKsControl::Answer> answers;
        std::size_t capacity;
        bool ok;
    };
    const Case cases[] = {
        {"first, middle, last", {ChunkReply(22, 1, 30, 10), ChunkReply(22, 3, 10, 10), ChunkReply(22, 2, 20, 10)},
         64, true},
        {"middle chunk skipped", {ChunkReply(22, 1, 30, 10), ChunkReply(22, 2, 20, 10)}, 64, false},
        {"chunks out of order",
         {ChunkReply(22, 1, 30, 10), ChunkReply(22, 3, 20, 10), ChunkReply(22, 2, 10, 10)}, 64, false},
        {"a middle chunk that carries nothing", {ChunkReply(22, 1, 30, 10), ChunkReply(12, 3, 10, 0)}, 64, false},
        {"an unknown state", {ChunkReply(22, 1, 30, 10), ChunkReply(22, 7, 10, 10)}, 64, false},
        {"buffer full before the last chunk", {ChunkReply(22, 1, 30, 10), ChunkReply(22, 3, 10, 10)}, 20, false},
        {"the DSP stops answering mid-message", {ChunkReply(22, 1, 30, 10)}, 64, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedKsControl ks;
        ks.answers.assign(c.answers.begin(), c.answers.end());
        // The communication object owns the control, which holds a pointer to `ks`; it is declared
        // after `ks` so that it is destroyed first.
        KivOffloadCommunication communication(
            std::make_unique<KivOffloadControlIntel>(&ks, 11, kPlatformModule, kModuleInstance));
        std::vector<std::uint8_t> buffer(c.capacity);
        std::size_t length = 0;
        EXPECT_EQ(communication.Receive(1, buffer.data(), buffer.size(), &length), c.ok);
        if (c.ok) {
            // The three payloads of 10 bytes add up to the length announced by the first chunk.
            EXPECT_EQ(length, 30u);
        }
    }
}

// The AMD drivers' size limits, kept by the controls themselves: the
// simulated DSP takes a wrapped write of any size, so only a scripted driver
// shows a chunk over the limit reaching the driver.
TEST(OffloadControlRequests, AmdChunksOverTheDriversLimitNeverReachTheDriver) {
    struct Case {
        const char* name;
        bool acx;
        std::size_t payload;
        bool sent;
    };
    // The plain bound is 2048 - 4 - 12 = 2032. The wrapped one counts the whole request: 80 + 12 +
    // 4080 = 4172 bytes.
    const Case cases[] = {
        {"plain: 2032 payload bytes fill the 2048-byte buffer", false, kAmdChunkBufferSize - 4 - kChunkHeaderSize, true},
        {"plain: one byte more", false, kAmdChunkBufferSize - 4 - kChunkHeaderSize + 1, false},
        // A wrapped write: an 80-byte request head, the chunk header, the payload.
        {"wrapped: 4080 payload bytes make a request of the limit", true, kAmdAcxWriteLimit - 80 - kChunkHeaderSize, true},
        {"wrapped: one byte more", true, kAmdAcxWriteLimit - 80 - kChunkHeaderSize + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedKsControl ks;
        // The driver is ready to accept the call in every case, so a failure can come only from
        // the control's own check.
        ks.answers.push_back({S_OK, {}, 0});
        std::unique_ptr<IKivOffloadControl> control;
        if (c.acx)
            control = std::make_unique<KivOffloadControlAmdAcx>(&ks, kPlatformModule, AcxTarget{kAmdAcxTarget, 7});
        else
            control = std::make_unique<KivOffloadControlAmd>(&ks, kPlatformModule);
        TransportChunk chunk;
        chunk.position = static_cast<std::uint32_t>(c.payload);
        chunk.payload.assign(c.payload, 0x5C);
        EXPECT_EQ(control->SendChunk(chunk), c.sent ? ControlDone : ControlRequestFailed);
        // The request count separates a chunk refused by the control from one refused by the
        // driver: the refused chunks must leave no request behind.
        ASSERT_EQ(ks.requests.size(), c.sent ? 1u : 0u);
        if (c.sent && c.acx) {
            EXPECT_EQ(ks.requests[0].size(), kAmdAcxWriteLimit);
        }
    }
}

TEST(OffloadControlRequests, IntelRequestsCarryTheModuleAddressInEachForm) {
    // 6,168 bytes: two writes of 3,084 payload bytes; then a state read.
    for (const bool acx : {false, true}) {
        SCOPED_TRACE(acx ? "wrapped" : "plain");
        ScriptedKsControl ks;
        // Answers are taken in call order: two for the writes, then one for the state read, whose
        // single byte is 1.
        for (int i = 0; i < 2; ++i) ks.answers.push_back({S_OK, {}, 0});
        ks.answers.push_back({S_OK, {1}, 1});
        const AcxTarget target{MakeGuid("59FC0C0E-147E-4DEA-8E01-911023EBFC15"), 7};
        std::unique_ptr<IKivOffloadControl> control;
        if (acx)
            control = std::make_unique<KivOffloadControlIntelAcx>(&ks, 11, kPlatformModule, kModuleInstance, target);
        else
            control = std::make_unique<KivOffloadControlIntel>(&ks, 11, kPlatformModule, kModuleInstance);
        // Taken before the move because the state is read from the control directly. The pointer
        // is valid as long as `communication`, the new owner, lives.
        IKivOffloadControl* raw = control.get();
        KivOffloadCommunication communication(std::move(control));
        const std::vector<std::uint8_t> message(6168, 0x33);
        ASSERT_TRUE(communication.Send(message.data(), message.size()));
        std::uint8_t state = 0;
        EXPECT_EQ(raw->GetState(&state), ControlDone);
        EXPECT_EQ(state, 1);
        ASSERT_EQ(ks.requests.size(), 3u);
        // The wrapped form puts a 48-byte outer request in front of the plain one, so the same
        // field offsets hold for both once `head` is added.
        const std::size_t head = acx ? 48 : 0;
        // Two writes, then the state read. The wrapped state read is 120 bytes although 48 + 69 is
        // 117, and a wrapped write is 64128 bytes, far more than its 3084-byte payload needs.
        const std::size_t lengths[3] = {acx ? 64128u : 73u, acx ? 64128u : 73u, acx ? 120u : 69u};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& r = ks.requests[i];
            // Asserted before the copies below: the last field ends at head + 68, within the
            // shortest request of 69 bytes.
            ASSERT_EQ(r.size(), lengths[i]);
            GUID set, module;
            std::uint32_t node, instance;
            std::memcpy(&set, &r[head], 16);
            // The node id follows the 24-byte KSPROPERTY, as in the platform's KSP_NODE. The
            // module's instance and uuid come later, at 48 and 52.
            std::memcpy(&node, &r[head + 24], 4);
            std::memcpy(&instance, &r[head + 48], 4);
            std::memcpy(&module, &r[head + 52], 16);
            EXPECT_EQ(set, kIntelPropertySet);
            EXPECT_EQ(node, 11u);
            EXPECT_EQ(instance, kModuleInstance);
            EXPECT_EQ(module, kPlatformModule);
            if (acx) {
                GUID outer, targetUuid;
                std::memcpy(&outer, &r[0], 16);
                std::memcpy(&targetUuid, &r[24], 16);
                EXPECT_EQ(outer, kAcxPropertySet);
                EXPECT_EQ(targetUuid, target.uuid);
            }
        }
        if (acx) {
            // The wrapped write carries the chunk itself: length word, header, payload.
            std::uint32_t words[4];
            // The second request holds the last chunk: length 12 + 3084 = 3096, state 2, position
            // 3084. Offset 48 + 73 = 121 is not aligned for a 32-bit read, hence the copy.
            std::memcpy(words, &ks.requests[1][48 + 73], 16);
            EXPECT_EQ(words[0], 12u + 3084u);
            EXPECT_EQ(words[2], 2u);
            EXPECT_EQ(words[3], 3084u);
        }
    }
}

}  // namespace
}  // namespace Kiv::Offload
