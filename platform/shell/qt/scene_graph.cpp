/*
 * Picks Qt Quick's graphics backend before the first window. It opens a throwaway OpenGL context
 * on an offscreen surface to read GL_RENDERER, and falls back to the software scene graph when no
 * context can be made or the renderer is a software rasterizer.
 */
#include "platform/shell/qt/scene_graph.hpp"

#include "common/log.hpp"
#include "platform/shell/qt/qt_log.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace kavro::shell {

bool is_software_rasterizer(const QString& gl_renderer) {
  // Case-insensitive substring match, so a renderer text such as "llvmpipe (LLVM ...)" counts.
  for (const char* name : {"llvmpipe", "softpipe", "swrast"})
    if (gl_renderer.contains(QLatin1String(name), Qt::CaseInsensitive)) return true;
  return false;
}

namespace {

// The system's OpenGL renderer, or an empty text when none can be used.
QString gl_renderer() {
  QOffscreenSurface surface;
  surface.create();
  QOpenGLContext context;
  // Without a usable context the text is empty, which choose_scene_graph treats like a software
  // rasterizer.
  if (!context.create() || !context.makeCurrent(&surface)) return {};
  const auto* name = context.functions()->glGetString(GL_RENDERER);
  QString renderer = name ? QString::fromLatin1(reinterpret_cast<const char*>(name)) : QString();
  context.doneCurrent();
  return renderer;
}

}  // namespace

void choose_scene_graph() {
  // A backend the user chose is kept, and no context is probed.
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) return;
  const QString renderer = gl_renderer();
  if (!renderer.isEmpty() && !is_software_rasterizer(renderer)) return;
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  shell_log()->info("OpenGL renderer {}: the page is drawn with Qt Quick's software renderer",
                    renderer.isEmpty() ? std::string("unavailable") : renderer.toStdString());
}

}  // namespace kavro::shell
