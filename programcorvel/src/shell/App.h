#pragma once
// What the platform entry points (one per back-end pair) call; they know nothing else
// of the application.
#include "settings/Settings.h"

#include <imgui.h>

#include <string>

const std::string& ApplicationTitle();

// Colour the back buffer is cleared to before the GUI is drawn.
extern const ImVec4 ClearColor;

// Empties the atlas, adds the application font (or the built-in one when it can't be had)
// at the display's scale (1 at 96 DPI) and builds it. Between frames it may run again; the
// renderer's font texture must then be made anew.
// Texts' characters beyond ASCII (noted as they come, see Glyphs.h) are added, from fonts of
// the system where the application font lacks them.
void LoadApplicationFont(ImFontAtlas& atlas, float scale = 1.0f);

// Between frames: loads the font again at the current display scale when characters not in
// the atlas have come. True when it did; the renderer's font texture must then be made anew.
bool RefreshApplicationFont(ImFontAtlas& atlas);

// Settings made once the context exists: no settings or log file, dark style.
void ConfigureGui();

// The dark style with every size multiplied by scale, and the screen's own fixed sizes.
void ApplyDisplayScale(float scale);

// Diagnostic log file, message log, the production record, the settings file read once
// (StartWithSettings), then discovery.
void StartUp();
// The window's parts started on the settings read once at start, each with its own section:
// the register, the labels and the Rack view's pools and slots.
void StartWithSettings(const StationSettings& settings);

// Everything between the back-ends' new-frame calls and rendering: the full-window
// "Content" window with the main screen in it.
void BuildFrame(ImGuiIO& io);

// Waits for the last run's row to reach the disk, then a last try to move rows that wait into
// the production record and the serial register; what still can't go in stays in the
// journals for the next start.
void MoveWaitingRowsAtExit();

// Stops a rack of the Rack view (its runs under way end first), closes the device link, stops
// the discovery thread and closes the discovery sockets.
void ShutdownNetwork();
