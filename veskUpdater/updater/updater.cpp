/*
 * Pairs Unzip's error with an executable path built purely from the arguments, so a filled path
 * does not prove success.
 */
#include "veskUpdater/updater/updater.h"

#include "veskUpdater/paths/paths.h"
#include "veskUpdater/unzip/unzip.h"

namespace vesk::updater {

UpdateResult Update(const std::string& bundle, const std::string& inst_dir, const std::string& app_name) {
  UpdateResult result;
  // The suffix is added unconditionally, so app_name must come without it: "app.exe" would give
  // "app.exe.exe".
  result.exe_path = paths::Join(inst_dir, app_name + ".exe", paths::kNative);
  result.err = unzip::Unzip(bundle, inst_dir);
  return result;
}

}  // namespace vesk::updater
