// The font atlas on the GPU at one byte per pixel. With the full Chinese ranges the atlas is
// megapixels large; the renderer's own upload makes it four bytes per pixel, and a software
// OpenGL driver (Xvfb, VMs, remote desktops) keeps that copy in main memory. Main thread, with
// the window's OpenGL context current.
#pragma once

#include <string>

// Whether the driver can show a one-channel texture as white with that channel as alpha
// (texture swizzle: OpenGL 3.3, or the ARB/EXT extension). `version` is GL_VERSION's text,
// `extensions` GL_EXTENSIONS' (space-separated). Pure.
bool canSwizzleTextures(const std::string& version, const std::string& extensions);

// Uploads the atlas's pixels as a one-byte texture and sets it as the atlas's texture. Returns
// the texture's name, or 0 when the driver can't swizzle: then the caller uploads through the
// renderer (four bytes per pixel). Builds the atlas when needed.
unsigned int uploadCompactFontTexture();

// Deletes a texture from uploadCompactFontTexture; 0 is ignored.
void deleteCompactFontTexture(unsigned int texture);
