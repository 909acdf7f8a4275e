// What the image-reader fuzzers of every module do with one input: the first
// byte picks the reader family, the rest is the image, handed over with its
// real length. Header only, no test framework: the fuzzers build it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace Kiv::Testing {

// One reader family of a module: the size query, the reader, the record's
// check, and the writer's size and write, each a callable on the record type.
// An image the reader takes is read into a record of exactly the size it
// asked for (ASan sees any write past it); when the record passes its check,
// writing it again must give the very same bytes. Images are little-endian,
// as is every machine the tree builds on.
template <class Record, class SizeFromImage, class Read, class Check, class ImageSize, class Write>
void FuzzReaderFamily(const std::uint8_t* image, std::size_t length, SizeFromImage sizeFromImage, Read read,
                      Check check, ImageSize imageSize, Write write) {
    std::uint64_t size = 0;
    if (sizeFromImage(image, length, &size) != 0) return;
    if (size < sizeof(Record) || size > (1u << 20)) std::abort();  // a size no record of this module has
    void* memory = ::operator new(static_cast<std::size_t>(size), std::align_val_t{32});
    std::memset(memory, 0, static_cast<std::size_t>(size));
    auto* record = static_cast<Record*>(memory);
    if (read(image, length, record, size) == 0 && check(record) == 0) {
        // A blob may run on past its image; the image is what its header states.
        std::uint32_t stated = 0;
        std::memcpy(&stated, image + 4, 4);
        std::uint64_t written = 0;
        if (imageSize(record, &written) != 0 || written != stated || written > length) std::abort();
        std::vector<std::uint8_t> again(static_cast<std::size_t>(written));
        if (write(again.data(), record) != 0 || std::memcmp(again.data(), image, written) != 0) std::abort();
    }
    ::operator delete(memory, std::align_val_t{32});
}

}  // namespace Kiv::Testing
