// The image table: every built stub keeps the system's exploit mitigations (relocatable at a
// random base, with high-entropy addresses on 64-bit machines, and data execution prevention),
// is terminal-server aware, is made for the oldest system the stubs support, and describes
// itself: a version resource and a manifest that names the supported systems.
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

// Every stub in dist/, with and without its sample payload.
std::vector<std::wstring> stubs_in_dist() {
    const std::wstring dist = dist_dir();
    std::vector<std::wstring> files = executables_in(dist);
    for (const std::wstring &file : executables_in(dist + L"\\bare"))
        files.push_back(file);
    return files;
}

// What a stub's file name (NAME-ARCH.exe) says it is.
struct stub_kind {
    std::wstring file_name, name, arch;
    bool windowed;
};

stub_kind kind_of(const std::wstring &path) {
    stub_kind kind;
    kind.file_name = path.substr(path.rfind(L'\\') + 1);
    const std::wstring stem = kind.file_name.substr(0, kind.file_name.size() - 4);
    kind.name = stem.substr(0, stem.rfind(L'-'));
    kind.arch = stem.substr(stem.rfind(L'-') + 1);
    kind.windowed = kind.name == L"winstub";
    return kind;
}

// What the image table reads from an optional header, of either kind.
struct image_fields {
    WORD characteristics, subsystem;
    std::vector<WORD> versions;  // subsystem major, minor; operating system major, minor
    DWORD relocations;
};

template <typename Optional>
image_fields fields_of(const Optional &optional) {
    return {optional.DllCharacteristics,
            optional.Subsystem,
            {optional.MajorSubsystemVersion, optional.MinorSubsystemVersion,
             optional.MajorOperatingSystemVersion, optional.MinorOperatingSystemVersion},
            optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size};
}

TEST(Hardening, EveryStubInDistKeepsTheImageFlagsAndVersions) {
    const std::vector<std::wstring> files = stubs_in_dist();
    ASSERT_GE(files.size(), 4u) << utf8(dist_dir());
    for (const std::wstring &file : files) {
        const std::string image = read_file(file);
        ASSERT_GT(image.size(), sizeof(IMAGE_DOS_HEADER)) << utf8(file);
        const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(image.data());
        const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(
            image.data() + static_cast<size_t>(dos->e_lfanew));
        ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE) << utf8(file);
        const stub_kind kind = kind_of(file);
        const WORD machine = kind.arch == L"x64"     ? IMAGE_FILE_MACHINE_AMD64
                             : kind.arch == L"arm64" ? IMAGE_FILE_MACHINE_ARM64
                                                     : IMAGE_FILE_MACHINE_I386;
        EXPECT_EQ(nt->FileHeader.Machine, machine) << utf8(file);
        const bool wide_image = nt->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
        EXPECT_EQ(wide_image, machine != IMAGE_FILE_MACHINE_I386) << utf8(file);
        const image_fields fields =
            wide_image ? fields_of(reinterpret_cast<const IMAGE_NT_HEADERS64 *>(nt)->OptionalHeader)
                       : fields_of(nt->OptionalHeader);
        const WORD characteristics = fields.characteristics;
        if (wide_image) {
            EXPECT_TRUE(characteristics & IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA) << utf8(file);
        }
        EXPECT_TRUE(characteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE) << utf8(file);
        EXPECT_TRUE(characteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT) << utf8(file);
        // Without it a Remote Desktop host gives GetWindowsDirectoryW a private folder of the
        // user's, which the path search would take for the system's.
        EXPECT_TRUE(characteristics & IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE)
            << utf8(file);
        // A base that cannot move defeats the randomisation the flag asks for.
        EXPECT_FALSE(nt->FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED) << utf8(file);
        EXPECT_GT(fields.relocations, 0u) << utf8(file);
        EXPECT_EQ(fields.subsystem, kind.windowed ? IMAGE_SUBSYSTEM_WINDOWS_GUI
                                           : IMAGE_SUBSYSTEM_WINDOWS_CUI)
            << utf8(file);
        // Windows 7 (6.1) on every architecture.
        EXPECT_EQ(fields.versions, (std::vector<WORD>{6, 1, 6, 1}))
            << utf8(file);
    }
}

// A value of the version resource's string table, or "(none)".
std::wstring version_string(const std::vector<BYTE> &info, const wchar_t *name) {
    void *value = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || !value)
        return L"(none)";
    return static_cast<const wchar_t *>(value);
}

TEST(Hardening, EveryStubInDistCarriesItsVersionResource) {
    const std::vector<std::wstring> files = stubs_in_dist();
    ASSERT_GE(files.size(), 4u) << utf8(dist_dir());
    unsigned version[3] = {};
    ASSERT_EQ(sscanf(STUB_VERSION, "%u.%u.%u", &version[0], &version[1], &version[2]), 3);
    for (const std::wstring &file : files) {
        const stub_kind kind = kind_of(file);
        DWORD size = GetFileVersionInfoSizeW(file.c_str(), nullptr);
        ASSERT_GT(size, 0u) << utf8(file) << ": no version resource";
        std::vector<BYTE> info(size);
        ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size, info.data())) << utf8(file);
        VS_FIXEDFILEINFO *fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &length));
        ASSERT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        const DWORD high = version[0] << 16 | version[1], low = version[2] << 16;
        EXPECT_EQ(fixed->dwFileVersionMS, high) << utf8(file);
        EXPECT_EQ(fixed->dwFileVersionLS, low) << utf8(file);
        EXPECT_EQ(fixed->dwProductVersionMS, high) << utf8(file);
        EXPECT_EQ(fixed->dwProductVersionLS, low) << utf8(file);
        EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP)) << utf8(file);
        EXPECT_EQ(fixed->dwFileFlags, 0u) << utf8(file);
        const DWORD *translation = nullptr;
        ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                                   reinterpret_cast<void **>(const_cast<DWORD **>(&translation)),
                                   &length));
        ASSERT_EQ(length, 4u);
        EXPECT_EQ(*translation, 0x04B00409u) << utf8(file);  // U.S. English, UTF-16
        const std::wstring arch = kind.arch == L"x64" ? L"x86-64" : kind.arch == L"arm64" ? L"ARM64"
                                                                                        : L"x86";
        const std::wstring flavour = kind.name == L"winstub"         ? L"Windowed launcher"
                                     : kind.name == L"constub-quiet" ? L"Console launcher, quiet"
                                                                     : L"Console launcher";
        EXPECT_EQ(version_string(info, L"FileDescription"), flavour + L" (" + arch + L")")
            << utf8(file);
        EXPECT_EQ(version_string(info, L"OriginalFilename"), kind.file_name) << utf8(file);
        EXPECT_EQ(version_string(info, L"FileVersion"), wide(STUB_VERSION)) << utf8(file);
        EXPECT_EQ(version_string(info, L"ProductVersion"), wide(STUB_VERSION)) << utf8(file);
        EXPECT_EQ(version_string(info, L"ProductName"), L"zipstub") << utf8(file);
        // No names of makers or people.
        for (const wchar_t *absent : {L"CompanyName", L"LegalCopyright", L"LegalTrademarks"})
            EXPECT_EQ(version_string(info, absent), L"(none)") << utf8(file) << " " << utf8(absent);
    }
}

// The application manifest (resource 1 of type 24), as the image holds it.
std::string manifest_of(const std::wstring &file) {
    // As a plain data file: an image of another machine (ARM64) cannot be mapped as an image.
    HMODULE image = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!image)
        return "";
    std::string text;
    HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    if (found) {
        const char *data = static_cast<const char *>(LockResource(LoadResource(image, found)));
        text.assign(data, SizeofResource(image, found));
    }
    FreeLibrary(image);
    return text;
}

// The manifest asks for the caller's rights and no UI access, names Windows 7, 8, 8.1 and
// 10/11 as supported, so that no compatibility shim applies, and, for the windowed stub only,
// declares per-monitor (v2) DPI awareness with the system-aware fallback. It never declares
// long-path awareness: the stubs' path buffers hold 260 characters.
TEST(Hardening, EveryStubInDistNamesItsSystemsInItsManifest) {
    const std::vector<std::wstring> files = stubs_in_dist();
    ASSERT_GE(files.size(), 4u) << utf8(dist_dir());
    const char *const always[] = {
        "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
        "<compatibility xmlns=\"urn:schemas-microsoft-com:compatibility.v1\"><application>",
        "<supportedOS Id=\"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}\"/>",  // Windows 7
        "<supportedOS Id=\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"/>",  // Windows 8
        "<supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>",  // Windows 8.1
        "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",  // Windows 10 and 11
    };
    const char *const windowed[] = {
        "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true</dpiAware>",
        "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">"
        "PerMonitorV2, system</dpiAwareness>",
    };
    for (const std::wstring &file : files) {
        const std::string manifest = manifest_of(file);
        ASSERT_FALSE(manifest.empty()) << utf8(file) << ": no manifest";
        for (const char *element : always)
            EXPECT_NE(manifest.find(element), std::string::npos) << utf8(file) << ": " << element;
        for (const char *element : windowed)
            EXPECT_EQ(manifest.find(element) != std::string::npos, kind_of(file).windowed)
                << utf8(file) << ": " << element;
        EXPECT_EQ(manifest.find("longPathAware"), std::string::npos) << utf8(file);
    }
}

}  // namespace
