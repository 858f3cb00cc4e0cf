// What Explorer and the loader read from eeprom-writer.exe: the version information, with the
// version of project() (EEPROM_WRITER_VERSION, from the build), and the one manifest. The .exe
// is the one built beside this test program.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Builds the tool's path from this test program's own path, as GetModuleFileNameW returns it for a
// null module: everything up to the last slash or backslash is kept. For example, "C:\b\tests.exe"
// becomes "C:\b\eeprom-writer.exe".
std::wstring tool_path() {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), MAX_PATH);
    path.resize(length);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"eeprom-writer.exe";
}

// Widens each char by its value, which is enough for an ASCII version string such as "1.4".
std::wstring widened(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

TEST(exe_resources, the_version_information_names_the_product_and_the_projects_version) {
    const std::wstring path = tool_path();
    DWORD unused = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &unused);
    ASSERT_GT(size, 0u) << "no version information in eeprom-writer.exe";
    std::vector<unsigned char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

    const std::string version = EEPROM_WRITER_VERSION;
    // sscanf stops at the first part that fails to match and returns how many it read. So "1.4"
    // gives {1, 4, 0, 0}, and at least the first number must be read.
    unsigned parts[4] = {0, 0, 0, 0};  // the parts project() leaves out are 0
    ASSERT_GE(
        std::sscanf(version.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]), 1);
    void* fixed = nullptr;
    UINT fixed_size = 0;
    // The root block "\\" of the version resource is the fixed VS_FIXEDFILEINFO structure.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &fixed, &fixed_size));
    ASSERT_EQ(fixed_size, sizeof(VS_FIXEDFILEINFO));
    const auto* numbers = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    EXPECT_EQ(numbers->dwSignature, 0xFEEF04BDu);
    // Each MS word holds the first part in its high half and the second in its low half. For 1.4,
    // that word is 0x00010004. The LS words hold the third and fourth parts the same way.
    for (const DWORD high_low : {numbers->dwFileVersionMS, numbers->dwProductVersionMS}) {
        EXPECT_EQ(HIWORD(high_low), parts[0]);
        EXPECT_EQ(LOWORD(high_low), parts[1]);
    }
    for (const DWORD high_low : {numbers->dwFileVersionLS, numbers->dwProductVersionLS}) {
        EXPECT_EQ(HIWORD(high_low), parts[2]);
        EXPECT_EQ(LOWORD(high_low), parts[3]);
    }
    EXPECT_EQ(numbers->dwFileType, static_cast<DWORD>(VFT_APP));

    const struct {
        const wchar_t* name;
        std::wstring value;
    } strings[] = {
        {L"ProductName", L"eeprom-writer"},
        {L"ProductVersion", widened(version)},
        {L"FileVersion", widened(version)},
        {L"FileDescription", L"Writes a file into the EEPROM of a Quillbox over a serial port"},
        {L"CompanyName", L"The eeprom-writer authors"},
        {L"LegalCopyright", L"Copyright (c) 2026 The eeprom-writer authors"},
        {L"OriginalFilename", L"eeprom-writer.exe"},
        {L"InternalName", L"eeprom-writer"},
    };
    for (const auto& entry : strings) {
        void* value = nullptr;
        UINT length = 0;
        // 040904B0 names the U.S. English, code page 1200 (Unicode) string table. The tool's
        // strings must be in that table.
        const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + entry.name;
        ASSERT_TRUE(VerQueryValueW(info.data(), key.c_str(), &value, &length))
            << "missing: " << std::string(key.begin(), key.end());
        EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(value)), entry.value)
            << std::string(key.begin(), key.end());
    }
}

// Each resource name found adds one to the int that the LONG_PTR points at. Returning TRUE keeps
// the enumeration going.
BOOL CALLBACK count_name(HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) {
    ++*reinterpret_cast<int*>(count);
    return TRUE;
}

TEST(exe_resources, one_manifest_runs_the_tool_as_the_user_without_a_utf8_code_page) {
    // Loading as a data file and image resource lets the test read resources without running any
    // of the tool's code.
    HMODULE exe = LoadLibraryExW(tool_path().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(exe, nullptr) << "eeprom-writer.exe cannot be loaded as a data file";
    int manifests = 0;
    // Type 24 is RT_MANIFEST, so the count covers manifests under any ID.
    EnumResourceNamesW(exe, MAKEINTRESOURCEW(24), count_name,
                       reinterpret_cast<LONG_PTR>(&manifests));
    EXPECT_EQ(manifests, 1);
    HRSRC found = FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr) << "no manifest with the ID the loader reads";
    const auto* bytes = static_cast<const char*>(LockResource(LoadResource(exe, found)));
    ASSERT_NE(bytes, nullptr);
    // The text is copied before FreeLibrary, because the resource bytes live in the module's
    // mapping.
    const std::string manifest(bytes, SizeofResource(exe, found));
    FreeLibrary(exe);

    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"),
              std::string::npos);
    // Windows 10 and 11
    EXPECT_NE(manifest.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"),
              std::string::npos);
    // With no activeCodePage entry, the process keeps the system's ANSI code page rather than
    // UTF-8.
    EXPECT_EQ(manifest.find("activeCodePage"), std::string::npos);
}

}  // namespace
