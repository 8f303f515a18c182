/*
 * Tests is_software_rasterizer on OpenGL renderer strings. llvmpipe, softpipe and Mesa's swrast
 * count as software. Hardware drivers and virgl do not, even when their string mentions LLVM or
 * Mesa.
 */
#include "platform/shell/qt/scene_graph.hpp"

#include <gtest/gtest.h>

namespace kavro::shell {
namespace {

TEST(SceneGraph, SoftwareRasterizersAreToldFromGraphicsHardware) {
  const struct {
    const char* renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"Gallium 0.4 on llvmpipe (LLVM 3.4, 128 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", false},  // not Mesa's: left to its own OpenGL
      {"Mesa DRI swrast", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"NVIDIA GeForce GTX 1650/PCIe/SSE2", false},
      {"virgl (Mesa 22.3)", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_software_rasterizer(QString::fromLatin1(c.renderer)), c.software) << c.renderer;
}

}  // namespace
}  // namespace kavro::shell
