/*
 * Plays the hub for the tests on two local sockets and builds the msgpack values they exchange. A
 * thread of its own takes each request, records it as readable text and answers with the
 * responder's reply, or with a plain success when none is set. The mutex guards the responder, the
 * silent flag and the recorded requests, which the tests reach from other threads. Publications
 * bypass that thread and leave on the caller's.
 */
#include "FakeHub.h"

#include <cstdio>
#include <sstream>

namespace RpcTesting {

using namespace TestMsgpack;

namespace {

std::string PortOf(const std::string& endpoint) { return endpoint.substr(endpoint.rfind(':') + 1); }

// Recurses through arrays and maps and keeps map entries in packed order. Prefixes keep the wire
// types apart: 4 prints as u4, -4 as i-4 and the bytes 0x01 0xAB as bin:01AB. Text is not escaped.
void Write(std::ostringstream& out, const msgpack::object& object)
{
    switch (object.type) {
    case msgpack::type::NIL: out << "nil"; break;
    case msgpack::type::BOOLEAN: out << (object.via.boolean ? "true" : "false"); break;
    case msgpack::type::POSITIVE_INTEGER: out << "u" << object.via.u64; break;
    case msgpack::type::NEGATIVE_INTEGER: out << "i" << object.via.i64; break;
    case msgpack::type::FLOAT32: out << "f32:" << object.via.f64; break;
    case msgpack::type::FLOAT64: out << "f64:" << object.via.f64; break;
    case msgpack::type::STR: out << '"' << std::string(object.via.str.ptr, object.via.str.size) << '"'; break;
    case msgpack::type::BIN: {
        out << "bin:";
        char hex[3];
        for (std::uint32_t i = 0; i < object.via.bin.size; ++i) {
            // Without the cast a byte such as 0xC1 could be sign-extended to FFFFFFC1 and cut to
            // "FF" by the buffer of two digits and a terminator.
            std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(object.via.bin.ptr[i]));
            out << hex;
        }
        break;
    }
    case msgpack::type::ARRAY:
        out << "[";
        for (std::uint32_t i = 0; i < object.via.array.size; ++i) {
            if (i != 0) out << ", ";
            Write(out, object.via.array.ptr[i]);
        }
        out << "]";
        break;
    case msgpack::type::MAP:
        out << "{";
        for (std::uint32_t i = 0; i < object.via.map.size; ++i) {
            if (i != 0) out << ", ";
            Write(out, object.via.map.ptr[i].key);
            out << ": ";
            Write(out, object.via.map.ptr[i].val);
        }
        out << "}";
        break;
    default: out << "?"; break;
    }
}

}  // namespace

std::string Describe(const msgpack::object& object)
{
    std::ostringstream out;
    Write(out, object);
    return out.str();
}

std::string Describe(const std::string& packed)
{
    try {
        // The temporary handle owns the unpacked objects and lives until the return expression is
        // done, so the tree stays valid while it is written out.
        return Describe(msgpack::unpack(packed.data(), packed.size()).get());
    } catch (const std::exception&) {
        return "not msgpack (" + std::to_string(packed.size()) + " bytes)";
    }
}

std::string SuccessReply()
{
    return Bytes(Record({{"protocolVersion", Int(1)}, {"replyType", Str("Success")}}));
}

std::string ErrorReply(int code, const std::string& message)
{
    return Bytes(Record({{"protocolVersion", Int(1)}, {"replyType", Str("Error")}, {"errorCode", Int(code)},
                         {"message", Str(message)}}));
}

std::string GetStateReply(const Value& stateMap)
{
    return Bytes(Record({{"protocolVersion", Int(1)}, {"replyType", Str("GetState")}, {"stateMap", stateMap}}));
}

// Takes the digits in pairs in text order and skips the dashes: "1234-56" gives 0x12 0x34 0x56,
// and a full UUID 16 bytes. Dashes may stand only between pairs; std::stoi throws if a pair does
// not start with a hex digit.
std::string UuidBytes(const std::string& uuidText)
{
    std::string bytes;
    for (std::size_t i = 0; i < uuidText.size(); ++i) {
        if (uuidText[i] == '-') continue;
        bytes.push_back(static_cast<char>(std::stoi(uuidText.substr(i, 2), nullptr, 16)));
        ++i;
    }
    return bytes;
}

Value DeviceStateValue(const std::string& contentModeUuid, bool enabled, bool autoEnabled, bool autoAvailable)
{
    return Record({{"contentMode", Bin(UuidBytes(contentModeUuid))},
                   {"autoModeEnabled", Bool(autoEnabled)},
                   {"autoModeAvailable", Bool(autoAvailable)},
                   {"enabled", Bool(enabled)}});
}

FakeHub::FakeHub()
{
    // With no linger, unsent messages are dropped on close and cannot hold up the end of a test.
    for (zmq::socket_t* socket : {&m_reply, &m_publisher}) socket->set(zmq::sockopt::linger, 0);
    // Lets the serving thread look at the stop flag about every 20 ms while no request comes.
    m_reply.set(zmq::sockopt::rcvtimeo, 20);
    m_reply.bind("tcp://127.0.0.1:*");
    m_publisher.bind("tcp://127.0.0.1:*");
    // The system picks a free port during bind, so the endpoint can be read only afterwards.
    m_requestEndpoint = "tcp://localhost:" + PortOf(m_reply.get(zmq::sockopt::last_endpoint));
    m_publishEndpoint = "tcp://localhost:" + PortOf(m_publisher.get(zmq::sockopt::last_endpoint));
    // Started last: from here on the reply socket belongs to the serving thread, as ZeroMQ sockets
    // must not be used by two threads at once.
    m_thread = std::thread([this] { Serve(); });
}

// The thread is joined before the sockets it uses are destroyed.
FakeHub::~FakeHub()
{
    m_stop = true;
    m_thread.join();
}

HubServiceSettings FakeHub::Settings(std::chrono::milliseconds timeout) const
{
    HubServiceSettings settings;
    settings.productUuid = kProduct;
    settings.contentModes = {{"Music", kMusic}, {"Movie", kMovie}, {"Voice", kVoice}};
    settings.formFactors = {{u"{0.0.0.00000000}.{headphones}", Kiv::Rpc::FormFactor::headphones},
                            {u"{0.0.0.00000000}.{speakers}", Kiv::Rpc::FormFactor::internalSpeaker}};
    settings.requestEndpoint = m_requestEndpoint;
    settings.publishEndpoint = m_publishEndpoint;
    settings.requestTimeout = timeout;
    return settings;
}

void FakeHub::SetResponder(Responder responder)
{
    std::lock_guard lock(m_mutex);
    m_responder = std::move(responder);
}

void FakeHub::SetSilent(bool silent)
{
    std::lock_guard lock(m_mutex);
    m_silent = silent;
}

// Empties the list as it returns it, so each request is handed out once.
std::vector<std::string> FakeHub::TakeRequests()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_requests, {});
}

// Every part but the last is flagged as having a successor, so the parts arrive as one message. An
// empty list sends nothing. Calls must not overlap, as the publishing socket has no lock.
void FakeHub::Publish(const std::vector<std::string>& parts)
{
    for (std::size_t i = 0; i < parts.size(); ++i) {
        m_publisher.send(zmq::buffer(parts[i]), i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
}

void FakeHub::Serve()
{
    bool held = false;  // a request taken while silent, still owed its reply
    while (!m_stop) {
        if (held) {
            std::lock_guard lock(m_mutex);
            if (m_silent) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
        }
        if (held) {
            // The asker gave up long ago: this reply is dropped with its socket.
            m_reply.send(zmq::buffer(SuccessReply()), zmq::send_flags::none);
            held = false;
        }
        zmq::message_t message;
        // No message within the receive timeout; go round to check the stop flag.
        if (!m_reply.recv(message, zmq::recv_flags::none)) continue;
        const std::string packed = message.to_string();
        Responder responder;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(Describe(packed));
            // Read under the same lock as the recording: a request taken while silent is still
            // listed, but its reply waits, and it will be a plain success whatever the responder.
            held = m_silent;
            // Copied so that it runs without the lock; a responder may then call the hub's locking
            // methods.
            responder = m_responder;
        }
        if (held) continue;
        std::string reply = SuccessReply();
        if (responder) {
            const msgpack::object_handle request = msgpack::unpack(packed.data(), packed.size());
            reply = responder(request.get());
        }
        m_reply.send(zmq::buffer(reply), zmq::send_flags::none);
    }
}

}  // namespace RpcTesting
