#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "linalg/kernel_path.hpp"

// The vector paths a kernel test runs on, one scope at a time: `path` is the fixture of a test
// run once per path (INSTANTIATE_TEST_SUITE_P(suite, path, testing::ValuesIn(paths),
// path_name)), skipped where this processor lacks the path; on_path runs one path until the
// end of its scope.
struct path_case { numerics::kernel_path path; const char* name; };
const path_case paths[] = {{numerics::kernel_path::baseline, "baseline"},
                           {numerics::kernel_path::avx2, "avx2"},
                           {numerics::kernel_path::avx512, "avx512"}};

struct on_path {
    const numerics::kernel_path saved = numerics::current_kernel_path();
    explicit on_path(numerics::kernel_path path) { numerics::use_kernel_path(path); }
    ~on_path() { numerics::use_kernel_path(saved); }
};

inline void PrintTo(const path_case& c, std::ostream* os) { *os << c.name; }
inline std::string path_name(const testing::TestParamInfo<path_case>& info) {
    return info.param.name;
}

class path : public testing::TestWithParam<path_case> {
protected:
    void SetUp() override {
        if (!numerics::supported(GetParam().path))
            GTEST_SKIP() << "this processor cannot run the " << GetParam().name << " kernels";
    }
};
