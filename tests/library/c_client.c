/* A C program against a real Tolvane, through the C interface only:
 *   c_client SOURCE_DIR PATTERN TARGET_DIR THREADS
 * 1. CopyFile with its text in pieces of 7 bytes, acknowledgement and
 *    reply matched by serial;
 * 2. THREADS threads sending NoOp requests at once, each waiting for its
 *    own answers;
 * 3. Identify, whose reply carries five integers.
 * Prints one line per step; exit status 0 when every step held. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <yarrowby/yarrowby.h>

#define LIMIT_MS 10000
#define EACH 10

static yarrowby_area* area;

static int Exchange(int32_t op, const char* text, size_t length, size_t pieceSize,
                    yarrowby_message* reply) {
  yarrowby_message request, ack;
  unsigned taken = 0;
  yarrowby_message_init(&request, YARROWBY_TOLVANE, YARROWBY_DROVAN, op);
  request.wants_ack = request.wants_reply = 1;
  int code = text ? yarrowby_queue_text(area, &request, text, length, pieceSize, 0, LIMIT_MS)
                  : yarrowby_queue(area, &request, YARROWBY_NEW_SERIAL, LIMIT_MS);
  if (code != YARROWBY_OK) return code;
  code = yarrowby_wait_answers(area, request.serial, YARROWBY_ACK | YARROWBY_REPLY, LIMIT_MS, &ack,
                               reply, &taken);
  if (code != YARROWBY_OK) return code;
  if (ack.serial != request.serial || reply->serial != request.serial || !ack.wants_ack ||
      reply->wants_ack || reply->from != YARROWBY_TOLVANE)
    return -1;
  return YARROWBY_OK;
}

static void* Sender(void* unused) {
  (void)unused;
  long good = 0;
  for (int i = 0; i < EACH; ++i) {
    yarrowby_message reply;
    if (Exchange(yarrowby_op_code("NoOp"), NULL, 0, 0, &reply) == YARROWBY_OK && reply.result == 0)
      ++good;
  }
  return (void*)good;
}

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  setvbuf(stdout, NULL, _IOLBF, 0);
  int code = yarrowby_attach(NULL, YARROWBY_DROVAN, LIMIT_MS, &area);
  if (code != YARROWBY_OK) {
    fprintf(stderr, "attach: %s\n", yarrowby_code_text(code));
    return 1;
  }
  int failed = 0;

  char text[1024];
  size_t length = 0;
  for (int i = 1; i <= 3; ++i) {
    size_t size = strlen(argv[i]) + 1;
    if (length + size > sizeof text) return 2;
    memcpy(text + length, argv[i], size);
    length += size;
  }
  yarrowby_message reply;
  code = Exchange(yarrowby_op_code("CopyFile"), text, length, 7, &reply);
  printf("copy: %s\n", code == YARROWBY_OK ? "answered" : yarrowby_code_text(code));
  failed += code != YARROWBY_OK;

  int threads = atoi(argv[4]);
  pthread_t ids[64];
  if (threads < 1 || threads > 64) return 2;
  for (int t = 0; t < threads; ++t) pthread_create(&ids[t], NULL, Sender, NULL);
  long good = 0;
  for (int t = 0; t < threads; ++t) {
    void* result;
    pthread_join(ids[t], &result);
    good += (long)result;
  }
  printf("threads: %ld of %d answered\n", good, threads * EACH);
  failed += good != threads * EACH;

  code = Exchange(yarrowby_op_code("Identify"), NULL, 0, 0, &reply);
  printf("identify: argCount=%d version=%d\n", reply.arg_count, (int)reply.args[0]);
  failed += code != YARROWBY_OK || reply.arg_count != 5;

  yarrowby_detach(area);
  return failed == 0 ? 0 : 1;
}
