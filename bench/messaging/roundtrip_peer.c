/* The C side of bench_python's round trips, on libyarrowby's C interface:
 *   roundtrip_peer serve           Tolvane's side: answers every request
 *                                  from Drovan (acknowledgement and reply)
 *                                  until one with operation -1 comes
 *   roundtrip_peer coordinate N    Drovan's side: N requests with wantsAck
 *                                  and wantsReply, each waited for; prints
 *                                  "N SECONDS"
 * The area must exist. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <yarrowby/yarrowby.h>

#define LIMIT_MS 10000
#define STOP_OP (-1)

static int Serve(yarrowby_area* area) {
  for (;;) {
    yarrowby_message request;
    if (yarrowby_take(area, YARROWBY_DROVAN, 0, NULL, 0, YARROWBY_FOREVER, &request) != YARROWBY_OK)
      return 1;
    if (request.op == STOP_OP) return 0;
    if (request.wants_ack && yarrowby_answer(area, &request, YARROWBY_ACK, 0, LIMIT_MS) != 0)
      return 1;
    if (request.wants_reply && yarrowby_answer(area, &request, YARROWBY_REPLY, 0, LIMIT_MS) != 0)
      return 1;
  }
}

static int Coordinate(yarrowby_area* area, long count) {
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long i = 0; i < count; ++i) {
    yarrowby_message request;
    yarrowby_message_init(&request, YARROWBY_TOLVANE, YARROWBY_DROVAN, 67);
    request.wants_ack = request.wants_reply = 1;
    unsigned taken = 0;
    if (yarrowby_queue(area, &request, YARROWBY_NEW_SERIAL, LIMIT_MS) != YARROWBY_OK ||
        yarrowby_wait_answers(area, request.serial, YARROWBY_ACK | YARROWBY_REPLY, LIMIT_MS, NULL,
                              NULL, &taken) != YARROWBY_OK)
      return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  printf("%ld %.6f\n", count,
         (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9);
  return 0;
}

int main(int argc, char** argv) {
  const int serving = argc == 2 && strcmp(argv[1], "serve") == 0;
  const int coordinating = argc == 3 && strcmp(argv[1], "coordinate") == 0;
  if (!serving && !coordinating) {
    fprintf(stderr, "usage: roundtrip_peer serve | coordinate N\n");
    return 2;
  }
  yarrowby_area* area = NULL;
  int code = yarrowby_attach(NULL, serving ? YARROWBY_TOLVANE : YARROWBY_DROVAN, LIMIT_MS, &area);
  if (code != YARROWBY_OK) {
    fprintf(stderr, "roundtrip_peer: %s\n", yarrowby_code_text(code));
    return 1;
  }
  code = serving ? Serve(area) : Coordinate(area, atol(argv[2]));
  yarrowby_detach(area);
  return code;
}
