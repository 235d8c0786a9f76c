#pragma once
// The label drawn in the window before it is printed (the Confirm dialog, the Rack view's
// rows): the built-in layout as filled rectangles of the window's draw list, so it needs no
// texture and looks the same under every renderer; a template's filled text as it will be
// sent. Labels as set up at start (LabelSettingsInUse).
#include "label/LabelDrawing.h"
#include "label/LabelTemplate.h"

namespace Label {

// The built-in layout's colours, for tests reading the draw list.
constexpr unsigned PreviewDarkColour = 0xFF000000;   // IM_COL32(0, 0, 0, 255)
constexpr unsigned PreviewPaperColour = 0xFFFFFFFF;  // IM_COL32(255, 255, 255, 255)

// Draws the label at the cursor, at most `height` pixels high (the built-in layout at a whole
// number of screen pixels per image pixel where it fits one at least). The label is made once
// per set of fields and kept: a frame does not run zint again.
void DrawLabelPreview(const LabelFields& fields, float height);

// What DrawLabelPreview shows for these fields, from the same cache.
const LabelDrawing& LabelPreviewOf(const LabelFields& fields);

// Test support: the cache emptied.
void ResetLabelPreviews();

}  // namespace Label
