// Fused multiply-add kernels for processors with FMA4 (compiled with -mavx
// -mfma4). Each multiply is fused with its add, so results can differ from the
// other families in the last bit.
#include "VectorMathFused.h"

namespace Kiv::Ox7u {

constinit const FusedKernels kFma4Kernels = {MulAddScalarInPlace32f, MulAccumFdCoeffs};

}  // namespace Kiv::Ox7u
