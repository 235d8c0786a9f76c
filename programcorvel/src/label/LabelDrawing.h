#pragma once
// The label as the window shows it before it is printed: the built-in layout as zint draws it,
// reduced to rectangles of dark pixels any renderer can fill; with a template file, the
// template filled in and escaped, the text as it will be sent.
#include <string>
#include <vector>

#include "label/LabelImage.h"
#include "settings/LabelSection.h"
#include "label/LabelTemplate.h"

namespace Label {

// Pixels [X0, X1) x [Y0, Y1) of the image, all dark.
struct DarkRect {
    int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
    bool operator==(const DarkRect& other) const {
        return X0 == other.X0 && Y0 == other.Y0 && X1 == other.X1 && Y1 == other.Y1;
    }
};

// The image's dark pixels (red below half) as runs along each row, a run that continues the
// same run of the row above joining its rectangle: a bar is one rectangle however tall.
std::vector<DarkRect> DarkRects(const LabelImage& image);

struct LabelDrawing {
    bool Ok = false;
    std::string Reason;  // why there is nothing to show, when not Ok
    bool IsText = false;  // a template's text, not the built-in layout
    std::string Text;
    int Width = 0, Height = 0;  // the built-in layout's size in pixels
    std::vector<DarkRect> Rects;
};

// What the label for these fields will be under these settings: the template file read and
// filled in, or the built-in layout drawn.
LabelDrawing DrawLabel(const LabelSettings& settings, const LabelFields& fields);

}  // namespace Label
