// Windows entry: Win32 window and message loop, Direct3D 11 device and swap chain. The only
// file that knows Win32 windowing or Direct3D.
#include "shell/App.h"

#include <backends/imgui_impl_dx11.h>
#include <backends/imgui_impl_win32.h>
#include <imgui.h>

#include <d3d11.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>

extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

namespace {

// Where presentation is not paced by a vertical blank (remote sessions, Wine on a virtual
// display) the loop paces itself, so an idle tool doesn't burn a core.
constexpr auto MinimumFrameTime = std::chrono::microseconds(1000000 / 60);

// Without input for a while the loop draws ten frames a second: an idle window costs little
// even where drawing is done in software, and a new loudspeaker still shows within 100 ms.
constexpr auto IdleAfter = std::chrono::seconds(1);
constexpr DWORD IdleFrameMilliseconds = 100;
std::chrono::steady_clock::time_point LastInput;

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
    LastInput = std::chrono::steady_clock::now();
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
            bool idle = std::chrono::steady_clock::now() - LastInput > IdleAfter;
            if (idle && MsgWaitForMultipleObjects(0, nullptr, FALSE, IdleFrameMilliseconds, QS_ALLINPUT) ==
                            WAIT_OBJECT_0)
                continue;  // a message came: handle it first
            RenderFrame(io, ClearColor);
            auto next = lastFrame + MinimumFrameTime;
            if (std::chrono::steady_clock::now() < next) std::this_thread::sleep_until(next);
            lastFrame = std::chrono::steady_clock::now();
        }

        ShutdownNetwork();
        ImGui_ImplDX11_Shutdown();
        ImGui_ImplWin32_Shutdown();
        ImGui::DestroyContext();
    }
    CleanupDevice();
    UnregisterClassA(WindowClassName, instance);
    return 0;
}
