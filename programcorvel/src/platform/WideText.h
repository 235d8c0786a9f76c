#pragma once
// UTF-8, the tool's text, and UTF-16, the text of Windows' wide calls. For the Win32 files of
// this folder only, after <windows.h>. A lone surrogate becomes U+FFFD.
#include <string>
#include <string_view>

namespace Platform {

inline std::string Utf8Of(std::wstring_view wide) {
    const int length = static_cast<int>(wide.size());
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, text.data(), size, nullptr, nullptr);
    return text;
}

inline std::wstring WideOf(std::string_view text) {
    const int length = static_cast<int>(text.size());
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), size);
    return wide;
}

}  // namespace Platform
