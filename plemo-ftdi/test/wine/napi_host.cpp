// A stand-in JavaScript host for the load check under wine (wine_check.sh):
// a program that exports the few Node-API functions that loading
// plemo-ftdi.node and running its register function call, loads the add-on
// named by its one argument, and checks that the registration and the class
// definition reached it. The check runs it under several file names
// (node.exe, app.exe): the add-on must bind to whichever process loaded it.
//
// Exit status: 0 when everything reached the host, 1 when the add-on did not
// load (the system's error code is printed), 2 when the module record or the
// class definition is not what the add-on must hand over.
#include <windows.h>

#include <node_api.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// What the add-on handed over, for the checks in wmain.
struct Seen {
  const napi_module* module = nullptr;
  std::string last_string;  // the text of the last string created
  std::string class_name;
  std::string method_name;
  bool method_has_callback = false;
  napi_property_attributes method_attributes = napi_default;
  size_t property_count = 0;
  bool class_set_as_ftdi = false;
};
Seen seen;

// Values the stand-in hands out: distinct addresses the add-on passes back
// and never looks into.
char env_value, exports_value, string_value, class_value;

napi_value Handle(char& c) { return reinterpret_cast<napi_value>(&c); }

}  // namespace

// NOLINTBEGIN(readability-identifier-naming): Node-API's own names
extern "C" {

NAPI_EXTERN void NAPI_CDECL napi_module_register(napi_module* mod) { seen.module = mod; }

NAPI_EXTERN napi_status NAPI_CDECL napi_create_string_utf8(napi_env, const char* str, size_t length,
                                                           napi_value* result) {
  seen.last_string.assign(str, length == NAPI_AUTO_LENGTH ? std::strlen(str) : length);
  *result = Handle(string_value);
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_define_class(napi_env, const char* utf8name, size_t length,
                                                     napi_callback constructor, void*, size_t property_count,
                                                     const napi_property_descriptor* properties, napi_value* result) {
  if (constructor == nullptr) return napi_invalid_arg;
  seen.class_name.assign(utf8name, length == NAPI_AUTO_LENGTH ? std::strlen(utf8name) : length);
  seen.property_count = property_count;
  if (property_count > 0 && properties[0].utf8name != nullptr) {
    seen.method_name = properties[0].utf8name;
    seen.method_has_callback = properties[0].method != nullptr;
    seen.method_attributes = properties[0].attributes;
  }
  *result = Handle(class_value);
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_add_finalizer(napi_env, napi_value, void*, node_api_basic_finalize, void*,
                                                      napi_ref* result) {
  if (result != nullptr) *result = nullptr;
  return napi_ok;
}

NAPI_EXTERN napi_status NAPI_CDECL napi_set_property(napi_env, napi_value object, napi_value key, napi_value value) {
  if (object == Handle(exports_value) && key == Handle(string_value) && value == Handle(class_value) &&
      seen.last_string == "Ftdi") {
    seen.class_set_as_ftdi = true;
  }
  return napi_ok;
}

}  // extern "C"
// NOLINTEND(readability-identifier-naming)

int wmain(int argc, wchar_t** argv) {  // NOLINT(readability-identifier-naming): the wide-character entry point
  if (argc != 2) {
    std::fprintf(stderr, "usage: napi_host ADDON\n");
    return 2;
  }
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (LoadLibraryW(argv[1]) == nullptr) {
    std::printf("%ls: the add-on did not load: error %lu\n", self, GetLastError());
    return 1;
  }
  const napi_module* mod = seen.module;
  if (mod == nullptr || mod->nm_version != 1 || mod->nm_flags != 0 || mod->nm_register_func == nullptr ||
      mod->nm_modname == nullptr || std::strcmp(mod->nm_modname, "addon") != 0) {
    std::printf("%ls: no module record, or not the add-on's\n", self);
    return 2;
  }
  napi_value returned = mod->nm_register_func(reinterpret_cast<napi_env>(&env_value), Handle(exports_value));
  if (returned != Handle(exports_value) || seen.class_name != "Ftdi" || seen.property_count != 1 ||
      seen.method_name != "getDevices" || !seen.method_has_callback || seen.method_attributes != napi_default ||
      !seen.class_set_as_ftdi) {
    std::printf("%ls: the register function did not define the class Ftdi with getDevices on the exports\n", self);
    return 2;
  }
  std::printf("%ls: plemo-ftdi.node registered and defined Ftdi\n", self);
  return 0;
}
