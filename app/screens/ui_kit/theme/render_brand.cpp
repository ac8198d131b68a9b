// Build step: renders the brand mark (one SVG) into the raster files the app loads at run time:
// the logo PNG and the multi-size tray icon.
//   mox_render_brand <mark.svg> <logo.png> <tray_icon.ico>

#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>
#include <string_view>

namespace {
QImage render(QSvgRenderer& svg, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  svg.render(&painter);
  return image;
}
}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: mox_render_brand <mark.svg> <logo.png> <tray_icon.ico>\n"
      "Renders the brand mark into the app's logo and its multi-size tray icon (a build step).\n";
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc != 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
  if (!svg.isValid()) {
    std::fprintf(stderr, "mox_render_brand: cannot read %s\n", argv[1]);
    return 1;
  }
  if (!render(svg, 256).save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    std::fprintf(stderr, "mox_render_brand: cannot write %s\n", argv[2]);
    return 1;
  }
  // The icon file carries the sizes trays ask for; Qt picks the nearest.
  QImageWriter ico(QString::fromLocal8Bit(argv[3]), "ico");
  if (!ico.write(render(svg, 64))) {
    std::fprintf(stderr, "mox_render_brand: cannot write %s: %s\n", argv[3],
                 qPrintable(ico.errorString()));
    return 1;
  }
  return 0;
}
