// Debug-log lines of the stage. Reentrant.
#pragma once

#include "cam_debug.h"

namespace orlo {

// The host may flip the enable word from any thread; a relaxed read is enough
// since a line more or less around the flip is harmless.
inline bool log_enabled()
{
    return __atomic_load_n(
               &g_cam_log[CAM_LOG_ISP_ENABLE_OFFSET / sizeof(g_cam_log[0])], __ATOMIC_RELAXED)
        != 0;
}

} // namespace orlo

// Writes one line under the name of the function it stands in, so that the log
// shows which step failed. Arguments are evaluated only while the log is on.
#define TEMPLATE_LOG(format, ...) TEMPLATE_LOG_AS(__func__, format __VA_OPT__(, ) __VA_ARGS__)

// For a helper that reports on behalf of the hook that called it.
#define TEMPLATE_LOG_AS(func, format, ...)                                                         \
    do {                                                                                           \
        if (orlo::log_enabled())                                                                   \
            cam_debug_log(CAM_LOG_MODULE_ISP, CAM_LOG_LEVEL_ERROR, (func), __LINE__,               \
                format __VA_OPT__(, ) __VA_ARGS__);                                                \
    } while (0)
