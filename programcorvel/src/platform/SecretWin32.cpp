/*
 * Encrypts secrets with DPAPI, reads a password from the console without echo and swaps new
 * contents into a file. Both DPAPI calls wrap the caller's string as a DATA_BLOB without copying
 * it and pass their output through Taken, which copies, wipes and frees it. Failures are told as a
 * system error number, so GetLastError is read before a later call can replace it.
 */
#include "platform/Secret.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincrypt.h>

#include "platform/WideText.h"

#include <cstdio>
#include <iostream>

namespace Platform {

namespace {

std::string SystemText(DWORD error) {
    return "error " + std::to_string(static_cast<unsigned long>(error));
}

// The output's bytes, wiped before they go back to the system.
std::string Taken(DATA_BLOB& out) {
    std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    // DPAPI allocates the output with LocalAlloc and leaves freeing it to the caller, so Taken
    // must run just once for a successful call.
    LocalFree(out.pbData);
    return bytes;
}

}  // namespace

bool SecretProtectionAvailable() { return true; }

bool ProtectSecret(const std::string& secret, bool machine, std::string& blob, std::string& error) {
    DATA_BLOB in{static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
    DATA_BLOB out{};
    // CRYPTPROTECT_UI_FORBIDDEN makes the call fail where it would otherwise need a prompt, which
    // a service has nobody to answer.
    DWORD flags = CRYPTPROTECT_UI_FORBIDDEN | (machine ? CRYPTPROTECT_LOCAL_MACHINE : 0);
    if (!CryptProtectData(&in, L"KMZ700PRG register", nullptr, nullptr, nullptr, flags, &out)) {
        error = "CryptProtectData failed (" + SystemText(GetLastError()) + ")";
        return false;
    }
    blob = Taken(out);
    return true;
}

bool UnprotectSecret(const std::string& blob, std::string& secret, std::string& error) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
    DATA_BLOB out{};
    // No machine flag is needed here: the blob itself carries the scope it was encrypted with.
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        error = "it does not decrypt for this account (" + SystemText(GetLastError()) + ")";
        return false;
    }
    secret = Taken(out);
    return true;
}

std::string SecretFileExposure(const std::string&, bool& otherOwner) {
    otherOwner = false;
    return {};
}

bool ReadSecretLine(const std::string& prompt, std::string& secret) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails for a pipe or a file, which tells redirected input from a console; such
    // input is read as bytes, without a prompt.
    if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) {
        bool read = static_cast<bool>(std::getline(std::cin, secret));
        if (!secret.empty() && secret.back() == '\r') secret.pop_back();
        return read;
    }
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    SetConsoleMode(input, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
    std::wstring line;
    wchar_t buffer[256];
    DWORD count = 0;
    bool ended = false;
    // A line longer than 256 units arrives over several reads, so the loop goes on until a line
    // break. A failed or empty read leaves ended false, and the function then returns false.
    while (!ended && ReadConsoleW(input, buffer, 256, &count, nullptr) && count > 0) {
        for (DWORD i = 0; i < count && !ended; ++i) {
            if (buffer[i] == L'\r' || buffer[i] == L'\n')
                ended = true;
            else
                line += buffer[i];
        }
    }
    SetConsoleMode(input, mode);
    std::fprintf(stderr, "\n");
    secret = Utf8Of(line);
    SecureZeroMemory(buffer, sizeof buffer);
    return ended;
}

bool ReplaceFileContents(const std::string& path, const std::string& text, std::string& error) {
    const std::wstring target = WideOf(path);
    const std::wstring temporary = target + L".new-" + std::to_wstring(GetCurrentProcessId());
    // CREATE_NEW fails if the name is taken. Share mode 0 keeps other opens out until CloseHandle,
    // which therefore comes before ReplaceFileW.
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot write a temporary file beside " + path + " (" + SystemText(GetLastError()) + ")";
        return false;
    }
    DWORD done = 0;
    bool written = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) &&
                   done == text.size() && FlushFileBuffers(file);
    DWORD problem = GetLastError();
    CloseHandle(file);
    // ReplaceFileW keeps the replaced file's access rights (its icacls restrictions).
    if (written && ReplaceFileW(target.c_str(), temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                                nullptr))
        return true;
    // The swap's own error, read before DeleteFileW can change it.
    if (written) problem = GetLastError();
    DeleteFileW(temporary.c_str());
    error = "cannot write " + path + " (" + SystemText(problem) + ")";
    return false;
}

}  // namespace Platform
