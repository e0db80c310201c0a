/*
 * Compares the dumped JSON text, not parsed values, so member order and left-out members count
 * too.
 */
#include "daemon/procjson.h"

#include <gtest/gtest.h>

using namespace dudave;
using daemon::toJson;
using procwatch::Fg;
using procwatch::Port;

TEST(Encode, RecordsInDeclaredOrder) {
  EXPECT_EQ(toJson(Fg{42, "vim", "/home/u", {"a.txt", "-R"}}).dump(),
            R"({"pid":42,"name":"vim","cwd":"/home/u","args":["a.txt","-R"]})");
  // Empty args drop their member, while an empty name or cwd stays as "".
  EXPECT_EQ(toJson(std::optional<Fg>(Fg{7, "", "", {}})).dump(), R"({"pid":7,"name":"","cwd":""})");
  EXPECT_EQ(toJson(std::optional<Fg>()).dump(), "null");
  EXPECT_EQ(toJson(std::vector<Port>{{3000, "node"}, {8080, "vite"}}).dump(),
            R"([{"port":3000,"process":"node"},{"port":8080,"process":"vite"}])");
  // An empty list becomes null, not [].
  EXPECT_EQ(toJson(std::vector<Port>{}).dump(), "null");
}
