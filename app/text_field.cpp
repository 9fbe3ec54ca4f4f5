// Text field with the shared right-click menu.
#include "app/text_field.hpp"

#include <cstring>
#include <functional>
#include <string>

#include "app/ui_logic.hpp"
#include "app/widget_probe.hpp"

namespace {

// One menu state serves every field drawn by inputTextWithMenu; a new right click on any field
// takes it over.
struct ContextMenuState {
    bool open = false;
    ImVec2 position;
    char* target = nullptr;  // buffer of the field that opened the menu
    std::size_t targetSize = 0;
    int openedFrame = -1;
};

ContextMenuState menu;

// Pasted text goes through the same character filter as typed text, so a paste can't smuggle in
// what the keyboard can't type.
std::function<bool(unsigned int)> fieldFilter(ImGuiInputTextFlags flags,
                                              ImGuiInputTextCallback callback, void* userData) {
    // Without a character-filter callback the function is empty, and pasteIntoField then accepts
    // every printable character.
    if ((flags & ImGuiInputTextFlags_CallbackCharFilter) == 0 || callback == nullptr)
        return {};
    return [=](unsigned int c) {
        if (c > IM_UNICODE_CODEPOINT_MAX)
            return false;
        ImGuiInputTextCallbackData data;
        data.EventFlag = ImGuiInputTextFlags_CallbackCharFilter;
        data.EventChar = static_cast<ImWchar>(c);
        data.Flags = flags;
        data.UserData = userData;
        // A character passes only when the callback returns 0 and leaves it unchanged, so a filter
        // that rewrites characters refuses them on paste.
        return callback(&data) == 0 && data.EventChar == static_cast<ImWchar>(c);
    };
}

}  // namespace

bool inputTextWithMenu(const char* label, char* buffer, std::size_t bufferSize,
                       ImGuiInputTextFlags flags, ImGuiInputTextCallback callback, void* userData) {
    const bool edited = ImGui::InputText(label, buffer, bufferSize, flags, callback, userData);
    probeItem(std::string("field:") + label);
    // A right click records the field's buffer, its size and the mouse position, then opens the
    // popup in the current window's id scope.
    if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
        menu.open = true;
        menu.position = ImGui::GetIO().MousePos;
        menu.target = buffer;
        menu.targetSize = bufferSize;
        menu.openedFrame = ImGui::GetFrameCount();
        ImGui::OpenPopup(kTextMenuId);
    }
    ImGui::SetNextWindowPos(menu.position, ImGuiCond_Always, ImVec2(0.0f, 0.0f));
    // Every field calls BeginPopup with the same id each frame; only the field that opened the
    // menu fills it below.
    if (!ImGui::BeginPopup(kTextMenuId)) {
        menu.open = false;
        return edited;
    }
    bool pasted = false;
    if (menu.target == buffer) {
        const char* clipboard = ImGui::GetClipboardText();
        const bool hasText = clipboard != nullptr && clipboard[0] != '\0';
        if (ImGui::MenuItem("粘贴", "Ctrl+V", false, hasText) && hasText) {
            // The buffer converts to the current text; the result holds at most bufferSize - 2
            // bytes, so the copy with its NUL fits.
            const auto text = pasteIntoField(buffer, clipboard, menu.targetSize,
                                             fieldFilter(flags, callback, userData));
            if (text) {
                std::memcpy(buffer, text->c_str(), text->size() + 1);
                pasted = true;
            }
        }
        probeItem("menu:paste");
        if (ImGui::MenuItem("清空")) {
            buffer[0] = '\0';
            ImGui::EndPopup();
            // Returns early after ending the popup and reports the clear as an edit.
            return true;
        }
        probeItem("menu:clear");
    }
    ImGui::EndPopup();
    return pasted || edited;
}
