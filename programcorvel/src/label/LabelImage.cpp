/*
 * Has zint rasterise each part of the label separately, then copies the rasters onto one white
 * canvas. The serial's two codes are drawn first, so a serial that fits neither ends the work
 * before any text is drawn. Text goes through the same zint call as a throwaway barcode, from
 * which only the readable line is kept. The canvas can be sized only once every raster exists,
 * because its width and height come from theirs. A failure at any step leaves the result not Ok,
 * with a reason that names the part.
 */
#include "label/LabelImage.h"

#include <zint.h>

#include <algorithm>
#include <memory>

namespace Label {
namespace {

// One symbol's raster, RGB as zint draws it.
struct Raster {
    int Width = 0;
    int Height = 0;
    std::vector<std::uint8_t> Rgb;
    // Red alone decides, as the symbols are black on white. Three bytes a pixel: with Width 100,
    // pixel (2, 1) starts at byte (1 * 100 + 2) * 3 = 306. Nothing checks x and y, so callers stay
    // within Width and Height.
    bool Dark(int x, int y) const { return Rgb[(static_cast<std::size_t>(y) * Width + x) * 3] < 128; }
};

// Lets unique_ptr release the symbol on every return path of Draw.
struct SymbolDeleter {
    void operator()(zint_symbol* symbol) const { ZBarcode_Delete(symbol); }
};

// A height of 0 leaves the choice to zint. The raster is written only on success; on failure just
// the reason is set.
bool Draw(int symbology, int inputMode, const std::string& data, float scale, float height, bool text,
          Raster& raster, std::string& reason) {
    std::unique_ptr<zint_symbol, SymbolDeleter> symbol(ZBarcode_Create());
    if (!symbol) {
        reason = "zint could not allocate a symbol";
        return false;
    }
    symbol->symbology = symbology;
    symbol->input_mode = inputMode;
    symbol->scale = scale;
    if (height > 0) symbol->height = height;
    symbol->show_hrt = text ? 1 : 0;
    symbol->output_options |= BARCODE_QUIET_ZONES;
    const int status = ZBarcode_Encode_and_Buffer(symbol.get(), reinterpret_cast<const unsigned char*>(data.data()),
                                                  static_cast<int>(data.size()), 0);
    // Lower nonzero codes are zint's warnings: the symbol was still drawn and is used.
    if (status >= ZINT_ERROR) {
        reason = symbol->errtxt;
        return false;
    }
    raster.Width = symbol->bitmap_width;
    raster.Height = symbol->bitmap_height;
    // The bitmap belongs to the symbol and goes with it on return, so the pixels are copied out
    // here.
    raster.Rgb.assign(symbol->bitmap, symbol->bitmap + static_cast<std::size_t>(raster.Width) * raster.Height * 3);
    return true;
}

// zint's font has ISO 8859-1's characters only: any other becomes '?' in the text (the codes
// still carry every byte).
std::string DrawableText(const std::string& utf8) {
    std::string text;
    for (std::size_t at = 0; at < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[at]);
        // The lead byte's top bits give the UTF-8 length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is
        // 14, so 3. A stray continuation byte such as 0x82 matches none and gets 0.
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        // Checked before the continuation bytes are read, so a sequence cut off at the end is
        // never read past it.
        bool whole = length > 0 && at + length <= utf8.size();
        for (std::size_t i = 1; whole && i < length; ++i) whole = (static_cast<unsigned char>(utf8[at + i]) >> 6) == 2;
        // Two-byte sequences from C2 80 to C3 BF are U+0080 to U+00FF.
        const bool latin1 = whole && (length == 1 || (length == 2 && (lead == 0xC2 || lead == 0xC3)));
        if (latin1 && !(length == 1 && lead < 0x20))
            text.append(utf8, at, length);
        else
            text += '?';
        // A whole sequence is skipped at once, a broken one byte by byte. E2 82 AC gives one '?',
        // while E2 82 at the end of the text gives two.
        at += whole ? length : 1;
    }
    return text;
}

// A line of text in zint's own font: the human-readable line of a Code 128 symbol of the text,
// cut out below its bars and trimmed to its ink.
bool DrawText(const std::string& text, Raster& out, std::string& reason) {
    Raster symbol;
    if (!Draw(BARCODE_CODE128, UNICODE_MODE, DrawableText(text), 1.5f, 1.0f, true, symbol, reason)) return false;
    // The bars come first; the text is what has ink below the first blank row after them.
    int barRow = 0;
    auto blank = [&](int y) {
        for (int x = 0; x < symbol.Width; ++x)
            if (symbol.Dark(x, y)) return false;
        return true;
    };
    while (barRow < symbol.Height && blank(barRow)) ++barRow;
    // If the bars reach the last row, top equals Height, the scan below has no rows and right
    // stays -1.
    int top = barRow;
    while (top < symbol.Height && !blank(top)) ++top;
    // The bounds start inside out, so the first dark pixel sets all four.
    int left = symbol.Width, right = -1, first = symbol.Height, bottom = -1;
    for (int y = top; y < symbol.Height; ++y)
        for (int x = 0; x < symbol.Width; ++x)
            if (symbol.Dark(x, y)) {
                left = std::min(left, x);
                right = std::max(right, x);
                first = std::min(first, y);
                bottom = std::max(bottom, y);
            }
    if (right < 0) {
        reason = "zint drew no text for '" + text + "'";
        return false;
    }
    // Both edges are inclusive, hence the + 1: ink in columns 5 to 9 is 5 wide.
    out.Width = right - left + 1;
    out.Height = bottom - first + 1;
    out.Rgb.resize(static_cast<std::size_t>(out.Width) * out.Height * 3);
    for (int y = 0; y < out.Height; ++y)
        std::copy_n(&symbol.Rgb[(static_cast<std::size_t>(first + y) * symbol.Width + left) * 3], out.Width * 3,
                    &out.Rgb[static_cast<std::size_t>(y) * out.Width * 3]);
    return true;
}

// Does no clipping: the caller sizes the image so that the raster fits. Alpha is left as the
// canvas has it.
void Paste(LabelImage& image, const Raster& raster, int atX, int atY) {
    for (int y = 0; y < raster.Height; ++y)
        for (int x = 0; x < raster.Width; ++x) {
            const std::uint8_t* from = &raster.Rgb[(static_cast<std::size_t>(y) * raster.Width + x) * 3];
            std::uint8_t* to = &image.Rgba[(static_cast<std::size_t>(atY + y) * image.Width + atX + x) * 4];
            to[0] = from[0];
            to[1] = from[1];
            to[2] = from[2];
        }
}

}  // namespace

ImageResult RenderBuiltInLabel(const LabelFields& fields) {
    ImageResult result;
    if (fields.Serial.empty()) {
        result.Reason = "no serial number to put on the label";
        return result;
    }
    Raster model, serial, code128, matrix;
    std::string reason;
    // The codes in DATA_MODE: the serial's bytes as they are, with no character set chosen for them.
    if (!Draw(BARCODE_CODE128, DATA_MODE, fields.Serial, 1.0f, 40.0f, false, code128, reason)) {
        result.Reason = "the serial does not fit a Code 128 barcode: " + reason;
        return result;
    }
    if (!Draw(BARCODE_DATAMATRIX, DATA_MODE, fields.Serial, 3.0f, 0, false, matrix, reason)) {
        result.Reason = "the serial does not fit a Data Matrix: " + reason;
        return result;
    }
    const bool hasModel = !fields.Model.empty();
    if (hasModel && !DrawText(fields.Model, model, reason)) {
        result.Reason = "the model cannot be drawn as text: " + reason;
        return result;
    }
    if (!DrawText(fields.Serial, serial, reason)) {
        result.Reason = "the serial cannot be drawn as text: " + reason;
        return result;
    }
    const int margin = 12, gap = 10;
    // How far the barcode starts below the top margin. A model 20 high and a serial 18 high give
    // 20 + 10 + 18 + 10 = 58.
    const int textHeight = (hasModel ? model.Height + gap : 0) + serial.Height + gap;
    // Without a model its raster is still 0 wide and does not affect the maximum.
    const int leftWidth = std::max({model.Width, serial.Width, code128.Width});
    LabelImage& image = result.Image;
    image.Width = margin + leftWidth + gap + matrix.Width + margin;
    // The taller column decides: with 58 above an 80 high barcode and a matrix of 100, the height
    // is 12 + 138 + 12 = 162.
    image.Height = margin + std::max(textHeight + code128.Height, matrix.Height) + margin;
    // 0xFF in every byte is opaque white, which gives the margins and gaps their colour and the
    // whole image its alpha.
    image.Rgba.assign(static_cast<std::size_t>(image.Width) * image.Height * 4, 0xFF);
    int y = margin;
    if (hasModel) {
        Paste(image, model, margin, y);
        y += model.Height + gap;
    }
    Paste(image, serial, margin, y);
    y += serial.Height + gap;
    Paste(image, code128, margin, y);
    Paste(image, matrix, margin + leftWidth + gap, margin);
    result.Ok = true;
    return result;
}

}  // namespace Label
