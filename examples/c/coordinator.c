/* A minimal coordinator on libyarrowby: creates the station's message area
 * (or attaches to the one that exists), asks Tolvane to send a file to a
 * node, and waits for the completion reply.
 *
 *   coordinator LOCAL_DIR FILE NODE REMOTE_DIR REMOTE_FILE
 *
 * Build: cc coordinator.c $(pkg-config --cflags --libs yarrowby)
 * Exit status: 0 when the reply came, 1 otherwise, 2 wrong usage. */
#include <stdio.h>
#include <string.h>
#include <yarrowby/yarrowby.h>

#define LIMIT_MS 5000          /* for the area itself */
#define REPLY_LIMIT_MS 120000  /* for the transfer */

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: coordinator LOCAL_DIR FILE NODE REMOTE_DIR REMOTE_FILE\n");
    return 2;
  }
  /* The coordinator creates the area; a second run finds it there. */
  yarrowby_area* area = NULL;
  int code = yarrowby_create(NULL, 65536, LIMIT_MS, &area);
  if (code == YARROWBY_AREA_EXISTS) code = yarrowby_attach(NULL, YARROWBY_DROVAN, LIMIT_MS, &area);
  if (code != YARROWBY_OK) {
    fprintf(stderr, "coordinator: %s\n", yarrowby_code_text(code));
    return 1;
  }

  /* The text: the five strings, each with its NUL. */
  char text[1024];
  size_t length = 0;
  for (int i = 1; i <= 5; ++i) {
    size_t size = strlen(argv[i]) + 1;
    if (length + size > sizeof text) {
      fprintf(stderr, "coordinator: the text is too long\n");
      yarrowby_detach(area);
      return 2;
    }
    memcpy(text + length, argv[i], size);
    length += size;
  }

  yarrowby_message request;
  yarrowby_message_init(&request, YARROWBY_TOLVANE, YARROWBY_DROVAN, yarrowby_op_code("SendFile"));
  request.wants_reply = 1;
  request.arg_count = 5;
  code = yarrowby_queue_text(area, &request, text, length, 0, 0, LIMIT_MS);
  if (code != YARROWBY_OK) {
    fprintf(stderr, "coordinator: SendFile not queued: %s\n", yarrowby_code_text(code));
    yarrowby_detach(area);
    return 1;
  }
  printf("queued serial=%d\n", request.serial);
  fflush(stdout);

  yarrowby_message reply;
  unsigned taken = 0;
  code = yarrowby_wait_answers(area, request.serial, YARROWBY_REPLY, REPLY_LIMIT_MS, NULL, &reply,
                               &taken);
  if (code != YARROWBY_OK) {
    fprintf(stderr, "coordinator: no reply to serial %d: %s\n", request.serial,
            yarrowby_code_text(code));
    yarrowby_detach(area);
    return 1;
  }
  printf("reply serial=%d result=%d\n", reply.serial, reply.result);
  yarrowby_detach(area);
  return 0;
}
