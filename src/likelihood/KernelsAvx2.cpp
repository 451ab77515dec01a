#include "likelihood/Kernels.h"

const KernelSet* Avx2Kernels() { return nullptr; }
