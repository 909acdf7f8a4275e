/*
 * Checks how a four-part version is read from a note in an ELF library and how the version gate
 * judges it. Stamped fixture libraries supply the good input. The damage test edits a copy of one
 * of them in memory, writes it to a temporary file and expects no version back. The last test
 * reads an installed library below a temporary system root.
 */
#include "kiv/app-utils/FileVersion.h"

#include "FixtureFolder.h"
#include "kiv/testing/TempDirectory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <elf.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace Kiv::FileVersionTests {

namespace fs = std::filesystem;
using Kiv::PluginCore::AppUtils::FileVersion;
using Kiv::PluginCore::AppUtils::IsApoVersionCapable;
using Kiv::PluginCore::AppUtils::ReadFileVersion;
using Kiv::Testing::ReadFile;
using Kiv::Testing::WriteFile;

std::string VersionText(const FileVersion& v)
{
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

// The version is spelled out in the file name: {2025, 3, 4, 1} gives
// fixture-file-version-2025-3-4-1.so. A version used here therefore needs a fixture built for it.
fs::path StampedFixture(const FileVersion& v)
{
    return AppUtilsTests::Fixture("fixture-file-version-" + std::to_string(v[0]) + "-" + std::to_string(v[1]) + "-" +
                                  std::to_string(v[2]) + "-" + std::to_string(v[3]));
}

TEST(FileVersion, EachStampedLibraryReadsBackItsVersionAndPassesTheGateFromTheFirstCapableOne)
{
    // The rows close in on the threshold from both sides: 2025.3.3.9 fails and 2025.3.4.0 passes.
    // Parts count from left to right, so 2025.2.99.99 fails despite its large last parts and
    // 2026.0.0.0 passes despite its zeros.
    const struct {
        FileVersion version;
        bool capable;
    } cases[] = {
        {{0, 0, 0, 0}, false},         {{2024, 12, 31, 65535}, false}, {{2025, 2, 99, 99}, false},
        {{2025, 3, 3, 9}, false},      {{2025, 3, 4, 0}, true},        {{2025, 3, 4, 1}, true},
        {{2025, 4, 0, 0}, true},       {{2026, 0, 0, 0}, true},
    };
    for (const auto& c : cases) {
        const std::optional<FileVersion> read = ReadFileVersion(StampedFixture(c.version));
        // Must stop the test here, since the next line dereferences the optional.
        ASSERT_TRUE(read.has_value()) << VersionText(c.version);
        EXPECT_EQ(*read, c.version) << VersionText(c.version);
        EXPECT_EQ(IsApoVersionCapable(read), c.capable) << VersionText(c.version);
    }
}

// Offset of the version note in a stamped library, found by its bytes in the
// note sections (debug information may hold a copy of them elsewhere).
std::size_t NoteOffset(const std::string& bytes)
{
    // An ELF note starts with three 32-bit words: name size 4, descriptor size 16 and type 1. With
    // the four name bytes added below, the pattern is 16 bytes long and the descriptor begins at
    // offset 16. The damage cases count from the same start: +4 is the descriptor size, +8 the
    // type, +12 the name, and a cut at +20 leaves 4 of the 16 descriptor bytes.
    const std::uint32_t header[3] = {4, 16, 1};
    std::string pattern(reinterpret_cast<const char*>(header), sizeof header);
    // The explicit length keeps the terminating zero, which the name size of 4 includes.
    pattern += std::string("KIV\0", 4);
    // Header fields are used without bounds checks, so the bytes must still be an intact 64-bit
    // ELF file. The damage cases call this before they change anything.
    const auto& elf = *reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes.data() + elf.e_shoff);
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < elf.e_shnum; ++i) {
        if (sections[i].sh_type != SHT_NOTE) continue;
        const std::string note = bytes.substr(sections[i].sh_offset, sections[i].sh_size);
        for (std::size_t at = note.find(pattern); at != std::string::npos; at = note.find(pattern, at + 1))
            found.push_back(sections[i].sh_offset + at);
    }
    // The cases patch a single place; a second note would leave the reader an undamaged one to
    // find. EXPECT is used because ASSERT cannot return from a function that has a result.
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? std::string::npos : found[0];
}

Elf64_Ehdr& Header(std::string& bytes) { return *reinterpret_cast<Elf64_Ehdr*>(bytes.data()); }

// A 200-byte ELF file: its header, two section headers and an 8-byte name
// table whose header claims `claimed` bytes.
std::string TinyElfWithNameTableOf(std::uint64_t claimed)
{
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof header;
    header.e_shoff = sizeof header;
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = 2;
    header.e_shstrndx = 1;
    // Entry 0 stays zeroed, as ELF reserves it; entry 1 is the name table that e_shstrndx points
    // to.
    Elf64_Shdr sections[2]{};
    sections[1].sh_type = SHT_STRTAB;
    // 64 bytes of header and two section headers of 64 bytes each put the name table at offset
    // 192; its 8 bytes bring the file to 200.
    sections[1].sh_offset = sizeof header + sizeof sections;
    sections[1].sh_size = claimed;
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    bytes.append(reinterpret_cast<const char*>(sections), sizeof sections);
    bytes.append(std::string("\0.note\0\0\0", 8));
    return bytes;
}

TEST(FileVersion, AMissingUnreadableDamagedOrForeignFileHasNoVersion)
{
    const std::string good = ReadFile(StampedFixture({2025, 3, 4, 1}));
    ASSERT_GT(good.size(), sizeof(Elf64_Ehdr));
    // Shows that the undamaged bytes do yield a version, so a missing one below comes from the
    // damage.
    ASSERT_EQ(ReadFileVersion(StampedFixture({2025, 3, 4, 1})), (FileVersion{2025, 3, 4, 1}));

    using Damage = std::function<void(std::string&)>;
    // Each entry edits its own fresh copy of the good bytes. In the wrapping case the offset is
    // 2^64 - 17; adding one 64-byte section header overflows to 47, which a plain comparison with
    // the file size would accept. The odd header size of 40 is that of a 32-bit ELF section
    // header.
    const struct {
        const char* name;
        Damage damage;
    } cases[] = {
        {"empty", [](std::string& b) { b.clear(); }},
        {"text", [](std::string& b) { b = "2025.3.4.1\n"; }},
        {"cut in the ELF header", [](std::string& b) { b.resize(20); }},
        {"cut before the section headers", [](std::string& b) { b.resize(Header(b).e_shoff + 10); }},
        {"cut at half", [](std::string& b) { b.resize(b.size() / 2); }},
        {"32-bit class", [](std::string& b) { b[EI_CLASS] = ELFCLASS32; }},
        {"big-endian data", [](std::string& b) { b[EI_DATA] = ELFDATA2MSB; }},
        {"bad magic", [](std::string& b) { b[1] = 'X'; }},
        {"section headers past the end", [](std::string& b) { Header(b).e_shoff = b.size() - 8; }},
        {"section header offset wraps", [](std::string& b) { Header(b).e_shoff = ~std::uint64_t{0} - 16; }},
        {"section count beyond the file", [](std::string& b) { Header(b).e_shnum = 0xffff; }},
        {"no sections", [](std::string& b) { Header(b).e_shnum = 0; }},
        {"name table index out of range", [](std::string& b) { Header(b).e_shstrndx = Header(b).e_shnum; }},
        {"odd section header size", [](std::string& b) { Header(b).e_shentsize = 40; }},
        {"name table past the end",
         [](std::string& b) {
             auto* sections = reinterpret_cast<Elf64_Shdr*>(b.data() + Header(b).e_shoff);
             // The table starts after the ELF header, so a size equal to the whole file must run
             // past its end.
             sections[Header(b).e_shstrndx].sh_size = b.size();
         }},
        {"note descriptor size", [](std::string& b) { b[NoteOffset(b) + 4] = 8; }},
        {"note type", [](std::string& b) { b[NoteOffset(b) + 8] = 2; }},
        {"note name", [](std::string& b) { b[NoteOffset(b) + 12] = 'X'; }},
        {"note cut", [](std::string& b) { b.resize(NoteOffset(b) + 20); }},
        // Nothing is sized by what the file claims beyond its size (two TiB
        // is more than a sanitizer's allocator hands out at all).
        {"a 200-byte file whose name table claims two TiB",
         [](std::string& b) { b = TinyElfWithNameTableOf(std::uint64_t{2} << 40); }},
        {"a 200-byte file whose name table claims 303 MiB",
         [](std::string& b) { b = TinyElfWithNameTableOf(std::uint64_t{303} << 20); }},
    };
    ASSERT_EQ(TinyElfWithNameTableOf(8).size(), 200u);
    Kiv::Testing::TempDirectory dir;
    for (const auto& c : cases) {
        std::string bytes = good;
        c.damage(bytes);
        const fs::path file = dir.Path() / "damaged.so";
        WriteFile(file, bytes);
        EXPECT_EQ(ReadFileVersion(file), std::nullopt) << c.name;
        // The gate has to turn down an absent version as well as an old one.
        EXPECT_FALSE(IsApoVersionCapable(ReadFileVersion(file))) << c.name;
    }

    EXPECT_EQ(ReadFileVersion(dir.Path() / "missing.so"), std::nullopt);
    EXPECT_EQ(ReadFileVersion(dir.Path()), std::nullopt);                              // a folder
    EXPECT_EQ(ReadFileVersion(AppUtilsTests::Fixture("fixture-no-export")), std::nullopt);  // an ELF without the note
    WriteFile(dir.Path() / "locked.so", good);
    // Takes the read permission from the owner too, so opening the file fails for an ordinary
    // user.
    fs::permissions(dir.Path() / "locked.so", fs::perms::none);
    if (::geteuid() != 0) {  // root reads it regardless
        EXPECT_EQ(ReadFileVersion(dir.Path() / "locked.so"), std::nullopt);
    }
}

TEST(FileVersion, TheInstalledProcessingObjectIsReadUnderTheSystemRoot)
{
    // Comes first, because the installed path is expected to lie below this temporary root.
    Kiv::Testing::TempSystemRoot root;
    // Nothing has been copied into the new root yet, so there is no version to read.
    EXPECT_EQ(Kiv::PluginCore::AppUtils::ReadInstalledApoVersion(), std::nullopt);
    const fs::path installed = Kiv::PluginCore::AppUtils::InstalledApoPath();
    EXPECT_EQ(installed, root.Path() / "Windows/System32/KIV/PC/Tamsa/kiv-velmo-apo.so");
    fs::create_directories(installed.parent_path());
    fs::copy_file(StampedFixture({2025, 4, 0, 0}), installed);
    EXPECT_EQ(Kiv::PluginCore::AppUtils::ReadInstalledApoVersion(), (FileVersion{2025, 4, 0, 0}));
}

}  // namespace Kiv::FileVersionTests
