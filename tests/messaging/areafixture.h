// A fresh message area in a private namespace: the coordinator's side that
// created it and Tolvane's side attached to it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "messaging/messagearea.h"
#include "testsupport.h"

namespace tolvane::test {

class AreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coordinator_ = std::make_unique<CMessageArea>("Drovan");
    ASSERT_EQ(coordinator_->Create(65536, MessageAreaName), 0);
    coordinator_->InitializeHeader();
    tolvane_ = std::make_unique<CMessageArea>("Tolvane");
    ASSERT_EQ(tolvane_->Attach(MessageAreaName, Tolvane), 0);
  }

  static CMessage Request(std::int32_t to, std::int32_t from, std::int32_t op = OpNoOp) {
    CMessage message;
    message.to = to;
    message.from = from;
    message.op = op;
    return message;
  }

  // Queues a request with a new serial and returns the serial.
  std::int32_t Send(std::int32_t to, std::int32_t from, std::int32_t op = OpNoOp) {
    CMessage message = Request(to, from, op);
    EXPECT_EQ(coordinator_->Enqueue(message, true), 0);
    return message.serial;
  }

  MessageAreaHeader Header() { return coordinator_->HeaderCopy(); }

  PrivateNamespace namespace_;
  std::unique_ptr<CMessageArea> coordinator_;
  std::unique_ptr<CMessageArea> tolvane_;
};

}  // namespace tolvane::test
