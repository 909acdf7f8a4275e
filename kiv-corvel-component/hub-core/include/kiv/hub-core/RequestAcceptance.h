// Turns one request message from the request socket into exactly one reply
// message: unpacking with bounded limits, decoding, version checks and
// dispatch to the chain. No failure escapes; every message gets a reply.
#pragma once

#include "kiv/hub-core/RequestHandler.h"

#include <cstddef>
#include <string_view>

inline constexpr std::size_t kMaxRequestDepth = 64;  // nested containers

// True when `message` starts with one complete msgpack object whose
// containers claim, together, no more elements than the message has bytes,
// nested at most kMaxRequestDepth deep. Allocates nothing; runs before
// unpacking so that unpacking reserves at most a small multiple of the size.
bool FitsRequestLimits(std::string_view message);

// The unpack limits for a message of `size` bytes: no container, string,
// binary or extension larger than the message, nesting at most
// kMaxRequestDepth deep.
msgpack::unpack_limit RequestUnpackLimit(std::size_t size);

// Serves `message` through `chainHead`; `reply` is cleared and then holds the
// packed reply. Messages that are empty, not one complete msgpack object or
// beyond the limits get Error (0, 2, "Invalid request type").
void ServeRequestMessage(std::string_view message, RequestHandler& chainHead, msgpack::sbuffer& reply);
