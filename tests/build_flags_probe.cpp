// Compiled, not run, by the build_flags tests: it includes the products and instantiates one,
// so that a build whose flags break their exactness stops at the header's #error.
#include "linalg/matmul.hpp"

template utils::Matrix<float> numerics::matmul(const utils::Matrix<float>&,
                                               const utils::Matrix<float>&);
