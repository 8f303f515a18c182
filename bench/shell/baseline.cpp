// The shell benchmark's baseline: the least a Qt WebEngine program does to
// show a page, one 1180x760 window with one static page. It prints "ready"
// when the page has loaded.
#include <QApplication>
#include <QWebEngineView>

#include <cstdio>

namespace {

constexpr const char* page = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Baseline</title>
<style>body{font-family:sans-serif;margin:0;display:grid;place-items:center;height:100vh}</style>
</head><body><form><h1>Baseline</h1><label>User <input></label><label>Password
<input type="password"></label><button>Sign in</button></form></body></html>)";

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QWebEngineView view;
  view.resize(1180, 760);
  QObject::connect(&view, &QWebEngineView::loadFinished, [](bool ok) {
    std::printf("ready %d\n", ok ? 1 : 0);
    std::fflush(stdout);
  });
  view.setHtml(QString::fromUtf8(page));
  view.show();
  return QApplication::exec();
}
