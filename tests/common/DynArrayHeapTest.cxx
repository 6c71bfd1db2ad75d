/*
 * Checks the growable array and the minimum heap through their public calls, each test on
 * containers of its own. Exact capacities are compared as well as contents, so a change of growth
 * policy fails here even if the elements stay right. The error tests also confirm that a rejected
 * call leaves the container as it was, and the last test fixes the order in which equal heap
 * entries come out.
 */
#include "common/DynArray.h"
#include "common/Heap.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using vexa::DynArray;
using vexa::Heap;

TEST(DynArray, GrowsAsTwiceCapacityPlusOne)
{
  DynArray<int> a;
  EXPECT_EQ(a.GetSize(), 0u);
  EXPECT_EQ(a.GetCapacity(), 5u);
  // The sixth append finds 5 slots full and grows to 2 * 5 + 1 = 11; the twelfth grows to 2 * 11 +
  // 1 = 23.
  const unsigned int expectedCapacity[] = { 5, 5, 5, 5, 5, 11, 11, 11, 11, 11, 11, 23 };
  for (int i = 0; i < 12; ++i)
  {
    a.Append(i * 10);
    EXPECT_EQ(a.GetCapacity(), expectedCapacity[i]) << "after append " << i + 1;
  }
  for (int i = 0; i < 12; ++i)
  {
    EXPECT_EQ(a[i], i * 10);
  }
}

TEST(DynArray, AppendOfOwnElementSurvivesGrowth)
{
  DynArray<std::string> a;
  for (int i = 0; i < 5; ++i)
  {
    a.Append("s" + std::to_string(i));
  }
  // The array is full, so this append reallocates while its argument still refers to an element in
  // the old buffer. Releasing that buffer before the copy would read a destroyed string.
  a.Append(a[0]);
  EXPECT_EQ(a[5], "s0");
}

TEST(DynArray, AllocateInitializeClear)
{
  DynArray<int> a;
  a.Append(1);
  a.Append(2);
  a.Append(3);
  // Requests that fit leave the capacity at 5; only 10 makes it grow, and the three elements
  // survive the move.
  a.Allocate(0);
  EXPECT_EQ(a.GetCapacity(), 5u);
  a.Allocate(3);
  EXPECT_EQ(a.GetCapacity(), 5u);
  a.Allocate(10);
  EXPECT_EQ(a.GetCapacity(), 11u);
  ASSERT_EQ(a.GetSize(), 3u);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[2], 3);

  // Unlike Allocate, Initialize discards the contents and may shrink: n elements of the given
  // value with capacity n + 1, so 0 gives 1 and 4 gives 5.
  a.Initialize(0, 7);
  EXPECT_EQ(a.GetSize(), 0u);
  EXPECT_EQ(a.GetCapacity(), 1u);
  a.Initialize(4, 7);
  EXPECT_EQ(a.GetSize(), 4u);
  EXPECT_EQ(a.GetCapacity(), 5u);
  EXPECT_EQ(a[3], 7);

  a.Clear();
  EXPECT_EQ(a.GetSize(), 0u);
  EXPECT_EQ(a.GetCapacity(), 5u);
}

TEST(DynArray, CopyAndAssignAreDeep)
{
  DynArray<int> a;
  for (int i = 0; i < 7; ++i)
  {
    a.Append(i);
  }
  DynArray<int> b(a);
  DynArray<int> c;
  c = a;
  // Changed only after both copies exist, so a shared buffer would show 99 in b or c.
  a[0] = 99;
  EXPECT_EQ(b.GetCapacity(), 11u);
  EXPECT_EQ(b.GetSize(), 7u);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(c[0], 0);
  EXPECT_EQ(c[6], 6);
}

TEST(DynArray, RemoveShiftsDown)
{
  DynArray<int> a;
  for (int i = 0; i < 4; ++i)
  {
    a.Append(i);
  }
  a.Remove(1);
  ASSERT_EQ(a.GetSize(), 3u);
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(a[1], 2);
  EXPECT_EQ(a[2], 3);
  // Removing the last element has nothing to shift; the capacity stays.
  a.Remove(2);
  EXPECT_EQ(a.GetSize(), 2u);
  EXPECT_EQ(a.GetCapacity(), 5u);
}

TEST(DynArray, BoundsErrorsLeaveArrayUnchanged)
{
  DynArray<int> a;
  a.Append(5);
  a.Append(6);
  struct Case
  {
    const char * name;
    // The lambdas capture nothing and so convert to plain function pointers.
    void (*call)(DynArray<int> &);
    const char * message;
  };
  // Index 2 equals the size, the first position that is out of bounds.
  const Case cases[] = {
    { "index", [](DynArray<int> & x) { (void)x[2]; }, "DynArray[i] access out of bounds, index = 2, size = 2" },
    { "remove", [](DynArray<int> & x) { x.Remove(2); }, "DynArray::Remove access out of bounds, index = 2, size = 2" },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    try
    {
      c.call(a);
      FAIL() << "no exception";
    }
    catch (const vexa::Exception & e)
    {
      const std::string text = e.what();
      // rfind from position 0 tests for a prefix. The line number after it is left open, so edits
      // to the header do not break the test.
      EXPECT_EQ(text.rfind("vexa::Exception, in common/DynArray.h line ", 0), 0u) << text;
      EXPECT_NE(text.find(std::string("\n") + c.message), std::string::npos) << text;
    }
    ASSERT_EQ(a.GetSize(), 2u);
    EXPECT_EQ(a[0], 5);
    EXPECT_EQ(a[1], 6);
  }
}

TEST(Heap, ExtractsInOrderAndThrowsWhenEmpty)
{
  Heap<int> h;
  h.Insert(3);
  h.Insert(1);
  h.Insert(2);
  EXPECT_EQ(h.ExtractMinimum(), 1);
  EXPECT_EQ(h.ExtractMinimum(), 2);
  EXPECT_EQ(h.ExtractMinimum(), 3);
  EXPECT_TRUE(h.IsEmpty());
  try
  {
    h.ExtractMinimum();
    FAIL() << "no exception";
  }
  catch (const vexa::Exception & e)
  {
    EXPECT_NE(std::string(e.what()).find("\n[Heap::ExtractMinimum] Heap is empty"), std::string::npos);
  }
  EXPECT_TRUE(h.IsEmpty());
}

// Entries with equal keys carry a tag, so the order of ties is visible.
struct Entry
{
  int key = 0;
  int tag = 0;
  bool
  operator<(const Entry & other) const
  {
    // Tags are not compared, so entries with the same key are ties to the heap.
    return key < other.key;
  }
};

TEST(Heap, SortsManyAndKeepsTieOrderFixed)
{
  Heap<Entry> h;
  // A fixed pseudo-random sequence, with many duplicate keys.
  unsigned int state = 12345;
  for (int i = 0; i < 200; ++i)
  {
    // Unsigned arithmetic wraps by definition, so the sequence is the same everywhere. The keys
    // run from 0 to 16, which makes duplicates certain among 200 entries.
    state = state * 1103515245u + 12345u;
    h.Insert(Entry{ static_cast<int>((state >> 16) % 17), i });
  }
  int previous = -1;
  for (int i = 0; i < 200; ++i)
  {
    const Entry e = h.ExtractMinimum();
    EXPECT_LE(previous, e.key);
    previous = e.key;
  }
  EXPECT_TRUE(h.IsEmpty());

  // Equal elements never pass a parent: with all keys equal, insertion keeps
  // the first element on top, and extraction moves the last one up.
  Heap<Entry> ties;
  for (int i = 0; i < 4; ++i)
  {
    ties.Insert(Entry{ 1, i });
  }
  // Traced by tags: 0 1 2 3 gives 0 and moves 3 to the top; 3 1 2 gives 3 and moves 2 up; 2 1
  // gives 2, then 1.
  EXPECT_EQ(ties.ExtractMinimum().tag, 0);
  EXPECT_EQ(ties.ExtractMinimum().tag, 3);
  EXPECT_EQ(ties.ExtractMinimum().tag, 2);
  EXPECT_EQ(ties.ExtractMinimum().tag, 1);
}

} // namespace
