// Font choice, the scaling rule for high-DPI monitors, the scaled style, the font atlas and its
// texture format.
#include "app/gui_style.hpp"
#include "app/font_texture.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>

// The candidate list's own order decides, not the order of the present set. When none is present
// the result is an empty string.
TEST(ChooseFontFile, TakesTheFirstThatExists) {
    const std::vector<std::string> candidates = {"a.ttc", "b.ttf", "c.ttc"};
    const struct {
        std::set<std::string> present;
        std::string chosen;
    } cases[] = {
        {{"a.ttc", "c.ttc"}, "a.ttc"},
        {{"b.ttf", "c.ttc"}, "b.ttf"},
        {{"c.ttc"}, "c.ttc"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseFontFile(candidates, [&](const std::string& f) { return c.present.count(f) > 0; }),
                  c.chosen);
    }
}

TEST(ChooseFontFile, WindowsFontComesFirst) {
    // The Windows font path is tried before any other candidate.
    ASSERT_FALSE(fontCandidates().empty());
    EXPECT_EQ(fontCandidates().front(), "c:\\Windows\\Fonts\\msyh.ttc");
}

// Each row runs guiScaleFor, then checks the font and window sizes derived from its result. For
// example, 0.25 is raised to 0.5, which gives 9 px and 450 × 325.
TEST(GuiScale, FollowsTheMonitorsContentScale) {
    const struct {
        float x, y;
        float scale;
        float font;
        WindowSize window;
    } cases[] = {
        {1.0f, 1.0f, 1.0f, 18.0f, {900, 650}},      // 100 %: today's sizes exactly
        {1.25f, 1.25f, 1.25f, 23.0f, {1125, 813}},  // halves round up: 22.5, 812.5
        {1.5f, 1.5f, 1.5f, 27.0f, {1350, 975}},     // 144 DPI
        {2.0f, 2.0f, 2.0f, 36.0f, {1800, 1300}},
        {1.0f, 1.5f, 1.5f, 27.0f, {1350, 975}},     // the larger axis wins
        {0.0f, 0.0f, 1.0f, 18.0f, {900, 650}},      // nothing usable reported
        {-1.0f, -2.0f, 1.0f, 18.0f, {900, 650}},
        {NAN, NAN, 1.0f, 18.0f, {900, 650}},
        {0.25f, 0.25f, 0.5f, 9.0f, {450, 325}},     // limited to 0.5..4
        {9.0f, 9.0f, 4.0f, 72.0f, {3600, 2600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " x " << c.y);
        const float scale = guiScaleFor(c.x, c.y);
        EXPECT_FLOAT_EQ(scale, c.scale);
        EXPECT_FLOAT_EQ(scaledPixels(kBaseFontSize, scale), c.font);
        EXPECT_EQ(windowSizeFor(scale), c.window);
    }
}

// The size is divided by the old scale and multiplied by the new one. So 1350 × 975 at 1.5 becomes
// 900 × 650 at 1.0, and 1000 × 700 doubles from 1.0 to 2.0.
TEST(GuiScale, AMovedWindowKeepsItsSizeInHundredPercentTerms) {
    const struct {
        WindowSize current;
        float from, to;
        WindowSize expected;
    } cases[] = {
        {{900, 650}, 1.0f, 1.5f, {1350, 975}},
        {{1350, 975}, 1.5f, 1.0f, {900, 650}},
        {{1000, 700}, 1.0f, 2.0f, {2000, 1400}},   // the operator's own size
        {{1125, 813}, 1.25f, 1.25f, {1125, 813}},
        {{900, 650}, 0.0f, 1.5f, {900, 650}},      // no scale known: left alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        EXPECT_EQ(rescaledWindowSize(c.current, c.from, c.to), c.expected);
    }
}

class StyleAndFont : public ::testing::Test {
protected:
    // Each test gets a fresh ImGui context. TearDown also puts the global GUI scale back to 1, so
    // one test's setGuiScale cannot leak into the next.
    void SetUp() override { ImGui::CreateContext(); }
    void TearDown() override {
        ImGui::DestroyContext();
        setGuiScale(1.0f);
    }
};

TEST_F(StyleAndFont, StyleSizesScaleWithoutCompounding) {
    const ImGuiStyle& style = ImGui::GetStyle();
    applyKorvelStyle(1.0f);
    EXPECT_EQ(style.FramePadding.x, 8.0f);
    EXPECT_EQ(style.FramePadding.y, 6.0f);
    EXPECT_EQ(style.ItemSpacing.x, 8.0f);
    EXPECT_EQ(style.WindowRounding, 8.0f);
    EXPECT_EQ(style.WindowPadding.x, ImGuiStyle().WindowPadding.x);
    const float scrollbar = style.ScrollbarSize;

    applyKorvelStyle(1.5f);
    // 8 × 1.5 = 12 and 6 × 1.5 = 9, so the sizes come from multiplying the base values.
    EXPECT_EQ(style.FramePadding.x, 12.0f);
    EXPECT_EQ(style.FramePadding.y, 9.0f);
    EXPECT_EQ(style.ItemSpacing.y, 9.0f);
    EXPECT_EQ(style.WindowRounding, 12.0f);
    EXPECT_GT(style.ScrollbarSize, scrollbar);

    applyKorvelStyle(2.0f);  // from the 100 % sizes, not from the 150 % ones
    EXPECT_EQ(style.FramePadding.x, 16.0f);
    // Returning to 1.0 must restore the exact scrollbar size recorded at the start. The window
    // background colour is not scaled and is still 0.12 after four calls.
    applyKorvelStyle(1.0f);
    EXPECT_EQ(style.FramePadding.x, 8.0f);
    EXPECT_EQ(style.ScrollbarSize, scrollbar);
    EXPECT_EQ(style.Colors[ImGuiCol_WindowBg].z, 0.12f);
}

TEST_F(StyleAndFont, FixedSizesFollowTheGuiScale) {
    // At the start the GUI scale is 1, so scaled() returns its argument unchanged.
    EXPECT_EQ(scaled(120.0f), 120.0f);
    setGuiScale(1.5f);
    EXPECT_EQ(scaled(120.0f), 180.0f);
    EXPECT_EQ(scaled(30.0f), 45.0f);
    setGuiScale(1.25f);
    EXPECT_EQ(scaled(30.0f), 38.0f);  // 37.5: whole pixels
}

TEST_F(StyleAndFont, FontIsLoadedAtTheScaledSizeWithoutOversampling) {
    bool haveFont = false;
    // This loop only checks whether any candidate file exists; loadKorvelFont decides which one is
    // loaded.
    for (const std::string& file : fontCandidates())
        haveFont = haveFont || std::filesystem::is_regular_file(file);
    if (!haveFont)
        GTEST_SKIP() << "no Chinese font on this machine";
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    for (const float scale : {1.0f, 1.5f}) {
        SCOPED_TRACE(scale);
        // The atlas is cleared before each load, so ConfigData holds exactly the one font this
        // load added.
        atlas.Clear();
        EXPECT_FALSE(loadKorvelFont(scale).empty());
        ASSERT_EQ(atlas.ConfigData.Size, 1);
        const ImFontConfig& config = atlas.ConfigData[0];
        // The font is loaded at the scaled size, not drawn scaled later: 18 px at 1.0 and 27 px at
        // 1.5.
        EXPECT_EQ(config.SizePixels, scaledPixels(18.0f, scale));
        EXPECT_EQ(config.OversampleH, 1);
        EXPECT_EQ(config.OversampleV, 1);
        EXPECT_TRUE(config.PixelSnapH);
        EXPECT_EQ(config.GlyphRanges, atlas.GetGlyphRangesChineseFull());  // the full set stays
    }
}

// Builds a real atlas texture with an id of 1, releases the atlas memory, then checks that text
// can still be laid out and drawn.
TEST_F(StyleAndFont, ReleasedAtlasStillDrawsAndRebuildsAtANewSize) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(900.0f, 650.0f);
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    io.Fonts->AddFontDefault();
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    // No renderer runs in this test, so any non-zero id serves; it is only recorded.
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));

    releaseFontAtlasMemory(*io.Fonts);
    EXPECT_EQ(io.Fonts->TexPixelsRGBA32, nullptr);
    EXPECT_EQ(io.Fonts->TexPixelsAlpha8, nullptr);
    EXPECT_EQ(io.Fonts->ConfigData.Size, 0);  // the font file's bytes are gone too
    // Frames go on with the glyphs already laid out (a missing atlas would assert here).
    for (int i = 0; i < 2; ++i) {  // a new window's first frame only measures it
        ImGui::NewFrame();
        ImGui::Begin("w");
        ImGui::TextUnformatted("MAC 58:cf:79:a1:b2:c3");
        EXPECT_GT(ImGui::GetItemRectSize().x, 0.0f);
        ImGui::End();
        ImGui::Render();
    }
    // Vertices in the last frame show text was still drawn from the released atlas.
    EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 0);

    // A scale change rebuilds from the file: new pixels at the new size.
    io.Fonts->Clear();
    ImFontConfig config;
    config.SizePixels = 26.0f;
    io.Fonts->AddFontDefault(&config);
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(io.Fonts->Fonts[0]->FontSize, 26.0f);
}

// True for version 3.3 or later, or when GL_ARB_texture_swizzle or GL_EXT_texture_swizzle appears
// as a whole word. "swizzled_not" and "swizzleX" do not count. Vendor text after the number is
// ignored, and an empty version gives false.
TEST(CanSwizzleTextures, NeedsOpenGl33OrTheExtension) {
    const struct {
        const char* version;
        const char* extensions;
        bool expected;
    } cases[] = {
        {"4.5 (Compatibility Profile) Mesa 22.3.6", "", true},
        {"3.3.0 NVIDIA 535.54", "", true},
        {"3.0 Mesa 22.3.6", "GL_ARB_multisample GL_ARB_texture_swizzle GL_EXT_blend_color", true},
        {"3.1.0 - Build 9.17.10.4459", "GL_EXT_texture_swizzle", true},
        {"3.1.0 - Build 9.17.10.4459", "GL_ARB_texture_swizzled_not GL_EXT_bgra", false},
        {"3.2", "", false},
        {"2.1", "GL_ARB_texture_swizzleX", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(canSwizzleTextures(c.version, c.extensions), c.expected);
    }
}
