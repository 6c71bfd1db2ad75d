#ifndef vexa_ZuvazAzoulationParameters_h
#define vexa_ZuvazAzoulationParameters_h

#include "itkObject.h"
#include "itkObjectFactory.h"

#include <ostream>
#include <string>

namespace vexa
{

/** Every setting of one simulation run: where the healthy-brain dataset lies,
 * where results go, and the numeric settings of the mass-effect model, the
 * infiltration model and the synthetic MR images.
 *
 * The setters accept any value; CheckValues and the checks of the run
 * sequence decide what a run accepts. A setter calls Modified() only when the
 * value changes.
 *
 * The class reports itk::Object's class name and PrintSelf; the listing that
 * a run writes to the console and the log is PrintParameters. */
class ZuvazAzoulationParameters : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ZuvazAzoulationParameters);

  using Self = ZuvazAzoulationParameters;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);

  /** True when the values allow writing a parameter file and starting a run:
   * names and paths set, iteration counts not negative, pressure and body
   * force coefficient not negative, time step above 1e-10; and every real
   * value finite within the range the models can compute with (moduli
   * positive, Poisson ratios in (-1, 0.5)). */
  virtual bool
  CheckValues() const;

  /** The first value CheckValues refuses, as "<element> = <value>: <reason>";
   * empty when it accepts them all. */
  std::string
  DescribeInvalidValue() const;

  /** The parameter listing of a run, one "label = value" line per setting. */
  virtual std::ostream &
  PrintParameters(std::ostream & os) const;

  itkGetConstMacro(DatasetName, std::string);
  itkSetMacro(DatasetName, std::string);
  itkGetConstMacro(InputDirectory, std::string);
  itkSetMacro(InputDirectory, std::string);
  itkGetConstMacro(OutputDirectory, std::string);
  itkSetMacro(OutputDirectory, std::string);
  itkGetConstMacro(DeformationSeedFileName, std::string);
  itkSetMacro(DeformationSeedFileName, std::string);
  itkGetConstMacro(ContrastEnhancementType, std::string);
  itkSetMacro(ContrastEnhancementType, std::string);

  itkGetConstMacro(DeformationIterations, int);
  itkSetMacro(DeformationIterations, int);
  /** In kPa. */
  itkGetConstMacro(DeformationInitialPressure, double);
  itkSetMacro(DeformationInitialPressure, double);
  itkGetConstMacro(DeformationKappa, double);
  itkSetMacro(DeformationKappa, double);
  itkGetConstMacro(DeformationDamping, double);
  itkSetMacro(DeformationDamping, double);

  itkGetConstMacro(InfiltrationIterations, int);
  itkSetMacro(InfiltrationIterations, int);
  itkGetConstMacro(InfiltrationTimeStep, double);
  itkSetMacro(InfiltrationTimeStep, double);
  itkGetConstMacro(InfiltrationEarlyTime, double);
  itkSetMacro(InfiltrationEarlyTime, double);
  itkGetConstMacro(InfiltrationBodyForceCoefficient, double);
  itkSetMacro(InfiltrationBodyForceCoefficient, double);
  itkGetConstMacro(InfiltrationBodyForceDamping, double);
  itkSetMacro(InfiltrationBodyForceDamping, double);
  itkGetConstMacro(InfiltrationBodyForceIterations, int);
  itkSetMacro(InfiltrationBodyForceIterations, int);

  itkGetConstMacro(DeformationSolverIterations, int);
  itkSetMacro(DeformationSolverIterations, int);

  itkGetConstMacro(BrainYoungModulus, double);
  itkSetMacro(BrainYoungModulus, double);
  itkGetConstMacro(BrainPoissonRatio, double);
  itkSetMacro(BrainPoissonRatio, double);
  itkGetConstMacro(FalxYoungModulus, double);
  itkSetMacro(FalxYoungModulus, double);
  itkGetConstMacro(FalxPoissonRatio, double);
  itkSetMacro(FalxPoissonRatio, double);

  itkGetConstMacro(InfiltrationSolverIterations, int);
  itkSetMacro(InfiltrationSolverIterations, int);
  itkGetConstMacro(InfiltrationReactionCoefficient, double);
  itkSetMacro(InfiltrationReactionCoefficient, double);
  itkGetConstMacro(WhiteMatterTensorMultiplier, double);
  itkSetMacro(WhiteMatterTensorMultiplier, double);
  itkGetConstMacro(GrayMatterTensorMultiplier, double);
  itkSetMacro(GrayMatterTensorMultiplier, double);

  itkGetConstMacro(DrawBackground, bool);
  itkSetMacro(DrawBackground, bool);

  itkGetConstMacro(GadNoiseStddev, double);
  itkSetMacro(GadNoiseStddev, double);
  itkGetConstMacro(T1NoiseStddev, double);
  itkSetMacro(T1NoiseStddev, double);
  itkGetConstMacro(T2NoiseStddev, double);
  itkSetMacro(T2NoiseStddev, double);
  itkGetConstMacro(FLAIRNoiseStddev, double);
  itkSetMacro(FLAIRNoiseStddev, double);

  itkGetConstMacro(GadMaxBiasDegree, unsigned int);
  itkSetMacro(GadMaxBiasDegree, unsigned int);
  itkGetConstMacro(T1MaxBiasDegree, unsigned int);
  itkSetMacro(T1MaxBiasDegree, unsigned int);
  itkGetConstMacro(T2MaxBiasDegree, unsigned int);
  itkSetMacro(T2MaxBiasDegree, unsigned int);
  itkGetConstMacro(FLAIRMaxBiasDegree, unsigned int);
  itkSetMacro(FLAIRMaxBiasDegree, unsigned int);

  itkGetConstMacro(NumberOfThreads, unsigned int);
  itkSetMacro(NumberOfThreads, unsigned int);

  /** "jacobi-gmres" or "cg" for each model; the run checks the names. */
  itkGetConstMacro(DeformationSolver, std::string);
  itkSetMacro(DeformationSolver, std::string);
  itkGetConstMacro(InfiltrationSolver, std::string);
  itkSetMacro(InfiltrationSolver, std::string);
  /** Relative residual and iteration cap of the cg solvers. */
  itkGetConstMacro(SolverTolerance, double);
  itkSetMacro(SolverTolerance, double);
  itkGetConstMacro(SolverMaxIterations, int);
  itkSetMacro(SolverMaxIterations, int);
  /** "gaussian" (additive) or "rician" (the magnitude of a complex signal
   * with Gaussian noise in both channels); the run refuses any other name. */
  itkGetConstMacro(NoiseModel, std::string);
  itkSetMacro(NoiseModel, std::string);
  /** Least final infiltration that the region truth calls edema; the run
   * refuses values outside (0, 1]. */
  itkGetConstMacro(EdemaThreshold, double);
  itkSetMacro(EdemaThreshold, double);
  /** Whether the run ends by writing its HTML report and preview image. */
  itkGetConstMacro(WriteReport, bool);
  itkSetMacro(WriteReport, bool);

  /** Whether mesh generation may use qhull. Once disabled it stays disabled. */
  bool
  GetQHullFlag() const
  {
    return m_QHullFlag;
  }
  void
  DisableQHull();

protected:
  ZuvazAzoulationParameters() = default;
  ~ZuvazAzoulationParameters() override = default;

private:
  std::string m_DatasetName{ "Vantrel" };
  std::string m_InputDirectory;
  std::string m_OutputDirectory;
  std::string m_DeformationSeedFileName;
  std::string m_ContrastEnhancementType{ "ring" };

  int    m_DeformationIterations{ 1 };
  double m_DeformationInitialPressure{ 2.0 };
  double m_DeformationKappa{ 100.0 };
  double m_DeformationDamping{ 0.95 };

  int    m_InfiltrationIterations{ 2 };
  double m_InfiltrationTimeStep{ 0.5 };
  double m_InfiltrationEarlyTime{ 0.5 };
  double m_InfiltrationBodyForceCoefficient{ 1.0 };
  double m_InfiltrationBodyForceDamping{ 0.95 };
  int    m_InfiltrationBodyForceIterations{ 1 };

  bool m_QHullFlag{ true };

  double m_BrainYoungModulus{ 694.0 };
  double m_BrainPoissonRatio{ 0.4 };
  double m_FalxYoungModulus{ 2000.0 };
  double m_FalxPoissonRatio{ 0.4 };

  double m_InfiltrationReactionCoefficient{ 0.1 };
  double m_WhiteMatterTensorMultiplier{ 100.0 };
  double m_GrayMatterTensorMultiplier{ 1.0 };

  int m_DeformationSolverIterations{ 10 };
  int m_InfiltrationSolverIterations{ 10 };

  bool m_DrawBackground{ true };

  double m_GadNoiseStddev{ 2.25 };
  double m_T1NoiseStddev{ 2.25 };
  double m_T2NoiseStddev{ 3.5 };
  double m_FLAIRNoiseStddev{ 6.0 };

  unsigned int m_GadMaxBiasDegree{ 4 };
  unsigned int m_T1MaxBiasDegree{ 4 };
  unsigned int m_T2MaxBiasDegree{ 4 };
  unsigned int m_FLAIRMaxBiasDegree{ 4 };

  unsigned int m_NumberOfThreads{ 2 };

  std::string m_DeformationSolver{ "jacobi-gmres" };
  std::string m_InfiltrationSolver{ "jacobi-gmres" };
  double      m_SolverTolerance{ 1e-6 };
  int         m_SolverMaxIterations{ 10000 };
  std::string m_NoiseModel{ "gaussian" };
  double      m_EdemaThreshold{ 0.1 };
  bool        m_WriteReport{ true };
};

/** The worker threads of a run's parallel work, from the number-of-threads
 * setting by the one rule of common/ParallelFor.h (0: three quarters of ITK's
 * default; never fewer than 2). */
unsigned int
ResolveThreadCount(const ZuvazAzoulationParameters & parameters);

} // namespace vexa

#endif
