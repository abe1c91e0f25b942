// Unit tests of the character pushback, which no input can fill: the
// register holds four characters and refuses a fifth; of the line count
// at its largest value, which only an input of 2^31 lines reaches; and of
// the newlines counted inside a long comment or false group, where the
// scan counts them sixteen bytes at a time and the outputs of a case
// would show a wrong count only by markers far apart.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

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

TEST(LineCount, StopsAtTheLargestValueWithOneWarning) {
    start("t.c", INT32_MAX - 1);
    static char text[] = "a\nb\nc\n";
    curfile = fmemopen(text, sizeof text - 1, "r");
    ASSERT_NE(curfile, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(chget(), 'a');
    EXPECT_EQ(chget(), '\n');
    EXPECT_EQ(c_lineno, INT32_MAX);
    // The last newline that was counted gives its line back.
    unchget('\n');
    EXPECT_EQ(c_lineno, INT32_MAX - 1);
    EXPECT_EQ(chget(), '\n');
    EXPECT_EQ(c_lineno, INT32_MAX);
    // One past the largest value: the count stays, and so it does when
    // that newline is pushed back and read again.
    // The lines go on in c_lines_over.
    EXPECT_EQ(chget(), 'b');
    EXPECT_EQ(chget(), '\n');
    EXPECT_EQ(c_lineno, INT32_MAX);
    EXPECT_EQ(c_lines_over, 1);
    unchget('\n');
    EXPECT_EQ(c_lineno, INT32_MAX);
    EXPECT_EQ(c_lines_over, 0);
    EXPECT_EQ(chget(), '\n');
    EXPECT_EQ(c_lines_over, 1);
    EXPECT_EQ(chget(), 'c');
    EXPECT_EQ(chget(), '\n');
    EXPECT_EQ(c_lineno, INT32_MAX);
    EXPECT_EQ(c_lines_over, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "t.c:2147483647: warning: Too many lines: line numbers stay at 2147483647\n");
    EXPECT_EQ(exit_code, 0);
    vok_reset();
}

// Lines past the largest line number are still lines of their own in the
// output: the shown number stops, the line breaks do not.
TEST(LineCount, LinesPastTheLargestValueStayApart) {
    const struct {
        int p;
        const char *want;
    } runs[] = {
        {1, "a\nb\nc\n"},
        {0, "# 2147483646 \"t.c\"\na\nb\nc\n"},
    };
    for (const auto &r : runs) {
        start("t.c", INT32_MAX - 1);
        p_flag = r.p;
        static char text[] = "a\nb\nc\n";
        curfile = fmemopen(text, sizeof text - 1, "r");
        ASSERT_NE(curfile, nullptr);
        char out[256] = {};
        ofd = fmemopen(out, sizeof out - 1, "w");
        ASSERT_NE(ofd, nullptr);
        testing::internal::CaptureStderr();
        print_toks_vok();
        testing::internal::GetCapturedStderr();
        fclose(ofd);
        ofd = nullptr;
        EXPECT_STREQ(out, r.want) << "p_flag " << r.p;
        vok_reset();
    }
}

// A thousand lines of sixteen bytes each, every newline in the same
// place of its block of sixteen: a count that one place of the scan kept
// for more than 255 blocks would overflow there.
std::string thousand_lines() {
    std::string s;
    for (int i = 0; i < 1000; i++) s += "0123456789abcde\n";
    return s;
}

TEST(LineCount, NewlinesOfLongCommentsAndFalseGroupsAllCount) {
    const struct {
        const char *before, *after;
        int32_t line;  // of the "x" after them
    } runs[] = {
        {"/*", "*/x", 1001},
        {"#if 0\n", "#endif\nx", 1003},
        {"#define A /*", "*/ 1\nx", 1002},
    };
    for (const auto &r : runs) {
        start("t.c", 1);
        std::string text = std::string(r.before) + thousand_lines() + r.after;
        curfile = fmemopen(&text[0], text.size(), "r");
        ASSERT_NE(curfile, nullptr);
        int c;
        while ((c = pgetc()) != 'x' && c != -1) {
        }
        EXPECT_EQ(c, 'x') << r.before;
        EXPECT_EQ(c_lineno, r.line) << r.before;
        vok_reset();
    }
}

}  // namespace
