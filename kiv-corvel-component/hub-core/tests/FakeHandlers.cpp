/*
 * Scripted behaviour for the hub tests: the handler answers, throws or forwards depending on the
 * topic, and the delegate stores device events as text. The handler notes a request before acting
 * on it, so requests that end in an exception are recorded too. The delegate can be written by one
 * thread while another reads it, so its list is touched only under its mutex, and each new event
 * wakes the waiters.
 */
#include "FakeHandlers.h"

#include "kiv/hub-core/KivAppException.h"

#include <chrono>
#include <sstream>
#include <stdexcept>

namespace {

bool StartsWith(std::string_view text, std::string_view prefix)
{
    // substr clamps to the length of the text, so a text shorter than the prefix compares unequal
    // instead of throwing.
    return text.substr(0, prefix.size()) == prefix;
}

msgpack::object ZoneStr(std::string_view text, msgpack::zone& zone)
{
    return msgpack::object(std::string(text), zone);  // copied into the zone
}

}  // namespace

CorvelReply FakeHandler::HandleRequest(const CorvelRequest& request, msgpack::zone& zone)
{
    Seen record;
    record.protocolVersion = request.protocolVersion;
    record.requestType = request.requestType;
    if (const auto* getState = dynamic_cast<const CorvelRequestGetState*>(&request)) {
        record.topicPrefix = getState->topicPrefix;
    }
    const auto* setState = dynamic_cast<const CorvelRequestSetState*>(&request);
    if (setState != nullptr) {
        for (const auto& [topic, value] : setState->stateMap) {
            std::ostringstream text;
            text << value;
            record.stateMap[topic] = text.str();
        }
    }
    seen.push_back(record);

    const std::string& prefix = record.topicPrefix;
    if (record.requestType == "GetState") {
        if (StartsWith(prefix, "test/echo/")) {
            CorvelReplyGetState reply;
            // The single map entry is allocated in the caller's zone because the reply refers to
            // it by pointer and outlives this call; a local entry would dangle.
            auto* entry = static_cast<msgpack::object_kv*>(
                zone.allocate_align(sizeof(msgpack::object_kv), MSGPACK_ZONE_ALIGNOF(msgpack::object_kv)));
            entry->key = ZoneStr(prefix, zone);
            entry->val = ZoneStr("echo", zone);
            reply.stateMap.type = msgpack::type::MAP;
            reply.stateMap.via.map.ptr = entry;
            reply.stateMap.via.map.size = 1;
            return reply;
        }
        if (prefix == "test/throw-app/") {
            throw KivPersistentStorageException("Error updating persistent store for device");
        }
        if (prefix == "test/throw-std/") {
            throw std::runtime_error("standard failure");
        }
        if (prefix == "test/type-error/") {
            throw msgpack::type_error();
        }
    }
    // The first topic decides for the whole request. The loop then converts the value of every
    // entry, and one that does not fit TuningValue throws, so Success is not returned.
    if (setState != nullptr && !setState->stateMap.empty() &&
        StartsWith(setState->stateMap.begin()->first, "test/tuning/")) {
        for (const auto& entry : setState->stateMap) {
            (void)entry.second.as<TuningValue>();
        }
        return CorvelReplySuccess();
    }
    return RequestHandler::HandleRequest(request, zone);
}

void RecordingDelegate::DeviceChanged(const std::string& id)
{
    if (id == "throw") {
        throw KivIllegalStateException("device has no endpoint");
    }
    Record("changed " + id);
}

void RecordingDelegate::Record(std::string event)
{
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    m_changed.notify_all();
}

std::vector<std::string> RecordingDelegate::WaitFor(std::size_t count)
{
    std::unique_lock lock(m_mutex);
    // The predicate is also checked before sleeping, so events recorded earlier count. On a
    // timeout the shorter list is returned, and the caller's comparison shows what is absent.
    m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_events.size() >= count; });
    return m_events;
}

std::vector<std::string> RecordingDelegate::Events()
{
    std::lock_guard lock(m_mutex);
    return m_events;
}
