/*
 * Test control of the stand-in debug log. Thread-safe.
 */
#ifndef ORLO_STANDIN_CAM_DEBUG_TEST_H
#define ORLO_STANDIN_CAM_DEBUG_TEST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CAM_TEST_FUNC_SIZE = 96,
    CAM_TEST_MESSAGE_SIZE = 512,
};

typedef struct cam_test_log_line {
    int32_t module;
    int32_t level;
    int32_t line;
    char func[CAM_TEST_FUNC_SIZE];
    char message[CAM_TEST_MESSAGE_SIZE];
} cam_test_log_line;

/* Switches the ISP stages' enable word (byte offset 116 of g_cam_log). */
void cam_test_log_enable(int on);
/* Keeps every line written from now on, for cam_test_log_get. */
void cam_test_log_capture(int on);
/* Writes lines to standard error too (the default) or not. */
void cam_test_log_echo(int on);
/* Forgets the captured lines. */
void cam_test_log_clear(void);
size_t cam_test_log_count(void);
/* Copies captured line `index`; 0 when there is no such line. */
int cam_test_log_get(size_t index, cam_test_log_line *line);
/* Calls of cam_debug_log since the last clear, captured or not. */
uint64_t cam_test_log_calls(void);
/* Hands every line written from now on, captured or not, to `tap` on the
 * writing thread; null stops it. */
typedef void (*cam_test_log_tap_fn)(const cam_test_log_line *line, void *user);
void cam_test_log_tap(cam_test_log_tap_fn tap, void *user);

#ifdef __cplusplus
}
#endif

#endif /* ORLO_STANDIN_CAM_DEBUG_TEST_H */
