#pragma once
// The display's scale (1 at 96 DPI, 1.5 at 144 DPI), which every pane's fixed sizes follow;
// the shell sets it from the platform's DPI.
struct DisplayScaleRecord {
    float Scale = 1.0f;
};
extern DisplayScaleRecord DisplayScale;
