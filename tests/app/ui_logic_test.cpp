// Rules behind the window: prefix filter and paste, device rows, chip choice, notice, progress.
#include "app/ui_logic.hpp"

#include <gtest/gtest.h>

// held is the number of bytes already in the field. A character is accepted only while held is
// below 8, so '0' at 7 passes and 'a' at 8 fails. The punctuation cases sit just outside the ASCII
// digit and letter ranges. The wide letter, the CJK character, tab, NUL and DEL are all refused.
TEST(PrefixFilter, AcceptsOnlyAsciiLettersDigitsAndUnderscoreUpToEightBytes) {
    const struct {
        unsigned int c;
        std::size_t held;
        bool accepted;
    } cases[] = {
        {'a', 0, true},   {'Z', 5, true},    {'0', 7, true},     {'_', 3, true},
        {'a', 8, false},  {'9', 12, false},  {'-', 0, false},    {' ', 2, false},
        {'.', 2, false},  {0x4E2D, 0, false}, {0xFF21, 0, false}, {'\t', 0, false},
        {0, 0, false},    {'/', 0, false},   {':', 0, false},    {'@', 0, false},
        {'[', 0, false},  {'`', 0, false},   {'{', 0, false},    {0x7F, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "char " << c.c << " held " << c.held);
        EXPECT_EQ(acceptsPrefixCharacter(c.c, c.held), c.accepted);
    }
}

// An 8-byte prefix stays as it is. A 10-byte one is cut to its first 8 bytes, and mustSave tells
// the caller to write the shortened value back.
TEST(PrefixStart, CutsATooLongPrefixAndAsksForASave) {
    EXPECT_EQ(startPrefixBuffer("Yolt_").text, "Yolt_");
    EXPECT_FALSE(startPrefixBuffer("Yolt_").mustSave);
    EXPECT_FALSE(startPrefixBuffer("ABCDEFGH").mustSave);
    const PrefixStart longer = startPrefixBuffer("ABCDEFGHIJ");
    EXPECT_EQ(longer.text, "ABCDEFGH");
    EXPECT_TRUE(longer.mustSave);
    EXPECT_EQ(startPrefixBuffer("").text, "");
}

// Each bad byte gives its own U+FFFD rather than one per broken sequence. The cut-short lead gives
// two, the overlong form gives two, the encoded surrogate gives three, and a stray 0xFF gives one
// while the following 'x' survives.
TEST(DecodeUtf8, GivesCodePointsAndReplacesBrokenBytes) {
    EXPECT_EQ(decodeUtf8("a_"), (std::vector<unsigned int>{'a', '_'}));
    EXPECT_EQ(decodeUtf8("中"), (std::vector<unsigned int>{0x4E2D}));
    EXPECT_EQ(decodeUtf8("\xF0\x9F\x98\x80"), (std::vector<unsigned int>{0x1F600}));
    EXPECT_EQ(decodeUtf8("\xE4\xB8"), (std::vector<unsigned int>{0xFFFD, 0xFFFD}));  // cut short
    EXPECT_EQ(decodeUtf8("\xC0\xAF"), (std::vector<unsigned int>{0xFFFD, 0xFFFD}));  // overlong '/'
    EXPECT_EQ(decodeUtf8("\xED\xA0\x80"), (std::vector<unsigned int>(3, 0xFFFD)));    // surrogate
    EXPECT_EQ(decodeUtf8("\xFFx"), (std::vector<unsigned int>{0xFFFD, 'x'}));
}

TEST(PasteIntoField, PrefixFieldTakesAtMostSevenBytesOfPrefixCharacters) {
    // isPrefixCharacter is wrapped in a lambda so it can be passed as the filter object that
    // pasteIntoField takes.
    const auto prefixFilter = [](unsigned int c) { return isPrefixCharacter(c); };
    const struct {
        const char* current;
        const char* clipboard;
        const char* result;  // nullptr: refused
    } cases[] = {
        {"Yolt_", "ab", "Yolt_ab"},   // 7 bytes: fits
        {"Yolt_", "abc", nullptr},    // 8 bytes: one more than the menu allows
        {"", "Abc_123", "Abc_123"},
        {"", "Abc_1234", nullptr},
        {"Yolt_", "", nullptr},
        {"Yo", "a-b", nullptr},       // a hyphen is refused like a character typed
        {"Yo", "a b", nullptr},
        {"Yo", "中", nullptr},
        {"Yo", "ab\n", nullptr},
        {"Yo", "\xFF", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " + " + c.clipboard);
        // The whole paste is either taken or refused, never cut. With kPrefixFieldSize the result
        // may hold 7 bytes, so "Yolt_" (5) plus "ab" (2) fits and plus "abc" does not. Any
        // filtered or undecodable character refuses the paste, as does an empty clipboard.
        const auto pasted = pasteIntoField(c.current, c.clipboard, kPrefixFieldSize, prefixFilter);
        // The streamed *pasted is only evaluated when the expectation fails, that is when a value
        // exists, so it shows what was wrongly accepted.
        if (c.result == nullptr)
            EXPECT_FALSE(pasted.has_value()) << *pasted;
        else
            EXPECT_EQ(pasted.value_or("<refused>"), c.result);
    }
}

TEST(PasteIntoField, WithoutAFilterTakesPrintableTextButNoControlCharacters) {
    // An empty filter lets printable text through, including the hyphen, the blank and multi-byte
    // characters, but a tab is still refused. A size of 1 leaves no room beyond the existing "x".
    EXPECT_EQ(pasteIntoField("x", "a-b 中", 32, {}).value_or("<refused>"), "xa-b 中");
    EXPECT_FALSE(pasteIntoField("x", "a\tb", 32, {}).has_value());
    EXPECT_FALSE(pasteIntoField("x", "ab", 1, {}).has_value());
}

// Both buttons appear only when collecting is false and the MAC is neither empty nor one of the
// two placeholder strings. collecting is copied into the view unchanged.
TEST(DeviceRowView, ButtonsOnlyForAFinishedQueryWithAUsableMac) {
    const struct {
        bool collecting;
        const char* mac;
        bool copy;
        bool flash;
    } cases[] = {
        {false, "aa:bb:cc:dd:ee:ff", true, true},
        {true, "aa:bb:cc:dd:ee:ff", false, false},
        {false, "未知", false, false},
        {false, "错误", false, false},
        {false, "", false, false},
        {true, "未知", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.collecting << " " << c.mac);
        const DeviceRowView view = deviceRowView(c.collecting, c.mac);
        EXPECT_EQ(view.collecting, c.collecting);
        EXPECT_EQ(view.copyButton, c.copy);
        EXPECT_EQ(view.flashButton, c.flash);
    }
}

// Matching is case-sensitive against the collector's chip text. Text naming C3, S3 or S2 picks
// that argument, and isC3 is set only for C3. Anything else, including C6, lowercase text,
// placeholders and empty text, falls back to the plain esp32 argument.
TEST(ChooseDialogChip, FirstMatchingNameWins) {
    const struct {
        const char* chipType;
        const char* chipArg;
        bool isC3;
    } cases[] = {
        {"ESP32-C3 (QFN32) (revision v0.4)", "esp32c3", true},
        {"ESP32-C3", "esp32c3", true},
        {"ESP32-S3 (QFN56) (revision v0.2)", "esp32s3", false},
        {"ESP32-S2", "esp32s2", false},
        {"ESP32-D0WD-V3 (revision v3.1)", "esp32", false},
        {"ESP32-C6", "esp32", false},
        {"esp32-c3", "esp32", false},  // the collector's text is upper case; no guessing
        {"未知", "esp32", false},
        {"", "esp32", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chipType);
        const DialogChip chip = chooseDialogChip(c.chipType);
        EXPECT_EQ(chip.chipArg, c.chipArg);
        EXPECT_EQ(chip.isC3, c.isC3);
    }
}

// Two stages only when the chip is a C3 and firmware is present. A C3 without firmware gets the
// extra warning before the NVS-only start text. Other chips get just the start text, with or
// without firmware.
TEST(PlanManualFlash, TwoStagesOnlyForC3WithFirmware) {
    const struct {
        const char* chipType;
        bool firmware;
        bool twoStage;
        std::vector<std::string> messages;
    } cases[] = {
        {"ESP32-C3 (QFN32)", true, true, {}},
        {"ESP32-C3 (QFN32)", false, false, {kNvsOnlyWarningText, kNvsOnlyStartText}},
        {"ESP32-S3", true, false, {kNvsOnlyStartText}},
        {"ESP32", false, false, {kNvsOnlyStartText}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chipType << " firmware " << c.firmware);
        const ManualFlashPlan plan = planManualFlash(c.chipType, c.firmware);
        EXPECT_EQ(plan.twoStage, c.twoStage);
        EXPECT_EQ(plan.messages, c.messages);
    }
}

// The window opens at the first frame that sees the flag raised (10.0), so it ends at 13.0.
// clearFlag turns true only strictly after 3 s, at 13.01, and the notice still shows in that
// frame. A frame with the flag down shows nothing. The raise seen at 20.0 opens a new window, so
// 22.9 falls inside it and 23.5 falls after it.
TEST(DeviceListNotice, ShowsForThreeSecondsFromTheFirstFrameThatSeesTheRaise) {
    NoticeTimer timer;
    EXPECT_FALSE(stepDeviceListNotice(timer, false, 1.0).show);
    NoticeFrame frame = stepDeviceListNotice(timer, true, 10.0);
    EXPECT_TRUE(frame.show);
    EXPECT_FALSE(frame.clearFlag);
    // A second raise while showing doesn't restart the time: the flag stays set all along.
    EXPECT_FALSE(stepDeviceListNotice(timer, true, 12.0).clearFlag);
    EXPECT_FALSE(stepDeviceListNotice(timer, true, 13.0).clearFlag);  // exactly 3 s: not yet
    frame = stepDeviceListNotice(timer, true, 13.01);
    EXPECT_TRUE(frame.show);
    EXPECT_TRUE(frame.clearFlag);
    EXPECT_FALSE(stepDeviceListNotice(timer, false, 13.05).show);
    // The next raise starts its own 3 s.
    EXPECT_FALSE(stepDeviceListNotice(timer, true, 20.0).clearFlag);
    EXPECT_FALSE(stepDeviceListNotice(timer, true, 22.9).clearFlag);
    EXPECT_TRUE(stepDeviceListNotice(timer, true, 23.5).clearFlag);
}

TEST(DeviceListNotice, AlphaPulses) {
    EXPECT_FLOAT_EQ(noticeAlpha(0.0), 0.0f);
    // A tolerance is used because the π literal is cut to eight decimals.
    EXPECT_NEAR(noticeAlpha(3.14159265 / 4.0), 1.0f, 1e-6);
    EXPECT_NEAR(noticeAlpha(3.14159265 * 3.0 / 4.0), 1.0f, 1e-6);  // |sin|, never negative
}

// Stages 0–7 and 10 are plain progress lines. Stage 8 reads as first-stage done while burning is
// still true, and as finished otherwise. Stage 9 is failure whatever burning says. Unknown stages
// such as 11 and −1 fall back to the stage-0 text.
TEST(StageSentence, EveryStageHasItsTextAndColour) {
    const struct {
        int stage;
        bool burning;
        const char* text;
        StageTone tone;
    } cases[] = {
        {0, true, "准备烧录...", StageTone::Normal},
        {1, true, "正在连接ESP设备...", StageTone::Normal},
        {2, true, "已检测到ESP芯片", StageTone::Normal},
        {3, true, "正在擦除Flash...", StageTone::Normal},
        {4, true, "正在压缩数据...", StageTone::Normal},
        {5, true, "正在写入数据...", StageTone::Normal},
        {6, true, "正在验证数据...", StageTone::Normal},
        {7, true, "正在重置设备...", StageTone::Normal},
        {8, true, "第一阶段完成！即将开始第二阶段...", StageTone::Success},
        {8, false, "烧录完成！", StageTone::Success},
        {9, false, "烧录失败！", StageTone::Failure},
        {9, true, "烧录失败！", StageTone::Failure},
        {10, true, "第二阶段：正在烧录数据...", StageTone::Normal},
        {11, true, "准备烧录...", StageTone::Normal},
        {-1, false, "准备烧录...", StageTone::Normal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "stage " << c.stage << " burning " << c.burning);
        const StageSentence sentence = stageSentence(c.stage, c.burning);
        EXPECT_STREQ(sentence.text, c.text);
        EXPECT_EQ(sentence.tone, c.tone);
    }
}

// The overlay prints the bare number with no percent sign. The fraction is percent/100 clamped to
// 0..1, so 120 gives 1 and −5 gives 0.
TEST(PercentOverlay, PlainNumberAndClampedFraction) {
    EXPECT_EQ(percentOverlay(57), "57");
    EXPECT_EQ(percentOverlay(100), "100");
    EXPECT_FLOAT_EQ(percentFraction(57), 0.57f);
    EXPECT_FLOAT_EQ(percentFraction(120), 1.0f);
    EXPECT_FLOAT_EQ(percentFraction(-5), 0.0f);
}

// Each frame passes whether a job is running and its stage. The frame reports jobStarted only on
// the change from not running to running.
TEST(ProgressView, FollowsAJobFromStartToClose) {
    ProgressViewState state;
    ProgressFrame frame = stepProgressView(state, false, 0);
    EXPECT_FALSE(frame.visible);  // nothing before the first job

    frame = stepProgressView(state, true, 1);
    EXPECT_TRUE(frame.jobStarted);
    EXPECT_TRUE(frame.visible);
    EXPECT_FALSE(frame.showResult);
    frame = stepProgressView(state, true, 5);
    EXPECT_FALSE(frame.jobStarted);  // only on the rising edge

    // The job stops in stage 8, so there is a result to show. It keeps showing on later frames
    // until closeProgressResult is called.
    frame = stepProgressView(state, false, 8);
    EXPECT_TRUE(frame.visible);
    EXPECT_TRUE(frame.showResult);
    frame = stepProgressView(state, false, 8);
    EXPECT_TRUE(frame.showResult);  // stays until closed

    closeProgressResult(state);
    EXPECT_FALSE(stepProgressView(state, false, 8).visible);
}

TEST(ProgressView, ANewJobReplacesAShownResultAndOddEndsLeaveNothing) {
    ProgressViewState state;
    // Stopping in stage 9 also leaves a result. The rising edge of the next job at once replaces
    // it with a running view.
    stepProgressView(state, true, 5);
    EXPECT_TRUE(stepProgressView(state, false, 9).showResult);
    ProgressFrame frame = stepProgressView(state, true, 0);
    EXPECT_TRUE(frame.jobStarted);
    EXPECT_FALSE(frame.showResult);

    // A job that stops in a stage other than 8 or 9 leaves no pending result.
    EXPECT_FALSE(stepProgressView(state, false, 5).visible);
}

// Running cells show the stage sentence and the job's own percent. Finished cells show a short
// success or failure word, carry the passed text as tooltip and keep the reported percent. No job
// gives an empty cell.
TEST(JobCellView, RunningThenResultUntilTheBoardGoes) {
    const struct {
        const char* name;
        bool hasJob, running, success;
        int stage, percent;
        JobCellKind kind;
        std::string text;
        int shownPercent;
        std::string tooltip;
    } cases[] = {
        {"no job", false, false, false, 0, 0, JobCellKind::None, "", 0, ""},
        {"writing", true, true, false, 5, 65, JobCellKind::Running, "正在写入数据...", 65, ""},
        {"between the stages", true, true, false, 10, 50, JobCellKind::Running,
         "第二阶段：正在烧录数据...", 50, ""},
        {"first stage done", true, true, false, 8, 50, JobCellKind::Running,
         "第一阶段完成！即将开始第二阶段...", 50, ""},
        {"succeeded", true, false, true, 8, 100, JobCellKind::Succeeded, "成功", 100, "烧录成功"},
        {"failed", true, false, false, 9, 0, JobCellKind::Failed, "失败", 0,
         "烧录失败：第一阶段未能完成"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A result text is passed only for finished cases, so running cases also check that the
        // cell needs none.
        const JobCell cell = jobCell(c.hasJob, c.running, c.success, c.stage, c.percent,
                                     c.kind == JobCellKind::Succeeded ? "烧录成功"
                                     : c.kind == JobCellKind::Failed ? "烧录失败：第一阶段未能完成"
                                                                     : "");
        EXPECT_EQ(cell.kind, c.kind);
        EXPECT_EQ(cell.text, c.text);
        EXPECT_EQ(cell.percent, c.shownPercent);
        EXPECT_EQ(cell.tooltip, c.tooltip);
    }
}

TEST(JobCountsLine, ShowsCountsAndTheRate) {
    // The hourly rate is printed without decimals: 24.0 appears as 24 and 0.0 as 0.
    EXPECT_EQ(jobCountsLine(4, 0, 24.0), "成功: 4  失败: 0  每小时: 24 块（近10分钟）");
    EXPECT_EQ(jobCountsLine(0, 2, 0.0), "成功: 0  失败: 2  每小时: 0 块（近10分钟）");
}

// A job that started and ended between two frames (a missing flasher fails at once) still gets
// its popup with the result; a frame without a new job shows nothing again after "关闭".
TEST(ProgressViewSteps, AJobOverBetweenTwoFramesStillShowsItsResult) {
    ProgressViewState state;
    // The four-argument form adds a job counter. A counter that grew since the last frame counts
    // as a started job, even when running is already false.
    ProgressFrame frame = stepProgressView(state, false, 0, 0);
    EXPECT_FALSE(frame.visible);

    // The counter goes from 0 to 1 while running is false and the stage is 9, so both the start
    // and the failure are taken from this one frame.
    frame = stepProgressView(state, false, 9, 1);  // job 1 began and failed since the last frame
    EXPECT_TRUE(frame.jobStarted);
    EXPECT_TRUE(frame.visible);
    EXPECT_TRUE(frame.showResult);

    closeProgressResult(state);
    // Same counter and stage after closing: no new job is seen, so the closed result does not come
    // back.
    frame = stepProgressView(state, false, 9, 1);
    EXPECT_FALSE(frame.visible);
    EXPECT_FALSE(frame.jobStarted);

    // Counter 2 with running true is an ordinary start. The later stop in stage 8 with the same
    // counter shows the result without a second jobStarted.
    frame = stepProgressView(state, true, 1, 2);
    EXPECT_TRUE(frame.jobStarted);
    EXPECT_FALSE(frame.showResult);
    frame = stepProgressView(state, false, 8, 2);
    EXPECT_FALSE(frame.jobStarted);
    EXPECT_TRUE(frame.showResult);
}
