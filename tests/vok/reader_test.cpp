// Unit tests of the character pushback, which no input can fill: the
// register holds four characters and refuses a fifth.
#include <gtest/gtest.h>

#include "vok.h"

namespace {

void start(const char *name, int line) {
    vok_reset();
    c_fname = name;
    c_lineno = line;
}

TEST(Pushback, ReadsBackInReverseOrder) {
    start("t.c", 3);
    for (int c : {'a', 'b', 'c', 'd'}) unchget(c);
    for (int c : {'d', 'c', 'b', 'a'}) EXPECT_EQ(chget(), c);
    EXPECT_EQ(c_lineno, 3);
}

TEST(Pushback, CountedNewlineGivesBackItsLine) {
    start("t.c", 7);
    unchget('\n');
    EXPECT_EQ(c_lineno, 6);
    EXPECT_EQ(chget(), '\n');
    EXPECT_EQ(c_lineno, 7);
}

TEST(Pushback, RefusedFifthCharacterChangesNothing) {
    start("t.c", 5);
    for (int c : {'a', 'b', 'c', 'd'}) unchget(c);
    testing::internal::CaptureStderr();
    unchget('\n');
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "t.c:5: error: Internal character pushback stack overflow\n");
    EXPECT_EQ(c_lineno, 5);
    EXPECT_EQ(exit_code, 1);
    for (int c : {'d', 'c', 'b', 'a'}) EXPECT_EQ(chget(), c);
    EXPECT_EQ(c_lineno, 5);
}

}  // namespace
