#include "label/LabelOutput.h"

#include "platform/Spooler.h"

namespace Label {

// The spooler returns once the page is queued: no program to wait for.
OutputResult PrintLabelImage(const std::string& printer, const LabelImage& image, const std::string& serial,
                             const Limits&) {
    OutputResult result;
    result.Ok = Platform::PrintBitmap(printer, image.Width, image.Height, image.Rgba, "Label " + serial, result.Reason);
    return result;
}

}  // namespace Label
