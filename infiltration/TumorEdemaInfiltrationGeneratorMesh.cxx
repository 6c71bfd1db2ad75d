// The simulation mesh of TumorEdemaInfiltrationGenerator, with extra nodes in
// the tumour, and the initial concentration.
#include "infiltration/TumorEdemaInfiltrationGenerator.h"

#include "infiltration/InfiltrationMesh.h"

#include <vtkUnstructuredGrid.h>

namespace vexa
{

void
TumorEdemaInfiltrationGenerator::BuildSimulationMesh()
{
  m_TumorNodes.Clear();
  this->SetDomainMesh(
    InfiltrationMesh::BuildDomainGrid(this->GetDomainMeshInputs(), m_Surfaces.tumorCenters, m_TumorNodes));
}

void
TumorEdemaInfiltrationGenerator::InitializeConcentration()
{
  m_InfiltrationImage = InfiltrationMesh::MakeInitialInfiltration(m_LabelImage);
  m_Concentration = InfiltrationMesh::SampleConcentration(m_InfiltrationImage, *m_SimulationMesh);
}

} // namespace vexa
