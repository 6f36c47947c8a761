// Preprocessing of tensor records on load: every record a reader listed is
// given its system name, two-dimensional projection weights that the
// networks hold as 1x1 convolution kernels are reshaped, and the fused q/k/v
// projections of OpenCLIP text encoders are split into three records that
// point at the thirds of the stored data. No data is read or moved.
#pragma once

#include "model/tensor_storage.h"

#include <vector>

// Appends to `out` the preprocessed record, or the q, k and v parts of a
// fused projection. The caller's record is never changed.
void preprocess_tensor(TensorStorage record, std::vector<TensorStorage>& out);
