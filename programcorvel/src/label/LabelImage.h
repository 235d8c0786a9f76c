#pragma once
// The built-in layout drawn as an image with zint: model and serial as text, the serial as a
// Code 128 barcode and as a Data Matrix. Both codes carry the serial's bytes (UTF-8) as they
// are, so a scanner reads back exactly the serial that was written.
#include <cstdint>
#include <string>
#include <vector>

#include "label/LabelTemplate.h"

namespace Label {

struct LabelImage {
    int Width = 0;
    int Height = 0;
    std::vector<std::uint8_t> Rgba;  // rows top to bottom, 4 bytes a pixel, opaque
};

struct ImageResult {
    bool Ok = false;
    std::string Reason;  // why there is no image, when not Ok
    LabelImage Image;
};

ImageResult RenderBuiltInLabel(const LabelFields& fields);

}  // namespace Label
