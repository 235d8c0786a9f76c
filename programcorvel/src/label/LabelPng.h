#pragma once
// A label image as a PNG file's bytes (libpng), for printers reached through the system.
#include <cstdint>
#include <string>
#include <vector>

#include "label/LabelImage.h"

namespace Label {

bool EncodePng(const LabelImage& image, std::vector<std::uint8_t>& png, std::string& reason);

}  // namespace Label
