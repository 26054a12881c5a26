#pragma once
// The files through which the desktop starts us: the autostart entry and the link handler with its
// mimeapps.list defaults. Each file is written whole to a temporary name and renamed into place.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tesk::app {

// $XDG_CONFIG_HOME, else $HOME/.config; $XDG_DATA_HOME, else $HOME/.local/share.
std::string xdgConfigHome();
std::string xdgDataHome();

// Writes text to path through "<path>.tmp" and a rename, creating the folder first.
Error writeFileAtomically(const std::string& path, const std::string& text);

// The start-with-system facility.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> enabled() = 0;
  virtual Error enable() = 0;  // starts the program with "--hidden"
  virtual Error disable() = 0;
};

// The entry <configHome>/autostart/morlind-tesk.desktop; enabled while it exists and is not Hidden.
class AutostartEntry final : public Autostart {
 public:
  AutostartEntry(std::string configHome, std::string program);
  Result<bool> enabled() override;
  Error enable() override;
  Error disable() override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string program_;
};

// Writes <dataHome>/applications/morlind-tesk.desktop for sip:, tel: and callto: links and makes it
// the default handler in <configHome>/mimeapps.list.
Error registerUrlHandlers(const std::string& program, const std::string& dataHome, const std::string& configHome);

}  // namespace tesk::app
