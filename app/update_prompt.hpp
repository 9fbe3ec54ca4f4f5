// The "更新提示" modal shown instead of the main window when the service has another version.
#pragma once

struct GLFWwindow;

// Draws the prompt for this frame; its button sets the window's should-close flag.
void drawUpdatePrompt(GLFWwindow* window);
