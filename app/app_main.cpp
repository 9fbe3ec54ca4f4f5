// Start-up, frame loop and shutdown of Korvel.
#include "app/app_main.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "state/app_state.hpp"
#include "app/close_guard.hpp"
#include "app/font_texture.hpp"
#include "app/frame_fingerprint.hpp"
#include "app/gui_style.hpp"
#include "app/main_window.hpp"
#include "app/startup.hpp"
#include "app/update_prompt.hpp"
#include "config/app_config.hpp"
#include "app/device_wiring.hpp"
#include "devices/esp_info_collector.hpp"
#include "devices/usb_detector.hpp"
#include "config/burn_log.hpp"
#include "flash/esp_flasher.hpp"
#include "net/version_check.hpp"
#include "platform/text_encoding.hpp"

namespace {

// Swap interval 1 does not throttle everywhere (remote desktops, VMs, Xvfb, wine): wait for
// events with a short time-out instead, so an idle window doesn't burn a core.
constexpr double kFrameWaitSeconds = 1.0 / 30.0;

void onWindowClose(GLFWwindow*) {
    // Stop hot-plug detection right away; the close itself goes ahead.
    stopDetectorOnClose();
}

void onKey(GLFWwindow*, int key, int, int action, int mods) {
    ImGuiIO& io = ImGui::GetIO();
    if (key >= 0 && key < IM_ARRAYSIZE(io.KeysDown)) {
        if (action == GLFW_PRESS || action == GLFW_REPEAT)
            io.KeysDown[key] = true;
        else if (action == GLFW_RELEASE)
            io.KeysDown[key] = false;
    }
    io.KeyCtrl = (mods & GLFW_MOD_CONTROL) != 0;
    io.KeyShift = (mods & GLFW_MOD_SHIFT) != 0;
    io.KeyAlt = (mods & GLFW_MOD_ALT) != 0;
    io.KeySuper = (mods & GLFW_MOD_SUPER) != 0;
}

void fillLegacyKeyMap(ImGuiIO& io) {
    io.KeyMap[ImGuiKey_Tab] = GLFW_KEY_TAB;
    io.KeyMap[ImGuiKey_LeftArrow] = GLFW_KEY_LEFT;
    io.KeyMap[ImGuiKey_RightArrow] = GLFW_KEY_RIGHT;
    io.KeyMap[ImGuiKey_UpArrow] = GLFW_KEY_UP;
    io.KeyMap[ImGuiKey_DownArrow] = GLFW_KEY_DOWN;
    io.KeyMap[ImGuiKey_Home] = GLFW_KEY_HOME;
    io.KeyMap[ImGuiKey_End] = GLFW_KEY_END;
    io.KeyMap[ImGuiKey_Delete] = GLFW_KEY_DELETE;
    io.KeyMap[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
    io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
    io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
    io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
    io.KeyMap[ImGuiKey_C] = GLFW_KEY_C;
    io.KeyMap[ImGuiKey_V] = GLFW_KEY_V;
    io.KeyMap[ImGuiKey_X] = GLFW_KEY_X;
    io.KeyMap[ImGuiKey_Y] = GLFW_KEY_Y;
    io.KeyMap[ImGuiKey_Z] = GLFW_KEY_Z;
}

// The monitor's content scale as last applied, and one reported since (0: none). A move to a
// monitor with another scale reports through the callback; the next frame applies it.
float appliedScale = 1.0f;
float reportedScale = 0.0f;

void onContentScale(GLFWwindow*, float x, float y) {
    reportedScale = guiScaleFor(x, y);
}

// The font texture when uploaded at one byte per pixel; 0 when the renderer holds it.
unsigned int compactFontTexture = 0;

// Puts the current atlas on the GPU and frees its copy in main memory (with the full Chinese
// ranges it is megapixels large).
void uploadFontTexture() {
    compactFontTexture = uploadCompactFontTexture();
    if (compactFontTexture == 0)
        ImGui_ImplOpenGL3_CreateFontsTexture();
    releaseFontAtlasMemory(*ImGui::GetIO().Fonts);
}

// Builds the first font atlas on a thread of its own while the devices, the version check and
// the window start: with the full Chinese ranges the build is the longest step of start-up. No
// GUI context may exist until take() returned (the GUI library counts allocations in it).
class FirstAtlasBuild {
public:
    explicit FirstAtlasBuild(float scale) : atlas(IM_NEW(ImFontAtlas)()) {
        try {
            thread = std::thread([this, scale] { build(scale); });
        } catch (const std::system_error&) {
            build(scale);  // no thread to spare: build it here
        }
    }
    ~FirstAtlasBuild() {
        if (thread.joinable())
            thread.join();
        if (atlas != nullptr)
            IM_DELETE(atlas);
    }
    FirstAtlasBuild(const FirstAtlasBuild&) = delete;
    FirstAtlasBuild& operator=(const FirstAtlasBuild&) = delete;

    // Waits for the build and hands over the atlas (allocated with IM_NEW).
    ImFontAtlas* take() {
        if (thread.joinable())
            thread.join();
        return std::exchange(atlas, nullptr);
    }

private:
    void build(float scale) {
        loadKorvelFont(*atlas, scale);
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        atlas->GetTexDataAsAlpha8(&pixels, &width, &height);
    }

    ImFontAtlas* atlas;
    std::thread thread;
};

// Style, font and fixed sizes at `scale`; the window keeps its size in 100 % terms.
void applyScale(GLFWwindow* window, float scale) {
    WindowSize size;
    glfwGetWindowSize(window, &size.width, &size.height);
    const WindowSize wanted = rescaledWindowSize(size, appliedScale, scale);
    if (!(wanted == size))
        glfwSetWindowSize(window, wanted.width, wanted.height);
    appliedScale = scale;
    setGuiScale(scale);
    applyKorvelStyle(scale);
    // A new atlas at the new size keeps the text sharp (stretching the old one would blur it).
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    deleteCompactFontTexture(compactFontTexture);
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    atlas->Clear();
    loadKorvelFont(*atlas, scale);
    uploadFontTexture();
}

// `atlas`: the built first atlas (IM_NEW); the GUI context takes it over.
void initGui(GLFWwindow* window, float scale, ImFontAtlas* atlas) {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;

    appliedScale = scale;
    setGuiScale(scale);
    applyKorvelStyle(scale);
    glfwSetKeyCallback(window, onKey);  // before the backend, which chains to it
    fillLegacyKeyMap(io);

    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 130");
    // The renderer's objects now, while the context's own atlas is empty (it uploads a small
    // built-in font), so its first frame does not upload the big atlas a second time.
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    IM_DELETE(io.Fonts);
    io.Fonts = atlas;  // owned by the context from here, deleted with it
    uploadFontTexture();
    glfwSetWindowContentScaleCallback(window, onContentScale);
    // The GUI library's own settings file (imgui.ini in the working directory) stays enabled.
}

bool isBurning() {
    const EspFlasher* flasher = AppState::flasher.load();
    return flasher != nullptr && flasher->isBurning();
}

// Software OpenGL (Xvfb, VMs, remote desktops) spends far more on drawing the same picture again
// than the GUI spends on building it, so an unchanged frame is not rendered again unless the
// system asks for a repaint.
std::uint64_t lastFrameFingerprint = 0;
bool repaintRequested = true;
double lastRenderTime = 0.0;  // glfwGetTime() of the last frame put on the screen

void onWindowRefresh(GLFWwindow*) {
    repaintRequested = true;
}

// The operator is doing something this frame: their changes show at once.
bool operatorActive() {
    const ImGuiIO& io = ImGui::GetIO();
    if (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f || io.MouseWheel != 0.0f ||
        io.InputQueueCharacters.Size > 0 || ImGui::IsAnyItemActive())
        return true;
    for (int button = 0; button < IM_ARRAYSIZE(io.MouseDown); ++button) {
        if (io.MouseDown[button] || io.MouseReleased[button])
            return true;
    }
    for (int key = 0; key < IM_ARRAYSIZE(io.KeysDown); ++key) {
        if (io.KeysDown[key])
            return true;
    }
    return false;
}

void renderFrame(GLFWwindow* window) {
    ImGui::Render();
    const std::uint64_t fingerprint = drawDataFingerprint(*ImGui::GetDrawData());
    if (fingerprint == lastFrameFingerprint && !repaintRequested)
        return;
    const double now = glfwGetTime();
    if (!repaintRequested && !shouldRenderChange(operatorActive(), (now - lastRenderTime) * 1000.0))
        return;  // a later frame shows this change
    lastRenderTime = now;
    lastFrameFingerprint = fingerprint;
    repaintRequested = false;
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
}

UsbDetectorOptions detectorOptions(const RunOptions& options) {
    UsbDetectorOptions detector;
    if (options.listPorts) {
        // An injected port list changes without system notifications: read it periodically.
        detector.lister = [list = options.listPorts](const std::atomic<bool>&) { return list(); };
        detector.periodicRescan = true;
    }
    return detector;
}

void onGlfwError(int code, const char* text) {
    // Only a console or a redirected stderr shows it; it names why a window could not open.
    std::fprintf(stderr, "GLFW error %d: %s\n", code, text != nullptr ? text : "");
}

}  // namespace

int runKorvel(const RunOptions& options) {
    glfwSetErrorCallback(onGlfwError);
    if (!glfwInit())
        return -1;
    // The window opens on the primary monitor: sized, styled and lettered for its scale.
    float monitorScaleX = 1.0f;
    float monitorScaleY = 1.0f;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor())
        glfwGetMonitorContentScale(monitor, &monitorScaleX, &monitorScaleY);
    const float startScale = guiScaleFor(monitorScaleX, monitorScaleY);
    FirstAtlasBuild atlasBuild(startScale);

    prepareTempDir();

    // The components live here; declared in construction order, destroyed in reverse
    // (flasher, collector, detector). The collector's destruction waits for its queries.
    UsbDetector detector(detectorOptions(options));
    startDeviceDetection(detector);
    EspInfoCollector collector;
    attachInfoCollector(collector);
    EspFlasher flasher;
    attachFlasher(flasher);

    const StartupPaths paths = prepareToolsDir();
    setCollectorToolsDir(collector, pathToUtf8(paths.toolsDir));

    runStartupVersionCheck();
    startFirmwareDownloadThread();

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    const WindowSize startSize = windowSizeFor(startScale);
    GLFWwindow* window = glfwCreateWindow(startSize.width, startSize.height, "Korvel", nullptr, nullptr);
    if (window == nullptr) {
        glfwTerminate();
        stopDevices();
        return -1;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    glfwSetWindowCloseCallback(window, onWindowClose);
    glfwSetWindowRefreshCallback(window, onWindowRefresh);

    initGui(window, startScale, atlasBuild.take());
    float windowScaleX = 1.0f;
    float windowScaleY = 1.0f;
    glfwGetWindowContentScale(window, &windowScaleX, &windowScaleY);
    if (guiScaleFor(windowScaleX, windowScaleY) != startScale)
        reportedScale = guiScaleFor(windowScaleX, windowScaleY);
    loadConfig();
    flasher.setParallelLimit(AppConfig::parallelJobs.load());
    startBurnLogRetry();

    for (;;) {
        // Closing while a job runs leaves the window up until the job ends: a write is never cut.
        const CloseStep close =
            nextCloseStep(glfwWindowShouldClose(window) != 0, AppState::closing.load(), isBurning());
        if (close.closing && !AppState::closing.exchange(true) && !close.leaveLoop)
            setStatus(kClosingNotice);
        if (close.leaveLoop)
            break;
        glfwSetWindowShouldClose(window, GLFW_FALSE);
        glfwWaitEventsTimeout(kFrameWaitSeconds);
        if (reportedScale > 0.0f) {
            if (reportedScale != appliedScale)
                applyScale(window, reportedScale);
            reportedScale = 0.0f;
        }
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        if (AppState::updateRequired)
            drawUpdatePrompt(window);
        else
            drawMainWindow();
        renderFrame(window);
    }

    stopDevices();  // clears the component pointers, then stops the detector
    deleteCompactFontTexture(compactFontTexture);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    saveConfig();
    closeBurnLog();  // rows a held log kept waiting go to a pending file, never lost
    return 0;
}

void endProcess(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}
