// The text field's right-click menu, driven through headless frames.
#include "app/text_field.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "app/ui_logic.hpp"
#include "tests/app/headless_gui.hpp"

namespace {

// Character filter for the widget: a non-zero return drops the typed character, so only characters
// isPrefixCharacter accepts get through.
int prefixOnly(ImGuiInputTextCallbackData* data) {
    return isPrefixCharacter(data->EventChar) ? 0 : 1;
}

struct Field {
    char buffer[32] = "Yolt_";
    bool changed = false;
    void draw() {
        ImGui::Begin("w");
        // The widget is told the buffer holds 9 bytes, not the array's 32, so paste room is
        // measured against 9. The result is ORed in so that a true from any frame sticks until
        // pick resets it.
        changed = inputTextWithMenu("##field", buffer, 9,
                                    ImGuiInputTextFlags_CallbackCharFilter |
                                        ImGuiInputTextFlags_EnterReturnsTrue,
                                    prefixOnly, nullptr) ||
                  changed;
        ImGui::End();
    }
};

// Opens the menu on the field and picks `item` ("menu:paste" or "menu:clear").
void pick(HeadlessGui& gui, Field& field, const std::string& item) {
    const auto draw = [&] { field.draw(); };
    gui.frame(draw);
    gui.frame(draw);  // a new window is measured, hidden, in its first frame
    // Button 1 opens the context menu on the item recorded under the label field:##field.
    ASSERT_TRUE(gui.click("field:##field", draw, 1));
    ASSERT_TRUE(probedRect(item).has_value()) << "menu not open";
    // Cleared here so that only a change made by the menu choice itself is seen by the test.
    field.changed = false;
    ASSERT_TRUE(gui.click(item, draw));
}

}  // namespace

TEST(TextFieldMenu, PasteAppendsTextThatFitsAndPassesTheFilter) {
    HeadlessGui gui;
    Field field;
    gui.clipboard = "ab";
    pick(gui, field, "menu:paste");
    EXPECT_STREQ(field.buffer, "Yolt_ab");
    EXPECT_TRUE(field.changed);
    gui.frame([&] { field.draw(); });
    EXPECT_FALSE(probedRect("menu:paste").has_value()) << "menu should close after a choice";
}

TEST(TextFieldMenu, PasteIsRefusedWhenTooLongOrAnyCharacterIsFiltered) {
    // Each clipboard fails for its own reason: three more bytes overflow the room after "Yolt_",
    // the hyphen and the blank fail the filter, and the Chinese character is multi-byte and
    // filtered too.
    for (const char* text : {"abc", "a-", " x", "中"}) {
        SCOPED_TRACE(text);
        HeadlessGui gui;
        Field field;
        gui.clipboard = text;
        pick(gui, field, "menu:paste");
        EXPECT_STREQ(field.buffer, "Yolt_");
        EXPECT_FALSE(field.changed);
    }
}

TEST(TextFieldMenu, EmptyClipboardDisablesPaste) {
    HeadlessGui gui;
    Field field;
    // With nothing to paste the item still gets clicked, yet the buffer and the change flag stay
    // as they were.
    gui.clipboard.clear();
    pick(gui, field, "menu:paste");
    EXPECT_STREQ(field.buffer, "Yolt_");
    EXPECT_FALSE(field.changed);
}

TEST(TextFieldMenu, ClearEmptiesTheFieldAndReportsAChange) {
    HeadlessGui gui;
    Field field;
    pick(gui, field, "menu:clear");
    EXPECT_STREQ(field.buffer, "");
    EXPECT_TRUE(field.changed);
}

TEST(TextFieldMenu, MenuActsOnlyOnTheFieldThatOpenedIt) {
    HeadlessGui gui;
    char other[32] = "keep";
    Field field;
    // Both fields are drawn in the same window "w". The menu opened on ##field must clear only
    // that buffer and leave the other untouched.
    const auto draw = [&] {
        field.draw();
        ImGui::Begin("w");
        inputTextWithMenu("##other", other, sizeof other);
        ImGui::End();
    };
    gui.frame(draw);
    gui.frame(draw);
    ASSERT_TRUE(gui.click("field:##field", draw, 1));
    ASSERT_TRUE(gui.click("menu:clear", draw));
    EXPECT_STREQ(field.buffer, "");
    EXPECT_STREQ(other, "keep");
}
