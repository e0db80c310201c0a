// A fixture with a `dudave serve` of the built binary in a temporary HOME and
// a way to attach to it as the application.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "support/client.h"
#include "support/testutil.h"

namespace testutil {

class DaemonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = std::make_unique<DaemonProc>(home.path());
    ASSERT_TRUE(daemon->ready());
  }
  // A client link whose hello was answered.
  std::unique_ptr<Client> attach() {
    auto c = std::make_unique<Client>(daemon->sockPath());
    EXPECT_TRUE(c->ok());
    auto r = c->hello();
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    return c;
  }

  TempDir home;
  std::unique_ptr<DaemonProc> daemon;
};

}  // namespace testutil
