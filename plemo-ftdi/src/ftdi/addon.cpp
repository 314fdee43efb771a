// The add-on's entry: registers the module with the host when the library is
// loaded, and defines the class Ftdi, whose getDevices lists the attached
// devices (device_text.h). Everything runs on the calling JavaScript thread.
#include <napi.h>

#include <string>

#include "platform/ftdi/ftdi.h"
#include "plemo-ftdi/src/ftdi/device_text.h"

namespace ftdi {
namespace {

class Ftdi : public Napi::ObjectWrap<Ftdi> {
 public:
  // Arguments are ignored. The wrapper refuses a call without new with a TypeError.
  explicit Ftdi(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Ftdi>(info) {}

  // Arguments are ignored. The text is handed over with its exact byte length.
  Napi::Value GetDevices(const Napi::CallbackInfo& info) {
    std::string text = BuildDeviceText(platform::ftdi::SystemDriver());
    return Napi::String::New(info.Env(), text.data(), text.size());
  }
};

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  Napi::String name = Napi::String::New(env, "Ftdi");
  Napi::Function cls =
      Ftdi::DefineClass(env, "Ftdi", {Ftdi::InstanceMethod("getDevices", &Ftdi::GetDevices, napi_default)});
  exports.Set(name, cls);
  return exports;
}

// Runs Init inside the wrapper's error boundary: a failing Node-API call
// becomes a JavaScript exception, and the exports then carry no class.
napi_value Register(napi_env env, napi_value exports) { return Napi::RegisterModule(env, exports, Init); }

napi_module module_record = {
    .nm_version = 1,
    .nm_flags = 0,
    .nm_filename = __FILE__,
    .nm_register_func = Register,
    .nm_modname = "addon",
    .nm_priv = nullptr,
    .reserved = {},
};

void RegisterModuleRecord() { napi_module_register(&module_record); }

}  // namespace
}  // namespace ftdi

// The host learns of the module from the registrar that runs when the library
// is loaded: its pointer sits in the run-time library's table of initialisers
// and is the one symbol the library exports.
extern "C" {
#if defined(_WIN32)
__declspec(dllexport) __attribute__((section(".ctors"), used))
#else
__attribute__((section(".init_array"), used, visibility("default")))
#endif
// NOLINTNEXTLINE(readability-identifier-naming): the exported symbol, named in C style
void (*_register_addon_)() = ftdi::RegisterModuleRecord;
}
