// Windows entry: Win32 window and message loop, Direct3D 11 device and swap chain. The only
// file that knows Win32 windowing or Direct3D.
#include "platform/SlicedWait.h"
#include "shell/App.h"
#include "shell/InputLatch.h"
#include "shell/SingleInstance.h"
#include "shell/WindowHelp.h"

#include <backends/imgui_impl_dx11.h>
#include <backends/imgui_impl_win32.h>
#include <imgui.h>

#include <d3d11.h>
#include <windows.h>
#include <windowsx.h>

#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <string>

extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

namespace {

// Where presentation is not paced by a vertical blank (remote sessions, Wine on a virtual
// display) the loop paces itself, so an idle tool doesn't burn a core.
constexpr auto MinimumFrameTime = std::chrono::microseconds(1000000 / 60);

// Without input for a while the loop draws ten frames a second: an idle window costs little
// even where drawing is done in software, and a new loudspeaker still shows within 100 ms.
// Only input counts: timer, hit-test and paint messages come several times a second on their own.
constexpr auto IdleAfter = std::chrono::seconds(1);
constexpr auto IdleFrameTime = std::chrono::milliseconds(100);
std::chrono::steady_clock::time_point LastInput;

// True while the GUI thread looks at its queue from inside a blocking wait.
bool LookingWhileBlocked = false;
// True from a frame's start to its presentation: its draw commands name the device objects.
bool InsideFrame = false;

bool IsInput(UINT message) {
    if ((message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) || (message >= WM_KEYFIRST && message <= WM_KEYLAST))
        return true;
    switch (message) {
        case WM_MOUSELEAVE:
        case WM_SETFOCUS:
        case WM_KILLFOCUS:
        case WM_ACTIVATE:
        case WM_SIZE:
            return true;
    }
    return false;
}

// Left and right Ctrl, Shift and Alt: the messages name only the generic key.
int SidedKey(WPARAM key, LPARAM lParam) {
    const bool extended = (HIWORD(lParam) & KF_EXTENDED) != 0;
    switch (key) {
        case VK_CONTROL: return extended ? VK_RCONTROL : VK_LCONTROL;
        case VK_MENU: return extended ? VK_RMENU : VK_LMENU;
        case VK_SHIFT: {
            UINT sided = MapVirtualKeyA((lParam >> 16) & 0xff, MAPVK_VSC_TO_VK_EX);
            return sided == VK_RSHIFT ? VK_RSHIFT : VK_LSHIFT;
        }
    }
    return static_cast<int>(key);
}

// Ctrl, Shift and Alt as the thread's key state has them for the message being handled.
unsigned ModifiersNow() {
    auto held = [](int key) { return (GetKeyState(key) & 0x8000) != 0; };
    return (held(VK_CONTROL) ? ModifierBit(Modifier::Ctrl) : 0u) |
           (held(VK_SHIFT) ? ModifierBit(Modifier::Shift) : 0u) | (held(VK_MENU) ? ModifierBit(Modifier::Alt) : 0u);
}

void LatchKeyMessage(WPARAM key, LPARAM lParam, bool down) {
    LatchKey(SidedKey(key, lParam), down, ModifiersNow());
    auto either = [](int left, int right) { return LatchedKeyDown(left) || LatchedKeyDown(right); };
    LatchModifier(Modifier::Ctrl, either(VK_LCONTROL, VK_RCONTROL));
    LatchModifier(Modifier::Shift, either(VK_LSHIFT, VK_RSHIFT));
    LatchModifier(Modifier::Alt, either(VK_LMENU, VK_RMENU));
}

// WM_CHAR brings UTF-16 units: a pair makes one character.
void LatchCharacterUnit(WPARAM unit) {
    static unsigned int highSurrogate = 0;
    if (unit >= 0xD800 && unit < 0xDC00) {
        highSurrogate = static_cast<unsigned int>(unit);
        return;
    }
    unsigned int character = static_cast<unsigned int>(unit);
    if (unit >= 0xDC00 && unit < 0xE000)
        character = highSurrogate ? 0x10000 + ((highSurrogate - 0xD800) << 10) + (character - 0xDC00) : 0;
    highSurrogate = 0;
    LatchCharacter(character);
}

int XButton(WPARAM wParam) { return GET_XBUTTON_WPARAM(wParam) == XBUTTON1 ? 3 : 4; }

// The back-end writes input straight into ImGuiIO; the frames see it through the latch, in
// the order it came, each click where the pointer was.
void Latch(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST && message != WM_MOUSEWHEEL &&
        message != WM_MOUSEHWHEEL)
        LatchPointer(static_cast<float>(GET_X_LPARAM(lParam)), static_cast<float>(GET_Y_LPARAM(lParam)));
    switch (message) {
        case WM_LBUTTONDOWN: case WM_LBUTTONDBLCLK: LatchMouseButton(0, true); break;
        case WM_RBUTTONDOWN: case WM_RBUTTONDBLCLK: LatchMouseButton(1, true); break;
        case WM_MBUTTONDOWN: case WM_MBUTTONDBLCLK: LatchMouseButton(2, true); break;
        case WM_XBUTTONDOWN: case WM_XBUTTONDBLCLK: LatchMouseButton(XButton(wParam), true); break;
        case WM_LBUTTONUP: LatchMouseButton(0, false); break;
        case WM_RBUTTONUP: LatchMouseButton(1, false); break;
        case WM_MBUTTONUP: LatchMouseButton(2, false); break;
        case WM_XBUTTONUP: LatchMouseButton(XButton(wParam), false); break;
        case WM_MOUSEWHEEL: LatchWheel(0.0f, static_cast<float>(GET_WHEEL_DELTA_WPARAM(wParam)) / WHEEL_DELTA); break;
        case WM_MOUSEHWHEEL: LatchWheel(static_cast<float>(GET_WHEEL_DELTA_WPARAM(wParam)) / WHEEL_DELTA, 0.0f); break;
        case WM_MOUSELEAVE: LatchPointer(-FLT_MAX, -FLT_MAX); break;
        case WM_KEYDOWN: case WM_SYSKEYDOWN: LatchKeyMessage(wParam, lParam, true); break;
        case WM_KEYUP: case WM_SYSKEYUP: LatchKeyMessage(wParam, lParam, false); break;
        case WM_CHAR: LatchCharacterUnit(wParam); break;
        case WM_KILLFOCUS: LatchFocusLost(); break;
    }
}

void LookAtMessages() {
    MSG message;
    // Messages sent by other threads and processes (a ping, a move) are handled inside the peek.
    PeekMessageA(&message, nullptr, 0U, 0U, PM_NOREMOVE);
    // Input queued meanwhile goes through the window procedure now, where the latch drops it,
    // rather than acting after the wait on a screen it was not aimed at.
    while (PeekMessageA(&message, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE) ||
           PeekMessageA(&message, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

// During the blocking waits of a connection or a programming run: a look at the queue tells
// Windows the window is alive. Clicks and keys are dropped; work on the swap chain and the
// device objects waits for the next frame, since this frame's draw commands name them.
void LookAtMessagesWhileBlocked() {
    LookingWhileBlocked = true;
    DropInputArrivingDuring(LookAtMessages);
    LookingWhileBlocked = false;
}

const char* const WindowClassName = "Node Editor Class";

ID3D11Device* Device = nullptr;
ID3D11DeviceContext* DeviceContext = nullptr;
IDXGISwapChain* SwapChain = nullptr;
ID3D11RenderTargetView* RenderTargetView = nullptr;

void CreateRenderTarget() {
    DXGI_SWAP_CHAIN_DESC description;
    SwapChain->GetDesc(&description);
    ID3D11Texture2D* backBuffer = nullptr;
    SwapChain->GetBuffer(0, IID_PPV_ARGS(&backBuffer));
    if (!backBuffer) return;
    D3D11_RENDER_TARGET_VIEW_DESC view = {};
    view.Format = description.BufferDesc.Format;
    view.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    Device->CreateRenderTargetView(backBuffer, &view, &RenderTargetView);
    DeviceContext->OMSetRenderTargets(1, &RenderTargetView, nullptr);
    backBuffer->Release();
}

void CleanupRenderTarget() {
    if (RenderTargetView) {
        RenderTargetView->Release();
        RenderTargetView = nullptr;
    }
}

template <typename T>
void ReleaseAndClear(T*& object) {
    if (object) {
        object->Release();
        object = nullptr;
    }
}

void CleanupDevice() {
    CleanupRenderTarget();
    ReleaseAndClear(SwapChain);
    ReleaseAndClear(DeviceContext);
    ReleaseAndClear(Device);
}

bool CreateDevice(HWND window) {
    DXGI_SWAP_CHAIN_DESC description = {};
    description.BufferDesc.Width = 0;
    description.BufferDesc.Height = 0;
    description.BufferDesc.RefreshRate.Numerator = 60;
    description.BufferDesc.RefreshRate.Denominator = 1;
    description.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    description.SampleDesc.Count = 1;
    description.SampleDesc.Quality = 0;
    description.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    description.BufferCount = 2;
    description.OutputWindow = window;
    description.Windowed = TRUE;
    description.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    description.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH;
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0};
    D3D_FEATURE_LEVEL obtained;
    return D3D11CreateDeviceAndSwapChain(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 1, D3D11_SDK_VERSION,
                                         &description, &SwapChain, &Device, &obtained, &DeviceContext) == S_OK;
}

// Work on the swap chain and the device objects that a message asked for, done between frames.
struct DeviceWorkRecord {
    bool Resize = false;
    UINT Width = 0;
    UINT Height = 0;
    bool Rescale = false;
    float Scale = 1.0f;
};
DeviceWorkRecord DeviceWork;

void DoDeviceWork() {
    if (DeviceWork.Rescale) {
        DeviceWork.Rescale = false;
        LoadApplicationFont(*ImGui::GetIO().Fonts, DeviceWork.Scale);
        ApplyDisplayScale(DeviceWork.Scale);
        ImGui_ImplDX11_InvalidateDeviceObjects();
        ImGui_ImplDX11_CreateDeviceObjects();
    } else if (ImGui::GetCurrentContext() && RefreshApplicationFont(*ImGui::GetIO().Fonts)) {
        // Characters that came since the last frame.
        ImGui_ImplDX11_InvalidateDeviceObjects();
        ImGui_ImplDX11_CreateDeviceObjects();
    }
    if (DeviceWork.Resize) {
        DeviceWork.Resize = false;
        ImGui_ImplDX11_InvalidateDeviceObjects();
        CleanupRenderTarget();
        SwapChain->ResizeBuffers(0, DeviceWork.Width, DeviceWork.Height, DXGI_FORMAT_UNKNOWN, 0);
        CreateRenderTarget();
        ImGui_ImplDX11_CreateDeviceObjects();
    }
}

// The window's DPI as a scale (1 at 96 DPI); the call exists from Windows 10 1607 on.
float WindowScale(HWND window) {
    using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow = reinterpret_cast<GetDpiForWindowFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), "GetDpiForWindow")));
    if (getDpiForWindow)
        if (UINT dpi = getDpiForWindow(window)) return static_cast<float>(dpi) / USER_DEFAULT_SCREEN_DPI;
    return ImGui_ImplWin32_GetDpiScaleForHwnd(window);
}

LRESULT WINAPI WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (IsInput(message)) LastInput = std::chrono::steady_clock::now();
    // A close sent during a run is queued again, so the window goes once the run is over.
    if (message == WM_CLOSE && LookingWhileBlocked) {
        PostMessageA(window, WM_CLOSE, 0, 0);
        return 0;
    }
    Latch(message, wParam, lParam);
    if (ImGui_ImplWin32_WndProcHandler(window, message, wParam, lParam)) return 1;
    switch (message) {
        case WM_SIZE:
            if (Device && wParam != SIZE_MINIMIZED) {
                DeviceWork.Resize = true;
                DeviceWork.Width = LOWORD(lParam);
                DeviceWork.Height = HIWORD(lParam);
                if (!InsideFrame) DoDeviceWork();
            }
            return 0;
        case WM_DPICHANGED: {
            // Moved to a monitor of another scale: the font and sizes follow, and the window
            // takes the size Windows suggests for it there. Before the GUI exists (start-up
            // sizing the window) the start-up reads the window's scale itself.
            if (!ImGui::GetCurrentContext()) return 0;
            DeviceWork.Rescale = true;
            DeviceWork.Scale = static_cast<float>(LOWORD(wParam)) / USER_DEFAULT_SCREEN_DPI;
            const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
            SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            if (!InsideFrame) DoDeviceWork();
            return 0;
        }
        case WM_SYSCOMMAND:
            if ((wParam & 0xfff0) == SC_KEYMENU) return 0;  // Alt alone opens no window menu
            break;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

void RenderFrame(ImGuiIO& io, const ImVec4& clearColor) {
    DoDeviceWork();
    InsideFrame = true;
    ImGui_ImplWin32_NewFrame();
    ApplyLatchedInput(io);
    ImGui_ImplDX11_NewFrame();
    ImGui::NewFrame();
    BuildFrame(io);
    const float clear[4] = {clearColor.x, clearColor.y, clearColor.z, clearColor.w};
    DeviceContext->ClearRenderTargetView(RenderTargetView, clear);
    ImGui::Render();
    ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
    SwapChain->Present(1, 0);
    InsideFrame = false;
}

// A windowed program has no console of its own: the text goes where its output was sent
// (a pipe or a file), else to the console it was started from (cmd.exe doesn't wait for a
// windowed program, so it starts on a line of its own after the prompt), else into a box.
void ShowHelp() {
    std::string text;
    for (char c : WindowHelpText()) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    bool console = false;
    if (!output || output == INVALID_HANDLE_VALUE || GetFileType(output) == FILE_TYPE_UNKNOWN) {
        output = nullptr;
        if (AttachConsole(ATTACH_PARENT_PROCESS)) {
            output = CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 0, nullptr);
            if (output == INVALID_HANDLE_VALUE) output = nullptr;
            console = output != nullptr;
            if (console) text = "\r\n" + text;
        }
    }
    DWORD written = 0;
    if (!output || !WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
        MessageBoxA(nullptr, WindowHelpText().c_str(), ApplicationTitle().c_str(), MB_OK | MB_ICONINFORMATION);
    if (console) {
        CloseHandle(output);
        FreeConsole();
    }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    if (AsksForHelp({__argv + 1, __argv + __argc})) {
        ShowHelp();
        return 0;
    }
    const std::string title = ApplicationTitle();
    auto guard = ClaimTheWindow();
    if (guard.Outcome == Platform::InstanceGuardOutcome::HeldElsewhere) {
        // With no window to bring forward, a windowed process (no console) says it in a box.
        if (guard.HolderKind == Platform::InstanceKind::CommandLine)
            MessageBoxA(nullptr, AlreadyRunningMessage(guard).c_str(), title.c_str(), MB_OK | MB_ICONINFORMATION);
        return AlreadyRunningExitCode;
    }
    auto record = ClaimTheRecordForTheWindow();
    if (record.Outcome == Platform::InstanceGuardOutcome::HeldElsewhere) {
        // Its holder is a command-line run or a window out of reach (another session or user).
        MessageBoxA(nullptr, AlreadyRunningMessage(record).c_str(), title.c_str(), MB_OK | MB_ICONINFORMATION);
        return AlreadyRunningExitCode;
    }
    WNDCLASSEXA windowClass = {sizeof(WNDCLASSEXA), CS_CLASSDC, WindowProc, 0, 0, instance, nullptr,
                               LoadCursor(nullptr, IDC_ARROW), nullptr, nullptr, WindowClassName, nullptr};
    RegisterClassExA(&windowClass);
    HWND window = CreateWindowExA(0, WindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 1440, 800, nullptr, nullptr, instance, nullptr);
    // 1440 x 800 at 96 DPI, as much larger as the monitor's scale (the manifest makes the
    // process DPI aware, so Windows doesn't stretch a small bitmap).
    float scale = WindowScale(window);
    if (scale != 1.0f) {
        SetWindowPos(window, nullptr, 0, 0, static_cast<int>(1440 * scale), static_cast<int>(800 * scale),
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        scale = WindowScale(window);  // the larger window may lie mostly on another monitor
    }
    if (!CreateDevice(window)) {
        CleanupDevice();
        UnregisterClassA(WindowClassName, instance);
        return 1;
    }
    CreateRenderTarget();

    {
        ImFontAtlas fontAtlas;
        LoadApplicationFont(fontAtlas, scale);
        ImGui::CreateContext(&fontAtlas);
        ImGuiIO& io = ImGui::GetIO();
        ConfigureGui();
        ApplyDisplayScale(scale);
        ImGui_ImplWin32_Init(window);
        ImGui_ImplDX11_Init(Device, DeviceContext);

        StartUp();
        RenderFrame(io, ClearColor);
        ShowWindow(window, SW_SHOW);
        UpdateWindow(window);

        WaitHook.LookAtEvents = LookAtMessagesWhileBlocked;
        LastInput = std::chrono::steady_clock::now();
        auto lastFrame = LastInput;
        MSG message = {};
        while (message.message != WM_QUIT) {
            if (PeekMessageA(&message, nullptr, 0U, 0U, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageA(&message);
                continue;
            }
            if (IsIconic(window)) {
                // Nothing is drawn while minimised; wait for a message rather than spin.
                MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
                continue;
            }
            auto now = std::chrono::steady_clock::now();
            // Input still queued reaches the frames a step at a time: those follow without pause.
            auto due = InputLatch.Pending.empty()
                           ? lastFrame + (now - LastInput > IdleAfter ? IdleFrameTime : MinimumFrameTime)
                           : now;
            if (now < due) {
                // A message that comes meanwhile is handled first; the frame stays due.
                auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
                MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(wait), QS_ALLINPUT);
                continue;
            }
            lastFrame = now;
            RenderFrame(io, ClearColor);
        }
        ResetWaitHook();

        ShutdownNetwork();
        MoveWaitingRowsAtExit();
        ImGui_ImplDX11_Shutdown();
        ImGui_ImplWin32_Shutdown();
        ImGui::DestroyContext();
    }
    CleanupDevice();
    UnregisterClassA(WindowClassName, instance);
    return 0;
}
