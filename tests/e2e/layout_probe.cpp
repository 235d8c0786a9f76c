// Where the end-to-end script must click: runs the application's own BuildFrame headlessly,
// with the font and client size of the window under test and the loudspeakers in the
// order the tool recorded them, takes the technician's steps up to the open "Confirm"
// dialog and prints the centre of each widget (client coordinates, one "name x y" a line).
// It never connects: the link is marked open by hand, so nothing leaves the process.
// Without --model the combo is left alone (a scanner only fills the serial number); with
// --duplicate the record names another loudspeaker for the serial, so the dialog carries the
// duplicate warning and is laid out as the tool lays it out then; with --register unreachable
// the line's register is on but can't be reached (a data source whose driver is missing), so
// the dialog carries that warning too. With --labels on, labels are set up (the dialog shows
// the label); with --scan-back, after the dialog the pane is probed as it waits for a label's
// scan, and the override's dialog opened from it. With --rack open it opens the Rack view
// instead and prints the Rack button's and the view's controls; nothing else is needed then.
#include "GuiHarness.h"

#include "devicelink/DeviceLink.h"
#include "devicelink/NewValues.h"
#include "discovery/DeviceTable.h"
#include "label/LabelInUse.h"
#include "label/ScanBack.h"
#include "messagelog/DiagnosticLog.h"
#include "messagelog/LogWindow.h"
#include "rack/RackView.h"
#include "record/ProductionRecord.h"
#include "register/Register.h"
#include "shell/App.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <random>
#include <utility>
#include <vector>

namespace {

void Usage() {
    std::fprintf(stderr,
                 "usage: e2e_layout_probe --font application|default --size WxH [--scale S] --tick NAME [--model M]\n"
                 "                        --serial S [--duplicate GUID=NAME] [--register unreachable]\n"
                 "                        [--labels on] [--scan-back on]\n"
                 "                        --speaker GUID=NAME... (in the order the tool\n"
                 "                        recorded them)\n"
                 "       e2e_layout_probe --font application|default --size WxH [--scale S] --rack open\n");
    std::exit(2);
}

void Print(const char* name, ImVec2 point) {
    std::printf("%s %d %d\n", name, static_cast<int>(std::lround(point.x)), static_cast<int>(std::lround(point.y)));
}

void PrintRect(const std::string& name, const ImRect& rect) {
    Print((name + "_min").c_str(), rect.Min);
    Print((name + "_max").c_str(), rect.Max);
}

RecordedItem Need(const GuiHarness& gui, const std::string& label, const std::string& window) {
    auto item = gui.Find(label, window);
    if (!item) throw std::runtime_error("no item \"" + label + "\" in a window named like \"" + window + "\"");
    return *item;
}

}  // namespace

int main(int argc, char** argv) {
    std::string font, tick, model, serial;
    float width = 0, height = 0, scale = 1.0f;
    std::vector<std::pair<std::string, std::string>> speakers;
    std::string duplicate, registerState, labels, scanBack, rack;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i], value = argv[i + 1];
        if (option == "--font") font = value;
        else if (option == "--size") {
            if (std::sscanf(value.c_str(), "%fx%f", &width, &height) != 2) Usage();
        } else if (option == "--scale") {
            if (std::sscanf(value.c_str(), "%f", &scale) != 1 || scale <= 0) Usage();
        } else if (option == "--tick") tick = value;
        else if (option == "--model") model = value;
        else if (option == "--serial") serial = value;
        else if (option == "--duplicate") duplicate = value;
        else if (option == "--register") registerState = value;
        else if (option == "--labels") labels = value;
        else if (option == "--scan-back") scanBack = value;
        else if (option == "--rack") rack = value;
        else if (option == "--speaker") {
            auto equals = value.find('=');
            if (equals == std::string::npos) Usage();
            speakers.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else Usage();
    }
    const bool rackOnly = rack == "open";
    if (argc % 2 == 0 || (font != "application" && font != "default") || width <= 0 || height <= 0 ||
        (!rack.empty() && !rackOnly) ||
        (!rackOnly && (tick.empty() || serial.empty() || speakers.empty())) ||
        (!duplicate.empty() && duplicate.find('=') == std::string::npos) ||
        (!registerState.empty() && registerState != "unreachable") || (!labels.empty() && labels != "on") ||
        (!scanBack.empty() && scanBack != "on"))
        Usage();
    // Checkboxes are found by label, so two loudspeakers of one name would be ambiguous.
    std::set<std::string> names;
    for (const auto& speaker : speakers)
        if (!names.insert(speaker.second).second) {
            std::fprintf(stderr, "e2e_layout_probe: two loudspeakers named \"%s\"\n", speaker.second.c_str());
            return 2;
        }

    try {
        GuiHarness gui([] { BuildFrame(ImGui::GetIO()); }, ImVec2(width, height));
        // The harness starts with the built-in font; the tool may use another, and the
        // display's scale, which move everything.
        ImFontAtlas* atlas = ImGui::GetIO().Fonts;
        if (font == "application") LoadApplicationFont(*atlas, scale);
        else {
            atlas->Clear();
            ImFontConfig config;
            config.SizePixels = 13.0f * scale;
            atlas->AddFontDefault(&config);
            atlas->Build();
        }
        ApplyDisplayScale(scale);
        unsigned char* pixels = nullptr;
        int atlasWidth = 0, atlasHeight = 0;
        atlas->GetTexDataAsRGBA32(&pixels, &atlasWidth, &atlasHeight);
        CreateMessageLog();
        if (rackOnly) {
            gui.Frames(3);
            Print("rack", Need(gui, "Rack", "##MainMenuBar").Rect.GetCenter());
            gui.Click("Rack", "##MainMenuBar");
            gui.Frames(3);
            Print("rack_list", Need(gui, "Serial list file", "Rack").Rect.GetCenter());
            Print("rack_find", Need(gui, "Find fresh units", "Rack").Rect.GetCenter());
            Print("rack_start", Need(gui, "Start", "Rack").Rect.GetCenter());
            Print("rack_stop", Need(gui, "Stop", "Rack").Rect.GetCenter());
            Print("rack_auto", Need(gui, "Auto", "Rack").Rect.GetCenter());
            EndRackView();
            return 0;
        }
        if (labels == "on") {
            Label::LabelSettings settings;
            settings.Destination = Label::Output::Command;
            settings.Command = {"true"};
            Label::SetLabelSettingsInUse(settings);
        } else {
            Label::SetLabelSettingsInUse(Label::LabelSettings{});
        }
        if (scanBack == "on") CloseDiagnosticLog();  // its lines would mix with the positions printed
        std::filesystem::path registerFolder;
        if (!registerState.empty()) {
            CloseDiagnosticLog();  // the register's lines would mix with the positions printed
            registerFolder = std::filesystem::temp_directory_path() /
                             ("e2e-layout-probe-" + std::to_string(std::random_device()()));
            std::filesystem::create_directories(registerFolder);
            SerialRegister.JournalFolder = registerFolder.string();
            RegisterSettings settings;
            settings.On = true;
            settings.Path = (registerFolder / "KMZ700PRG.ini").string();
            settings.ConnectionString = "Driver={e2e layout probe: no such driver};";
            settings.Bench = "bench";
            if (!StartSerialRegister(settings)) throw std::runtime_error("the register's settings were not taken");
        }

        std::string tickGuid;
        for (const auto& [guid, name] : speakers) {
            RecordDevice(guid, name, "0.0.0.0");
            if (name == tick) tickGuid = guid;
        }
        if (tickGuid.empty()) throw std::runtime_error("--tick names no --speaker");
        gui.Frames(3);
        Print("help", Need(gui, "Help", "##MainMenuBar").Rect.GetCenter());
        // The rectangles of widgets whose text must fit them, to compare with a screenshot.
        PrintRect("help", Need(gui, "Help", "##MainMenuBar").Rect);
        PrintRect("record", Need(gui, "Record", "##MainMenuBar").Rect);
        PrintRect("filter", Need(gui, "##Filter", "##discoDevPane").Rect);
        Print("checkbox", Need(gui, tick, "##discoDevPane").Rect.GetCenter());
        // Its row from the box on: where the name is drawn.
        PrintRect("checkbox", Need(gui, tick, "##discoDevPane").Rect);

        // As after a tick that connected to a fresh loudspeaker.
        FindDevice(tickGuid)->selected = true;
        DeviceLink.HasSelection = true;
        DeviceLink.SelectedGuid = tickGuid;
        DeviceLink.IsOpen = true;
        DeviceIdentity.Model = "None";
        DeviceIdentity.Serial.clear();
        gui.Frames(3);

        if (!model.empty()) {
            RecordedItem combo = Need(gui, "Select Model", "##connectDevPane");
            Print("model_combo", combo.Rect.GetCenter());
            gui.Click("Select Model", "##connectDevPane");
            gui.Frames(2);
            Print("model_item", Need(gui, model, "##Combo").Rect.GetCenter());
            gui.Click(model, "##Combo");
            gui.Frames(2);
            if (NewValues.Model != model)
                throw std::runtime_error("choosing the model in the combo list did not take");
        }
        if (!duplicate.empty()) {
            auto equals = duplicate.find('=');
            RememberUnit(ProductionRecord.Serials, serial, duplicate.substr(0, equals), duplicate.substr(equals + 1),
                         "2026-01-01T00:00:00+00:00", true);
        }

        Print("serial", Need(gui, "Serial Number", "##connectDevPane").Rect.GetCenter());
        gui.Click("Serial Number", "##connectDevPane");
        gui.Type(serial);
        gui.Frames(2);
        if (NewValues.Serial != serial) throw std::runtime_error("typing the serial number did not take");

        Print("program", Need(gui, "Program", "##connectDevPane").Rect.GetCenter());
        gui.Click("Program", "##connectDevPane");
        gui.Frames(3);
        RecordedItem yes = Need(gui, "Yes", "Confirm");
        Print("yes", yes.Rect.GetCenter());
        Print("no", Need(gui, "No", "Confirm").Rect.GetCenter());
        PrintRect("yes", yes.Rect);
        PrintRect("no", Need(gui, "No", "Confirm").Rect);
        ImGuiWindow* dialog = gui.Window("Confirm");
        if (!dialog || !dialog->Active) throw std::runtime_error("the Confirm dialog did not open");
        Print("dialog_min", dialog->Rect().Min);
        Print("dialog_max", dialog->Rect().Max);

        // A point on each identity field's frame, left of its text, to read its colour.
        for (const char* field : {"Model number##Model number", "Serial number##Serial number"}) {
            RecordedItem item = Need(gui, field, "##connectDevPane");
            ImVec2 point(item.Rect.Min.x + 2.0f, item.Rect.GetCenter().y);
            Print(std::strncmp(field, "Model", 5) == 0 ? "model_field" : "serial_field", point);
        }
        if (scanBack == "on") {
            gui.Click("No", "Confirm");
            Label::AwaitLabelScan(Label::WindowScanBack, serial, tickGuid);
            gui.Frames(3);
            Print("label_scan", Need(gui, "Label Scan", "##connectDevPane").Rect.GetCenter());
            Print("override", Need(gui, "Override", "##connectDevPane").Rect.GetCenter());
            gui.Click("Override", "##connectDevPane");
            gui.Frames(3);
            Print("override_reason", Need(gui, "Reason", "Override Label Check").Rect.GetCenter());
            Print("override_ok", Need(gui, "OK", "Override Label Check").Rect.GetCenter());
        }
        // Never let a stray frame act on the pretended link.
        DeviceLink.IsOpen = false;
        if (!registerFolder.empty()) {
            StopSerialRegister();
            std::filesystem::remove_all(registerFolder);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "e2e_layout_probe: %s\n", error.what());
        return 1;
    }
    return 0;
}
