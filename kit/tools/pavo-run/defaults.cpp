// What this pavo-run knows of the stage whose project built it, from
// pavo_kit_add_pavo_run() (cmake/PavoKitStage.cmake): the libraries it
// loads without --lib, the module name init is given, and the built-in
// scenario. Built for no stage, it knows none of them.
#include "cli.h"
#include "script.h"

#ifndef PAVO_RUN_STAGE_LIBRARY
#define PAVO_RUN_STAGE_LIBRARY nullptr
#endif
#ifndef PAVO_RUN_SWEEP_LIBRARY
#define PAVO_RUN_SWEEP_LIBRARY PAVO_RUN_STAGE_LIBRARY
#endif
#ifndef PAVO_RUN_MODULE_NAME
#define PAVO_RUN_MODULE_NAME nullptr
#endif

namespace pavo_run {

#ifdef PAVO_RUN_SCENARIO_FILE
const char *const kBuiltinScenario =
#include PAVO_RUN_SCENARIO_FILE
    ;
#else
const char *const kBuiltinScenario = nullptr;
#endif

const StageDefaults kStageDefaults
    = {PAVO_RUN_STAGE_LIBRARY, PAVO_RUN_SWEEP_LIBRARY, PAVO_RUN_MODULE_NAME};

} // namespace pavo_run
