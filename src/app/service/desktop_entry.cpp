/*
 * Builds desktop entry text and merges the user's mimeapps.list as pure string work, with no file
 * access. execArgument quotes one argument, execLine joins the arguments and then applies
 * escapeValue to the whole line, so an Exec value passes both layers in that order.
 * withDefaultHandlers rewrites only our keys in the [Default Applications] group and copies every
 * other line as it was.
 */
#include "app/service/desktop_entry.hpp"

#include <sstream>

namespace tesk::app {

namespace {

// An argument holding any of these characters is quoted.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// A trailing newline adds no empty last line: "a\nb\n" gives "a","b"; "a\n\nb" gives "a","","b";
// empty text gives none.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string trim(std::string_view s) {
  // Strips spaces, tabs and carriage returns, so CRLF lines compare like LF lines; an all-blank
  // string gives "".
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string execArgument(std::string_view arg) {
  std::string out;
  // An empty argument is quoted so it stays an argument instead of vanishing.
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : arg) {
    // These four are all reserved, so they only ever appear inside quotes, where they need the
    // backslash.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    // "50%" stays bare as 50%%; the two characters a b$ become "a b\$".
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string escapeValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string execLine(std::string_view program, const std::vector<std::string>& args, std::string_view fieldCode) {
  std::string line = execArgument(program);
  for (const std::string& a : args) line += " " + execArgument(a);
  // The field code bypasses execArgument, so %u is neither quoted nor doubled.
  if (!fieldCode.empty()) line += " " + std::string(fieldCode);
  // The string escaping runs over the quoted line, doubling its backslashes: a"b becomes "a\"b",
  // then "a\\"b" in the file; a reader undoes the layers in reverse.
  return escapeValue(line);
}

std::string autostartEntry(std::string_view program) {
  std::ostringstream o;
  o << "[Desktop Entry]\n"
    << "Type=Application\n"
    << "Name=Morlind Tesk\n"
    << "Comment=Softphone SIP/WebRTC\n"
    << "Exec=" << execLine(program, {"--hidden"}) << "\n"
    << "Terminal=false\n"
    << "X-GNOME-Autostart-enabled=true\n";
  return o.str();
}

std::string urlHandlerEntry(std::string_view program) {
  std::ostringstream o;
  o << "[Desktop Entry]\n"
    << "Type=Application\n"
    << "Name=Morlind Tesk\n"
    << "Comment=Softphone SIP/WebRTC\n"
    << "Exec=" << execLine(program, {}, "%u") << "\n"
    << "Icon=morlind-tesk\n"
    << "Terminal=false\n"
    // The one entry serves the links and the desktop's menu: started from the menu it gets no link.
    << "Categories=Network;Telephony;\n"
    << "MimeType=";
  // Gives x-scheme-handler/sip;x-scheme-handler/tel;x-scheme-handler/callto; as one list.
  for (const char* scheme : kHandledSchemes) o << "x-scheme-handler/" << scheme << ";";
  o << "\n";
  return o.str();
}

std::string withDefaultHandlers(std::string_view mimeapps, std::string_view entryName,
                                const std::vector<std::string>& mimeTypes) {
  const std::string group = "[Default Applications]";
  // A line is ours when its trimmed key equals a given type; lines without '=', such as comments
  // and headers, are kept.
  auto ours = [&](std::string_view line) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string key = trim(line.substr(0, eq));
    for (const auto& t : mimeTypes) {
      if (key == t) return true;
    }
    return false;
  };
  std::string entries;
  // Each type gets only our entry, e.g. x-scheme-handler/sip=morlind-tesk.desktop;, replacing any
  // other handlers listed for it.
  for (const auto& t : mimeTypes) entries += t + "=" + std::string(entryName) + ";\n";

  std::string out;
  bool inGroup = false;
  bool written = false;
  for (std::string_view line : splitLines(mimeapps)) {
    const std::string t = trim(line);
    // Every header switches group; inGroup holds only inside [Default Applications], compared
    // after trimming.
    if (t.starts_with("[")) inGroup = t == group;
    // Old lines for our types are dropped anywhere in the group, including a repeated copy of it.
    if (inGroup && ours(line)) continue;  // replaced below
    // Every kept line ends in a newline, even when the input's last line had none.
    out += std::string(line) + "\n";
    // Our entries follow the first header only, so they appear once.
    if (inGroup && t == group && !written) {
      out += entries;
      written = true;
    }
  }
  if (!written) {
    // Kept lines all end in "\n", so ending in "\n\n" means a blank line already separates the
    // appended group; empty input gives just the group.
    if (!out.empty() && !out.ends_with("\n\n")) out += "\n";
    out += group + "\n" + entries;
  }
  return out;
}

}  // namespace tesk::app
