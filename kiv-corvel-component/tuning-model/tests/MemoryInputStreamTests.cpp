/*
 * Checks an input stream laid over memory that the caller owns. The stream reads the bytes in
 * place, so they must outlive it; it moves forward with put-back but no seeking, and its
 * constructor throws on a null or empty range.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kiv/tuning-model/MemoryInputStream.h"

namespace Kiv::Audio {
namespace {

TEST(MemoryInputStreamTest, RefusesAnEmptyOrMissingRange) {
    const char byte = 'x';
    // Either fault alone is enough: a null pointer with length 4, or a valid pointer with length
    // 0.
    for (auto [data, size] : {std::pair<const char*, std::size_t>{nullptr, 4}, {&byte, 0}, {nullptr, 0}}) {
        try {
            MemoryInputStream stream(data, size);
            ADD_FAILURE() << "constructed";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Incorrect memory array configuration");
        }
    }
}

TEST(MemoryInputStreamTest, ReadsOneByteThenEnds) {
    const char byte = 'x';
    MemoryInputStream stream(&byte, 1);
    EXPECT_TRUE(stream.good());
    EXPECT_EQ(stream.get(), 'x');
    EXPECT_EQ(stream.get(), std::char_traits<char>::eof());
    EXPECT_TRUE(stream.eof());
}

TEST(MemoryInputStreamTest, ReadsTheCallersBytesInPlaceAndOnlyForward) {
    std::string bytes = "abcdef";
    MemoryInputStream stream(bytes.data(), bytes.size());
    bytes[1] = 'B';  // not copied: the change is seen
    char head[2];
    stream.read(head, 2);
    EXPECT_EQ(std::string(head, 2), "aB");
    stream.seekg(0);
    EXPECT_TRUE(stream.fail());  // no seeking
    // The failed seek left failbit set, which would block further reads, but it didn't move the
    // position: 'c' is next.
    stream.clear();
    EXPECT_EQ(stream.get(), 'c');
    EXPECT_TRUE(stream.unget());  // put back within the range
    EXPECT_EQ(stream.get(), 'c');
}

}  // namespace
}  // namespace Kiv::Audio
