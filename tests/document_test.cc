// placeholder replaced below
#include <gtest/gtest.h>
#include "join/join.h"
TEST(smoke, worked_example) {
  EXPECT_EQ(natjoin::output_document("R,S\n\nR(A, B)\n1,2\n3,4\n\nS(B, C)\n2,5\n4,6\n"),
            "R,S\n\nR(A, B)\n1,2\n3,4\n\nS(B, C)\n2,5\n4,6\n\n\nresult(A, B, C)\n1,2,5\n3,4,6\n");
}
