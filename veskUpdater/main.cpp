/*
 * Passes the arguments to Run and returns its result as exit code.
 */
#include "veskUpdater/app.h"
#include "veskUpdater/sys/sys.h"

int main(int argc, char** argv) { return vesk::Run(vesk::sys::Args(argc, argv)); }
