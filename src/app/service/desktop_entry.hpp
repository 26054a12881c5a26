#pragma once
// Desktop entry files (the autostart entry and the link handler) and the user's mimeapps.list.
// Everything written is escaped by the desktop entry rules, so no path can add keys or arguments.
#include <string>
#include <string_view>
#include <vector>

namespace tesk::app {

inline constexpr const char* kEntryFileName = "morlind-tesk.desktop";
inline constexpr const char* kHandledSchemes[] = {"sip", "tel", "callto"};

// One argument of an Exec key: kept bare when it holds no reserved character, else in double quotes
// with '"', '`', '$' and '\' backslash-escaped. '%' is doubled (it starts field codes).
std::string execArgument(std::string_view arg);

// A string value: backslash, line break, tab and carriage return written as \\, \n, \t, \r.
std::string escapeValue(std::string_view value);

// The whole Exec value: the program and its arguments (field codes such as %u go in as they are).
std::string execLine(std::string_view program, const std::vector<std::string>& args, std::string_view fieldCode = {});

// The start-with-system entry: starts the program with "--hidden".
std::string autostartEntry(std::string_view program);

// The link handler entry for sip:, tel: and callto: links.
std::string urlHandlerEntry(std::string_view program);

// mimeapps.list with our entry made the default for the given types; other lines, groups and
// defaults stay as they were.
std::string withDefaultHandlers(std::string_view mimeapps, std::string_view entryName,
                                const std::vector<std::string>& mimeTypes);

}  // namespace tesk::app
