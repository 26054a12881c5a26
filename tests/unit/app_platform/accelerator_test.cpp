#include "app/platform/accelerator.hpp"

#include <gtest/gtest.h>

using namespace tesk::app;

TEST(Accelerator, ParsesModifiersAndKeys) {
  struct Case {
    const char* text;
    std::uint16_t mods;
    std::uint32_t keysym;
  } cases[] = {
      {"CmdOrCtrl+Shift+A", ModControl | ModShift, 'a'},
      {"CommandOrControl+Alt+Shift+F5", ModControl | ModAlt | ModShift, 0xffc2},
      {"ctrl+shift+h", ModControl | ModShift, 'h'},
      {"Control+Space", ModControl, ' '},
      {"Super+Enter", ModSuper, 0xff0d},
      {"Meta+ArrowUp", ModSuper, 0xff52},
      {"Alt+F24", ModAlt, 0xffd5},
      {"Shift+1", ModShift, '1'},
      {"CmdOrCtrl+Plus", ModControl, '+'},
      {"CmdOrCtrl+,", ModControl, ','},
      {"Ctrl+Num7", ModControl, 0xffb7},
      {"F12", 0, 0xffc9},
      {"Ctrl+Ctrl+Q", ModControl, 'q'},
  };
  for (const auto& c : cases) {
    auto got = parseAccelerator(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->modifiers, c.mods) << c.text;
    EXPECT_EQ(got->keysym, c.keysym) << c.text;
  }
}

TEST(Accelerator, RefusesMalformedTexts) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"Ctrl+", "empty part"},
      {"Ctrl++", "empty part"},
      {"+A", "empty part"},
      {"Ctrl+Shift", "no key"},
      {"Hyper+A", "unknown modifier"},
      {"A+Ctrl", "unknown modifier"},
      {"Ctrl+F25", "unknown key"},
      {"Ctrl+F0", "unknown key"},
      {"Ctrl+Nope", "unknown key"},
      {"Ctrl+ç", "unknown key"},
  };
  for (const auto& c : cases) {
    auto got = parseAccelerator(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().contains(c.why)) << c.text << ": " << got.error().text();
  }
}
