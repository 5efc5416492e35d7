// Request intake: the listener thread, and the pass that takes every
// waiting request from the coordinator, acknowledges it, has it performed
// and answers it.
#include <thread>

#include "platform/stoprequest.h"
#include "shell/tolvanecore.h"

namespace tolvane {

void RequestListener(CMessageArea& area, const std::function<bool()>& deliver) {
  for (;;) {
    area.WaitForMessage();
    // A false answer means the main thread is gone; wait again all the same.
    (void)deliver();
  }
}

void StartRequestListener(CMessageArea& area, std::function<bool()> deliver) {
  std::thread([&area, deliver = std::move(deliver)] { RequestListener(area, deliver); })
      .detach();
}

int TolvaneCore::OnRequestArrived() {
  if (!area.IsAttached()) return 0;  // stand-alone: there is no queue to read

  CMessage request;
  // Once a stop has been asked for, what waits stays queued for the next
  // Tolvane.
  while (!StopRequested() && area.Dequeue(Tolvane, Drovan, 0, request)) {
    log.Log("* Received message from %s: op=%s%s  serial=%d", ProcessName(request.from).c_str(),
            OpName(request.to, request.op), "", request.serial);

    if (request.wantsAck) {
      CMessage ack = request;
      ack.to = request.from;
      ack.from = Tolvane;
      ack.result = 0;
      int queued = area.Enqueue(ack, false);
      if (queued != 0)
        log.Log("Failed to Q imm msg to %s; error=%d", ProcessName(ack.to).c_str(), queued);
    }

    // The handler may take later pieces of the text into the record; the
    // reply still answers the request as it was taken.
    const std::int32_t sender = request.from;
    const std::int32_t serial = request.serial;
    const std::int32_t op = request.op;
    const bool wantsReply = request.wantsReply != 0;
    // Requests that may take long show their first lines before they start.
    bool quick = op == OpNoOp || op == OpIdentify || op == OpInit || op == OpEmailSetServer ||
                 op < FirstTolvaneOp || op > LastTolvaneOp;
    if (!quick && logFlush) logFlush();
    progress.StartRequest(op, serial, sender, OpName(Tolvane, op), ProcessName(sender));
    std::int32_t result = PerformOperation(op, request);
    progress.EndRequest(result);
    log.Log("Error from operation=%d", result);
    // Work that gave up on a stop was not done: no answer may say it was.
    // The coordinator sends it again, as after a Tolvane that ended in the
    // middle of a request.
    if (!quick && StopRequested()) {
      log.Log("Request %s interrupted: Tolvane is stopping  Serial=%d", OpName(Tolvane, op),
              serial);
      if (logFlush) logFlush();
      break;
    }

    if (wantsReply) {
      request.to = sender;
      request.serial = serial;
      request.op = op;
      request.from = Tolvane;
      request.result = result;
      request.wantsAck = 0;
      request.wantsReply = 0;
      int queued = area.Enqueue(request, false);
      if (queued != 0)
        log.Log("Failed to Q comp msg to %s; error=%d", ProcessName(request.to).c_str(), queued);
    }
    if (logFlush) logFlush();
    request = CMessage();
  }
  return 0;
}

}  // namespace tolvane
