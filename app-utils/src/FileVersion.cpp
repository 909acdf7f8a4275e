/*
 * Finds a library's version by walking its ELF structure as plain data: file header, section
 * table, section-name table, then the note whose section name matches. Offsets and sizes come from
 * the file itself, so BoundedFile compares them with the file's size before a buffer is sized or a
 * read is made. A file that does not fit at one of these steps gives no version, and
 * IsApoVersionCapable answers false for that.
 */
#include "kiv/app-utils/FileVersion.h"

#include "kiv/platform/SystemRoot.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace Kiv::PluginCore::AppUtils {

namespace {

// Reads ranges of one file, each checked against the file's size.
class BoundedFile {
public:
    explicit BoundedFile(const std::filesystem::path& path) : m_in(path, std::ios::binary)
    {
        // After a failed open m_size stays 0 and Holds refuses even an empty range, so callers
        // need no separate check.
        if (!m_in) return;
        m_in.seekg(0, std::ios::end);
        const std::streamoff end = m_in.tellg();
        if (end > 0) m_size = static_cast<std::uint64_t>(end);
    }

    // Whether the file holds the range: checked before anything is sized by it.
    bool Holds(std::uint64_t offset, std::uint64_t size) const
    {
        // Subtracting avoids a sum that could wrap for huge values. In a 100-byte file, offset 90
        // with size 20 fails because only 10 bytes are left.
        return m_in && offset <= m_size && size <= m_size - offset;
    }

    bool Read(std::uint64_t offset, std::uint64_t size, void* out)
    {
        if (!Holds(offset, size)) return false;
        m_in.seekg(static_cast<std::streamoff>(offset));
        m_in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
        return static_cast<std::uint64_t>(m_in.gcount()) == size;
    }

private:
    std::ifstream m_in;
    std::uint64_t m_size = 0;
};

bool IsLittleEndianElf64(const Elf64_Ehdr& header)
{
    return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
           header.e_ident[EI_DATA] == ELFDATA2LSB && header.e_shentsize == sizeof(Elf64_Shdr);
}

}  // namespace

std::optional<FileVersion> ReadFileVersion(const std::filesystem::path& library) noexcept
try {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the reader takes the file's words as they are");
    BoundedFile file(library);
    Elf64_Ehdr header{};
    if (!file.Read(0, sizeof header, &header) || !IsLittleEndianElf64(header)) return std::nullopt;
    // An extended section count (e_shnum 0) is for files far larger than a library.
    if (header.e_shnum == 0 || header.e_shstrndx >= header.e_shnum) return std::nullopt;

    // e_shnum has 16 bits, so the product cannot overflow and the table is at most 65535 * 64
    // bytes.
    if (!file.Holds(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr))) return std::nullopt;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!file.Read(header.e_shoff, sections.size() * sizeof(Elf64_Shdr), sections.data())) return std::nullopt;

    const Elf64_Shdr& names = sections[header.e_shstrndx];
    if (names.sh_type != SHT_STRTAB || !file.Holds(names.sh_offset, names.sh_size)) return std::nullopt;
    std::string nameTable(names.sh_size, '\0');
    if (!file.Read(names.sh_offset, names.sh_size, nameTable.data())) return std::nullopt;

    for (const Elf64_Shdr& section : sections) {
        if (section.sh_type != SHT_NOTE || section.sh_name >= nameTable.size()) continue;
        // c_str() ends with a zero behind the table, so strcmp stops there even if the last name
        // is unterminated.
        if (std::strcmp(nameTable.c_str() + section.sh_name, FileVersionSection) != 0) continue;
        // The first section with the right name decides: if its content does not fit, later
        // sections are not tried.
        if (section.sh_size < sizeof(FileVersionNote)) return std::nullopt;
        FileVersionNote note{};
        if (!file.Read(section.sh_offset, sizeof note, &note)) return std::nullopt;
        // The name size must be 4, since sizeof counts the terminating zero, and the descriptor 16
        // bytes for its four parts.
        if (note.nameSize != sizeof FileVersionNoteName || note.descriptorSize != sizeof note.version ||
            note.type != FileVersionNoteType || std::memcmp(note.name, FileVersionNoteName, sizeof note.name) != 0)
            return std::nullopt;
        return FileVersion{note.version[0], note.version[1], note.version[2], note.version[3]};
    }
    return std::nullopt;
} catch (const std::exception&) {
    return std::nullopt;  // a section table too large to hold
}

std::filesystem::path InstalledApoPath()
{
    return Kiv::Platform::MapWindowsPath(std::string_view("C:\\Windows\\System32\\KIV\\PC\\Tamsa\\kiv-velmo-apo.so"));
}

std::optional<FileVersion> ReadInstalledApoVersion() noexcept
try {
    return ReadFileVersion(InstalledApoPath());
} catch (const std::exception&) {
    return std::nullopt;
}

bool IsApoVersionCapable(const std::optional<FileVersion>& version) noexcept
{
    // The arrays compare from the front: 2025.3.10.0 passes because 10 exceeds 4 in the third
    // part, while 2024.12.0.0 fails at the first.
    return version.has_value() && *version >= MinimumApoVersion;
}

}  // namespace Kiv::PluginCore::AppUtils
