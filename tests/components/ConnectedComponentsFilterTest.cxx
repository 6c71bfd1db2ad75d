/*
 * Labels small synthetic volumes with the connected components filter and checks that voxels
 * touching by face, edge or corner share a label and that labels are numbered from 1 by falling
 * size. MakeImage, Box and Join build the input, Label runs a new filter on it, and At reads
 * single voxels back. Random masks are compared with ReferenceLabels, a plain version of the
 * algorithm that is exact only below 254 provisional labels. The last volumes go beyond that
 * number, where the expected labels follow from the geometry.
 */
#include "common/ConnectedComponentsFilter.h"

#include "common/Heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace
{

using vexa::LabelImageType;
using FilterType = vexa::ConnectedComponentsFilter<LabelImageType, LabelImageType>;
using Voxel = std::array<int, 3>;

LabelImageType::Pointer
MakeImage(int nx, int ny, int nz, const std::vector<Voxel> & foreground = {})
{
  auto                       image = LabelImageType::New();
  LabelImageType::RegionType region;
  region.SetSize({ { static_cast<itk::SizeValueType>(nx),
                     static_cast<itk::SizeValueType>(ny),
                     static_cast<itk::SizeValueType>(nz) } });
  image->SetRegions(region);
  // The argument true fills the buffer with zeros, so voxels not listed as foreground are
  // background; without it their values would be undefined.
  image->Allocate(true);
  for (const Voxel & v : foreground)
  {
    image->SetPixel({ { v[0], v[1], v[2] } }, 1);
  }
  return image;
}

LabelImageType::Pointer
Label(const LabelImageType * input)
{
  auto filter = FilterType::New();
  filter->SetInput(input);
  filter->Update();
  // The returned smart pointer takes its own reference to the output image, which therefore
  // outlives the local filter. A new filter for each call also means that no state passes from one
  // run to the next.
  return filter->GetOutput();
}

unsigned int
At(const LabelImageType * image, const Voxel & v)
{
  return image->GetPixel({ { v[0], v[1], v[2] } });
}

std::vector<Voxel>
Box(Voxel from, Voxel to)
{
  // Both corners belong to the box: from (0,0,0) to (4,1,0) gives 5 * 2 * 1 = 10 voxels. If an end
  // lies before its start on some axis, the list is empty.
  std::vector<Voxel> voxels;
  for (int z = from[2]; z <= to[2]; ++z)
  {
    for (int y = from[1]; y <= to[1]; ++y)
    {
      for (int x = from[0]; x <= to[0]; ++x)
      {
        voxels.push_back({ x, y, z });
      }
    }
  }
  return voxels;
}

std::vector<Voxel>
Join(std::vector<Voxel> a, const std::vector<Voxel> & b)
{
  // The first list is taken by value, so the caller's list is unchanged. Duplicates stay in the
  // result, which does no harm in MakeImage because it sets the same voxel to 1 twice.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The byte-table algorithm written out step by step, as the reference for the
// inputs that keep fewer than 254 provisional labels: 27 neighbourhood
// positions read with the nearest voxel inside for positions outside, merges
// by scanning the table, ranks from the heap.
struct ReferenceEntry
{
  unsigned int parent = 0, rank = 0, count = 0;
  bool
  operator<(const ReferenceEntry & other) const
  {
    // The comparison is reversed on purpose: the entry with the larger count is the smaller one,
    // so ExtractMinimum returns the largest component first.
    return count > other.count;
  }
};

std::vector<unsigned char>
ReferenceLabels(const LabelImageType * input, unsigned int & topOut)
{
  const auto size = input->GetLargestPossibleRegion().GetSize();
  const int  nx = static_cast<int>(size[0]), ny = static_cast<int>(size[1]), nz = static_cast<int>(size[2]);
  auto       index = [&](int x, int y, int z)
  {
    // Clamping repeats the border voxel, so x = -1 reads x = 0. Without it, the position would
    // fall into the neighbouring row and join voxels across the border.
    x = std::clamp(x, 0, nx - 1);
    y = std::clamp(y, 0, ny - 1);
    z = std::clamp(z, 0, nz - 1);
    return (static_cast<std::size_t>(z) * ny + y) * nx + x;
  };
  const unsigned char *      in = input->GetBufferPointer();
  std::vector<unsigned char> out(static_cast<std::size_t>(nx) * ny * nz, 0);
  // Entries 1 to 254 are labels and entry 0 stands for background. Entry 0 keeps parent 0, which
  // is how the loop below recognises a neighbour without a label.
  ReferenceEntry             table[255];
  for (unsigned int i = 0; i < 255; ++i)
  {
    table[i].parent = i;
  }
  unsigned int top = 0;
  for (int z = 0; z < nz; ++z)
  {
    for (int y = 0; y < ny; ++y)
    {
      for (int x = 0; x < nx; ++x)
      {
        if (in[index(x, y, z)] == 0)
        {
          continue;
        }
        // The voxel has not been written yet in this pass, so its own entry gives 0 and h is first
        // set by a labelled neighbour.
        unsigned int h = table[out[index(x, y, z)]].parent;
        for (int p = 0; p < 27; ++p)
        {
          // The digits of p in base 3 are the offsets plus one: p = 0 is (-1,-1,-1), p = 13 the
          // voxel itself and p = 26 (1,1,1). Voxels later in the scan still hold 0 and add
          // nothing.
          const unsigned int l = out[index(x + p % 3 - 1, y + (p / 3) % 3 - 1, z + p / 9 - 1)];
          const unsigned int m = table[l].parent;
          if (m == 0)
          {
            continue;
          }
          if (h == 0)
          {
            h = m;
            continue;
          }
          // The label found first wins as long as it is a root. With h = 1 and m = 2, label 1
          // stays and label 2 is merged into it.
          const unsigned int winner = table[h].parent == h ? h : m;
          const unsigned int loser = winner == h ? m : h;
          h = winner;
          if (winner != loser && top >= 1)
          {
            // Each entry that pointed to the loser is redirected, the loser included, so a later
            // look at parent reaches the root in one step.
            for (unsigned int i = 1; i <= top; ++i)
            {
              if (table[i].parent == loser)
              {
                table[i].parent = winner;
              }
            }
          }
        }
        if (h == 0)
        {
          // The counter stops at 254, and pieces started after that share label 254 even when they
          // do not touch. The caller therefore asserts that top stayed below 254 before it trusts
          // the result.
          top = std::min(top + 1, 254u);
          h = top;
        }
        out[index(x, y, z)] = static_cast<unsigned char>(h);
      }
    }
  }
  for (unsigned int i = 1; i <= top; ++i)
  {
    unsigned int r = i;
    while (table[r].parent != r)
    {
      r = table[r].parent;
    }
    table[i].parent = r;
  }
  for (unsigned char & v : out)
  {
    if (v != 0)
    {
      v = static_cast<unsigned char>(table[v].parent);
      // Voxels are counted on the root label only, so merged labels keep count 0 and do not enter
      // the heap below.
      ++table[v].count;
    }
  }
  vexa::Heap<ReferenceEntry> heap;
  for (unsigned int i = 0; i <= top; ++i)
  {
    if (table[i].count > 0)
    {
      heap.Insert(table[i]);
    }
  }
  unsigned int k = 1;
  while (!heap.IsEmpty() && k <= top)
  {
    const ReferenceEntry e = heap.ExtractMinimum();
    if (e.parent != 0 && table[e.parent].rank == 0)
    {
      // A root's parent is its own label, so the extracted entry tells which label receives the
      // next rank. With 10 voxels under label 1 and 20 under label 2, label 2 gets rank 1 and
      // label 1 gets rank 2.
      table[e.parent].rank = k++;
    }
  }
  for (unsigned char & v : out)
  {
    if (v != 0)
    {
      v = static_cast<unsigned char>(table[v].rank);
    }
  }
  topOut = top;
  return out;
}

TEST(ConnectedComponentsFilter, SmallShapes)
{
  struct Case
  {
    const char *                                name;
    Voxel                                       size;
    std::vector<Voxel>                          foreground;
    std::map<unsigned int, unsigned>            voxelsPerLabel; // expected sizes of labels 1, 2, ...
    std::vector<std::pair<Voxel, unsigned int>> probes;
  };
  // This box at z = 0 and the larger one at z = 3 have two empty slices between them. The small
  // one is met first in the scan and must still end up as label 2.
  const std::vector<Voxel> small = Box({ 0, 0, 0 }, { 4, 1, 0 }); // 10 voxels
  const std::vector<Voxel> large = Box({ 0, 0, 3 }, { 4, 3, 3 }); // 20 voxels
  const std::vector<Voxel> lateSmall = Box({ 0, 0, 4 }, { 4, 1, 4 });
  const std::vector<Voxel> earlyLarge = Box({ 0, 0, 0 }, { 4, 3, 0 });
  // Arms x = 0 and x = 4 from y = 0, joined along y = 4: the right arm starts
  // as a label of its own and is merged when the bar reaches it.
  const std::vector<Voxel> u =
    Join(Join(Box({ 0, 0, 1 }, { 0, 4, 1 }), Box({ 4, 0, 1 }, { 4, 4, 1 })), Box({ 1, 4, 1 }, { 3, 4, 1 }));
  // The corner case holds three voxels that meet only diagonally and must form one component. The
  // border case holds the two ends of a row of five, which must stay apart. The U has 5 + 5 + 3 =
  // 13 voxels.
  const std::vector<Case> cases = {
    { "all zero", { 3, 3, 3 }, {}, {}, { { { 1, 1, 1 }, 0 } } },
    { "corner touching", { 3, 3, 3 }, { { 0, 0, 0 }, { 1, 1, 1 }, { 2, 0, 2 } }, { { 1, 3 } }, {} },
    { "no wrap at the border", { 5, 1, 1 }, { { 0, 0, 0 }, { 4, 0, 0 } }, { { 1, 1 }, { 2, 1 } }, {} },
    { "larger blob later", { 5, 4, 5 }, Join(small, large), { { 1, 20 }, { 2, 10 } }, { { { 0, 0, 0 }, 2 } } },
    { "larger blob first", { 5, 4, 5 }, Join(earlyLarge, lateSmall), { { 1, 20 }, { 2, 10 } }, { { { 0, 0, 0 }, 1 } } },
    { "U shape", { 5, 5, 3 }, u, { { 1, 13 } }, {} },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    const auto                       input = MakeImage(c.size[0], c.size[1], c.size[2], c.foreground);
    const auto                       output = Label(input);
    std::map<unsigned int, unsigned> sizes;
    for (unsigned int i = 0; i < output->GetLargestPossibleRegion().GetNumberOfPixels(); ++i)
    {
      const unsigned int l = output->GetBufferPointer()[i];
      EXPECT_EQ(l != 0, input->GetBufferPointer()[i] != 0) << "voxel " << i;
      if (l != 0)
      {
        ++sizes[l];
      }
    }
    // Comparing the whole maps also fails on a label that was not expected, not just on a wrong
    // size.
    EXPECT_EQ(sizes, c.voxelsPerLabel);
    for (const auto & probe : c.probes)
    {
      EXPECT_EQ(At(output, probe.first), probe.second);
    }
  }
}

// Equal sizes: roots enter the heap in label order and, all keys being equal,
// leave it as first, last, second to last, ...: for provisional labels a, b,
// c, d the ranks are a 1, d 2, c 3, b 4. Every run gives the same.
TEST(ConnectedComponentsFilter, EqualSizesInHeapOrder)
{
  // The empty voxels between them keep the four apart, so they get provisional labels 1 to 4 from
  // left to right.
  const std::vector<Voxel> singles = { { 0, 0, 0 }, { 2, 0, 0 }, { 4, 0, 0 }, { 6, 0, 0 } };
  const auto               input = MakeImage(7, 1, 1, singles);
  for (int run = 0; run < 3; ++run)
  {
    const auto output = Label(input);
    EXPECT_EQ(At(output, singles[0]), 1u);
    EXPECT_EQ(At(output, singles[1]), 4u);
    EXPECT_EQ(At(output, singles[2]), 3u);
    EXPECT_EQ(At(output, singles[3]), 2u);
  }
}

// Random masks with few provisional labels give exactly the byte-table
// algorithm's labels, tie order included; the grid information is the input's.
TEST(ConnectedComponentsFilter, MatchesTheByteTableAlgorithm)
{
  for (unsigned int seed = 1; seed <= 12; ++seed)
  {
    SCOPED_TRACE(seed);
    std::mt19937                engine(seed);
    // The density rises from 0.07 to 0.18, which on 693 voxels means roughly 49 to 125 set voxels,
    // too few to reach 254 provisional labels.
    std::bernoulli_distribution on(0.06 + 0.01 * seed);
    auto                        input = MakeImage(11, 9, 7);
    LabelImageType::SpacingType spacing;
    LabelImageType::PointType   origin;
    spacing[0] = 0.5, spacing[1] = 1.0, spacing[2] = 2.0;
    origin[0] = -3.0, origin[1] = 4.0, origin[2] = 10.0;
    input->SetSpacing(spacing);
    input->SetOrigin(origin);
    for (unsigned int i = 0; i < input->GetLargestPossibleRegion().GetNumberOfPixels(); ++i)
    {
      // The foreground value runs from 2 to 13 over the seeds, since being nonzero is what counts
      // and not the value 1.
      input->GetBufferPointer()[i] = on(engine) ? static_cast<unsigned char>(1 + seed) : 0;
    }
    unsigned int                     top = 0;
    const std::vector<unsigned char> expected = ReferenceLabels(input, top);
    ASSERT_LT(top, 254u);
    const auto output = Label(input);
    EXPECT_EQ(output->GetLargestPossibleRegion(), input->GetLargestPossibleRegion());
    EXPECT_EQ(output->GetSpacing(), spacing);
    EXPECT_EQ(output->GetOrigin(), origin);
    const std::vector<unsigned char> actual(output->GetBufferPointer(), output->GetBufferPointer() + expected.size());
    EXPECT_EQ(actual, expected);
    // At least four components are needed for the order of the ranks to be tested in earnest.
    EXPECT_GT(*std::max_element(actual.begin(), actual.end()), 3);
  }
}

// More pieces than labels: the 254 largest keep their own labels, the smaller
// ones are background, and nothing is joined.
TEST(ConnectedComponentsFilter, MoreThan254Components)
{
  std::vector<Voxel> singles;
  for (int i = 0; i < 300; ++i)
  {
    // Steps of two leave a gap around each voxel: 30 columns by 10 rows, all in slice 0, with
    // slice 1 empty below the blob.
    singles.push_back({ 2 * (i % 30), 2 * (i / 30), 0 });
  }
  const std::vector<Voxel> blob = Box({ 0, 0, 2 }, { 9, 0, 2 });
  const auto               output = Label(MakeImage(60, 20, 3, Join(singles, blob)));
  for (const Voxel & v : blob)
  {
    EXPECT_EQ(At(output, v), 1u);
  }
  std::set<unsigned int> labels;
  unsigned int           background = 0;
  for (const Voxel & v : singles)
  {
    const unsigned int l = At(output, v);
    if (l == 0)
    {
      ++background;
    }
    else
    {
      EXPECT_TRUE(labels.insert(l).second) << "label " << l << " given twice";
    }
  }
  // There are 301 components for 254 labels. The blob takes label 1, so 253 single voxels keep
  // labels 2 to 254 and the other 300 - 253 = 47 become background.
  EXPECT_EQ(labels.size(), 253u);
  EXPECT_EQ(*labels.begin(), 2u);
  EXPECT_EQ(*labels.rbegin(), 254u);
  EXPECT_EQ(background, 47u);
}

// A comb whose 300 teeth each start a provisional label before the bar joins
// them, and a separate bar after it: two components, whatever the number of
// provisional labels.
TEST(ConnectedComponentsFilter, ManyProvisionalLabelsStaySeparate)
{
  std::vector<Voxel> comb;
  for (int t = 0; t < 300; ++t)
  {
    // The teeth stand on even columns and are two voxels high, so they do not touch each other
    // until the bar at y = 2. That makes 300 provisional labels, more than a byte can number.
    comb.push_back({ 2 * t, 0, 0 });
    comb.push_back({ 2 * t, 1, 0 });
  }
  const std::vector<Voxel> bar = Box({ 0, 2, 0 }, { 598, 2, 0 });
  const std::vector<Voxel> other = Box({ 0, 1, 2 }, { 9, 1, 2 });
  const auto               output = Label(MakeImage(600, 3, 3, Join(Join(comb, bar), other)));
  for (const Voxel & v : Join(comb, bar))
  {
    // The comb and its bar have 600 + 599 voxels against 10 in the other bar, which fixes the
    // order of the two labels. The assertion stops at the first wrong voxel instead of reporting
    // each one.
    ASSERT_EQ(At(output, v), 1u) << v[0] << " " << v[1] << " " << v[2];
  }
  for (const Voxel & v : other)
  {
    EXPECT_EQ(At(output, v), 2u);
  }
}

TEST(ConnectedComponentsFilter, NameOfClass)
{
  EXPECT_STREQ(FilterType::New()->GetNameOfClass(), "ConnectedComponentsFilter");
}

} // namespace
