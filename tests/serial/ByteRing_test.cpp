// The queue under the serial component's receive and transmit sides: a ring
// of n bytes that holds n - 1, keeps the oldest bytes when full and hands them
// out in the order they came.
#include "serial/ByteRing.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

// One scripted call and what it must give. The fields change meaning with the kind, so steps are
// built through the four helpers below, not by hand.
struct Step {
    enum Kind { Put, Take, Resize } kind;
    std::string bytes;  // Put: offered; Take: expected out
    int count;          // Put: count passed; Take: asked for; Resize: new size
    int result;         // Put: taken; Take: returned; Resize: Size() after
    int countAfter;
};

// Offers the whole string. A smaller taken means the ring filled up: ten bytes offered to an empty
// ring of 8 give taken 7.
Step Put(const std::string& bytes, int taken, int countAfter)
{
    return {Step::Put, bytes, int(bytes.size()), taken, countAfter};
}
// Passes a count that differs from the string's length, for 0 and -1. A count above bytes.size()
// would have the ring handed more than the string holds.
Step PutCount(const std::string& bytes, int count, int taken, int countAfter)
{
    return {Step::Put, bytes, count, taken, countAfter};
}
// The expected return value is the length of the expected string, so "" stands for a Take that
// returns 0.
Step Take(int asked, const std::string& expected, int countAfter)
{
    return {Step::Take, expected, asked, int(expected.size()), countAfter};
}
// The size after is given apart from the size asked, because a size below 1 becomes 1. The count
// after is fixed at 0: a resize drops whatever was held.
Step Resize(int size, int sizeAfter)
{
    return {Step::Resize, std::string(), size, sizeAfter, 0};
}

struct Case {
    const char* name;
    int size;
    std::vector<Step> steps;
};

// Plays the steps on one ring, so each expectation rests on the steps before it. The checks are
// EXPECT, which lets a case run on after a failure; later failures in it may only follow from the
// first.
void RunCase(const Case& c)
{
    ByteRing ring(c.size);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE(testing::Message() << c.name << ", step " << i);
        switch (s.kind) {
        case Step::Put: EXPECT_EQ(ring.Put(reinterpret_cast<const uint8_t*>(s.bytes.data()), s.count), s.result); break;
        case Step::Take: {
            // Room for more than asked, so a Take that writes past count shows.
            std::vector<uint8_t> out(size_t(std::max(s.count, 0)) + 8, uint8_t('#'));
            EXPECT_EQ(ring.Take(out.data(), s.count), s.result);
            EXPECT_EQ(std::string(out.begin(), out.begin() + s.result), s.bytes);
            // Everything past the expected bytes must still be the filler, so a Take of 0 or -2
            // has to leave all 8 bytes of its buffer untouched.
            EXPECT_EQ(std::string(out.begin() + s.result, out.end()), std::string(out.size() - size_t(s.result), '#'));
            break;
        }
        case Step::Resize:
            ring.Resize(s.count);
            EXPECT_EQ(ring.Size(), s.result);
            break;
        }
        EXPECT_EQ(ring.Count(), s.countAfter);
    }
}

}  // namespace

TEST(ByteRing, Sequences)
{
    // In each step the last number is the count held afterwards. In "full after a wrap" a ring of
    // 4 holds cde; taking c frees one place, so of "hi" only h goes in and the last Take gives
    // "deh".
    const Case cases[] = {
        {"empty ring gives nothing", 8, {Take(4, "", 0)}},
        {"holds one byte less than its size", 4, {Put("abc", 3, 3), Put("d", 0, 3), Take(9, "abc", 0)}},
        {"drops what finds it full and keeps the oldest",
         8,
         {Put("abcdefghij", 7, 7), Put("k", 0, 7), Take(10, "abcdefg", 0)}},
        {"takes in order across partial takes",
         16,
         {Put("hello", 5, 5), Put("world", 5, 10), Take(3, "hel", 7), Take(100, "loworld", 0)}},
        // Size 5: "abc" at 0..2, two taken, then "def" lands at 3, 4 and 0.
        {"wraps around the end",
         5,
         {Put("abc", 3, 3), Take(2, "ab", 1), Put("defg", 3, 4), Take(4, "cdef", 0), Put("xyz", 3, 3), Take(3, "xyz", 0)}},
        {"wraps again and again",
         3,
         {Put("ab", 2, 2), Take(2, "ab", 0), Put("cd", 2, 2), Take(1, "c", 1), Put("ef", 1, 2), Take(2, "de", 0),
          Put("gh", 2, 2), Take(2, "gh", 0)}},
        {"full after a wrap takes nothing more",
         4,
         {Put("ab", 2, 2), Take(2, "ab", 0), Put("cdef", 3, 3), Put("g", 0, 3), Take(1, "c", 2), Put("hi", 1, 3),
          Take(5, "deh", 0)}},
        {"resize empties, the same size too",
         8,
         {Put("abc", 3, 3), Resize(8, 8), Take(3, "", 0), Put("de", 2, 2), Resize(3, 3), Put("xyz", 2, 2),
          Take(5, "xy", 0)}},
        {"resize after a wrap starts clean",
         4,
         {Put("abc", 3, 3), Take(2, "ab", 1), Put("de", 2, 3), Resize(6, 6), Put("vwxyz", 5, 5), Take(6, "vwxyz", 0)}},
        {"size below 1 is a ring of 1 that holds nothing",
         0,
         {Put("a", 0, 0), Take(1, "", 0), Resize(-5, 1), Put("a", 0, 0), Resize(2, 2), Put("ab", 1, 1), Take(2, "a", 0)}},
        {"counts below 1 move nothing",
         8,
         {PutCount("abc", 0, 0, 0), PutCount("abc", -1, 0, 0), Put("abc", 3, 3), Take(0, "", 3), Take(-2, "", 3),
          Take(3, "abc", 0)}},
    };
    for (const Case& c : cases)
        RunCase(c);
}

TEST(ByteRing, FreeIsWhatAPutStillTakes)
{
    ByteRing ring(10);
    EXPECT_EQ(ring.Free(), 9);
    const uint8_t bytes[12] = {};
    ring.Put(bytes, 4);
    EXPECT_EQ(ring.Free(), 5);
    // Offers more than fits, so the return value must equal the 5 that Free() has just named.
    EXPECT_EQ(ring.Put(bytes, 12), 5);
    EXPECT_EQ(ring.Free(), 0);
}

// Long runs of puts and takes of random lengths against a deque that keeps at
// most size - 1 bytes; the heads meet the buffer's end many times over.
TEST(ByteRing, MatchesABoundedDeque)
{
    // The fixed seed makes a failure come back at the same size and op.
    std::mt19937 random(20240611);
    for (int size : {1, 2, 3, 7, 64, 513}) {
        SCOPED_TRACE(size);
        ByteRing ring(size);
        std::deque<uint8_t> model;
        // Runs on through refused bytes too and wraps from 255 to 0, so neighbouring bytes differ
        // and a lost or swapped one shows.
        uint8_t next = 0;
        for (int op = 0; op < 20000; ++op) {
            // From 0 to size + 2, so some calls move nothing and others ask for more than the size
            // - 1 bytes the ring can hold.
            const int n = int(random() % unsigned(size + 3));
            if (random() % 2) {
                // One byte more than offered keeps data() pointing at real storage when n is 0.
                std::vector<uint8_t> bytes(size_t(n) + 1);
                for (uint8_t& b : bytes)
                    b = next++;
                int expected = 0;
                // The model takes bytes until n is reached or it holds size - 1; with size 1 it
                // never takes any.
                for (int i = 0; i < n && int(model.size()) < size - 1; ++i, ++expected)
                    model.push_back(bytes[size_t(i)]);
                ASSERT_EQ(ring.Put(bytes.data(), n), expected) << "op " << op;
            } else {
                std::vector<uint8_t> out(size_t(n) + 1);
                std::vector<uint8_t> expected;
                while (int(expected.size()) < n && !model.empty()) {
                    expected.push_back(model.front());
                    model.pop_front();
                }
                const int got = ring.Take(out.data(), n);
                // ASSERT ends the test here, since a ring and a model that have parted would fail
                // every later op, and the resize below relies on got being right.
                ASSERT_EQ(got, int(expected.size())) << "op " << op;
                out.resize(size_t(got));
                ASSERT_EQ(out, expected) << "op " << op;
            }
            ASSERT_EQ(ring.Count(), int(model.size())) << "op " << op;
        }
    }
}
