// Flash progress popup.
#include "app/progress_view.hpp"

#include <imgui.h>

#include "state/app_state.hpp"
#include "app/popup_close.hpp"
#include "app/widget_probe.hpp"

namespace {

const ImVec4 kSuccessColor(0.0f, 1.0f, 0.0f, 1.0f);
const ImVec4 kFailureColor(1.0f, 0.0f, 0.0f, 1.0f);

}  // namespace

bool drawProgressView(ProgressViewState& state, bool burning, const BurnProgress& progress,
                      unsigned jobNumber) {
    // Runs every frame, hidden or not, so the view's state sees each edge of burning and each new
    // job number.
    const ProgressFrame frame = stepProgressView(state, burning, progress.stage, jobNumber);
    if (frame.jobStarted)
        setStatus("开始新的烧录过程，重置状态标志");
    // Not visible means no job runs and no result waits; the explicit close is needed because a
    // modal that is merely not drawn stays open.
    if (!frame.visible) {
        closePopupIfOpen(kProgressPopupId);  // a job that ended without a result
        return false;
    }

    // Called every frame: while the popup is open this does nothing, and after the title-bar
    // button closed it, this reopens it.
    ImGui::OpenPopup(kProgressPopupId);
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 center(viewport->Pos.x + viewport->Size.x * 0.5f,
                        viewport->Pos.y + viewport->Size.y * 0.5f);
    // Centred on the viewport only on the frame it appears; the 0.5 pivot puts the window's middle
    // on that point.
    ImGui::SetNextWindowPos(center, ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    // The title-bar button only hides the popup for this frame: it reopens above while a job
    // runs or a result waits.
    bool keepOpen = true;
    // A false return still counts as shown, because the view's state still wants the popup.
    if (!ImGui::BeginPopupModal(kProgressPopupId, &keepOpen,
                                ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize))
        return true;

    // Passing burning makes stage 8 read as the end of the first stage while the job still runs.
    const StageSentence sentence = stageSentence(progress.stage, burning);
    switch (sentence.tone) {
    case StageTone::Success: ImGui::TextColored(kSuccessColor, "%s", sentence.text); break;
    case StageTone::Failure: ImGui::TextColored(kFailureColor, "%s", sentence.text); break;
    case StageTone::Normal: ImGui::TextUnformatted(sentence.text); break;
    }
    probeText("progress:stage", sentence.text);

    // The text shows the raw percent while the bar is clamped, so 150 reads "150" over a full bar.
    const std::string overlay = percentOverlay(progress.percent);
    ImGui::ProgressBar(percentFraction(progress.percent), ImVec2(300.0f, 0.0f), overlay.c_str());
    probeText("progress:percent", overlay);
    if (!progress.outputText.empty()) {
        ImGui::Text("输出: %s", progress.outputText.c_str());
        probeText("progress:output", progress.outputText);
    }
    if (frame.showResult) {
        if (!progress.resultMessage.empty()) {
            ImGui::Separator();
            ImGui::TextWrapped("结果: %s", progress.resultMessage.c_str());
            probeText("progress:result", progress.resultMessage);
        }
        if (ImGui::Button("关闭", ImVec2(120.0f, 30.0f))) {
            // Clearing the pending result keeps the next frame from reopening the popup.
            closeProgressResult(state);
            ImGui::CloseCurrentPopup();
        }
        probeItem("progress:close");
    }
    ImGui::EndPopup();
    return true;
}

bool drawProgressView() {
    static ProgressViewState state;
    EspFlasher* flasher = AppState::flasher.load();
    if (flasher == nullptr)
        return false;
    const FocusedJob job = flasher->focusedJob();
    return drawProgressView(state, job.running, job.progress, job.number);
}
