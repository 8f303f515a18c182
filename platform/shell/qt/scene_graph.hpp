// How the window draws the page. The web view composes the page's frames
// with Qt Quick, over OpenGL by default.
#pragma once

#include <QString>

namespace kavro::shell {

// True for an OpenGL renderer that is a software rasterizer (Mesa's
// llvmpipe, softpipe or swrast), named as GL_RENDERER names it.
bool is_software_rasterizer(const QString& gl_renderer);

// Where the system's OpenGL is a software rasterizer, or there is none,
// Qt Quick draws with its own software renderer instead. Over a software
// OpenGL its OpenGL path keeps a window-sized buffer for good now and then
// (tens of megabytes per remote session, more with every clipboard call),
// and its software renderer draws the same frames without the copies.
// Needs the application object and must come before the first window; a
// QT_QUICK_BACKEND the user set is kept.
void choose_scene_graph();

}  // namespace kavro::shell
