#ifndef vexa_ContrastEnhancementFilter_h
#define vexa_ContrastEnhancementFilter_h

#include "common/DynArray.h"
#include "common/ErrorLocations.h"
#include "common/ImageTypes.h"
#include "common/ParallelFor.h"
#include "imaging/EnhancementMode.h"

#include <itkImageRegion.h>
#include <itkObject.h>
#include <itkObjectFactory.h>

#include <memory>
#include <ostream>
#include <vector>

namespace vexa
{

// Splits the tumour class into non-enhancing and enhancing tissue: random
// sources and sinks sampled in the tumour and the vessels drive an explicit
// reaction-diffusion field u in [0, 1] whose final value is the enhancement.
//
// Inputs 0 to 3 pass through, input 4 is the tumour class; the outputs are the
// first four inputs, the non-enhancing tumour, the enhancing tissue (tumour and
// vessels) and zero volumes up to one more than the number of inputs. Progress
// goes to standard output. Every draw comes from the process-wide generator on
// the calling thread; only the explicit steps and voxel-wise loops run on
// worker threads, so the result does not depend on the thread count.
class ContrastEnhancementFilter : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ContrastEnhancementFilter);

  using Self = ContrastEnhancementFilter;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  // No itkTypeMacro: messages and errors report the class under itk::Object's
  // name, "Object", which callers match on.
  itkNewMacro(Self);

  using ImageListType = DynArray<FloatImageType::Pointer>;
  using RegionType = FloatImageType::RegionType;
  using RegionListType = DynArray<RegionType>;

  // Shares the images (no copy) and marks the outputs out of date; does not
  // call Modified().
  void
  SetInputProbabilities(const ImageListType & probabilities);

  itkSetObjectMacro(VesselProbability, FloatImageType);
  itkGetModifiableObjectMacro(VesselProbability, FloatImageType);

  itkGetConstMacro(Iterations, int);
  itkSetMacro(Iterations, int);
  itkGetConstMacro(TimeStep, float);
  itkSetMacro(TimeStep, float);
  itkGetConstMacro(GrowthRate, float);
  itkSetMacro(GrowthRate, float);
  itkGetConstMacro(DecayRate, float);
  itkSetMacro(DecayRate, float);
  EnhancementMode
  GetEnhancementMode() const
  {
    return m_EnhancementMode;
  }
  void
  SetEnhancementMode(EnhancementMode mode)
  {
    if (m_EnhancementMode != mode)
    {
      m_EnhancementMode = mode;
      this->Modified();
    }
  }
  // 0 means three quarters of ITK's global default; a step always uses at least 2.
  itkGetConstMacro(NumberOfThreads, int);
  itkSetMacro(NumberOfThreads, int);

  // Counts of the last Update, before dilation.
  itkGetConstMacro(NumberOfTumorVoxels, unsigned int);
  itkGetConstMacro(NumberOfTumorSources, unsigned int);
  itkGetConstMacro(NumberOfTumorSinks, unsigned int);
  itkGetConstMacro(NumberOfVesselSources, unsigned int);

  // Recomputes everything from the inputs with new draws. Throws
  // itk::ExceptionObject for missing or mismatched inputs and leaves the
  // filter unchanged then.
  void
  Update();

  // Runs Update first when the inputs changed since the last one.
  ImageListType
  GetOutputProbabilities();

  // Pieces (and threads) of one explicit step: the larger of 2 and the
  // configured count, where 0 stands for three quarters of ITK's default.
  static unsigned int
  ComputeStepThreadCount(int numberOfThreads);

  // The mask dilated by a ball of the radius, on the given number of threads.
  static LabelImageType::Pointer
  DilateMask(const LabelImageType * mask, int radius, unsigned int threads);

  // Update in phases, for callers that look at or change the work images
  // between them (Update runs the same phases in this order, with the mode
  // line before the steps). Each works on the state the previous one left;
  // the inputs must have passed CheckInputs.
  void
  CheckInputs() const;
  // Everything before the steps: SampleSourcesAndSinks, DilateAndCleanMasks,
  // InitializeField, SmoothField, ComputeDiffusionCoefficients.
  void
  Prepare();
  void
  SampleSourcesAndSinks();
  void
  DilateAndCleanMasks();
  void
  InitializeField();
  void
  SmoothField();
  void
  ComputeDiffusionCoefficients();
  // One explicit reaction-diffusion step of the current field.
  void
  Step();
  void
  ComposeOutputs();
  void
  ReleaseWorkImages();

  // The work images of the phases; null before the phase that makes them and
  // after ReleaseWorkImages. The masks may be changed in place between the
  // phases.
  LabelImageType *
  GetSourceMask()
  {
    return m_SourceMask.GetPointer();
  }
  LabelImageType *
  GetSinkMask()
  {
    return m_SinkMask.GetPointer();
  }
  FloatImageType *
  GetCurrentField()
  {
    return m_CurrentField.GetPointer();
  }
  FloatImageType *
  GetDiffusionCoefficientImage()
  {
    return m_DiffusionCoefficientImage.GetPointer();
  }
  // The pieces of the last step, one per thread.
  const RegionListType &
  GetStepRegions() const
  {
    return m_RegionList;
  }

protected:
  ContrastEnhancementFilter() = default;
  // A sink dilation still running writes into m_DilatedSink, which is
  // destroyed before the task would be: wait for it first.
  ~ContrastEnhancementFilter() override { m_SinkDilation.reset(); }

  void
  PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  [[noreturn]] void
  ThrowInputError(const ErrorLocation & location, const std::string & text) const;

  FloatImageType::Pointer
  NewFloatImage() const;
  LabelImageType::Pointer
  NewLabelImage() const;

  // Writes u^{n+1} over one piece of the grid.
  void
  StepPiece(const RegionType & piece);

  // The rows, and their spans, of the voxels a step can still change once
  // the others have settled; StepActiveRows steps only those.
  void
  FindActiveRows();
  void
  StepActiveRows();

  bool                    m_OutOfDate = false;
  ImageListType           m_InputProbabilities;
  ImageListType           m_OutputProbabilities;
  FloatImageType::Pointer m_VesselProbability;

  int   m_Iterations = 100;
  float m_TimeStep = 0.05f;
  // Variance of the smoothing of the tumour distance map.
  float m_DistanceSmoothingVariance = 1.0f;
  // Radius of the ball that dilates the source and sink masks.
  int m_DilationRadius = 1;

  LabelImageType::Pointer m_SourceMask;
  LabelImageType::Pointer m_SinkMask;
  // The sink mask's dilation, started once the sink chain is done so that it
  // runs beside the vessel chain's draws.
  std::unique_ptr<ConcurrentTask> m_SinkDilation;
  LabelImageType::Pointer         m_SinkDilationInput; // a copy of the mask it dilates
  LabelImageType::Pointer         m_DilatedSink;       // its result, once joined
  FloatImageType::Pointer         m_DiffusionCoefficientImage;
  FloatImageType::Pointer         m_CurrentField;
  FloatImageType::Pointer         m_NextField;

  EnhancementMode m_EnhancementMode = EnhancementMode::Ring;
  float           m_GrowthRate = 2.0f;
  float           m_DecayRate = 1.0f;

  // The pieces of the last step, one per thread. The pieces never overlap and
  // each voxel of the next field is written by exactly one thread, so no lock
  // is taken for the writes.
  RegionListType m_RegionList;

  struct ActiveRow
  {
    std::size_t offset; // of x = 0
    long        first, end;
  };
  std::vector<ActiveRow>   m_ActiveRows;
  std::vector<std::size_t> m_ActiveVoxelsBefore; // running voxel count, one more than the rows

  int m_NumberOfThreads = 0;

  unsigned int m_NumberOfTumorVoxels = 0;
  unsigned int m_NumberOfTumorSources = 0;
  unsigned int m_NumberOfTumorSinks = 0;
  unsigned int m_NumberOfVesselSources = 0;
};

} // namespace vexa

#endif
