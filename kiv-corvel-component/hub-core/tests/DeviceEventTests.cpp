/*
 * Pins the byte layout of device event messages from both sides: what the encoder writes and how
 * the dispatcher reads it. A message is one kind byte, a two-byte id length with the high byte
 * first, the id, and for a state change one state byte. The dispatcher turns a valid message into
 * a delegate call, which RecordingDelegate stores as text, and its result tells dispatched,
 * dropped and stop apart. The last test joins the two halves.
 */
#include "kiv/hub-core/DeviceEvent.h"

#include "FakeHandlers.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

namespace {

using namespace Kiv::Audio::DeviceManager;
using ByteVector = std::vector<std::uint8_t>;

TEST(DeviceEvent, Encoding)
{
    // Byte by byte: 0x02 is the kind stateChanged, 0x00 0x01 the id length 1, 0x61 the letter a,
    // and the final 0x02 the state unplugged.
    EXPECT_EQ(EncodeDeviceEventMessage(DeviceEventKind::stateChanged, "a", DeviceState::unplugged),
              (ByteVector{0x02, 0x00, 0x01, 0x61, 0x02}));
    EXPECT_EQ(EncodeDeviceEventMessage(DeviceEventKind::added, ""), (ByteVector{0x00, 0x00, 0x00}));
    EXPECT_EQ(EncodeDeviceEventMessage(DeviceEventKind::defaultChanged, ""), (ByteVector{0x04, 0x00, 0x00}));

    // The length field has 16 bits, so 65535 (0xFF 0xFF) is the longest id that fits; one
    // character more must yield no value rather than a length wrapped to 0.
    const auto longest = EncodeDeviceEventMessage(DeviceEventKind::changed, std::string(65535, 'x'));
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(longest->size(), 3u + 65535u);
    EXPECT_EQ((*longest)[1], 0xFF);
    EXPECT_EQ((*longest)[2], 0xFF);
    EXPECT_FALSE(EncodeDeviceEventMessage(DeviceEventKind::changed, std::string(65536, 'x')).has_value());
}

TEST(DeviceEvent, DispatchTable)
{
    struct Case {
        const char* name;
        ByteVector message;
        DeviceEventResult result;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"state change of a to unplugged", {0x02, 0x00, 0x01, 0x61, 0x02}, DeviceEventResult::dispatched, {"state a 2"}},
        {"added with empty id", {0x00, 0x00, 0x00}, DeviceEventResult::dispatched, {"added "}},
        {"removed", {0x01, 0x00, 0x02, 'i', 'd'}, DeviceEventResult::dispatched, {"removed id"}},
        {"changed, trailing bytes ignored", {0x03, 0x00, 0x01, 'z', 0x09}, DeviceEventResult::dispatched,
         {"changed z"}},
        {"no default endpoint any more", {0x04, 0x00, 0x00}, DeviceEventResult::dispatched, {"default "}},
        {"stop signal", {}, DeviceEventResult::stop, {}},
        {"kind 7", {0x07, 0x00, 0x00}, DeviceEventResult::dropped, {}},
        {"state 3", {0x02, 0x00, 0x01, 0x61, 0x03}, DeviceEventResult::dropped, {}},
        {"state missing", {0x02, 0x00, 0x01, 0x61}, DeviceEventResult::dropped, {}},
        {"id shorter than its length", {0x00, 0x00, 0x05, 'a', 'b'}, DeviceEventResult::dropped, {}},
        {"no id length", {0x00, 0x00}, DeviceEventResult::dropped, {}},
        {"kind only", {0x01}, DeviceEventResult::dropped, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        RecordingDelegate delegate;
        // For the stop case the size is 0 and data() may be null, so the size alone has to
        // identify it.
        EXPECT_EQ(DispatchDeviceEventMessage(c.message.data(), c.message.size(), delegate), c.result);
        EXPECT_EQ(delegate.Events(), c.events);
        EXPECT_TRUE(log.Lines().empty());  // dropped events leave no log line either
    }
}

TEST(DeviceEvent, EncodedEventsDispatchBack)
{
    RecordingDelegate delegate;
    const std::string id = "{0.0.0.00000000}.{5c1e5d26-2a4a-4b2f-9a8b-c2bd1d3d3e41}";
    for (const auto& message : {EncodeDeviceEventMessage(DeviceEventKind::added, id),
                                EncodeDeviceEventMessage(DeviceEventKind::stateChanged, id, DeviceState::disabled)}) {
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(DispatchDeviceEventMessage(message->data(), message->size(), delegate),
                  DeviceEventResult::dispatched);
    }
    // Both messages go to one delegate, so the list also checks their order; the state disabled is
    // recorded as its number, 1.
    EXPECT_EQ(delegate.Events(), (std::vector<std::string>{"added " + id, "state " + id + " 1"}));
}

}  // namespace
