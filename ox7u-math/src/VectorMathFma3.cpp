// Fused multiply-add kernels for processors with FMA3 (compiled with -mavx
// -mfma). Each multiply is fused with its add, so results can differ from the
// other families in the last bit.
#include "VectorMathFused.h"

namespace Kiv::Ox7u {

constinit const FusedKernels kFma3Kernels = {MulAddScalarInPlace32f, MulAccumFdCoeffs};

}  // namespace Kiv::Ox7u
