// The store file is read by other processes: its bytes must be as documented.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "StoreTestSupport.h"
#include "kiv/testing/Python.h"
#include "kiv/testing/TempDirectory.h"

using namespace StoreTest;

namespace {

// The unsigned loop variable matters: as a signed char, 0xDE would be negative and index before
// the string. It gives "de", in lower case like Python's hex().
std::string Hex(const std::vector<char>& bytes) {
    std::ostringstream out;
    for (unsigned char c : bytes) out << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    return out.str();
}

// Writes two values, then compares the whole file with one packed by a script that shares no code
// with the store. The file holds a 32-byte header, values of 32 and 31 bytes, a 12-byte block and
// two 28-byte write records: 163 bytes.
TEST(StoreFileTests, FileBytesFollowTheDocumentedLayout) {
    Kiv::Testing::TempSystemRoot root;
    {
        // The inner scope releases the store before its file is read.
        Store store(Effects(kClassA));
        ASSERT_EQ(SetUInt(store.p, Key(3), 0x0000000Bu), S_OK);
        ASSERT_EQ(SetBytes(store.p, Key(2, kClassB), {0xDE, 0xAD, 0xBE}), S_OK);
    }
    std::ifstream in(Kiv::Platform::PropertyStorePath(Effects(kClassA)), std::ios::binary);
    const std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});

    // The same file built independently from the layout.
    const auto expected = Kiv::Testing::RunPython(R"(
import struct, uuid
def guid(text): return uuid.UUID(text).bytes_le
def value(fmtid, pid, vt, data): return guid(fmtid) + struct.pack('<IHHI', pid, vt, 0, len(data)) + data
def write(number, fmtid, pid): return struct.pack('<Q', number) + guid(fmtid) + struct.pack('<I', pid)
body = value('0A1B2C3D-0000-4000-8000-00000000000A', 3, 19, struct.pack('<I', 11)) + \
       value('0A1B2C3D-0000-4000-8000-00000000000B', 2, 0x1011, bytes([0xDE, 0xAD, 0xBE])) + \
       struct.pack('<QI', 2, 2) + write(1, '0A1B2C3D-0000-4000-8000-00000000000A', 3) + \
       write(2, '0A1B2C3D-0000-4000-8000-00000000000B', 2)
h = 0xCBF29CE484222325
for b in body: h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
print((b'KIVPROPS' + struct.pack('<IIQQ', 1, 2, len(body), h) + body).hex())
)");
    // Stops here if the script failed, so its output is not mistaken for a layout difference.
    ASSERT_EQ(expected.exitCode, 0);
    // The added newline matches the one print() writes.
    EXPECT_EQ(Hex(bytes) + "\n", expected.output);
}

}  // namespace
