// A one-line text field with a right-click menu ("粘贴", "清空"). The menu is shared by every
// field drawn this way and acts only on the field that opened it. Main thread, inside a window.
#pragma once

#include <imgui.h>

#include <cstddef>

// Draws the field over `buffer` (`bufferSize` bytes including the NUL) with ImGui's flags,
// character callback and user data. Returns true when typing changed the text (as the flags
// define, e.g. Enter with EnterReturnsTrue) or the menu did: "粘贴" appends the clipboard text
// when it fits (at most bufferSize - 2 bytes in all) and every character of it passes the
// field's character filter, else pastes nothing; "清空" empties the field.
bool inputTextWithMenu(const char* label, char* buffer, std::size_t bufferSize,
                       ImGuiInputTextFlags flags = 0, ImGuiInputTextCallback callback = nullptr,
                       void* userData = nullptr);

inline constexpr const char kTextMenuId[] = "InputContextMenu";
