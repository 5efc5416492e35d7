// Every process of the network tests keeps its station folder, and so the
// resume journal of its transfers, in a folder of its own: test cases run
// side by side, and none finds another's entries.
#include <gtest/gtest.h>

#include <memory>

#include "platform/stationfolder.h"
#include "testsupport.h"

namespace tolvane::test {
namespace {

class TemporaryStationFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<TempDir>();
    SetStationFolder({folder_->path(), StationSource::Option});
  }
  void TearDown() override { folder_.reset(); }

 private:
  std::unique_ptr<TempDir> folder_;
};

[[maybe_unused]] const ::testing::Environment* const kStation =
    ::testing::AddGlobalTestEnvironment(new TemporaryStationFolder);

}  // namespace
}  // namespace tolvane::test
