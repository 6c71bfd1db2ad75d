// The tensor and infiltration stages on the standard phantom (181 x 217 x 181
// voxels of 1 mm), and the diffusion product on the infiltration mesh.
//
// The dataset is read from $KELVANE_PHANTOM_DIR (written by
// `kelvane-phantom --preset standard <dir>`); when the phantom library is
// built in, a missing directory is generated first. The stages run on the
// healthy anatomy with the dataset's seed as tumour and zero mass-effect
// fields: the costs of the tensor warp and of the infiltration do not depend
// on the size of the mass effect. Files go to $KELVANE_BENCH_OUTPUT (default
// /tmp/kelvane-infiltration-bench).
//
//   bench_InfiltrationBench --benchmark_filter=Infiltration   # phase times
//   taskset -c 0 bench_InfiltrationBench ...                   # on one core
//   /usr/bin/time -v bench_InfiltrationBench ...               # peak memory
#include "StandardPhantom.h"

#include "common/DynArray.h"
#include "common/ImageIO.h"
#include "common/ImageOnGrid.h"
#include "common/Log.h"
#include "common/RandomGenerator.h"
#include "dti/DTImageReader.h"
#include "dti/DTImageScalarSource.h"
#include "fem/GMRESSolver.h"
#include "infiltration/TumorEdemaInfiltrationGenerator.h"
#include "kelvane/InfiltrationStage.h"
#include "kelvane/InputDataset.h"
#include "kelvane/SimulationData.h"
#include "params/ZuvazAzoulationParameters.h"

#include <benchmark/benchmark.h>

#include <itkMultiThreaderBase.h>
#include <vtkUnstructuredGridReader.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <sys/stat.h>

namespace
{

using namespace vexa;

// The dataset as the loading stage hands it on: probabilities in [0, 1], the
// seed cleaned against the anatomy and marked as tumour in the labels, the
// tensors divided by three times their largest mean diffusivity.
struct Dataset : bench::PhantomInputs
{
  TensorImageType::Pointer       tensors;
  DisplacementFieldType::Pointer zero;
  std::string                    output;

  Dataset()
    : Dataset(bench::StandardPhantomDirectory())
  {
  }

  explicit Dataset(const std::string & directory)
    : bench::PhantomInputs(bench::ReadPhantomInputs(directory, TumorEdemaInfiltrationGenerator::TumorLabel))
  {
    output = bench::Environment("KELVANE_BENCH_OUTPUT", "/tmp/kelvane-infiltration-bench");
    mkdir(output.c_str(), 0755);
    DTImageReader::Pointer tensorReader = DTImageReader::New();
    tensorReader->ReadFile((directory + "/dti.mha").c_str());
    tensors = tensorReader->GetOutput();
    DTImageScalarSource::Pointer meanDiffusivity = DTImageScalarSource::New();
    meanDiffusivity->SetInput(tensors);
    NormalizeTensors(tensors, meanDiffusivity->GetMDImage());
    zero = NewImageOnGrid<DisplacementFieldType>(labels);
    zero->FillBuffer(itk::Vector<float, 3>(0.0f));
  }

  TensorImageType::Pointer
  CopyTensors() const
  {
    TensorImageType::Pointer copy = NewImageOnGrid<TensorImageType>(tensors);
    std::copy(tensors->GetBufferPointer(),
              tensors->GetBufferPointer() + tensors->GetLargestPossibleRegion().GetNumberOfPixels(),
              copy->GetBufferPointer());
    return copy;
  }
  LabelImageType::Pointer
  CopyLabels() const
  {
    LabelImageType::Pointer copy = NewImageOnGrid<LabelImageType>(labels);
    std::copy(labels->GetBufferPointer(),
              labels->GetBufferPointer() + labels->GetLargestPossibleRegion().GetNumberOfPixels(),
              copy->GetBufferPointer());
    return copy;
  }
};

Dataset &
GetDataset()
{
  static Dataset dataset;
  return dataset;
}

// 0 in a benchmark argument: every core of the machine, ITK's default as it
// was before the first benchmark lowered it.
unsigned int
ResolveArgument(long value)
{
  static const unsigned int all = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  return value > 0 ? static_cast<unsigned int>(value) : all;
}

void
TensorStage(benchmark::State & state)
{
  const Dataset &    data = GetDataset();
  const unsigned int threads = ResolveArgument(state.range(0));
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
  ZuvazAzoulationParameters::Pointer parameters = ZuvazAzoulationParameters::New();
  parameters->SetNumberOfThreads(threads);
  for (auto _ : state)
  {
    state.PauseTiming();
    SimulationData run(parameters);
    run.OutputPath = data.output + "/";
    run.DatasetName = "bench";
    run.Seed = data.seed;
    run.Tensors = data.CopyTensors();
    run.MassEffectDeformation = data.zero;
    run.MassEffectInverseDeformation = data.zero;
    state.ResumeTiming();
    RunTensorStage(run);
  }
  state.counters["threads"] = threads;
}
BENCHMARK(TensorStage)->Arg(1)->Arg(2)->Arg(0)->ArgName("threads")->Unit(benchmark::kSecond)->UseRealTime();

// The generator as the infiltration stage configures it, with the defaults of
// the parameter set and the given time steps, loads and threads.
void
Configure(TumorEdemaInfiltrationGenerator & generator,
          const Dataset &                   data,
          LabelImageType *                  labels,
          unsigned int                      steps,
          unsigned int                      loads,
          unsigned int                      threads)
{
  ZuvazAzoulationParameters::Pointer p = ZuvazAzoulationParameters::New();
  RandomGenerator::GetInstance()->Seed(87584359);
  generator.SetLabelImage(labels);
  generator.SetInitialMesh(data.mesh);
  generator.SetDTImage(data.tensors);
  generator.SetQHullFlag(p->GetQHullFlag());
  generator.SetReactionCoefficient(static_cast<float>(p->GetInfiltrationReactionCoefficient()));
  generator.SetWhiteMatterTensorMultiplier(static_cast<float>(p->GetWhiteMatterTensorMultiplier()));
  generator.SetGrayMatterTensorMultiplier(static_cast<float>(p->GetGrayMatterTensorMultiplier()));
  generator.SetTimeStep(static_cast<float>(p->GetInfiltrationTimeStep()));
  generator.SetNumberOfTimeSteps(steps);
  generator.SetEarlyTime(static_cast<float>(p->GetInfiltrationEarlyTime()));
  generator.SetBodyForceCoefficient(static_cast<float>(p->GetInfiltrationBodyForceCoefficient() * 0.001));
  generator.SetBodyForceDamping(static_cast<float>(p->GetInfiltrationBodyForceDamping()));
  generator.SetIterations(loads);
  generator.SetSolverIterations(static_cast<unsigned int>(p->GetDeformationSolverIterations()));
  generator.SetInfiltrationSolverIterations(static_cast<unsigned int>(p->GetInfiltrationSolverIterations()));
  generator.SetNumberOfThreads(threads);
  generator.SetBrainElasticity(static_cast<float>(p->GetBrainYoungModulus() * 1e-6),
                               static_cast<float>(p->GetBrainPoissonRatio()));
  generator.SetFalxElasticity(static_cast<float>(p->GetFalxYoungModulus() * 1e-6),
                              static_cast<float>(p->GetFalxPoissonRatio()));
}

// The infiltration: steps x loads (the defaults are 2 x 1) x threads. The
// counters are seconds per run of each phase, summed over its calls.
void
Infiltration(benchmark::State & state)
{
  const Dataset &    data = GetDataset();
  const unsigned int steps = static_cast<unsigned int>(state.range(0));
  const unsigned int loads = static_cast<unsigned int>(state.range(1));
  const unsigned int threads = ResolveArgument(state.range(2));
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
  for (auto _ : state)
  {
    state.PauseTiming();
    LabelImageType::Pointer labels = data.CopyLabels();
    state.ResumeTiming();
    const auto                      start = std::chrono::steady_clock::now();
    TumorEdemaInfiltrationGenerator generator;
    Configure(generator, data, labels, steps, loads, threads);
    const double     distanceMaps = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::streambuf * out = std::cout.rdbuf(nullptr);
    FloatImageType::Pointer infiltration;
    generator.ComputeInfiltration(infiltration);
    std::cout.rdbuf(out);
    const auto & t = generator.GetInfiltrationPhaseTimes();
    state.counters["distance_maps_s"] = distanceMaps;
    state.counters["mesh_s"] = t.meshBuild + t.classification;
    state.counters["initial_s"] = t.initialConcentration;
    state.counters["prepare_s"] = t.prepareDiffusion;
    state.counters["jacobi_s"] = t.jacobi;
    state.counters["gmres_s"] = t.gmres;
    state.counters["raster_s"] = t.concentrationRasterization + t.displacementRasterization;
    state.counters["load_s"] = t.bodyForces + t.elasticSolve + t.fieldUpdate + t.remesh;
    state.counters["elastic_s"] = t.elasticSolve;
    state.counters["fields_s"] = t.fieldUpdate;
    state.counters["remesh_s"] = t.remesh;
    state.counters["tensor_warp_s"] = t.tensorWarp + t.labelWarp;
    state.counters["smoothing_s"] = t.finalSmoothing;
  }
  state.counters["threads"] = threads;
}
BENCHMARK(Infiltration)
  ->ArgsProduct({ { 2 }, { 1 }, { 1, 2, 0 } })
  ->ArgsProduct({ { 10 }, { 3 }, { 1, 2, 0 } })
  ->Args({ 2, 0, 0 })
  ->ArgNames({ "steps", "loads", "threads" })
  ->Iterations(1)
  ->Unit(benchmark::kSecond)
  ->UseRealTime();

// The whole infiltration stage, files included, at the defaults.
void
InfiltrationStage(benchmark::State & state)
{
  const Dataset &    data = GetDataset();
  const unsigned int threads = ResolveArgument(state.range(0));
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
  ZuvazAzoulationParameters::Pointer parameters = ZuvazAzoulationParameters::New();
  parameters->SetNumberOfThreads(threads);
  for (auto _ : state)
  {
    state.PauseTiming();
    SimulationData run(parameters);
    run.OutputPath = data.output + "/";
    run.DatasetName = "bench";
    run.MassEffectLabels = data.CopyLabels();
    run.MassEffectMesh = data.mesh;
    run.WarpedTensors = data.tensors;
    run.Probabilities = data.probabilities;
    RandomGenerator::GetInstance()->Seed(87584359);
    state.ResumeTiming();
    std::streambuf * out = std::cout.rdbuf(nullptr);
    RunInfiltrationStage(run);
    std::cout.rdbuf(out);
  }
}
BENCHMARK(InfiltrationStage)->Arg(0)->ArgName("threads")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The diffusion product on the infiltration mesh: from the cached element
// couplings, and recomputing them from the element tensors and gradients.
class ProductGenerator : public TumorEdemaInfiltrationGenerator
{
public:
  void
  Prepare()
  {
    m_CurrentLabels = m_LabelImage;
    m_CurrentDTImage = m_DTImage;
    this->ComputeTumorCenters();
    this->BuildSimulationMesh();
    this->SetSimulationGrid(m_DomainMesh->GetVTKMesh());
    this->InitializeConcentration();
    this->PrepareDiffusion();
  }
  VectorType
  Cached(const VectorType & x)
  {
    return this->GetDiffusionOperator().Apply(x);
  }
  // y_i = sum_{e ∋ i} sum_b (g_b . T_e g_a) V x_{id_b}, the couplings formed anew.
  VectorType
  Recomputed(const VectorType & x)
  {
    VectorType                    y(x.size(), 0.0f);
    const float *                 xd = x.data_block();
    const LinearTetrahedralMesh * mesh = m_SimulationMesh.get();
    GatherElementRows(*mesh,
                      this->ResolveThreads(),
                      1,
                      y.data_block(),
                      [&](unsigned int e, unsigned int a, const unsigned int * ids, float * y_i)
                      {
                        const float *   A = mesh->GetElementMatrixData(e);
                        const Matrix3 & T = m_ElementTensors[e];
                        const float     V = mesh->GetElementVolumeData(e);
                        float           t[3];
                        for (unsigned int r = 0; r < 3; ++r)
                        {
                          t[r] = T(r, 0) * A[4 * a] + T(r, 1) * A[4 * a + 1] + T(r, 2) * A[4 * a + 2];
                        }
                        float sum = y_i[0];
                        for (unsigned int b = 0; b < 4; ++b)
                        {
                          sum += (A[4 * b] * t[0] + A[4 * b + 1] * t[1] + A[4 * b + 2] * t[2]) * V * xd[ids[b]];
                        }
                        y_i[0] = sum;
                      });
    return y;
  }
  double updateSeconds = 0;

  // One time step without reaction from the initial concentration; returns
  // the largest nodal distance from the converged solution of the implicit
  // step, (I + dt M^-1 K) p = u.
  double
  ImplicitStepError()
  {
    const VectorType                u = m_Concentration;
    const unsigned int              n = static_cast<unsigned int>(u.size());
    const DiffusionOperator &       diffusion = this->GetDiffusionOperator();
    const ImplicitDiffusionOperator implicit = this->GetImplicitDiffusionOperator();
    VectorType                      inverseDiagonal(n), b(n);
    for (unsigned int i = 0; i < n; ++i)
    {
      inverseDiagonal[i] = 1.0f / (1.0f + m_TimeStep * diffusion.GetDiagonal()[i] / diffusion.GetLumpedMass()[i]);
      b[i] = inverseDiagonal[i] * u[i];
    }
    const GMRESSolver::LinearOperator scaled = [&](const VectorType & v)
    {
      VectorType y = implicit.Apply(v);
      for (unsigned int i = 0; i < n; ++i)
      {
        y[i] *= inverseDiagonal[i];
      }
      return y;
    };
    GMRESSolver gmres;
    gmres.SetKrylovSteps(100);
    VectorType solution = u;
    for (unsigned int cycle = 0; cycle < 4; ++cycle)
    {
      solution = gmres.Solve(scaled, b, solution);
    }
    const float rho = m_ReactionCoefficient;
    m_ReactionCoefficient = 0.0f;
    const auto start = std::chrono::steady_clock::now();
    this->InfiltrationUpdate();
    updateSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m_ReactionCoefficient = rho;
    // The update holds the tumour at 1; elsewhere both stay within [0, 1] up
    // to rounding.
    std::vector<bool> tumour(n, false);
    for (unsigned int k = 0; k < m_TumorNodes.GetSize(); ++k)
    {
      tumour[m_TumorNodes[k]] = true;
    }
    double error = 0;
    for (unsigned int i = 0; i < n; ++i)
    {
      if (!tumour[i])
      {
        error = std::max(error, double(std::fabs(m_Concentration[i] - std::min(std::max(solution[i], 0.0f), 1.0f))));
      }
    }
    m_Concentration = u;
    return error;
  }
  unsigned int
  Nodes() const
  {
    return this->GetNumberOfSimulationNodes();
  }
  unsigned int
  Elements() const
  {
    return this->GetNumberOfSimulationElements();
  }
};

ProductGenerator &
GetProductGenerator()
{
  static ProductGenerator * generator = []
  {
    auto * g = new ProductGenerator;
    Configure(*g, GetDataset(), GetDataset().labels, 2, 1, 2);
    g->Prepare();
    return g;
  }();
  return *generator;
}

void
ProductDiffusion(benchmark::State & state)
{
  ProductGenerator & generator = GetProductGenerator();
  const unsigned int threads = ResolveArgument(state.range(0));
  const bool         cached = state.range(1) != 0;
  generator.SetNumberOfThreads(threads);
  vnl_vector<float> x(generator.Nodes());
  for (unsigned int i = 0; i < x.size(); ++i)
  {
    x[i] = 0.5f + 0.5f * std::sin(0.01f * static_cast<float>(i));
  }
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(cached ? generator.Cached(x) : generator.Recomputed(x));
  }
  state.counters["nodes"] = generator.Nodes();
  state.counters["elements"] = generator.Elements();
  state.counters["products_per_s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(ProductDiffusion)
  ->ArgsProduct({ { 1, 2, 0 }, { 1, 0 } })
  ->ArgNames({ "threads", "cached" })
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime();

// The accuracy and cost of one implicit step (Jacobi, then the GMRES
// refinement) at the parameter set's defaults.
void
ImplicitStep(benchmark::State & state)
{
  ProductGenerator & generator = GetProductGenerator();
  generator.SetNumberOfThreads(ResolveArgument(state.range(0)));
  double error = 0;
  for (auto _ : state)
  {
    error = generator.ImplicitStepError();
  }
  state.counters["max_error"] = error;
  state.counters["update_s"] = generator.updateSeconds;
}
BENCHMARK(ImplicitStep)->Arg(0)->ArgName("threads")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
