// Closing a popup from outside it.
#include "app/popup_close.hpp"

#include <imgui.h>
#include <imgui_internal.h>

void closePopupIfOpen(const char* name) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiID id = ImGui::GetID(name);
    // Walks up from the bottom of the stack; the first match is closed along with every popup
    // opened above it.
    for (int level = 0; level < g.OpenPopupStack.Size; ++level) {
        if (g.OpenPopupStack[level].PopupId == id) {
            ImGui::ClosePopupToLevel(level, true);
            return;
        }
    }
}
