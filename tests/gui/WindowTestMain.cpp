// The window's layout depends on the screens: these tests run on Qt's offscreen platform with
// two screens of different sizes side by side, "Wide" (1600 x 1000) and then "Small"
// (1024 x 768), whatever platform the environment names. With ZIRIDO_WINDOW_TEST_ON_X set they
// run on the platform the environment names instead (an X server under Xvfb, one screen of one
// of those sizes), for the cases of that screen.

#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

int main(int argc, char** argv) {
  if (!std::getenv("ZIRIDO_WINDOW_TEST_ON_X")) {
    const std::string platform = std::string("offscreen:configfile=") + ZIRIDO_TWO_SCREENS_CONFIG;
    ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
  }
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
