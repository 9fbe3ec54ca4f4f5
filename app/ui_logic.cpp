// What the window computes: prefix and paste rules, device rows, chip choice, notice, progress.
#include "app/ui_logic.hpp"

#include <cmath>
#include <cstdio>

#include "flash/auto_flash.hpp"

bool isPrefixCharacter(unsigned int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// heldBytes counts the bytes before this character; prefix characters are ASCII, so once 8 are
// held every further character is refused.
bool acceptsPrefixCharacter(unsigned int codePoint, std::size_t heldBytes) {
    return heldBytes < kPrefixMaxBytes && isPrefixCharacter(codePoint);
}

std::string cutPrefix(const std::string& text) {
    return text.substr(0, kPrefixMaxBytes);
}

PrefixStart startPrefixBuffer(const std::string& configured) {
    PrefixStart start;
    // For example "ABCDEFGHIJ" starts as "ABCDEFGH" with mustSave set; eight bytes or fewer are
    // kept whole.
    start.mustSave = configured.size() > kPrefixMaxBytes;
    start.text = cutPrefix(configured);
    return start;
}

std::vector<unsigned int> decodeUtf8(const std::string& text) {
    constexpr unsigned int replacement = 0xFFFD;
    std::vector<unsigned int> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned int value = 0;
        unsigned int minimum = 0;
        // The lead byte sets the sequence length, its payload bits and the smallest value that
        // length may encode; a stray continuation byte, or 0xF8 and above, leaves length 0.
        if (lead < 0x80) {
            length = 1, value = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, value = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, value = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, value = lead & 0x07, minimum = 0x10000;
        }
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            value = (value << 6) | (next & 0x3F);
        }
        // Overlong forms, values past U+10FFFF and surrogates are refused too; for example C0 80
        // decodes to 0, below the minimum 0x80.
        if (valid && (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)))
            valid = false;
        out.push_back(valid ? value : replacement);
        // An invalid sequence consumes one byte only: E4 B8 41 yields U+FFFD, U+FFFD, then 'A'.
        i += valid ? length : 1;
    }
    return out;
}

std::optional<std::string> pasteIntoField(const std::string& current, const std::string& clipboard,
                                          std::size_t bufferSize,
                                          const std::function<bool(unsigned int)>& accepts) {
    // The total must stay below bufferSize - 1: with 9 bytes, 3 held plus 5 pasted is refused and
    // 3 plus 4 accepted; a bufferSize below 2 would make the subtraction wrap.
    if (clipboard.empty() || bufferSize < 2 || current.size() + clipboard.size() >= bufferSize - 1)
        return std::nullopt;
    for (const unsigned int c : decodeUtf8(clipboard)) {
        if (c < 0x20 || c == 0x7F)
            return std::nullopt;  // a one-line field takes no line breaks or control codes
        if (accepts && !accepts(c))
            return std::nullopt;
    }
    return current + clipboard;
}

bool isUsableMac(const std::string& mac) {
    return !mac.empty() && mac != kUnknownText && mac != kErrorText;
}

DeviceRowView deviceRowView(bool isCollecting, const std::string& mac) {
    DeviceRowView view;
    view.collecting = isCollecting;
    view.copyButton = !isCollecting && isUsableMac(mac);
    view.flashButton = view.copyButton;
    return view;
}

DialogChip chooseDialogChip(const std::string& chipType) {
    // The C3 test is a case-sensitive substring search in the chip type.
    return {chooseChipArg(chipType).chipArg, chipType.find("ESP32-C3") != std::string::npos};
}

ManualFlashPlan planManualFlash(const std::string& chipType, bool firmwarePresent) {
    ManualFlashPlan plan;
    plan.chip = chooseDialogChip(chipType);
    plan.twoStage = plan.chip.isC3 && firmwarePresent;
    // A C3 without firmware gets the warning and then the start text, another chip gets only the
    // start text, and a C3 with firmware gets no message.
    if (plan.chip.isC3 && !firmwarePresent)
        plan.messages.push_back(kNvsOnlyWarningText);
    if (!plan.twoStage)
        plan.messages.push_back(kNvsOnlyStartText);
    return plan;
}

NoticeFrame stepDeviceListNotice(NoticeTimer& timer, bool raised, double nowSeconds) {
    NoticeFrame frame;
    if (!raised) {
        timer.running = false;  // the next raise starts its own 3 s
        return frame;
    }
    frame.show = true;
    // The first frame that sees a raise starts the count; later frames of the same raise keep that
    // start.
    if (!timer.running) {
        timer.running = true;
        timer.startSeconds = nowSeconds;
    }
    // Only strictly past 3 s: that frame still shows the notice and asks the caller to clear the
    // flag.
    if (nowSeconds - timer.startSeconds > kNoticeSeconds) {
        frame.clearFlag = true;
        timer.running = false;
    }
    return frame;
}

float noticeAlpha(double nowSeconds) {
    // |sin(2t)| repeats every pi/2 seconds and stays between 0 and 1.
    return static_cast<float>(std::fabs(std::sin(2.0 * nowSeconds)));
}

StageSentence stageSentence(int stage, bool burning) {
    switch (stage) {
    case 1: return {"正在连接ESP设备...", StageTone::Normal};
    case 2: return {"已检测到ESP芯片", StageTone::Normal};
    case 3: return {"正在擦除Flash...", StageTone::Normal};
    case 4: return {"正在压缩数据...", StageTone::Normal};
    case 5: return {"正在写入数据...", StageTone::Normal};
    case 6: return {"正在验证数据...", StageTone::Normal};
    case 7: return {"正在重置设备...", StageTone::Normal};
    case 8:
        // Stage 8 while the job still runs means another stage follows.
        return burning ? StageSentence{"第一阶段完成！即将开始第二阶段...", StageTone::Success}
                       : StageSentence{"烧录完成！", StageTone::Success};
    case 9: return {"烧录失败！", StageTone::Failure};
    case 10: return {"第二阶段：正在烧录数据...", StageTone::Normal};
    default: return {"准备烧录...", StageTone::Normal};
    }
}

std::string percentOverlay(int percent) {
    return std::to_string(percent);
}

float percentFraction(int percent) {
    const float fraction = static_cast<float>(percent) / 100.0f;
    // For example 45 gives 0.45, -5 gives 0 and 120 gives 1.
    return fraction < 0.0f ? 0.0f : (fraction > 1.0f ? 1.0f : fraction);
}

ProgressFrame stepProgressView(ProgressViewState& state, bool burning, int stage,
                               unsigned jobNumber) {
    ProgressFrame frame;
    // Number 0 never marks a new job, and neither does a number equal to the last one seen.
    const bool unseenJob = jobNumber != 0 && jobNumber != state.jobNumber;
    if (jobNumber != 0)
        state.jobNumber = jobNumber;
    // A rising edge of burning or a new number drops any old result and reports a start.
    if ((!state.wasBurning && burning) || unseenJob) {
        state.resultPending = false;
        frame.jobStarted = true;
    }
    // A result waits after a falling edge, or for a job first seen already ended: with 2 stored,
    // job 3 not burning at stage 8 gives jobStarted and a pending result in the same frame.
    if ((state.wasBurning || unseenJob) && !burning && (stage == 8 || stage == 9))
        state.resultPending = true;
    state.wasBurning = burning;
    frame.visible = burning || state.resultPending;
    // The result and its button appear only once the job stops.
    frame.showResult = !burning && state.resultPending;
    return frame;
}

void closeProgressResult(ProgressViewState& state) {
    state.resultPending = false;
}

JobCell jobCell(bool hasJob, bool running, bool success, int stage, int percent,
                const std::string& resultMessage) {
    if (!hasJob)
        return JobCell{};
    if (running)
        return JobCell{JobCellKind::Running, stageSentence(stage, true).text, percent, std::string()};
    // A success shows 100 whatever the last percent was; a failure keeps the percent it reached.
    return JobCell{success ? JobCellKind::Succeeded : JobCellKind::Failed, success ? "成功" : "失败",
                   success ? 100 : percent, resultMessage};
}

std::string jobCountsLine(int succeeded, int failed, double boardsPerHour) {
    char rate[32];
    // %.0f rounds to whole boards, so 12.6 shows as 13.
    std::snprintf(rate, sizeof rate, "%.0f", boardsPerHour);
    return "成功: " + std::to_string(succeeded) + "  失败: " + std::to_string(failed) +
           "  每小时: " + rate + " 块（近10分钟）";
}

int clampParallelJobs(int value) {
    return value < 1 ? 1 : (value > 8 ? 8 : value);
}
