#pragma once
// The device lists the settings screen shows.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tesk::audio {

inline constexpr const char* kSystemDefaultLabel = "Padrão do sistema";
inline constexpr const char* kLabelJoin = " — ";

struct Device {
  std::string ID;
  std::string Name;
  bool Default = false;

  bool operator==(const Device&) const = default;
};

struct Devices {
  std::vector<Device> Inputs;
  std::vector<Device> Outputs;
};

// A device name as the lists show it: invalid UTF-8 sequences become U+FFFD, so the JSON stays valid.
std::string displayableName(std::string_view name);

// The "default" entry every list begins with, before the system default device is known.
Device systemDefaultEntry();

// Keys "id", "label", "default" and "inputs", "outputs"; ordered_json keeps them in that order.
void to_json(nlohmann::ordered_json& j, const Device& d);
void to_json(nlohmann::ordered_json& j, const Devices& d);
void to_json(nlohmann::json& j, const Device& d);
void to_json(nlohmann::json& j, const Devices& d);

}  // namespace tesk::audio
