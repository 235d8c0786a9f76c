/*
 * Encodes with libpng's simplified API in two passes, so the buffer is allocated once at the
 * measured size. A failure in either pass returns libpng's own message.
 */
#include "label/LabelPng.h"

#include <png.h>

namespace Label {

bool EncodePng(const LabelImage& image, std::vector<std::uint8_t>& png, std::string& reason) {
    png_image description{};
    // libpng checks the version before it accepts the structure, so it must be set first.
    description.version = PNG_IMAGE_VERSION;
    description.width = static_cast<png_uint_32>(image.Width);
    description.height = static_cast<png_uint_32>(image.Height);
    description.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // The first call measures, the second writes.
    if (!png_image_write_to_memory(&description, nullptr, &size, 0, image.Rgba.data(), 0, nullptr)) {
        reason = std::string("libpng: ") + description.message;
        return false;
    }
    png.resize(size);
    if (!png_image_write_to_memory(&description, png.data(), &size, 0, image.Rgba.data(), 0, nullptr)) {
        reason = std::string("libpng: ") + description.message;
        return false;
    }
    // The second call stores the number of bytes written, and the vector is cut to that.
    png.resize(size);
    return true;
}

}  // namespace Label
