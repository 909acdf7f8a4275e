/*
 * Hands sets of compiled parameters from one writer to one reader without a lock, by passing three
 * slots around. The writer fills its own slot and Commit exchanges it for the spare; the reader
 * exchanges its slot for the spare when the fresh bit is set. Each slot thus has one holder at a
 * time, and sets committed between two reads are skipped except the newest.
 */
#include "KivTripleBuffer.h"

#include <cstring>
#include <new>

static_assert(alignof(CompiledParameterSet) > 1, "the fresh bit lives in the low bit of a slot address");

// Orders by bytes in memory, not by field value: on a little-endian machine a first field of 0x100
// (00 01 00 00) sorts before 1 (01 00 00 00).
bool GuidBytesLess::operator()(const GUID& a, const GUID& b) const noexcept {
    return std::memcmp(&a, &b, sizeof(GUID)) < 0;
}

std::unique_ptr<IKivInterThreadCommunicator> CreateKivTripleBuffer() { return std::make_unique<KivTripleBuffer>(); }

// Neither side may be at work during this: all three slots are emptied and dealt out anew. The
// spare starts without the fresh bit, so the reader stays on its empty slot until the first
// Commit.
void KivTripleBuffer::Reset() {
    for (CompiledParameterSet& slot : m_slots) {
        slot.entries.clear();
        slot.generation.reset();
    }
    m_read = &m_slots[0];
    m_write = &m_slots[1];
    m_spare.store(reinterpret_cast<std::uintptr_t>(&m_slots[2]));
}

CompiledParameterEntry* KivTripleBuffer::GetWriteBuffer(const GUID& contentMode,
                                                        const SdkInstanceDescriptor& descriptor,
                                                        std::uint64_t minimumSize) {
    if (m_write == nullptr) return nullptr;
    try {
        CompiledParameterEntry& entry = m_write->entries[contentMode][descriptor];
        // With 100 bytes held, a request for 256 gives 256 zeroes and loses the old content; one
        // for 64 returns the 100 bytes and the stale flag as they were.
        if (entry.bytes.size() < minimumSize) {
            std::vector<std::uint8_t> fresh(static_cast<std::size_t>(minimumSize), 0);
            entry.bytes.swap(fresh);
            entry.stale = false;
        }
        return &entry;
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
}

void KivTripleBuffer::TakeOver() noexcept {
    if ((m_spare.load() & kFresh) == 0) return;
    // Only the writer changes the word meanwhile, and always to a fresh set:
    // what comes back is the newest published one.
    const std::uintptr_t published = m_spare.exchange(reinterpret_cast<std::uintptr_t>(m_read));
    m_read = reinterpret_cast<CompiledParameterSet*>(published & ~kFresh);
}

// The pointer holds until a later read call takes over a newer set, as GetReadGeneration may also
// do.
const CompiledParameterEntry* KivTripleBuffer::GetReadBuffer(const GUID& contentMode,
                                                             const SdkInstanceDescriptor& descriptor) {
    if (m_read == nullptr) return nullptr;
    TakeOver();
    const auto mode = m_read->entries.find(contentMode);
    if (mode == m_read->entries.end()) return nullptr;
    const auto entry = mode->second.find(descriptor);
    return entry == mode->second.end() ? nullptr : &entry->second;
}

bool KivTripleBuffer::Commit(std::uint64_t generation) {
    if (m_write == nullptr) return false;
    m_write->generation = generation;
    const std::uintptr_t previous = m_spare.exchange(reinterpret_cast<std::uintptr_t>(m_write) | kFresh);
    // The slot received holds an older set, not a copy of the one just published.
    m_write = reinterpret_cast<CompiledParameterSet*>(previous & ~kFresh);
    return true;
}

std::optional<std::uint64_t> KivTripleBuffer::GetReadGeneration() {
    if (m_read == nullptr) return std::nullopt;
    TakeOver();
    return m_read->generation;
}

void KivTripleBuffer::ClearWriteBuffer() {
    if (m_write != nullptr) m_write->entries.clear();
}

void KivTripleBuffer::RemoveStaleEntries() {
    if (m_write == nullptr) return;
    for (auto& [mode, entries] : m_write->entries) std::erase_if(entries, [](const auto& e) { return e.second.stale; });
}

// Marks the writer's slot alone. An entry reused without growing stays marked unless the caller
// clears the flag, and RemoveStaleEntries then drops it.
void KivTripleBuffer::MarkAllEntriesStale() {
    if (m_write == nullptr) return;
    for (auto& [mode, entries] : m_write->entries)
        for (auto& [descriptor, entry] : entries) entry.stale = true;
}
