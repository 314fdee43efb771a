// Node-API belongs to whichever program loads the add-on, and a desktop
// application's runtime is seldom named node.exe. The add-on imports
// Node-API from "node.exe" through a delay-import library: nothing is bound
// when the add-on loads, and at the first call of each function the loader's
// helper asks this hook for the library, which is then the program that
// loaded us. The first call is the registrar's, while the add-on loads.
#include <windows.h>

#include <delayimp.h>

#include <cstring>

namespace {

FARPROC WINAPI BindNodeApiToHost(unsigned notify, PDelayLoadInfo info) {
  if (notify == dliNotePreLoadLibrary && _stricmp(info->szDll, "node.exe") == 0) {
    return reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
  }
  return nullptr;  // the helper's own way for anything else
}

}  // namespace

// Declared with C linkage by delayimp.h; the helper calls it before each load.
// NOLINTNEXTLINE(readability-identifier-naming): the name the loader's helper looks for
PfnDliHook __pfnDliNotifyHook2 = BindNodeApiToHost;
