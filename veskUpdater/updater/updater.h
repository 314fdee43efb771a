// The update step: unpack the package over the install folder and name the
// executable to start again.
#pragma once

#include <string>

#include "base/error.h"

namespace vesk::updater {

struct UpdateResult {
  std::string exe_path;  // inst_dir joined with app_name + ".exe"
  base::Error err;       // Unzip's error
};

// Computes the executable's path (relative to the working folder when
// inst_dir is empty), then unpacks bundle into inst_dir (see unzip::Unzip).
// The path is returned also when unpacking fails.
UpdateResult Update(const std::string& bundle, const std::string& inst_dir, const std::string& app_name);

}  // namespace vesk::updater
