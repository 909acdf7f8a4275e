// libFuzzer target for the readers of what a DSP sends: the DSPI module list
// (count and records) and chunk reassembly. Input: a little header that cuts
// the rest into chunks, whose reassembled message is then read as a list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kiv/offload/DspiMessages.h"

using namespace Kiv::Offload;

namespace {

std::uint32_t Take(const std::uint8_t*& data, std::size_t& size) {
    std::uint32_t value = 0;
    const std::size_t n = size < 4 ? size : 4;
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

void ReadList(const std::uint8_t* message, std::size_t length) {
    std::uint32_t count = 0;
    if (ReadModuleCount(message, length, &count) != DspiOk) return;
    // The receive buffer of the proxy bounds a real list; the reader must
    // have refused any count that does not fit the bytes.
    if (ModuleListSize(count) > length) __builtin_trap();
    std::vector<ModuleRecord> records(count + 1);
    if (ReadModuleRecords(records.data(), count, message, length) != DspiOk) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ReadList(data, size);
    // Chunk list: u32 capacity, then per chunk u32 state, u32 position, u32 payload length, payload.
    const std::size_t capacity = Take(data, size) % 20000;
    std::vector<TransportChunk> chunks;
    while (size >= 12 && chunks.size() < 64) {
        TransportChunk chunk;
        chunk.state = Take(data, size);
        chunk.position = Take(data, size);
        const std::size_t n = std::min<std::size_t>(Take(data, size), size);
        chunk.payload.assign(data, data + n);
        data += n;
        size -= n;
        chunks.push_back(std::move(chunk));
    }
    std::vector<std::uint8_t> out(capacity);
    if (ReassembleChunks(out.data(), chunks, capacity)) {
        const std::size_t length = chunks.front().position;
        if (length > capacity) __builtin_trap();
        ReadList(out.data(), length);
    }
    return 0;
}
