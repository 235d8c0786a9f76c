#pragma once
// Windows' print spooler: an image printed on one page of a printer named as in the system.
#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

// rgba: width x height pixels, rows top to bottom. The image is scaled to the page's printable
// area, its proportions kept. False, with reason, when the printer is unknown or refuses.
bool PrintBitmap(const std::string& printer, int width, int height, const std::vector<std::uint8_t>& rgba,
                 const std::string& documentName, std::string& reason);

}  // namespace Platform
