/*
 * Table-driven checks of parseAccelerator, where each case pairs a shortcut text with either the
 * modifier mask and keysym it must yield or a fragment that its error text must contain. Accepted
 * texts cover modifier aliases in any letter case (CmdOrCtrl, CommandOrControl, ctrl, Control,
 * Meta), named keys, single UTF-8 characters, dead-key names in either case, and the word forms
 * the settings screen writes, such as Plus. Refused texts cover empty parts, a modifier after the
 * key, unknown names, cut or control characters, and shortcuts with none of Ctrl, Alt or Super.
 */
#include "app/platform/accelerator.hpp"

#include <gtest/gtest.h>

using namespace tesk::app;

// Letters come back as the lowercase keysym with Shift kept as its own bit, so "CmdOrCtrl+Shift+A"
// expects ModControl | ModShift with 'a'. "Ç" and "ç" both give 0xe7. "Meta" maps to ModSuper.
// "Shift+=" keeps '=' while "Plus" gives '+'. A repeated modifier, as in "Ctrl+Ctrl+Q", is
// accepted and ORs to the same single bit.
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
      {"Alt+Shift+1", ModAlt | ModShift, '1'},
      {"CommandOrControl+Shift+=", ModControl | ModShift, '='},
      {"CommandOrControl+Ç", ModControl, 0xe7},
      {"Ctrl+ç", ModControl, 0xe7},
      {"Ctrl+Alt+²", ModControl | ModAlt, 0xb2},
      {"Ctrl+€", ModControl, 0x010020ac},
      {"Ctrl+dead_acute", ModControl, 0xfe51},
      // As the settings screen writes what it captures.
      {"CommandOrControl+Shift+Plus", ModControl | ModShift, '+'},
      {"CommandOrControl+dead_acute", ModControl, 0xfe51},
      {"Alt+Shift+dead_circumflex", ModAlt | ModShift, 0xfe52},
      {"CommandOrControl+²", ModControl, 0xb2},
      {"Alt+Dead_Tilde", ModAlt, 0xfe53},
      {"Super+dead_cedilla", ModSuper, 0xfe5b},
      {"CmdOrCtrl+Plus", ModControl, '+'},
      {"CmdOrCtrl+,", ModControl, ','},
      {"Ctrl+Num7", ModControl, 0xffb7},
      {"F12", 0, 0xffc9},
      {"Shift+F1", ModShift, 0xffbe},
      {"Ctrl+Ctrl+Q", ModControl, 'q'},
  };
  // ASSERT stops at the first text that fails to parse and prints its error, since reading
  // modifiers or keysym from a failed result would be meaningless.
  for (const auto& c : cases) {
    auto got = parseAccelerator(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->modifiers, c.mods) << c.text;
    EXPECT_EQ(got->keysym, c.keysym) << c.text;
  }
}

// Only the why fragment is matched through contains, so the rest of the message may change. The
// last block shows Shift alone does not count, so "Shift+A" is refused just as "A" is.
TEST(Accelerator, RefusesMalformedTexts) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "vazio"},
      {"Ctrl+", "parte vazia"},
      {"Ctrl++", "parte vazia"},
      {"+A", "parte vazia"},
      {"Ctrl+Shift", "falta a tecla"},
      {"Hyper+A", "modificador desconhecido"},
      {"A+Ctrl", "modificador desconhecido"},
      {"Ctrl+F25", "tecla desconhecida"},
      {"Ctrl+F0", "tecla desconhecida"},
      {"Ctrl+Nope", "tecla desconhecida"},
      {"Ctrl+dead_nope", "tecla desconhecida"},
      {"Ctrl+\xc3", "tecla desconhecida"},     // a cut UTF-8 sequence
      {"Ctrl+\xc2\x85", "tecla desconhecida"},  // a control character
      {"Ctrl+çç", "tecla desconhecida"},
      // Keys that every other program needs stay theirs: a global grab needs Ctrl, Alt or Super.
      {"Enter", "precisa de Ctrl, Alt ou Super"},
      {"Tab", "precisa de Ctrl, Alt ou Super"},
      {"Escape", "precisa de Ctrl, Alt ou Super"},
      {"A", "precisa de Ctrl, Alt ou Super"},
      {"Shift+A", "precisa de Ctrl, Alt ou Super"},
      {"Shift+1", "precisa de Ctrl, Alt ou Super"},
      {"Ç", "precisa de Ctrl, Alt ou Super"},
      {"Shift+Space", "precisa de Ctrl, Alt ou Super"},
  };
  for (const auto& c : cases) {
    auto got = parseAccelerator(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().contains(c.why)) << c.text << ": " << got.error().text();
  }
}
