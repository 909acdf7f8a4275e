// Turns one request message from the request socket into exactly one reply
// message: unpacking with bounded limits, decoding, version checks and
// dispatch to the chain. No failure escapes; every message gets a reply.
#pragma once

#include "kiv/hub-core/RequestHandler.h"

#include <cstddef>
#include <string_view>

inline constexpr std::size_t kMaxRequestDepth = 64;  // nested containers
// Elements that the containers of one request may claim together (a map
// entry counts twice). The largest valid request, a SetState carrying every
// tuning and setting of a product, holds a few thousand entries of at most a
// few dozen elements each.
inline constexpr std::size_t kMaxRequestElements = 1u << 19;
// Messages the request socket queues before it stops reading from clients:
// at most this many maximum-size requests are held per connection. ZeroMQ
// wakes its I/O thread every half of this mark read, so a mark of 4 cost a
// wake-up per request; 16 keeps that to one in four.
inline constexpr int kRequestReceiveHighWaterMark = 16;

// True when `message` starts with one complete msgpack object whose
// containers claim, together, no more elements than the message has bytes
// and no more than kMaxRequestElements, nested at most kMaxRequestDepth deep. Allocates nothing; runs before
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
