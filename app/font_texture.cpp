// One-byte font atlas texture with a swizzle to white-with-alpha.
#include "app/font_texture.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <cstdint>
#include <cstdio>
#include <sstream>

namespace {

// Newer than the OpenGL 1.1 header on Windows.
constexpr GLenum kR8 = 0x8229;
constexpr GLenum kRed = 0x1903;
constexpr GLenum kTextureSwizzleRgba = 0x8E46;

std::string glText(GLenum name) {
    const GLubyte* text = glGetString(name);
    return text != nullptr ? reinterpret_cast<const char*>(text) : std::string();
}

}  // namespace

bool canSwizzleTextures(const std::string& version, const std::string& extensions) {
    int major = 0;
    int minor = 0;
    // "4.5 (Compatibility Profile) Mesa 22.3.6", "3.0 Mesa ...", "OpenGL ES 3.0 ..." (no: ES
    // has swizzle from 3.0, but this program asks for desktop OpenGL).
    if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) == 2 &&
        (major > 3 || (major == 3 && minor >= 3)))
        return true;
    std::istringstream words(extensions);
    std::string word;
    while (words >> word) {
        if (word == "GL_ARB_texture_swizzle" || word == "GL_EXT_texture_swizzle")
            return true;
    }
    return false;
}

unsigned int uploadCompactFontTexture() {
    if (!canSwizzleTextures(glText(GL_VERSION), glText(GL_EXTENSIONS)))
        return 0;
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas->GetTexDataAsAlpha8(&pixels, &width, &height);

    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
        // Errors left by earlier calls would read as ours below.
    }
    GLint lastTexture = 0;
    GLint lastAlignment = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &lastTexture);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &lastAlignment);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // The renderer multiplies the vertex colour by the texel: white with the coverage as alpha.
    const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, static_cast<GLint>(kRed)};
    glTexParameteriv(GL_TEXTURE_2D, kTextureSwizzleRgba, swizzle);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(kR8), width, height, 0, kRed,
                 GL_UNSIGNED_BYTE, pixels);
    glPixelStorei(GL_UNPACK_ALIGNMENT, lastAlignment);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(lastTexture));
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &texture);
        return 0;  // the caller falls back to the renderer's own upload
    }
    atlas->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(texture)));
    return texture;
}

void deleteCompactFontTexture(unsigned int texture) {
    if (texture == 0)
        return;
    const GLuint name = texture;
    glDeleteTextures(1, &name);
}
