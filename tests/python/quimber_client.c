/* A coordinator in C that sends Quimber its requests, for the Python
 * sibling to serve:
 *   quimber_client FOLDER THREADS
 * 1. Identify, whose reply carries three integers (identity 4, 1, 0);
 * 2. LogDirChg with FOLDER as its text in pieces of 5 bytes;
 * 3. THREADS threads sending NoOp at once, each waiting for its own
 *    acknowledgement and reply.
 * Each request wants both answers, matched by serial. Prints one line per
 * step; exit status 0 when every step held. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <yarrowby/yarrowby.h>

#define LIMIT_MS 20000
#define EACH 10
#define IDENTIFY 60
#define LOG_DIRECTORY 66
#define NOOP 59

static yarrowby_area* area;

/* Queues a request for Quimber and takes both its answers; 0 when they
 * came and belong to it. */
static int Request(int32_t op, const char* text, size_t length, yarrowby_message* reply) {
  yarrowby_message request, ack;
  unsigned taken = 0;
  yarrowby_message_init(&request, YARROWBY_QUIMBER, YARROWBY_DROVAN, op);
  request.wants_ack = request.wants_reply = 1;
  int code = text ? yarrowby_queue_text(area, &request, text, length, 5, 0, LIMIT_MS)
                  : yarrowby_queue(area, &request, YARROWBY_NEW_SERIAL, LIMIT_MS);
  if (code == YARROWBY_OK)
    code = yarrowby_wait_answers(area, request.serial, YARROWBY_ACK | YARROWBY_REPLY, LIMIT_MS,
                                 &ack, reply, &taken);
  if (code != YARROWBY_OK) {
    fprintf(stderr, "op %d: %s\n", op, yarrowby_code_text(code));
    return -1;
  }
  return ack.serial == request.serial && ack.wants_ack && reply->serial == request.serial &&
                 !reply->wants_reply && reply->from == YARROWBY_QUIMBER
             ? 0
             : -1;
}

static int32_t ArgInt(const yarrowby_message* message, int i) {
  int32_t value;
  memcpy(&value, message->args + 4 * i, sizeof value);
  return value;
}

static void* NoOps(void* unused) {
  (void)unused;
  long good = 0;
  for (int i = 0; i < EACH; ++i) {
    yarrowby_message reply;
    if (Request(NOOP, NULL, 0, &reply) == 0 && reply.result == 0) ++good;
  }
  return (void*)good;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  setvbuf(stdout, NULL, _IOLBF, 0);
  const int threads = atoi(argv[2]);
  if (threads < 1 || threads > 64) return 2;
  int code = yarrowby_attach(NULL, YARROWBY_DROVAN, LIMIT_MS, &area);
  if (code != YARROWBY_OK) {
    fprintf(stderr, "attach: %s\n", yarrowby_code_text(code));
    return 1;
  }
  int failed = 0;

  yarrowby_message reply;
  int good = Request(IDENTIFY, NULL, 0, &reply) == 0;
  printf("identify: %d %d %d %d\n", reply.arg_count, ArgInt(&reply, 0), ArgInt(&reply, 1),
         ArgInt(&reply, 2));
  failed += !good;

  good = Request(LOG_DIRECTORY, argv[1], strlen(argv[1]) + 1, &reply) == 0;
  printf("log folder: result=%d\n", reply.result);
  failed += !good || reply.result != 0;

  pthread_t ids[64];
  for (int t = 0; t < threads; ++t) pthread_create(&ids[t], NULL, NoOps, NULL);
  long answered = 0;
  for (int t = 0; t < threads; ++t) {
    void* result;
    pthread_join(ids[t], &result);
    answered += (long)result;
  }
  printf("threads: %ld of %d answered\n", answered, threads * EACH);
  failed += answered != threads * EACH;

  yarrowby_detach(area);
  return failed == 0 ? 0 : 1;
}
