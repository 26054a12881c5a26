/*
 * The built-in ringtones and the DTMF key table, each built on first request into a function-local
 * static and then returned by reference. Callers only read them.
 */
#include "audio/patterns.hpp"

namespace tesk::audio {
namespace {

std::map<std::string, Pattern, std::less<>> buildRingtones() {
  std::map<std::string, Pattern, std::less<>> table;
  // The "custom" entry has no notes and a zero second value.
  table["custom"] = {"Arquivo personalizado…", 0, {}};
  table["classic"] = {"Clássico", 6000, {{0, 2000, {440, 480}, "", 0, false}}};
  table["europe"] = {"Europeu / Brasil", 5000, {{0, 1000, {425}, "", 0, false}}};
  table["double"] = {"Toque duplo", 3000,
                     {{0, 400, {400, 450}, "", 0, false}, {600, 400, {400, 450}, "", 0, false}}};
  // Six notes, started 110 ms apart (0 to 550 ms), alternating between 1180 and 1480 Hz.
  table["digital"] = {"Digital", 2200, repeatNotes(6, [](int i) {
                        return Note{110 * i, 80, {i % 2 == 0 ? 1180.0 : 1480.0}, "square", 0.25, false};
                      })};
  table["soft"] = {"Suave (carrilhão)", 3200,
                   {{0, 900, {1046.5}, "", 0, true},
                    {220, 900, {1318.5}, "", 0, true},
                    {440, 1200, {1568}, "", 0, true}}};
  // Two bursts of ten strikes 50 ms apart, the second from 900 ms.
  table["bell"] = {"Campainha antiga", 4000, repeatNotes(20, [](int i) {
                     // The last strike, i = 19, starts at 50 × 19 + 400 = 1350 ms.
                     return Note{50 * i + (i >= 10 ? 400 : 0), 35, {1000, 1500}, "triangle", 0.5, false};
                   })};
  return table;
}

std::map<char, DtmfPair> buildDtmf() {
  constexpr double rows[] = {697, 770, 852, 941};
  constexpr double cols[] = {1209, 1336, 1477, 1633};
  // The keypad is read row by row: key '5', row 1 and column 1, gets (770, 1336).
  constexpr const char* keypad[] = {"123A", "456B", "789C", "*0#D"};
  std::map<char, DtmfPair> table;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) table[keypad[r][c]] = {rows[r], cols[c]};
  }
  return table;
}

}  // namespace

const std::map<std::string, Pattern, std::less<>>& ringtonePatterns() {
  // Built once on first call; function-local static initialisation is thread-safe in C++11 and
  // later.
  static const auto table = buildRingtones();
  return table;
}

const std::map<char, DtmfPair>& dtmfFreqs() {
  static const auto table = buildDtmf();
  return table;
}

}  // namespace tesk::audio
