// Font choice: first existing candidate, the Windows font first.
#include "app/gui_style.hpp"

#include <gtest/gtest.h>

#include <set>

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
    ASSERT_FALSE(fontCandidates().empty());
    EXPECT_EQ(fontCandidates().front(), "c:\\Windows\\Fonts\\msyh.ttc");
}
