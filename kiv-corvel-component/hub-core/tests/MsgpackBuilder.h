// Small helpers to write msgpack test messages by hand and read replies back.
#pragma once

#include <msgpack.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace TestMsgpack {

using Packer = msgpack::packer<msgpack::sbuffer>;

// A value is a deferred write: nothing is packed until Bytes calls it with a packer. That lets
// values nest freely and be written more than once.
struct Value {
    std::function<void(Packer&)> write;
};

// The packer picks the shortest encoding for the number, so Int(1) becomes the single byte 0x01.
inline Value Int(std::int64_t v) { return {[v](Packer& p) { p.pack_int64(v); }}; }
inline Value UInt(std::uint64_t v) { return {[v](Packer& p) { p.pack_uint64(v); }}; }
inline Value Str(std::string v)
{
    // The header carries only the length and the body follows in a second call, so both must use
    // the same size. The lambda owns its copy of the string.
    return {[v](Packer& p) {
        p.pack_str(static_cast<std::uint32_t>(v.size()));
        p.pack_str_body(v.data(), static_cast<std::uint32_t>(v.size()));
    }};
}
inline Value Bin(std::string v)
{
    return {[v](Packer& p) {
        p.pack_bin(static_cast<std::uint32_t>(v.size()));
        p.pack_bin_body(v.data(), static_cast<std::uint32_t>(v.size()));
    }};
}
inline Value Bool(bool v) { return {[v](Packer& p) { v ? p.pack_true() : p.pack_false(); }}; }
inline Value Nil() { return {[](Packer& p) { p.pack_nil(); }}; }
inline Value Double(double v) { return {[v](Packer& p) { p.pack_double(v); }}; }
inline Value Array(std::vector<Value> items)
{
    return {[items](Packer& p) {
        // The header announces the number of items; each item must then write exactly one value,
        // or the following bytes would be read as part of the array.
        p.pack_array(static_cast<std::uint32_t>(items.size()));
        for (const Value& item : items) item.write(p);
    }};
}
// Entries in the given order; keys may repeat and need not be str.
inline Value Map(std::vector<std::pair<Value, Value>> entries)
{
    return {[entries](Packer& p) {
        p.pack_map(static_cast<std::uint32_t>(entries.size()));
        for (const auto& [key, value] : entries) {
            key.write(p);
            value.write(p);
        }
    }};
}
// A map with str keys, the common case.
inline Value Record(std::vector<std::pair<std::string, Value>> fields)
{
    std::vector<std::pair<Value, Value>> entries;
    // Keeps the field order and any repeated key. For example, {"a", Int(1)} packs to 0x81 0xA1
    // 0x61 0x01: a map of one entry, a string of length 1, the letter a, the number 1.
    for (auto& [key, value] : fields) entries.emplace_back(Str(key), value);
    return Map(std::move(entries));
}

inline std::string Bytes(const Value& value)
{
    msgpack::sbuffer buffer;
    Packer packer(buffer);
    value.write(packer);
    // Built with an explicit size because packed data may contain zero bytes.
    return std::string(buffer.data(), buffer.size());
}

// The fields of a packed reply; stateMap is msgpack's text form of the value.
struct Reply {
    // The default -100 lets a test tell an absent field from one sent as 0.
    std::int64_t protocolVersion = -100;
    std::string replyType;
    std::int64_t errorCode = -100;
    std::string message;
    std::string stateMap;
    std::vector<std::string> keys;  // in wire order
};

inline Reply ParseReply(std::string_view bytes)
{
    Reply reply;
    // The handle owns the memory behind the parsed objects, so every field is copied out before it
    // goes. Malformed bytes make unpack throw.
    const msgpack::object_handle handle = msgpack::unpack(bytes.data(), bytes.size());
    const msgpack::object& map = handle.get();
    // A reply that is not a map comes back with all defaults and no keys, whereas a known field of
    // the wrong type throws msgpack::type_error.
    if (map.type != msgpack::type::MAP) return reply;
    for (std::uint32_t i = 0; i < map.via.map.size; ++i) {
        const std::string key = map.via.map.ptr[i].key.as<std::string>();
        const msgpack::object& value = map.via.map.ptr[i].val;
        // Unknown and repeated keys are listed too; for a repeated known field the last value
        // wins.
        reply.keys.push_back(key);
        if (key == "protocolVersion") reply.protocolVersion = value.as<std::int64_t>();
        if (key == "replyType") reply.replyType = value.as<std::string>();
        if (key == "errorCode") reply.errorCode = value.as<std::int64_t>();
        if (key == "message") reply.message = value.as<std::string>();
        if (key == "stateMap") {
            std::ostringstream text;
            text << value;
            reply.stateMap = text.str();
        }
    }
    return reply;
}

}  // namespace TestMsgpack
