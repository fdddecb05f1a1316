// Reduction of the trajectory results: per rotation into out1 and rotation_factor, after
// the last rotation into the averages, the derived values and the constant results.
#pragma once

#include "geometry/domain.h"
#include "sampling/phases.h"

namespace qt {

void rotationResult(const KernelParams& params, int rotation, DomainRecord& domain,
                    const PhaseResults& phases, PreparedIon& ion, const KernelOutputs& outputs);
void finalStatistics(const KernelParams& params, const PreparedIon& ion, const KernelOutputs& outputs);

// Eigenvalues of a 3 x 3 column-major matrix: Schur path for an exactly symmetric matrix,
// zgeev otherwise, three NaN + 0i for non-finite entries. rows = 0 writes none; any row
// count other than 0 or 3 gives three NaN + 0i without reading the matrix.
void eigenvalues3(const double* matrix, int rows, creal_T eigen[3]);

}  // namespace qt
