/*
 * Blocks in poll without a time-out, then hands queued inotify events to the callbacks on the
 * calling thread until told to stop.
 */
#include "kiv/platform/InotifyLoop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace Kiv::Platform {

void RunInotifyLoop(int inotifyFd, int stopFd, char* buffer, std::size_t size,
                    const std::function<void(const inotify_event&)>& onEvent,
                    const std::function<void()>& onDrained) {
    for (;;) {
        pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before reading, so events still queued at a stop are not delivered.
        if (fds[1].revents != 0) return;
        for (;;) {
            // inotifyFd must be non-blocking: the drain ends when read fails on an empty queue,
            // and a blocking read would hang here, unaware of stopFd.
            const ssize_t n = ::read(inotifyFd, buffer, size);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                onEvent(*event);
                // Records vary in length: `len` counts the name bytes that follow the fixed
                // header.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (onDrained) onDrained();
    }
}

}  // namespace Kiv::Platform
