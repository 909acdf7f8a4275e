// The hand-over of compiled parameter sets from the configuration side (one
// writer) to the side that loads them into the processors (one reader).
// Three complete sets: the writer fills one and publishes it, the reader takes
// the newest published one when it next asks. The only shared memory is one
// atomic word (the spare slot plus a fresh bit); neither side locks, waits or
// retries, and the reader never allocates.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "KivSdkTypes.h"
#include "kiv/platform/Types.h"

// The 16 bytes of a uuid as they lie in memory.
struct GuidBytesLess {
    bool operator()(const GUID& a, const GUID& b) const noexcept;
};

// The entries of one content mode, keyed by (parameters version, SDK uuid, SDK index).
using CompiledParameterEntries = std::map<SdkInstanceDescriptor, CompiledParameterEntry, SdkInstanceKeyLess>;

// One slot: the entries by content mode (nil: the common scope) and the
// settings sequence number they were compiled from.
struct CompiledParameterSet {
    std::map<GUID, CompiledParameterEntries, GuidBytesLess> entries;
    std::optional<std::uint64_t> generation;
};

class IKivInterThreadCommunicator {
public:
    // [either side, neither running]
    virtual ~IKivInterThreadCommunicator() = default;
    // [either side, neither running] Empties the three slots, drops every
    // generation and gives each side its slot.
    virtual void Reset() = 0;

    // [writer] The write slot's entry, created when absent. A buffer of at
    // least `minimumSize` bytes is returned untouched; a smaller one is
    // replaced by `minimumSize` zero bytes and the stale flag cleared. Null
    // before Reset or when memory runs out. Valid until the next Commit.
    virtual CompiledParameterEntry* GetWriteBuffer(const GUID& contentMode, const SdkInstanceDescriptor& descriptor,
                                                   std::uint64_t minimumSize) = 0;
    // [reader] The entry of the newest set taken over, exact match on the
    // content mode and the descriptor's key; null when absent. Valid until the
    // reader's next call.
    virtual const CompiledParameterEntry* GetReadBuffer(const GUID& contentMode,
                                                        const SdkInstanceDescriptor& descriptor) = 0;
    // [writer] Publishes the write slot with `generation`; false before Reset.
    virtual bool Commit(std::uint64_t generation) = 0;
    // [reader] The generation of the newest set taken over; none before one was.
    virtual std::optional<std::uint64_t> GetReadGeneration() = 0;
    // [writer] Empties the write slot (its generation stays).
    virtual void ClearWriteBuffer() = 0;
    // [writer] Erases the write slot's stale entries; emptied content modes stay.
    virtual void RemoveStaleEntries() = 0;
    // [writer] Marks every entry of the write slot stale.
    virtual void MarkAllEntriesStale() = 0;
};

// A new buffer before Reset: Commit answers false until Reset is called.
std::unique_ptr<IKivInterThreadCommunicator> CreateKivTripleBuffer();

class KivTripleBuffer final : public IKivInterThreadCommunicator {
public:
    KivTripleBuffer() = default;
    KivTripleBuffer(const KivTripleBuffer&) = delete;
    KivTripleBuffer& operator=(const KivTripleBuffer&) = delete;

    void Reset() override;
    CompiledParameterEntry* GetWriteBuffer(const GUID& contentMode, const SdkInstanceDescriptor& descriptor,
                                           std::uint64_t minimumSize) override;
    const CompiledParameterEntry* GetReadBuffer(const GUID& contentMode,
                                                const SdkInstanceDescriptor& descriptor) override;
    bool Commit(std::uint64_t generation) override;
    std::optional<std::uint64_t> GetReadGeneration() override;
    void ClearWriteBuffer() override;
    void RemoveStaleEntries() override;
    void MarkAllEntriesStale() override;

private:
    static constexpr std::uintptr_t kFresh = 1;

    // [reader] Takes the newest published set when there is one.
    void TakeOver() noexcept;

    CompiledParameterSet* m_read = nullptr;
    CompiledParameterSet* m_write = nullptr;
    // The spare slot's address with kFresh set while it holds a set the reader has not taken.
    std::atomic<std::uintptr_t> m_spare{0};
    CompiledParameterSet m_slots[3];
};
