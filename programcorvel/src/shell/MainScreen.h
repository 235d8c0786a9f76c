#pragma once
#include "shared/DisplayScale.h"

// The two sizes both splitter bars work on; only the bars touch them.
struct SplitterSizesRecord {
    float First = 2.0f;
    float Second = 2.0f;
};
extern SplitterSizesRecord SplitterSizes;


// The Refresh button: closes any link, empties the message log, the list and the entered values,
// and lets discovery cycle again.
void Refresh();

// Draws everything inside the full-window "Content" window, once per frame.
void DrawMainScreen();

// A splitter bar with an explicit id; takes no room in the layout.
bool Splitter(const char* id, bool splitVertically, float thickness, float* size1, float* size2, float minSize1,
              float minSize2, float longAxisSize);

// A button of the main menu bar, sized from the label and the font in use so it fits the bar.
bool MenuBarButton(const char* label);

// Opens help.htm beside the executable; a failure goes to the message log and the log file.
void RunHelpAction();
