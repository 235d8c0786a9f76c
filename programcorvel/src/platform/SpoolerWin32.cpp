/*
 * Prints an image as a one-page GDI document on a named printer. Opening the printer first checks
 * the name; a device context then carries the job through StartDoc, StartPage, StretchDIBits,
 * EndPage and EndDoc, each tried only if the one before succeeded. The first failure sets reason,
 * and the device context is deleted whether or not the job went through.
 */
#include "platform/Spooler.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winspool.h>

#include "platform/WideText.h"

#include <algorithm>

namespace Platform {
namespace {

// Reads the thread's last error, so it must run before another system call such as AbortDoc or
// DeleteDC.
std::string Failed(const char* what) { return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")"; }

}  // namespace

bool PrintBitmap(const std::string& printer, int width, int height, const std::vector<std::uint8_t>& rgba,
                 const std::string& documentName, std::string& reason) {
    std::wstring name = WideOf(printer);
    HANDLE handle = nullptr;
    if (!OpenPrinterW(name.data(), &handle, nullptr)) {
        reason = "no printer named '" + printer + "' (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    ClosePrinter(handle);
    HDC dc = CreateDCW(L"WINSPOOL", name.c_str(), nullptr, nullptr);
    if (!dc) {
        reason = Failed("CreateDC for the printer");
        return false;
    }
    // GDI wants BGRA; a negative height means rows top to bottom.
    std::vector<std::uint8_t> bgra(rgba);
    // Testing i + 3 leaves an incomplete last pixel alone and, unlike size - 3, can't wrap around
    // on an empty image.
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    const int pageWidth = GetDeviceCaps(dc, HORZRES), pageHeight = GetDeviceCaps(dc, VERTRES);
    // The smaller ratio fits both sides: 600 x 300 on a 4800 x 6600 page gives 8 and 22, so it
    // prints at 4800 x 2400.
    const double scale = std::min(static_cast<double>(pageWidth) / width, static_cast<double>(pageHeight) / height);
    std::wstring title = WideOf(documentName);
    DOCINFOW document{};
    document.cbSize = sizeof document;
    document.lpszDocName = title.c_str();
    bool printed = false;
    // When StartDoc fails there is no document to abort.
    if (StartDocW(dc, &document) <= 0) {
        reason = Failed("StartDoc");
    } else if (StartPage(dc) <= 0) {
        reason = Failed("StartPage");
        AbortDoc(dc);
    } else if (StretchDIBits(dc, 0, 0, static_cast<int>(width * scale), static_cast<int>(height * scale), 0, 0, width,
                             height, bgra.data(), &info, DIB_RGB_COLORS, SRCCOPY) == static_cast<int>(GDI_ERROR)) {
        reason = Failed("StretchDIBits");
        AbortDoc(dc);
    } else if (EndPage(dc) <= 0) {
        reason = Failed("EndPage");
        AbortDoc(dc);
    } else if (EndDoc(dc) <= 0) {
        reason = Failed("EndDoc");
    } else {
        printed = true;
    }
    DeleteDC(dc);
    return printed;
}

}  // namespace Platform
