/*
 * Shows a label from a cache of finished drawings, so only the first request for a set of fields
 * makes one. DrawLabelPreview then picks one of three forms: a warning with the reason, a
 * scrolling text box, or the rectangles scaled to the height asked for. Failed drawings are kept
 * like the others.
 */
#include "label/LabelPreview.h"

#include "label/LabelInUse.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace Label {
namespace {

// Enough for a rack's rows; emptied when full rather than aged.
constexpr std::size_t CacheLimit = 64;
std::map<std::string, LabelDrawing> Cache;

std::string KeyOf(const LabelSettings& settings, const LabelFields& fields) {
    std::string key;
    for (const std::string* part : {&settings.TemplatePath, &fields.Serial, &fields.Model, &fields.Guid, &fields.Name,
                                    &fields.Time, &fields.Bench, &fields.Slot}) {
        // Each length goes before its text so that neighbouring fields can't run together: "ab",
        // "c" gives "2:ab1:c", while "a", "bc" gives "1:a2:bc".
        key += std::to_string(part->size());
        key += ':';
        key += *part;
    }
    return key;
}

const ImVec4 WarningColour(1.0f, 1.0f, 0.4f, 1.0f);

}  // namespace

const LabelDrawing& LabelPreviewOf(const LabelFields& fields) {
    const LabelSettings& settings = LabelSettingsInUse();
    const std::string key = KeyOf(settings, fields);
    auto found = Cache.find(key);
    if (found != Cache.end()) return found->second;
    // This ends every reference handed out before, so callers must not keep one past the next
    // call.
    if (Cache.size() >= CacheLimit) Cache.clear();
    return Cache.emplace(key, DrawLabel(settings, fields)).first->second;
}

void DrawLabelPreview(const LabelFields& fields, float height) {
    const LabelDrawing& drawing = LabelPreviewOf(fields);
    if (!drawing.Ok) {
        ImGui::TextColored(WarningColour, "NO LABEL: %s", drawing.Reason.c_str());
        return;
    }
    if (drawing.IsText) {
        const ImVec2 textSize = ImGui::CalcTextSize(drawing.Text.c_str(), drawing.Text.c_str() + drawing.Text.size());
        const ImGuiStyle& style = ImGui::GetStyle();
        // As wide as the text needs, up to 40 font sizes; longer lines scroll.
        const float width = std::min(textSize.x + 2 * style.WindowPadding.x + style.ScrollbarSize,
                                     ImGui::GetFontSize() * 40);
        ImGui::BeginChild("##labeltext", ImVec2(width, height), true, ImGuiWindowFlags_HorizontalScrollbar);
        ImGui::TextUnformatted(drawing.Text.c_str(), drawing.Text.c_str() + drawing.Text.size());
        ImGui::EndChild();
        return;
    }
    float scale = height / static_cast<float>(drawing.Height);
    // With an image 162 high, a height of 400 gives 2.47 and so 2. A height of 100 gives 0.62,
    // which stays, since rounding down would make it 0.
    if (scale >= 1.0f) scale = std::floor(scale);  // whole pixels: every module as wide as its neighbours
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // A fractional cursor position would blur the edges that the whole scale keeps sharp.
    const ImVec2 origin(std::floor(at.x), std::floor(at.y));
    const ImVec2 size(drawing.Width * scale, drawing.Height * scale);
    ImDrawList* list = ImGui::GetWindowDrawList();
    // Drawn first, so that the dark rectangles lie on top of it.
    list->AddRectFilled(origin, ImVec2(origin.x + size.x, origin.y + size.y), PreviewPaperColour);
    for (const DarkRect& rect : drawing.Rects)
        list->AddRectFilled(ImVec2(origin.x + rect.X0 * scale, origin.y + rect.Y0 * scale),
                            ImVec2(origin.x + rect.X1 * scale, origin.y + rect.Y1 * scale), PreviewDarkColour);
    // Draw list calls don't move the cursor; this reserves the space so that the next item goes
    // below the label.
    ImGui::Dummy(size);
}

void ResetLabelPreviews() { Cache.clear(); }

}  // namespace Label
