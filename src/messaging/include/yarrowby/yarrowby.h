/* libyarrowby: the message area of the Yarrowby station suite, for every
 * process of the station and for programs written in other languages.
 *
 * The five processes (Drovan 0, Lenwick 1, Skarbo 2, Tolvane 3, Quimber 4)
 * talk through one shared-memory area: one queue of 200-byte records per
 * process, a shared mutex and one wake-up event per process. This interface
 * creates or attaches to the area, queues requests and answers, takes
 * requests with filters, gathers texts that arrive in several pieces, and
 * waits for the answers of a serial.
 *
 * Every call returns a code (YARROWBY_OK or one of the others below;
 * yarrowby_code_text gives its text). Every call that may wait takes a time
 * limit in milliseconds that bounds all of its waits, the area's mutex and
 * the opening of the named objects included: 0 waits for nothing, -1
 * (YARROWBY_FOREVER) without limit. A handle may be used by several threads
 * of one process at once; attaching and detaching it may not overlap its
 * other calls. No call keeps a pointer it was given. */
#ifndef YARROWBY_YARROWBY_H
#define YARROWBY_YARROWBY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(YARROWBY_BUILDING_LIBRARY)
#define YARROWBY_API __attribute__((visibility("default")))
#else
#define YARROWBY_API
#endif

/* Process identities. Only 0 to 4 have a queue; 6 is also the sender
 * filter that takes every sender. */
#define YARROWBY_DROVAN 0
#define YARROWBY_LENWICK 1
#define YARROWBY_SKARBO 2
#define YARROWBY_TOLVANE 3
#define YARROWBY_QUIMBER 4
#define YARROWBY_ALL_PROCESSES 5
#define YARROWBY_NO_PROCESS 6
#define YARROWBY_ANY_SENDER 6
#define YARROWBY_PROCESS_COUNT 5

/* Result codes. */
#define YARROWBY_OK 0
#define YARROWBY_NO_MESSAGE 1     /* nothing that matched came within the time limit */
#define YARROWBY_BUSY 2           /* the area's mutex or a named object was not free in time */
#define YARROWBY_NO_AREA 3        /* the area does not exist */
#define YARROWBY_AREA_EXISTS 4    /* create: the area exists already */
#define YARROWBY_CANNOT_MAP 5     /* the area cannot be sized or mapped, or is too small */
#define YARROWBY_NO_ROOM 6        /* the area is full, even after a compaction */
#define YARROWBY_BAD_PROCESS 7    /* a process identity outside 0 to 4 */
#define YARROWBY_SAME_PROCESS 8   /* sender and receiver are the same process */
#define YARROWBY_INVALID 9        /* a null pointer, a bad size or a bad namespace */
#define YARROWBY_TEXT_TOO_LONG 10 /* a piece claims too much, or the text outgrows the buffer */
#define YARROWBY_TEXT_BROKEN 11   /* the text cannot be whole without another request's records */
#define YARROWBY_SYSTEM_ERROR 12  /* the system refused a named object or memory */

#define YARROWBY_FOREVER (-1)

#define YARROWBY_MESSAGE_SIZE 200
#define YARROWBY_ARGS_SIZE 160
#define YARROWBY_PIECE_DATA_SIZE 156

/* What yarrowby_queue does with the serial. */
#define YARROWBY_KEEP_SERIAL 0u /* an answer: the serial of its request */
#define YARROWBY_NEW_SERIAL 1u  /* a request: the area's next serial, written back */

/* Kinds of answer: the acknowledgement is the request sent back with its
 * flags, the completion reply has both flags cleared. */
#define YARROWBY_ACK 1u
#define YARROWBY_REPLY 2u

/* One record, byte for byte as it lies in the area (little-endian). A new
 * record has op 2 and everything else 0 (yarrowby_message_init). */
typedef struct yarrowby_message {
  uint8_t header[8]; /* no data for the receiver; the library marks its requests here */
  int32_t to;
  int32_t from;
  int32_t serial;
  int32_t op;
  uint8_t wants_ack;
  uint8_t wants_reply;
  uint8_t padding[2];
  int32_t result;
  int32_t reserved;
  int32_t arg_count;
  uint8_t args[YARROWBY_ARGS_SIZE];
} yarrowby_message;

/* The area's 68-byte header, as read under the mutex. */
typedef struct yarrowby_header {
  int32_t next_message_serial;
  int32_t queue_head_tail[YARROWBY_PROCESS_COUNT][2];
  int32_t start_msgs;
  int32_t next_free;
  int32_t max_msg;
  int32_t coordinator_window;
  uint8_t attached[YARROWBY_PROCESS_COUNT];
  uint8_t padding[3];
} yarrowby_header;

/* One record of a queue listing: where its slot lies, its link, the record. */
typedef struct yarrowby_queued {
  int32_t offset;
  int32_t link;
  yarrowby_message message;
} yarrowby_queued;

typedef struct yarrowby_area yarrowby_area;
typedef struct yarrowby_window yarrowby_window;

/* The text of a code ("no message within the time limit", ...). */
YARROWBY_API const char* yarrowby_code_text(int code);
/* The library's version, "1.0.0". */
YARROWBY_API const char* yarrowby_version(void);

/* A new record from `from` to `to` for operation `op`. */
YARROWBY_API void yarrowby_message_init(yarrowby_message* message, int32_t to, int32_t from,
                                        int32_t op);

/* Names. yarrowby_op_name gives "?" outside 0 to 81; yarrowby_op_code takes
 * a name in any letter case (Tolvane's codes first) and gives -1 for none;
 * yarrowby_process_name writes "Drovan" ... "None" or "Unknown process N"
 * like snprintf and returns the text's length. */
YARROWBY_API const char* yarrowby_op_name(int32_t op);
YARROWBY_API int32_t yarrowby_op_code(const char* name);
YARROWBY_API size_t yarrowby_process_name(int32_t identity, char* buffer, size_t size);
/* The build stamp of a time stamp text "Mon Dec 16 12:31:43 2013"; 0 when
 * the text cannot be read. */
YARROWBY_API int32_t yarrowby_build_stamp(const char* timestamp_text);

/* The namespace: named objects are called `name_space` followed by the
 * station's own names; NULL takes YARROWBY_NAMESPACE from the environment.
 * Letters, digits, '_', '-' and '.', at most 64 of them. */

/* The coordinator's: a new area of `size` bytes (rounded up to 65536) with
 * its queues set up, attached as Drovan. */
YARROWBY_API int yarrowby_create(const char* name_space, size_t size, int timeout_ms,
                                 yarrowby_area** area);
/* Attaches to the existing area as `identity` (1 to 4 are marked attached
 * in the header; 0 attaches as the coordinator). The area's missing gives
 * YARROWBY_NO_AREA and leaves no named object behind. */
YARROWBY_API int yarrowby_attach(const char* name_space, int32_t identity, int timeout_ms,
                                 yarrowby_area** area);
/* Lets the handle go (NULL is allowed); the area stays. */
YARROWBY_API void yarrowby_detach(yarrowby_area* area);
/* Removes the area, its mutex and its events; YARROWBY_NO_AREA when there
 * was no area (the other objects are removed all the same). */
YARROWBY_API int yarrowby_remove(const char* name_space);

YARROWBY_API int32_t yarrowby_identity(const yarrowby_area* area);
YARROWBY_API size_t yarrowby_size(const yarrowby_area* area);

/* Queues one record for `message->to` and wakes that process. With
 * YARROWBY_NEW_SERIAL it gets the next serial (written back) and the mark
 * by which yarrowby_sweep knows its answers once this process has ended. */
YARROWBY_API int yarrowby_queue(yarrowby_area* area, yarrowby_message* message, unsigned flags,
                                int timeout_ms);
/* Queues a request with a text of `length` bytes as pieces of at most
 * `piece_size` data bytes (1 to 156; 0 means 156) under one new serial,
 * written back into `message->serial`; every piece carries the record's
 * fields and `piece_code`, the last one is marked. An empty text is one
 * empty piece. When a later piece is refused, the earlier ones stay queued
 * and `message->serial` names them. */
YARROWBY_API int yarrowby_queue_text(yarrowby_area* area, yarrowby_message* message,
                                     const void* text, size_t length, size_t piece_size,
                                     unsigned piece_code, int timeout_ms);

/* Takes the first record of the own queue that passes the filters: the
 * sender (YARROWBY_ANY_SENDER for all), the serial (0 for all) and the
 * operation codes (`op_count` 0 for all), waiting on the own event within
 * the time limit. YARROWBY_NO_MESSAGE when none came. */
YARROWBY_API int yarrowby_take(yarrowby_area* area, int32_t sender, int32_t serial,
                               const int32_t* ops, size_t op_count, int timeout_ms,
                               yarrowby_message* message);
/* Waits on the own event (without taking anything): YARROWBY_OK when it
 * was set, YARROWBY_NO_MESSAGE when the time ran out. */
YARROWBY_API int yarrowby_wait(yarrowby_area* area, int timeout_ms);

/* Gathers the text of a request whose first piece is `message` (taken
 * before); later pieces of the same sender and serial are taken into the
 * same record. `length` gets the bytes joined, `arg_count` and `piece_code`
 * (either may be NULL) those of the first piece. YARROWBY_NO_MESSAGE: a
 * piece did not come in time (the buffer holds what came). After every
 * return the record names the request (to, from, serial). */
YARROWBY_API int yarrowby_receive_text(yarrowby_area* area, yarrowby_message* message,
                                       int timeout_ms, void* buffer, size_t size, size_t* length,
                                       int32_t* arg_count, uint8_t* piece_code);

/* Answers a request taken from the own queue: a copy of it to its sender,
 * from the own identity, with `result`; for YARROWBY_REPLY with both flags
 * cleared. */
YARROWBY_API int yarrowby_answer(yarrowby_area* area, const yarrowby_message* request,
                                 unsigned kind, int32_t result, int timeout_ms);
/* Waits for the answers `wanted` (YARROWBY_ACK, YARROWBY_REPLY or both) of
 * a serial, taking every answer of that serial from the own queue as it
 * comes; `taken` gets the kinds taken (an acknowledgement may come along
 * while only the reply is wanted), `ack` and `reply` (either may be NULL)
 * the records. YARROWBY_OK once all that is wanted was taken. */
YARROWBY_API int yarrowby_wait_answers(yarrowby_area* area, int32_t serial, unsigned wanted,
                                       int timeout_ms, yarrowby_message* ack,
                                       yarrowby_message* reply, unsigned* taken);
/* Takes from the own queue the answers to requests whose sender has ended
 * (marked by yarrowby_queue with YARROWBY_NEW_SERIAL), which nobody can
 * wait for any more. Answers of a live process stay. */
YARROWBY_API int yarrowby_sweep(yarrowby_area* area, int timeout_ms, size_t* removed);

/* The number of records in each queue. */
YARROWBY_API int yarrowby_depths(yarrowby_area* area, int32_t depths[YARROWBY_PROCESS_COUNT],
                                 int timeout_ms);
/* A copy of the header. */
YARROWBY_API int yarrowby_read_header(yarrowby_area* area, yarrowby_header* header,
                                      int timeout_ms);
/* Lists queue `queue` in order into `entries` (at most `capacity`; `count`
 * gets how many the queue holds, which may be more). */
YARROWBY_API int yarrowby_list(yarrowby_area* area, int32_t queue, yarrowby_queued* entries,
                               size_t capacity, size_t* count, int timeout_ms);
/* Publishes the coordinator's window number (0: none). */
YARROWBY_API int yarrowby_set_coordinator_window(yarrowby_area* area, int32_t window,
                                                 int timeout_ms);

/* The coordinator's window: every record queued for Drovan sends the
 * published window the datagram {0x0502, sender, 0}. */
YARROWBY_API int yarrowby_window_open(const char* name_space, int32_t window,
                                      yarrowby_window** endpoint);
YARROWBY_API void yarrowby_window_close(yarrowby_window* endpoint);
/* YARROWBY_OK with the datagram's three integers, or YARROWBY_NO_MESSAGE. */
YARROWBY_API int yarrowby_window_receive(yarrowby_window* endpoint, int timeout_ms,
                                         int32_t datagram[3]);

#ifdef __cplusplus
}
#endif

#endif
