/*
 * The recording file, version 2: what a stage's recording build writes under
 * PAVO_RECORD and pavo-run reads back. README.md beside this folder explains
 * the whole; this header fixes the bytes.
 *
 * Every field is little-endian and of fixed width, at the offset given; no
 * field holds a pointer. A 32-bit ARM writer and an x86-64 reader agree.
 */
#ifndef PAVO_RECORD_FORMAT_H
#define PAVO_RECORD_FORMAT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The file starts with these 8 bytes. */
#define PAVO_RECORD_MAGIC "PAVOREC\x1a"
enum { PAVO_RECORD_MAGIC_SIZE = 8 };

/*
 * The layout below is version 2. Version 1 differs only in that a block holds
 * one outermost call and a slot holds calls only while IN_CALL; a reader
 * reads both and refuses any other.
 */
enum { PAVO_RECORD_VERSION = 2, PAVO_RECORD_VERSION_OLDEST = 1 };

/* File header, at offset 0. */
typedef struct pavo_record_file_header {
    char magic[8]; /* 0: PAVO_RECORD_MAGIC */
    uint32_t version; /* 8: PAVO_RECORD_VERSION */
    uint32_t header_size; /* 12: sizeof(pavo_record_file_header) */
    uint64_t file_size; /* 16: the whole file, preallocated: the cap */
    uint32_t slots_offset; /* 24: first in-flight slot */
    uint32_t slot_count; /* 28 */
    uint32_t slot_size; /* 32: bytes of one slot */
    uint32_t log_offset; /* 36: first record */
    uint64_t log_size; /* 40: bytes from log_offset to the end of the file */
    uint64_t start_realtime_ns; /* 48: CLOCK_REALTIME when recording began */
    uint64_t start_monotonic_ns; /* 56: the calls' clock then; their times count from it */
    uint32_t pid; /* 64 */
    uint16_t machine; /* 68: the writer's ELF e_machine (40 ARM, 62 x86-64) */
    uint16_t pointer_bits; /* 70: 32 or 64 */
    uint32_t flags; /* 72: PAVO_RECORD_FILE_* */
    uint32_t unrecorded_calls; /* 76: calls on threads that found no free slot */
    uint32_t time_resolution_ns; /* 80: the calls' clock's step */
    uint32_t reserved; /* 84 */
    char program[40]; /* 88: the host process's name, NUL-padded */
} pavo_record_file_header; /* 128 bytes */

enum {
    PAVO_RECORD_FILE_HEADER_SIZE = 128,
    /* Set once the cap stopped the recording; the CAP record says where. */
    PAVO_RECORD_FILE_CAPPED = 1u << 0,
};

/*
 * In-flight slot: one per host thread that calls into the stage. The thread
 * builds its outermost calls' items here as they run, and moves them to the
 * log a few calls at a time, as one block. A slot's `used_words` of items
 * are calls not yet in the log (or, briefly, moved but not yet emptied from
 * the slot): the closed ones, and in state IN_CALL after them the call the
 * thread is inside, which a process that died left unfinished.
 */
typedef struct pavo_record_slot_header {
    uint32_t state; /* 0: PAVO_RECORD_SLOT_* */
    uint32_t tid; /* 4: the owning thread */
    uint32_t used_words; /* 8: 32-bit words of items written so far */
    uint32_t reserved; /* 12 */
    uint64_t first_seq; /* 16: sequence number of its first outermost call */
    uint64_t first_time_ns; /* 24: that call's time */
} pavo_record_slot_header; /* 32 bytes, items follow */

enum {
    PAVO_RECORD_SLOT_HEADER_SIZE = 32,
    PAVO_RECORD_SLOT_FREE = 0,
    PAVO_RECORD_SLOT_IDLE = 1,
    PAVO_RECORD_SLOT_IN_CALL = 2,
};

/*
 * Record head: every record in the log starts 8-byte aligned with it. A
 * record is committed when `check` is written, last; size 0 ends the log
 * (or is a reservation torn before its size was written); check 0 is a
 * record torn before its commit. pavo_record_check() says how check is made.
 */
typedef struct pavo_record_head {
    uint32_t size; /* 0: the whole record in bytes, a multiple of 8 */
    uint32_t check; /* 4 */
    uint16_t kind; /* 8: PAVO_RECORD_KIND_* */
    uint16_t flags; /* 10: PAVO_RECORD_BLOCK_* for a block, else 0 */
    uint32_t tid; /* 12: the writing thread */
} pavo_record_head; /* 16 bytes */

enum {
    PAVO_RECORD_HEAD_SIZE = 16,
    PAVO_RECORD_ALIGN = 8,
};

enum {
    /* An object calls and sends refer to by number. */
    PAVO_RECORD_KIND_OBJECT = 1,
    /* Outermost calls into the stage of one thread, in order, with all they
       did; or one such call and its repeats. */
    PAVO_RECORD_KIND_BLOCK = 2,
    /* The cap was reached: nothing from the call named on is recorded. */
    PAVO_RECORD_KIND_CAP = 3,
};

/* OBJECT body, after the head; the offsets are the record's. */
typedef struct pavo_record_object {
    uint32_t id; /* 16: non-zero, unique in the file */
    uint16_t object_kind; /* 20: PAVO_RECORD_OBJECT_* */
    uint16_t reserved; /* 22 */
    uint32_t parent; /* 24: a port's module, 0 when not known */
    uint32_t name_size; /* 28: bytes of name, no NUL; 0 when the host names none */
} pavo_record_object; /* name follows at 32, padded to 8 */

enum {
    PAVO_RECORD_OBJECT_BODY_SIZE = 16,
    PAVO_RECORD_OBJECT_MODULE = 1, /* a module the stage created */
    PAVO_RECORD_OBJECT_PORT = 2, /* a port the stage created */
    PAVO_RECORD_OBJECT_PEER_MODULE = 3, /* a neighbour's module */
    PAVO_RECORD_OBJECT_PEER_PORT = 4, /* a neighbour's port */
};

/*
 * BLOCK body. count and last_time_ns change after the commit, while the
 * calls repeat, and are outside the check. The block stands for `count`
 * repeats of the same calls; repeat r (from 0) of the block's call i has
 * sequence number first_seq + r * calls + seq_delta(i). A block of several
 * outermost calls has count 1; other threads' calls may fall between them.
 */
typedef struct pavo_record_block {
    uint32_t count; /* 16: repeats, at least 1 */
    uint32_t reserved_0; /* 20 */
    uint64_t last_time_ns; /* 24: time of the last repeat's outermost call */
    uint64_t first_seq; /* 32 */
    uint64_t first_time_ns; /* 40: time of the first repeat's outermost call */
    uint32_t calls; /* 48: calls in one repeat, nested ones included */
    uint32_t item_words; /* 52: 32-bit words of items */
} pavo_record_block; /* items follow at 56 */

enum {
    PAVO_RECORD_BLOCK_BODY_SIZE = 40,
    /* Offset in the record where the check resumes after the mutable fields. */
    PAVO_RECORD_BLOCK_CHECKED_FROM = 32,
    /* The slot overflowed: the TRUNCATED item says how much is missing. */
    PAVO_RECORD_BLOCK_TRUNCATED = 1u << 0,
};

/* CAP body. */
typedef struct pavo_record_cap {
    uint64_t first_seq; /* 16: the first call not recorded */
    uint64_t time_ns; /* 24 */
    uint64_t log_used; /* 32: log bytes in use when it was reached */
} pavo_record_cap;

enum { PAVO_RECORD_CAP_BODY_SIZE = 24 };

/*
 * Items of a block or slot: a 32-bit word {tag in the low 16 bits, size in
 * words, this word included, in the high 16}, then the payload words. A
 * CALL or SEND opens a level that the next END at that level closes; every
 * other item belongs to the innermost open CALL or SEND. Strings are a byte
 * count word then the bytes, padded with zeros to a word.
 */
enum {
    PAVO_RECORD_ITEM_CALL = 1,
    PAVO_RECORD_ITEM_END = 2,
    PAVO_RECORD_ITEM_SEND = 3,
    PAVO_RECORD_ITEM_FAIL = 4,
    PAVO_RECORD_ITEM_LOG = 5,
    PAVO_RECORD_ITEM_TRUNCATED = 6,
};

/*
 * CALL payload (words):
 *   0 seq_delta   from the block's first_seq; 0 for its first outermost call
 *   1 time_delta  ns from the block's first_time_ns, saturating at 2^32-1
 *   2 hook (low 16) | flags (high 16: PAVO_RECORD_CALL_*)
 *   3 module      object id of the module argument, 0 for none or unknown
 *   4 port        object id of the port argument
 *   5 peer        object id of the peer argument (ext_link, un_link)
 *   6..9 a0..a3   by hook:
 *       set_mod          module_type, value
 *       query_mod        identity
 *       start_session,
 *       stop_session     session
 *       event            identity, direction, type, sub_type
 *       ext_link,
 *       un_link          identity
 *       caps_reserve     identity, streaming_mode (of the stream info)
 *       caps_unreserve   identity
 *   init only: the name as a string from word 10 (absent when null)
 */
enum { PAVO_RECORD_CALL_WORDS = 10 };

enum {
    PAVO_RECORD_HOOK_MODULE_OPEN = 1,
    PAVO_RECORD_HOOK_INIT = 2,
    PAVO_RECORD_HOOK_DEINIT = 3,
    PAVO_RECORD_HOOK_SET_MOD = 4,
    PAVO_RECORD_HOOK_QUERY_MOD = 5,
    PAVO_RECORD_HOOK_START_SESSION = 6,
    PAVO_RECORD_HOOK_STOP_SESSION = 7,
    PAVO_RECORD_HOOK_EVENT = 8,
    PAVO_RECORD_HOOK_EXT_LINK = 9,
    PAVO_RECORD_HOOK_UN_LINK = 10,
    PAVO_RECORD_HOOK_CAPS_RESERVE = 11,
    PAVO_RECORD_HOOK_CAPS_UNRESERVE = 12,
};

enum {
    /* The host's log enable word for the stages was on as the call began. */
    PAVO_RECORD_CALL_LOG_ON = 1u << 0,
    /* The pointer argument the hook reads (event, stream info, name, query)
     * was null. */
    PAVO_RECORD_CALL_NULL_ARG = 1u << 1,
    /* check_caps_reserve was given non-null peer capabilities. */
    PAVO_RECORD_CALL_PEER_CAPS = 1u << 2,
};

/*
 * END payload: 0 has_result (0 for a hook without one, 1), 1 result. init's
 * result is the object id of the module it returned, 0 for null.
 */
enum { PAVO_RECORD_END_WORDS = 2 };

/*
 * SEND payload, pavo_port_send_event_to_peer from inside a call:
 *   0 port  object id of the stage's port it sent on
 *   1 peer  object id of that port's peer as the send began, 0 for none
 *   2 flags PAVO_RECORD_CALL_NULL_ARG for a null event
 *   3..6    identity, direction, type, sub_type
 * The host's calls into the stage during the send nest in it; its END holds
 * the send's result.
 */
enum { PAVO_RECORD_SEND_WORDS = 7 };

/*
 * FAIL payload, a host service that failed inside a call:
 *   0 service  PAVO_RECORD_SERVICE_*
 *   1 ordinal  calls of that service the innermost open call had made
 *              before this one, from 0
 *   2 result   what it returned (0 for null)
 */
enum { PAVO_RECORD_FAIL_WORDS = 3 };

/* The services whose failures are recorded, and what counts as failing. */
enum {
    PAVO_RECORD_SERVICE_MODULE_CREATE = 1, /* pavo_module_create: null */
    PAVO_RECORD_SERVICE_PORT_CREATE = 2, /* pavo_port_create: null */
    PAVO_RECORD_SERVICE_MODULE_ADD_PORT = 3, /* pavo_module_add_port: 0 */
    PAVO_RECORD_SERVICE_MODULE_REMOVE_PORT = 4, /* pavo_module_remove_port: 0 */
    PAVO_RECORD_SERVICE_MODULE_ADD_TYPE = 5, /* pavo_module_add_type: 0 */
    PAVO_RECORD_SERVICE_LIST_APPEND = 6, /* pavo_list_append: null */
    PAVO_RECORD_SERVICE_LIST_REMOVE = 7, /* pavo_list_remove: kept the element's node */
    PAVO_RECORD_SERVICE_CALLOC = 8, /* calloc: null */
    PAVO_RECORD_SERVICE_MUTEX_INIT = 9, /* pthread_mutex_init: non-zero */
    PAVO_RECORD_SERVICE_COUNT = 10, /* one past the last */
};

/*
 * LOG payload, one cam_debug_log line the stage wrote:
 *   0 module, 1 level, 2 source line, then the function name and the
 *   formatted text as two strings. Names longer than
 *   PAVO_RECORD_LOG_FUNC_MAX and texts longer than PAVO_RECORD_LOG_TEXT_MAX
 *   bytes are cut there.
 */
enum {
    PAVO_RECORD_LOG_WORDS = 3,
    PAVO_RECORD_LOG_FUNC_MAX = 64,
    PAVO_RECORD_LOG_TEXT_MAX = 256,
};

/* TRUNCATED payload: 0 items dropped because the slot was full. */
enum { PAVO_RECORD_TRUNCATED_WORDS = 1 };

/*
 * The record's check: a Fletcher sum modulo 2^64 over 64-bit little-endian
 * words, taken over {word 0 (size), word 2 (kind and flags)} as one, word 3
 * (tid) as one, and every 8 bytes from `checked_from`
 * (PAVO_RECORD_BLOCK_CHECKED_FROM for a block, else 16) to the end, then
 * folded to 32 bits. Sums, not a multiplying hash, so that a writer's check
 * costs about a cycle for 8 bytes. 0 is written as 1, since 0 means not
 * committed.
 */
static inline uint32_t pavo_record_load_word(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline uint64_t pavo_record_load_pair(const unsigned char *p)
{
    return (uint64_t)pavo_record_load_word(p) | ((uint64_t)pavo_record_load_word(p + 4) << 32);
}

/*
 * The check's running state, for a writer that sums a record's words as it
 * writes them instead of reading them back: start it with the head's
 * words, add every 8 bytes from `checked_from` in order, fold it.
 */
typedef struct pavo_record_sum {
    uint64_t sum;
    uint64_t sums;
} pavo_record_sum;

static inline void pavo_record_sum_add(pavo_record_sum *s, uint64_t eight_bytes)
{
    s->sum += eight_bytes;
    s->sums += s->sum;
}

/* size: the head's word 0; kind_flags: its word 2; tid: its word 3. */
static inline pavo_record_sum pavo_record_sum_start(
    uint32_t size, uint32_t kind_flags, uint32_t tid)
{
    pavo_record_sum s = {1, 0};
    pavo_record_sum_add(&s, (uint64_t)size | ((uint64_t)kind_flags << 32));
    pavo_record_sum_add(&s, tid);
    return s;
}

static inline uint32_t pavo_record_sum_fold(const pavo_record_sum *s)
{
    uint64_t mixed = (s->sum * 0x9e3779b97f4a7c15u) ^ s->sums;
    uint32_t hash = (uint32_t)(mixed ^ (mixed >> 32));
    return hash == 0 ? 1 : hash;
}

static inline uint32_t pavo_record_check(const void *record, uint32_t size, uint32_t checked_from)
{
    const unsigned char *bytes = (const unsigned char *)record;
    pavo_record_sum s = pavo_record_sum_start(pavo_record_load_word(bytes),
        pavo_record_load_word(bytes + 8), pavo_record_load_word(bytes + 12));
    for (uint32_t i = checked_from; i + 8 <= size; i += 8)
        pavo_record_sum_add(&s, pavo_record_load_pair(bytes + i));
    return pavo_record_sum_fold(&s);
}

#ifdef __cplusplus
}
#endif

#endif /* PAVO_RECORD_FORMAT_H */
