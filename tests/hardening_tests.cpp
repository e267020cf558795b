// Every built stub keeps the system's exploit mitigations: relocatable at a random base (with
// high-entropy addresses on x86-64) and data execution prevention.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

std::vector<std::wstring> executables_in(const std::wstring &dir) {
    std::vector<std::wstring> found;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((dir + L"\\*.exe").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return found;
    do
        found.push_back(dir + L"\\" + data.cFileName);
    while (FindNextFileW(find, &data));
    FindClose(find);
    return found;
}

TEST(Hardening, EveryStubInDistKeepsRandomBaseAndNoExecuteData) {
    const std::wstring dist = dist_dir();
    std::vector<std::wstring> files = executables_in(dist);
    for (const std::wstring &file : executables_in(dist + L"\\bare"))
        files.push_back(file);
    ASSERT_GE(files.size(), 4u) << utf8(dist);
    for (const std::wstring &file : files) {
        const std::string image = read_file(file);
        ASSERT_GT(image.size(), sizeof(IMAGE_DOS_HEADER)) << utf8(file);
        const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(image.data());
        const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(
            image.data() + static_cast<size_t>(dos->e_lfanew));
        ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE) << utf8(file);
        const bool wide_image = nt->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
        WORD characteristics;
        DWORD relocations;
        if (wide_image) {
            const auto *nt64 = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(nt);
            characteristics = nt64->OptionalHeader.DllCharacteristics;
            relocations =
                nt64->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size;
            EXPECT_TRUE(characteristics & IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA) << utf8(file);
        } else {
            characteristics = nt->OptionalHeader.DllCharacteristics;
            relocations = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size;
        }
        EXPECT_TRUE(characteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE) << utf8(file);
        EXPECT_TRUE(characteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT) << utf8(file);
        // A base that cannot move defeats the randomisation the flag asks for.
        EXPECT_FALSE(nt->FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED) << utf8(file);
        EXPECT_GT(relocations, 0u) << utf8(file);
    }
}

}  // namespace
