#include "veskUpdater/app.h"

#include <cstdio>

#include "veskUpdater/flags.h"
#include "veskUpdater/line_log.h"
#include "veskUpdater/paths/paths.h"
#include "veskUpdater/sys/sys.h"
#include "veskUpdater/updater/updater.h"

namespace vesk {
namespace {

void ToStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  auto settings = ParseFlags(args);
  if (!settings) {
    if (!settings.error().message.empty()) ToStderr(settings.error().message + "\n");
    ToStderr(Usage());
    return 2;
  }

  const std::string log_path = paths::Join(sys::Getwd(), "updater.log", paths::kNative);
  auto log_file = sys::CreateTruncate(log_path, 0666);
  if (!log_file) {
    ToStderr(log_file.error().Text() + "\n");
    return 2;
  }
  LineLog log(std::move(*log_file));

  updater::UpdateResult result = updater::Update(settings->bundle, settings->inst_dir, settings->app_name);
  if (result.err) {
    if (base::Error err = log.Println(result.err.Text())) ToStderr(err.Text() + "\n");
    // The line above may be lost with a failed close: say so where the
    // failed write would have been said.
    if (base::Error err = log.Close()) ToStderr(err.Text() + "\n");
    return 1;
  }

  // The update is in place whether or not the application starts again; a
  // launcher that cannot start leaves the user to start it by hand.
  const std::string launcher =
      paths::Join(paths::Join(sys::Getenv("SYSTEMROOT"), "System32", paths::kNative), "rundll32.exe", paths::kNative);
  base::IgnoreError(sys::StartProcess(launcher, {"url.dll,FileProtocolHandler", result.exe_path}),
                    "the update is in place; the user starts the application by hand");
  base::IgnoreError(log.Close(), "nothing was written to the log on this path");
  return 0;
}

}  // namespace vesk
