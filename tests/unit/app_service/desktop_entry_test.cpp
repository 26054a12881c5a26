/*
 * Tests the text builders for desktop entries and mimeapps.list. execArgument quotes an Exec
 * argument only when needed, and escapeValue and execLine keep a value on one line.
 * urlHandlerEntry builds a visible menu entry for sip, tel and callto links. withDefaultHandlers
 * sets default handlers while keeping every other line.
 */
#include "app/service/desktop_entry.hpp"

#include <gtest/gtest.h>

using namespace tesk::app;

TEST(DesktopEntry, ExecArgumentsAreQuotedOnlyWhenNeeded) {
  struct Case {
    const char* arg;
    const char* exec;
  } cases[] = {
      {"/usr/bin/morlind-tesk", "/usr/bin/morlind-tesk"},
      {"/opt/Morlind Tesk/tesk", "\"/opt/Morlind Tesk/tesk\""},
      {"/a/\"b\"", "\"/a/\\\"b\\\"\""},
      {"/a/$HOME`id`", "\"/a/\\$HOME\\`id\\`\""},
      {"/a/b\\c", "\"/a/b\\\\c\""},
      {"/a/100%", "/a/100%%"},
      {"/a/x;rm -rf", "\"/a/x;rm -rf\""},
      {"", "\"\""},
  };
  // A plain path passes unchanged. A space, quote, dollar sign, backtick, backslash or semicolon,
  // or an empty argument, brings double quotes, with quote, dollar sign, backtick and backslash
  // backslash-escaped inside them. A percent sign is doubled to %% without quoting.
  for (const auto& c : cases) EXPECT_EQ(execArgument(c.arg), c.exec) << c.arg;
}

TEST(DesktopEntry, ValuesCannotStartANewLineOrKey) {
  // Newline, tab, carriage return and backslash become two-character escapes, so "Exec=evil" stays
  // inside the value. Then, for execLine, "a b\c" gets quoted with \\, and value escaping doubles
  // that to four backslashes.
  EXPECT_EQ(escapeValue("a\nExec=evil\tb\\c\r"), "a\\nExec=evil\\tb\\\\c\\r");
  // The Exec value escapes twice: the argument's quoting, then the string's backslashes.
  EXPECT_EQ(execLine("/x/a b\\c", {"--hidden"}), "\"/x/a b\\\\\\\\c\" --hidden");
  const std::string entry = autostartEntry("/x/evil\nHidden=true");
  EXPECT_EQ(entry.find("\nHidden=true"), std::string::npos);
  // The autostart entry adds --hidden after the escaped, quoted path.
  EXPECT_NE(entry.find("Exec=\"/x/evil\\nHidden=true\" --hidden\n"), std::string::npos);
}

// The link handler's entry is also how a user finds the program again: the desktop's menu must show it.
TEST(DesktopEntry, LinkHandlerEntryIsTheMenuEntry) {
  const std::string e = urlHandlerEntry("/usr/bin/morlind-tesk");
  EXPECT_NE(e.find("Exec=/usr/bin/morlind-tesk %u\n"), std::string::npos);
  EXPECT_EQ(e.find("NoDisplay="), std::string::npos);
  EXPECT_EQ(e.find("Hidden="), std::string::npos);
  EXPECT_NE(e.find("\nCategories=Network;Telephony;\n"), std::string::npos);
  EXPECT_NE(e.find("\nIcon=morlind-tesk\n"), std::string::npos);
  EXPECT_NE(e.find("MimeType=x-scheme-handler/sip;x-scheme-handler/tel;x-scheme-handler/callto;\n"), std::string::npos);
  EXPECT_TRUE(e.starts_with("[Desktop Entry]\n"));
}

TEST(DesktopEntry, MimeappsKeepsEverythingElse) {
  const std::vector<std::string> types = {"x-scheme-handler/sip", "x-scheme-handler/tel"};
  // From an empty file a [Default Applications] section is created, with each type set to the
  // entry followed by a semicolon.
  EXPECT_EQ(withDefaultHandlers("", "t.desktop", types),
            "[Default Applications]\nx-scheme-handler/sip=t.desktop;\nx-scheme-handler/tel=t.desktop;\n");

  const std::string before =
      "[Added Associations]\nx-scheme-handler/sip=other.desktop;\n\n"
      "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/sip = other.desktop;\n"
      "x-scheme-handler/sips=other.desktop;\n";
  // The old sip default is replaced even though it was written with spaces around '='. The new
  // lines lead the section, ahead of the kept lines. The sips key, which only starts like sip, is
  // kept, and [Added Associations] is left untouched.
  EXPECT_EQ(withDefaultHandlers(before, "t.desktop", types),
            "[Added Associations]\nx-scheme-handler/sip=other.desktop;\n\n"
            "[Default Applications]\nx-scheme-handler/sip=t.desktop;\nx-scheme-handler/tel=t.desktop;\n"
            "text/html=firefox.desktop\nx-scheme-handler/sips=other.desktop;\n");

  const std::string other = "[Added Associations]\ntext/plain=vim.desktop;";
  // Text without a final newline gets one, then a blank line, before the new section is appended.
  EXPECT_EQ(withDefaultHandlers(other, "t.desktop", {"x-scheme-handler/sip"}),
            "[Added Associations]\ntext/plain=vim.desktop;\n\n[Default Applications]\nx-scheme-handler/sip=t.desktop;\n");
  // Applying twice changes nothing more.
  const std::string once = withDefaultHandlers(before, "t.desktop", types);
  EXPECT_EQ(withDefaultHandlers(once, "t.desktop", types), once);
}
