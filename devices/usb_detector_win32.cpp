// Win32 half of the USB detector: a hidden window notified of COM port interface arrivals and
// removals, and its message loop on the detector thread.
#include "devices/usb_detector.hpp"

#include <windows.h>
#include <dbt.h>

namespace {

constexpr wchar_t kClassName[] = L"UsbDetectorWindowClass";
constexpr wchar_t kWindowTitle[] = L"UsbDetector";
// GUID_DEVINTERFACE_COMPORT, defined here: <ntddser.h> is not usable with mingw.
constexpr GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

LRESULT CALLBACK detectorWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return 0;
    }
    auto* detector = reinterpret_cast<UsbDetector*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (detector != nullptr && message == WM_DEVICECHANGE)
        detector->onDeviceChange(static_cast<unsigned>(wParam));
    // The class is registered with the W function, so its messages carry UTF-16 texts: the
    // A default procedure would read the window title of WM_NCCREATE as ANSI.
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

bool platformRescansPorts() {
    return false;
}

void UsbDetector::prepareNotifications() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.style = 0;
    windowClass.lpfnWndProc = detectorWindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = kClassName;
    // A failed registration is silent: the detector then reports only from start.
    classRegistered = RegisterClassExW(&windowClass) != 0;
}

bool UsbDetector::openNotifications() {
    if (!classRegistered)
        return false;
    HWND hiddenWindow = CreateWindowExW(0, kClassName, kWindowTitle, 0, CW_USEDEFAULT, CW_USEDEFAULT,
                                        CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                        GetModuleHandleA(nullptr), this);
    window = hiddenWindow;
    if (hiddenWindow == nullptr)
        return false;
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_reserved = 0;
    filter.dbcc_classguid = kComPortInterface;
    notification = RegisterDeviceNotificationW(hiddenWindow, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    return notification != nullptr;
}

void UsbDetector::pumpNotifications() {
    // One message per look; notifications the system sends arrive inside PeekMessageA.
    MSG message;
    if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

void UsbDetector::closeNotifications() {
    if (notification != nullptr) {
        UnregisterDeviceNotification(static_cast<HDEVNOTIFY>(notification));
        notification = nullptr;
    }
    if (window != nullptr) {
        DestroyWindow(static_cast<HWND>(window));
        window = nullptr;
    }
}

void UsbDetector::releaseNotifications() {
    if (classRegistered) {
        UnregisterClassW(kClassName, GetModuleHandleA(nullptr));
        classRegistered = false;
    }
}
