// A message filled by our own code passes its bytes to the receiving thread
// inside libzmq, through atomics that ThreadSanitizer does not see (libzmq is
// not instrumented). The hand-off is said here, to ThreadSanitizer only: the
// sender releases the bytes once written, the receiver acquires them before
// it reads them. Nothing in other builds.
//
// A sender copies its bytes into the message itself (ReleasedMessage), never
// hands libzmq a buffer to copy: a copy made inside libzmq is hidden from the
// race reports with the rest of libzmq's own work (testing/tsan-suppressions.txt),
// and with it a thread of ours that writes the buffer meanwhile.
#pragma once

#include <zmq.hpp>

#include <cstddef>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

// [sending thread] After the bytes of `message` are written, before its send.
inline void ReleaseMessageBytes(const zmq::message_t& message) noexcept
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(message.data()));
#else
    (void)message;
#endif
}

// [receiving thread] After `message` is received, before its bytes are read.
inline void AcquireMessageBytes(const zmq::message_t& message) noexcept
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(message.data()));
#else
    (void)message;
#endif
}

// [sending thread] A message holding a copy of the `size` bytes at `data`,
// released for its receiver.
inline zmq::message_t ReleasedMessage(const void* data, std::size_t size)
{
    zmq::message_t message(data, size);
    ReleaseMessageBytes(message);
    return message;
}
