/*
 * Turns label fields into a drawing, either text from a template file or the built-in label's
 * image reduced to dark rectangles. A template path in the settings decides for text; a failure
 * leaves its cause in Reason.
 */
#include "label/LabelDrawing.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace Label {

// Sweeps the rows downwards, extending a rectangle while a dark run has exactly its left and right
// edges. Columns 0-1 dark in rows 0 and 1, then 0-2 in row 2, give {0,0,2,2} and {0,2,3,3}; right
// and bottom edges are exclusive.
std::vector<DarkRect> DarkRects(const LabelImage& image) {
    std::vector<DarkRect> done;
    std::vector<DarkRect> open;  // those reaching the row above, left to right
    // Only the first of a pixel's four bytes counts; alpha is ignored.
    auto dark = [&](int x, int y) { return image.Rgba[(static_cast<std::size_t>(y) * image.Width + x) * 4] < 128; };
    for (int y = 0; y < image.Height; ++y) {
        std::vector<DarkRect> next;
        std::size_t above = 0;
        for (int x = 0; x < image.Width;) {
            if (!dark(x, y)) {
                ++x;
                continue;
            }
            int end = x;
            while (end < image.Width && dark(end, y)) ++end;
            // Rectangles above that end before this run can grow no more.
            while (above < open.size() && open[above].X0 < x) done.push_back(open[above++]);
            if (above < open.size() && open[above].X0 == x && open[above].X1 == end) {
                DarkRect grown = open[above++];
                grown.Y1 = y + 1;
                next.push_back(grown);
            } else {
                next.push_back({x, y, end, y + 1});
            }
            x = end;
        }
        // What no run in this row continued is finished; a blank row finishes them all.
        done.insert(done.end(), open.begin() + static_cast<std::ptrdiff_t>(above), open.end());
        open = std::move(next);
    }
    done.insert(done.end(), open.begin(), open.end());
    return done;
}

LabelDrawing DrawLabel(const LabelSettings& settings, const LabelFields& fields) {
    LabelDrawing drawing;
    if (!settings.TemplatePath.empty()) {
        // The path is taken as UTF-8, and binary mode keeps the template's line endings unchanged.
        std::ifstream file(std::filesystem::u8path(settings.TemplatePath), std::ios::binary);
        if (!file) {
            drawing.Reason = "the label template " + settings.TemplatePath + " can't be read";
            return drawing;
        }
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        drawing.Ok = true;
        drawing.IsText = true;
        drawing.Text = FillTemplate(text, fields);
        return drawing;
    }
    ImageResult image = RenderBuiltInLabel(fields);
    if (!image.Ok) {
        drawing.Reason = image.Reason;
        return drawing;
    }
    drawing.Ok = true;
    drawing.Width = image.Image.Width;
    drawing.Height = image.Image.Height;
    drawing.Rects = DarkRects(image.Image);
    return drawing;
}

}  // namespace Label
