/*
 * Checks how an element gets its diffusion tensor: the labels at its four nodes vote for a tissue,
 * the tissue picks a rule that scales or replaces the image tensor, and a small isotropic floor is
 * added. A table of label combinations is run through one tetrahedron with UseGrid and
 * ComputeElementTensor, without preparing the whole system. A second test covers a label code that
 * does not fit the histogram used for the vote.
 */
#include "InfiltrationFixtures.h"

#include "common/Exception.h"

namespace
{

using namespace vexa_test;
using Matrix3 = vexa::TumorEdemaInfiltrationGenerator::Matrix3;

// The tensor rules on one tetrahedron whose nodes sit at voxel centres of
// chosen labels, in a uniform tensor field D.
TEST(ElementTensor, FollowsTheMajorityTissueWithAFloor)
{
  const float wm = 3.0f, gm = 0.5f;
  const float D[3][3] = { { 2.0f, 0.3f, -0.1f }, { 0.3f, 1.0f, 0.2f }, { -0.1f, 0.2f, 0.6f } };
  // The mean diffusivity, a third of the trace: 3.6 / 3 = 1.2.
  const float md = (2.0f + 1.0f + 0.6f) / 3.0f;
  enum Rule
  {
    WhiteMatter,
    GrayMatter,
    Falx,
    Tumor,
    Other
  };
  const struct
  {
    std::array<int, 4> labels; // -1: the node lies outside the labels
    Rule               rule;
  } cases[] = {
    { { 1, 1, 2, 2 }, WhiteMatter }, // tie: the lower code
    { { 2, 2, 2, 1 }, GrayMatter },  { { 4, 4, 4, 1 }, Falx },  { { 5, 5, 2, 1 }, Tumor },   { { 3, 3, 3, 3 }, Other },
    { { 9, 9, 1, 2 }, Other },       { { 0, 0, 1, 1 }, Other }, { { 1, 1, -1, -1 }, Other }, // outside counts as 0, and
                                                                                             // 0 wins the tie
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(::testing::PrintToString(c.labels));
    // The nodes, at voxel centres of an 8^3 image; a node outside is moved
    // beyond it along z.
    std::vector<std::array<double, 3>> nodes = { { 1, 1, 1 }, { 5, 1, 1 }, { 1, 5, 1 }, { 1, 1, 5 } };
    for (unsigned int a = 0; a < 4; ++a)
    {
      if (c.labels[a] < 0)
      {
        // The image has eight voxels along z, so z = 11 or 15 is beyond it.
        nodes[a][2] += 10;
      }
    }
    // The background code 7 is in none of the cases, so a vote that reads a voxel other than the
    // nodes' own changes the outcome.
    LabelImageType::Pointer labels = MakeLabels(8, 8, 8, [](int, int, int) -> unsigned char { return 7; });
    for (unsigned int a = 0; a < 4; ++a)
    {
      if (c.labels[a] >= 0)
      {
        labels->SetPixel({ { long(nodes[a][0]), long(nodes[a][1]), long(nodes[a][2]) } },
                         static_cast<unsigned char>(c.labels[a]));
      }
    }
    InfiltrationGenerator generator;
    generator.SetWhiteMatterTensorMultiplier(wm);
    generator.SetGrayMatterTensorMultiplier(gm);
    generator.UseGrid(MakeGrid(nodes, { { 0, 1, 2, 3 } }),
                      labels,
                      MakeUniformTensors(labels, { D[0][0], D[0][1], D[0][2], D[1][1], D[1][2], D[2][2] }));
    const Matrix3 T = generator.ComputeElementTensor(0);
    for (unsigned int r = 0; r < 3; ++r)
    {
      for (unsigned int s = 0; s < 3; ++s)
      {
        const float identity = r == s ? 1.0f : 0.0f;
        float       expected = 0;
        switch (c.rule)
        {
          case WhiteMatter:
            expected = wm * D[r][s];
            break;
          case GrayMatter:
            // Isotropic: 0.5 * 1.2 = 0.6 on the diagonal and 0 elsewhere, so the direction of D is
            // dropped.
            expected = gm * md * identity;
            break;
          case Falx:
            expected = 0;
            break;
          case Tumor:
            expected = wm * identity;
            break;
          case Other:
            // One hundredth of the grey matter value, 0.006 here.
            expected = 0.01f * gm * md * identity;
            break;
        }
        // The floor applies to each rule. For falx it is the entire tensor, which keeps the
        // element's matrix from vanishing.
        expected += 1e-4f * identity;
        EXPECT_NEAR(T(r, s), expected, 1e-6f * (1.0f + std::fabs(expected))) << r << ", " << s;
      }
    }
  }
}

// The histogram has ten bins for codes 0 to 9, so code 12 must raise the bounds error while
// PrepareDiffusion computes the element tensors.
TEST(ElementTensor, LabelCodesAboveNineRaiseTheHistogramError)
{
  LabelImageType::Pointer labels = MakeLabels(8, 8, 8, [](int, int, int) -> unsigned char { return 12; });
  InfiltrationGenerator   generator;
  generator.UseGrid(MakeGrid({ { 1, 1, 1 }, { 5, 1, 1 }, { 1, 5, 1 }, { 1, 1, 5 } }, { { 0, 1, 2, 3 } }),
                    labels,
                    MakeUniformTensors(labels, { 1, 0, 0, 1, 0, 1 }));
  EXPECT_TRUE(Contains(ErrorText([&] { generator.PrepareDiffusion(); }),
                       "DynArray[i] access out of bounds, index = 12, size = 10"));
}

} // namespace
