// The event loop of an inotify watcher thread.
#pragma once

#include <sys/inotify.h>

#include <cstddef>
#include <functional>

namespace Kiv::Platform {

// Waits on `inotifyFd` until `stopFd` becomes readable or poll fails. Each
// wake-up reads the queue dry through `buffer` (aligned for inotify_event),
// calls onEvent for every event, then onDrained when given.
void RunInotifyLoop(int inotifyFd, int stopFd, char* buffer, std::size_t size,
                    const std::function<void(const inotify_event&)>& onEvent,
                    const std::function<void()>& onDrained = {});

}  // namespace Kiv::Platform
