// Linux entry: GLFW window with an OpenGL 3 context. The only file that knows GLFW or OpenGL.
#include "devicelink/WaitHook.h"
#include "shell/App.h"
#include "shell/InputLatch.h"
#include "shell/SingleInstance.h"

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdio>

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

// Installed before the Dear ImGui back-end, which chains to them. The back-end writes key
// state straight into ImGuiIO, so keys and buttons also go through the latch.
void WatchInput(GLFWwindow* window) {
    glfwSetCursorPosCallback(window, [](GLFWwindow*, double, double) { NoteInput(); });
    glfwSetMouseButtonCallback(window, [](GLFWwindow*, int button, int action, int) {
        NoteInput();
        LatchMouseButton(button, action == GLFW_PRESS);
    });
    glfwSetScrollCallback(window, [](GLFWwindow*, double, double) { NoteInput(); });
    glfwSetKeyCallback(window, [](GLFWwindow*, int key, int, int action, int) {
        NoteInput();
        if (action != GLFW_REPEAT) LatchKey(key, action == GLFW_PRESS);
    });
    glfwSetCharCallback(window, [](GLFWwindow*, unsigned int) { NoteInput(); });
    glfwSetWindowFocusCallback(window, [](GLFWwindow*, int focused) {
        NoteInput();
        if (!focused) LatchFocusLost();
    });
    glfwSetCursorEnterCallback(window, [](GLFWwindow*, int) { NoteInput(); });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow*, int, int) { NoteInput(); });
}

// During the blocking waits of a connection or a programming run: GLFW answers the window
// manager's ping inside glfwPollEvents; the input it brings waits for the next frame, and a
// close request ends the loop once the run is over.
void LookAtEventsWhileBlocked() {
    HoldInputArrivingDuring(ImGui::GetIO(), glfwPollEvents);
}

void RenderFrame(ImGuiIO& io, GLFWwindow* window) {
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

int main() {
    if (ClaimTheWindow().Outcome == Platform::InstanceGuardOutcome::HeldElsewhere) return AlreadyRunningExitCode;
    glfwSetErrorCallback([](int, const char*) {});
    if (!glfwInit()) {
        std::fprintf(stderr, "KMZ700PRG: no display available, the window cannot be opened\n");
        return 1;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(1440, 800, ApplicationTitle().c_str(), nullptr, nullptr);
    if (!window) {
        std::fprintf(stderr, "KMZ700PRG: no OpenGL 3 window could be created\n");
        glfwTerminate();
        return 1;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    {
        ImFontAtlas fontAtlas;
        LoadApplicationFont(fontAtlas);
        ImGui::CreateContext(&fontAtlas);
        ImGuiIO& io = ImGui::GetIO();
        ConfigureGui();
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
            auto due = lastFrame + (now - LastInput > IdleAfter ? IdleFrameTime : MinimumFrameTime);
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
