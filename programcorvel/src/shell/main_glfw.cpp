// Linux entry: GLFW window with an OpenGL 3 context. The only file that knows GLFW or OpenGL.
#include "platform/SlicedWait.h"
#include "shell/App.h"
#include "shell/InputLatch.h"
#include "shell/SingleInstance.h"
#include "shell/WindowHelp.h"

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <GLFW/glfw3.h>

#include <cfloat>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

// Where presentation is not paced by a vertical blank (Xvfb, some remote displays) the
// loop paces itself, so an idle tool doesn't burn a core.
constexpr auto MinimumFrameTime = std::chrono::microseconds(1000000 / 60);

// Without input for a while the loop draws ten frames a second: an idle window costs little
// even where drawing is done in software, and a new loudspeaker still shows within 100 ms.
// Only input counts: other events (a ping, an expose) neither wake the loop early nor keep it busy.
constexpr auto IdleAfter = std::chrono::seconds(1);
constexpr auto IdleFrameTime = std::chrono::milliseconds(100);
std::chrono::steady_clock::time_point LastInput;

void NoteInput() { LastInput = std::chrono::steady_clock::now(); }

// Ctrl, Shift, Alt and Super as their keys have been latched: the back-end writes them live.
void LatchModifiers() {
    auto either = [](int left, int right) { return LatchedKeyDown(left) || LatchedKeyDown(right); };
    LatchModifier(Modifier::Ctrl, either(GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL));
    LatchModifier(Modifier::Shift, either(GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT));
    LatchModifier(Modifier::Alt, either(GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT));
    LatchModifier(Modifier::Super, either(GLFW_KEY_LEFT_SUPER, GLFW_KEY_RIGHT_SUPER));
}

// A key event's mods as the latch's modifier bits.
unsigned ModifiersOf(int mods) {
    return ((mods & GLFW_MOD_CONTROL) ? ModifierBit(Modifier::Ctrl) : 0u) |
           ((mods & GLFW_MOD_SHIFT) ? ModifierBit(Modifier::Shift) : 0u) |
           ((mods & GLFW_MOD_ALT) ? ModifierBit(Modifier::Alt) : 0u) |
           ((mods & GLFW_MOD_SUPER) ? ModifierBit(Modifier::Super) : 0u);
}

// The monitor's content scale, noted when it changes and applied between frames.
struct DisplayChangeRecord {
    float Scale = 1.0f;
    bool Pending = false;
};
DisplayChangeRecord DisplayChange;

// Installed before the Dear ImGui back-end, which chains to them. The back-end writes input
// straight into ImGuiIO; the frames see it through the latch, in the order it came.
void WatchInput(GLFWwindow* window) {
    glfwSetCursorPosCallback(window, [](GLFWwindow*, double x, double y) {
        NoteInput();
        LatchPointer(static_cast<float>(x), static_cast<float>(y));
    });
    glfwSetMouseButtonCallback(window, [](GLFWwindow*, int button, int action, int) {
        NoteInput();
        LatchMouseButton(button, action == GLFW_PRESS);
    });
    glfwSetScrollCallback(window, [](GLFWwindow*, double x, double y) {
        NoteInput();
        LatchWheel(static_cast<float>(x), static_cast<float>(y));
    });
    // X delivers a macro's Ctrl+A as Ctrl down, A down, Ctrl up, A up, often between two
    // frames; the latch keeps the mods that came with A's press for the frame that presses it.
    glfwSetKeyCallback(window, [](GLFWwindow*, int key, int, int action, int mods) {
        NoteInput();
        if (action == GLFW_REPEAT) return;
        LatchKey(key, action == GLFW_PRESS, ModifiersOf(mods));
        LatchModifiers();
    });
    glfwSetCharCallback(window, [](GLFWwindow*, unsigned int character) {
        NoteInput();
        LatchCharacter(character);
    });
    glfwSetWindowFocusCallback(window, [](GLFWwindow*, int focused) {
        NoteInput();
        if (!focused) LatchFocusLost();
    });
    glfwSetCursorEnterCallback(window, [](GLFWwindow*, int entered) {
        NoteInput();
        if (!entered) LatchPointer(-FLT_MAX, -FLT_MAX);
    });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow*, int, int) { NoteInput(); });
    glfwSetWindowContentScaleCallback(window, [](GLFWwindow*, float scale, float) {
        NoteInput();
        DisplayChange.Scale = scale;
        DisplayChange.Pending = true;
    });
}

// During the blocking waits of a connection or a programming run: GLFW answers the window
// manager's ping inside glfwPollEvents; the clicks and keys it brings were aimed at the screen
// before the wait and are dropped, and a close request ends the loop once the run is over.
void LookAtEventsWhileBlocked() { DropInputArrivingDuring(glfwPollEvents); }

// Font and sizes for a new content scale, or the font with characters that came since the
// last frame, between frames: the font texture is made anew.
void ApplyDisplayChange() {
    if (DisplayChange.Pending) {
        DisplayChange.Pending = false;
        LoadApplicationFont(*ImGui::GetIO().Fonts, DisplayChange.Scale);
        ApplyDisplayScale(DisplayChange.Scale);
    } else if (!RefreshApplicationFont(*ImGui::GetIO().Fonts)) {
        return;
    }
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
}

void RenderFrame(ImGuiIO& io, GLFWwindow* window) {
    ApplyDisplayChange();
    ImGui_ImplGlfw_NewFrame();
    ApplyLatchedInput(io);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    BuildFrame(io);
    ImGui::Render();
    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(ClearColor.x, ClearColor.y, ClearColor.z, ClearColor.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
}

}  // namespace

int main(int argc, char** argv) {
    if (AsksForHelp({argv + 1, argv + argc})) {
        std::string text = WindowHelpText();
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    if (ClaimTheWindow().Outcome == Platform::InstanceGuardOutcome::HeldElsewhere) return AlreadyRunningExitCode;
    if (ClaimTheRecordForTheWindow().Outcome == Platform::InstanceGuardOutcome::HeldElsewhere)
        return AlreadyRunningExitCode;
    glfwSetErrorCallback([](int, const char*) {});
    if (!glfwInit()) {
        std::fprintf(stderr, "KMZ700PRG: no display available, the window cannot be opened\n");
        return 1;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    // 1440 x 800 at a content scale of 1, larger as the monitor's scale asks.
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    GLFWwindow* window = glfwCreateWindow(1440, 800, ApplicationTitle().c_str(), nullptr, nullptr);
    if (!window) {
        std::fprintf(stderr, "KMZ700PRG: no OpenGL 3 window could be created\n");
        glfwTerminate();
        return 1;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    {
        float scale = 1.0f;
        glfwGetWindowContentScale(window, &scale, nullptr);
        ImFontAtlas fontAtlas;
        LoadApplicationFont(fontAtlas, scale);
        ImGui::CreateContext(&fontAtlas);
        ImGuiIO& io = ImGui::GetIO();
        ConfigureGui();
        ApplyDisplayScale(scale);
        WatchInput(window);
        ImGui_ImplGlfw_InitForOpenGL(window, true);
        ImGui_ImplOpenGL3_Init("#version 130");

        StartUp();
        RenderFrame(io, window);
        glfwShowWindow(window);

        WaitHook.LookAtEvents = LookAtEventsWhileBlocked;
        NoteInput();
        auto lastFrame = std::chrono::steady_clock::now();
        while (!glfwWindowShouldClose(window)) {
            auto now = std::chrono::steady_clock::now();
            // Input still queued reaches the frames a step at a time: those follow without pause.
            auto due = InputLatch.Pending.empty()
                           ? lastFrame + (now - LastInput > IdleAfter ? IdleFrameTime : MinimumFrameTime)
                           : now;
            if (now < due) {
                glfwWaitEventsTimeout(std::chrono::duration<double>(due - now).count());
                continue;
            }
            glfwPollEvents();
            if (glfwGetWindowAttrib(window, GLFW_ICONIFIED)) {
                glfwWaitEventsTimeout(0.1);
                continue;
            }
            lastFrame = std::chrono::steady_clock::now();
            RenderFrame(io, window);
        }
        ResetWaitHook();

        ShutdownNetwork();
        MoveWaitingRowsAtExit();
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
    }
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
