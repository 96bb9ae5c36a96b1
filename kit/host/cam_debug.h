/*
 * The host's debug log (liborlo_dbg.so) as the stage uses it.
 */
#ifndef ORLO_HOST_CAM_DEBUG_H
#define ORLO_HOST_CAM_DEBUG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Log module of the ISP stages and the level of the stage's lines. */
enum {
    CAM_LOG_MODULE_ISP = 4,
    CAM_LOG_LEVEL_ERROR = 1,
};

/* Byte offset in g_cam_log of the word that enables the ISP stages' lines. */
enum { CAM_LOG_ISP_ENABLE_OFFSET = 116 };

/* Number of enable words in g_cam_log. */
enum { CAM_LOG_ENABLE_WORDS = 64 };

/* Enable table; the host may change a word at any time. */
extern uint32_t g_cam_log[CAM_LOG_ENABLE_WORDS];

void cam_debug_log(int32_t module, int32_t level, const char *func, int32_t line,
    const char *format, ...) __attribute__((format(printf, 5, 6)));

#ifdef __cplusplus
}
#endif

#endif /* ORLO_HOST_CAM_DEBUG_H */
