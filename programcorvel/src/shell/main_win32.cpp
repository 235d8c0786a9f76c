// Windows entry: Win32 window and message loop, Direct3D 11 device and swap chain. The only
// file that knows Win32 windowing or Direct3D.
#include "devicelink/WaitHook.h"
#include "shell/App.h"
#include "shell/InputLatch.h"
#include "shell/SingleInstance.h"

#include <backends/imgui_impl_dx11.h>
#include <backends/imgui_impl_win32.h>
#include <imgui.h>

#include <d3d11.h>
#include <windows.h>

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

// The back-end writes button and key state straight into ImGuiIO; the latch keeps a press
// and its release apart when both are handled before the same frame.
void Latch(UINT message, WPARAM wParam) {
    switch (message) {
        case WM_LBUTTONDOWN: case WM_LBUTTONDBLCLK: LatchMouseButton(0, true); break;
        case WM_RBUTTONDOWN: case WM_RBUTTONDBLCLK: LatchMouseButton(1, true); break;
        case WM_MBUTTONDOWN: case WM_MBUTTONDBLCLK: LatchMouseButton(2, true); break;
        case WM_XBUTTONDOWN: case WM_XBUTTONDBLCLK:
            LatchMouseButton(GET_XBUTTON_WPARAM(wParam) == XBUTTON1 ? 3 : 4, true);
            break;
        case WM_LBUTTONUP: LatchMouseButton(0, false); break;
        case WM_RBUTTONUP: LatchMouseButton(1, false); break;
        case WM_MBUTTONUP: LatchMouseButton(2, false); break;
        case WM_XBUTTONUP: LatchMouseButton(GET_XBUTTON_WPARAM(wParam) == XBUTTON1 ? 3 : 4, false); break;
        case WM_KEYDOWN: case WM_SYSKEYDOWN: LatchKey(static_cast<int>(wParam), true); break;
        case WM_KEYUP: case WM_SYSKEYUP: LatchKey(static_cast<int>(wParam), false); break;
        case WM_KILLFOCUS: LatchFocusLost(); break;
    }
}

void PeekWithoutRemoving() {
    MSG message;
    PeekMessageA(&message, nullptr, 0U, 0U, PM_NOREMOVE);
}

// During the blocking waits of a connection or a programming run: a peek at the queue tells
// Windows the window is alive. Posted input stays queued for after the run; what is sent
// meanwhile is handled but not acted on until the next frame.
void LookAtMessagesWhileBlocked() {
    LookingWhileBlocked = true;
    HoldInputArrivingDuring(ImGui::GetIO(), PeekWithoutRemoving);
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

LRESULT WINAPI WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (IsInput(message)) LastInput = std::chrono::steady_clock::now();
    // A close sent during a run is queued again, so the window goes once the run is over.
    if (message == WM_CLOSE && LookingWhileBlocked) {
        PostMessageA(window, WM_CLOSE, 0, 0);
        return 0;
    }
    Latch(message, wParam);
    if (ImGui_ImplWin32_WndProcHandler(window, message, wParam, lParam)) return 1;
    switch (message) {
        case WM_SIZE:
            if (Device && wParam != SIZE_MINIMIZED) {
                ImGui_ImplDX11_InvalidateDeviceObjects();
                CleanupRenderTarget();
                SwapChain->ResizeBuffers(0, LOWORD(lParam), HIWORD(lParam), DXGI_FORMAT_UNKNOWN, 0);
                CreateRenderTarget();
                ImGui_ImplDX11_CreateDeviceObjects();
            }
            return 0;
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
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    const std::string title = ApplicationTitle();
    auto guard = ClaimTheWindow();
    if (guard.Outcome == Platform::InstanceGuardOutcome::HeldElsewhere) {
        // With no window to bring forward, a windowed process (no console) says it in a box.
        if (guard.HolderKind == Platform::InstanceKind::CommandLine)
            MessageBoxA(nullptr, AlreadyRunningMessage(guard).c_str(), title.c_str(), MB_OK | MB_ICONINFORMATION);
        return AlreadyRunningExitCode;
    }
    WNDCLASSEXA windowClass = {sizeof(WNDCLASSEXA), CS_CLASSDC, WindowProc, 0, 0, instance, nullptr,
                               LoadCursor(nullptr, IDC_ARROW), nullptr, nullptr, WindowClassName, nullptr};
    RegisterClassExA(&windowClass);
    HWND window = CreateWindowExA(0, WindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 1440, 800, nullptr, nullptr, instance, nullptr);
    if (!CreateDevice(window)) {
        CleanupDevice();
        UnregisterClassA(WindowClassName, instance);
        return 1;
    }
    CreateRenderTarget();

    {
        ImFontAtlas fontAtlas;
        LoadApplicationFont(fontAtlas);
        ImGui::CreateContext(&fontAtlas);
        ImGuiIO& io = ImGui::GetIO();
        ConfigureGui();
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
            auto due = lastFrame + (now - LastInput > IdleAfter ? IdleFrameTime : MinimumFrameTime);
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
